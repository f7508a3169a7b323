#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

namespace tarvion {

// One clock shared by the simulator and the host's facade; speed > 1 runs it faster.
// Speed 0 freezes it: then only advance() moves it, which makes time-dependent tests exact.
class SkyClock
{
public:
    explicit SkyClock(double dSpeed = 1.0); // starts at the real current time
    SkyClock(double dSpeed, double dStartUnixSeconds);
    double now() const; // simulated UNIX time, seconds (thread-safe)
    double speed() const;
    // Jumps the clock forward (or back, for a negative value); thread-safe.
    void advance(double dSeconds);

private:
    double m_speed;
    double m_startUnix;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<double> m_offset{0.0};
};

// A test's clock as "SPEED,EPOCH": SPEED (above 0, at most 1000000) times
// faster, as a simulator started at the UNIX time EPOCH runs it. False when
// the text is not that.
bool parseSkyClock(const std::string& strText, double& dSpeed, double& dEpoch);
// The clock such a simulator shows from now on.
std::shared_ptr<SkyClock> skyClockSince(double dSpeed, double dEpoch);

// Local apparent (or mean) sidereal time in hours [0,24) at a UNIX time and an EAST-positive longitude, via ERFA.
double localSiderealHours(double dUnixSeconds, double dLongitudeEastDeg);
// Hour angle of raHours, in hours, normalised to [-12, 12), positive WEST of the meridian (HA = LST - RA).
double hourAngleHours(double dUnixSeconds, double dLongitudeEastDeg, double dRaHours);

// Wraps hours into [-12, 12) and [0, 24). Inline, so that code without ERFA (the
// Alpaca handler in the fuzz build) wraps hours the same way.
inline double wrapHours24(double dHours)
{
    double d = std::fmod(dHours, 24.0);
    if (d < 0.0)
        d += 24.0;
    // fmod of a tiny negative value plus 24 can round to exactly 24.
    return d >= 24.0 ? 0.0 : d;
}

inline double wrapHours12(double dHours)
{
    return wrapHours24(dHours + 12.0) - 12.0;
}

} // namespace tarvion
