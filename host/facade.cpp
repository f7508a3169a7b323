/*
 * Supplies the plug-in with time, site and settings dialog. Every time-dependent answer comes from
 * the one shared SkyClock, so sidereal time, hour angle and local date agree with each other. The
 * facade owns the dialog it hands out, from the first request until the matching release.
 */
#include "facade.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sky_clock.h"

namespace tarvion {

HostFacade::HostFacade(std::shared_ptr<const SkyClock> clockIn, double dLatitudeDeg, double dLongitudeEastDeg,
                       DialogFactory dialogFactory)
    : clock(std::move(clockIn)),
      dLatitude(dLatitudeDeg),
      dLongitudeEast(dLongitudeEastDeg),
      makeDialog(std::move(dialogFactory))
{
}

HostFacade::~HostFacade() = default;

double HostFacade::now() const
{
    return clock->now();
}

double HostFacade::latitude()
{
    return dLatitude;
}

double HostFacade::longitude()
{
    // The site is kept east positive, while this call answers west positive.
    return -dLongitudeEast;
}

double HostFacade::hourAngle(const double& dRaHours)
{
    return hourAngleHours(clock->now(), dLongitudeEast, dRaHours);
}

double HostFacade::localSiderealTime() const
{
    return localSiderealHours(clock->now(), dLongitudeEast);
}

double HostFacade::raAtHourAngle(double dHourAngle) const
{
    // fmod keeps the sign of its first argument: sidereal time 2 h and hour angle 5 h give -3,
    // then 21.
    double dRa = std::fmod(localSiderealTime() - dHourAngle, 24.0);
    if (dRa < 0)
        dRa += 24.0;
    // A tiny negative remainder plus 24 can round to exactly 24.0, which is outside the range.
    return dRa >= 24.0 ? 0.0 : dRa;
}

int HostFacade::localDateTime(char* pszOut, int& nOutMaxSize)
{
    if (!pszOut || nOutMaxSize <= 0)
        return 1;
    const time_t tNow = static_cast<time_t>(std::floor(clock->now()));
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    if (!localtime_r(&tNow, &tmLocal)) {
        pszOut[0] = 0;
        return 1;
    }
    snprintf(pszOut, static_cast<size_t>(nOutMaxSize), "%04d-%02d-%02d %02d:%02d:%02d", tmLocal.tm_year + 1900,
             tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    return 0;
}

int HostFacade::doCommand(const int& nCommand, void* pIn, void** ppOut)
{
    // No dialog service: the plug-in answers its settings call with 211.
    const int nNoDialog = 211;
    switch (nCommand) {
    case X2_COMMAND_GET_UI: {
        if (!ppOut)
            return nNoDialog;
        *ppOut = nullptr;
        // A repeated request gets the dialog already open; its pIn is then not used.
        if (!pDialog && makeDialog)
            pDialog = makeDialog(static_cast<X2GUIEventInterface*>(pIn));
        if (!pDialog)
            return nNoDialog;
        *ppOut = pDialog.get();
        return 0;
    }
    case X2_COMMAND_RELEASE_UI:
        // A pointer other than the current dialog is left alone, yet the call still reports
        // success.
        if (ppOut && *ppOut && *ppOut == pDialog.get()) {
            pDialog.reset();
            *ppOut = nullptr;
        }
        return 0;
    default:
        return 1;
    }
}

} // namespace tarvion
