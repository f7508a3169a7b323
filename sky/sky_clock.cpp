/*
 * Turns the steady clock into a simulated UNIX time that can run fast, stand still or jump, and
 * derives sidereal time and hour angle from such a time through ERFA. A reading is the start time,
 * plus the real time elapsed times the speed, plus an offset. After construction only the offset
 * changes, so it alone is atomic. The text parser and the factory work as a pair: one yields speed
 * and epoch, the other builds a clock from them.
 */
#include "sky_clock.h"

#include <erfa.h>
#include <erfam.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tarvion {

namespace {

constexpr double kUnixEpochJd = 2440587.5;
constexpr double kSecondsPerDay = 86400.0;

double realUnixNow()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

SkyClock::SkyClock(double dSpeed) : SkyClock(dSpeed, realUnixNow())
{}

SkyClock::SkyClock(double dSpeed, double dStartUnixSeconds)
    : m_speed(dSpeed < 0.0 ? 0.0 : dSpeed), m_startUnix(dStartUnixSeconds), m_start(std::chrono::steady_clock::now())
{}

double SkyClock::now() const
{
    // Elapsed time comes from the steady clock, so a correction of the system clock does not move
    // the simulated time.
    const double dElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    return m_startUnix + dElapsed * m_speed + m_offset.load();
}

double SkyClock::speed() const
{
    return m_speed;
}

void SkyClock::advance(double dSeconds)
{
    double dOld = m_offset.load();
    // A failed exchange reloads dOld, so concurrent advances add up instead of overwriting each
    // other.
    while (!m_offset.compare_exchange_weak(dOld, dOld + dSeconds)) {}
}

double localSiderealHours(double dUnixSeconds, double dLongitudeEastDeg)
{
    // UT1 is taken as UTC: the difference (under a second) is far below what a mount shows.
    const double dUtc1 = kUnixEpochJd;
    const double dUtc2 = dUnixSeconds / kSecondsPerDay;
    double dTai1 = 0.0, dTai2 = 0.0, dTt1 = 0.0, dTt2 = 0.0;
    // A positive status from eraUtctai only marks a dubious year and its result is still used.
    if (eraUtctai(dUtc1, dUtc2, &dTai1, &dTai2) < 0 || eraTaitt(dTai1, dTai2, &dTt1, &dTt2) != 0) {
        // Outside the leap-second table: TT - UTC as of its last entry.
        dTt1 = dUtc1;
        dTt2 = dUtc2 + 69.184 / kSecondsPerDay;
    }
    const double dGmst = eraGmst06(dUtc1, dUtc2, dTt1, dTt2);
    const double dLst = eraAnp(dGmst + dLongitudeEastDeg * ERFA_DD2R);
    return wrapHours24(dLst * 12.0 / ERFA_DPI);
}

double hourAngleHours(double dUnixSeconds, double dLongitudeEastDeg, double dRaHours)
{
    // LST 1 h and RA 23 h differ by -22 h, which wraps to +2 h.
    return wrapHours12(localSiderealHours(dUnixSeconds, dLongitudeEastDeg) - dRaHours);
}

bool parseSkyClock(const std::string& strText, double& dSpeed, double& dEpoch)
{
    const char* psz = strText.c_str();
    char* pszEnd = nullptr;
    // strtod sets errno on overflow but never clears it.
    errno = 0;
    const double dS = std::strtod(psz, &pszEnd);
    if (errno != 0 || pszEnd == psz || *pszEnd != ',' || !std::isfinite(dS) || dS <= 0.0 || dS > 1e6)
        return false;
    const char* pszEpoch = pszEnd + 1;
    const double dE = std::strtod(pszEpoch, &pszEnd);
    if (errno != 0 || pszEnd == pszEpoch || *pszEnd != 0 || !std::isfinite(dE))
        return false;
    dSpeed = dS;
    dEpoch = dE;
    return true;
}

std::shared_ptr<SkyClock> skyClockSince(double dSpeed, double dEpoch)
{
    const double dRealNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Speed 10, epoch 1000 and a real time of 1060 start the clock at 1600.
    return std::make_shared<SkyClock>(dSpeed, dEpoch + (dRealNow - dEpoch) * dSpeed);
}

} // namespace tarvion
