/*
 * Answers the plug-in's questions about site, time and hour angle, and hands it a settings dialog
 * on request. Sky values are worked out afresh at each call from the shared clock and the current
 * site, so nothing is cached. The site and zone are read and written under one mutex. The dialog
 * comes from the host's factory and stays owned here until it is released.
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
      bHasUtcOffset(false),
      dUtcOffsetHours(0.0),
      makeDialog(std::move(dialogFactory))
{}

HostFacade::~HostFacade() = default;

double HostFacade::now() const
{
    return clock->now();
}

void HostFacade::setSite(double dLatitudeDeg, double dLongitudeEastDeg)
{
    std::lock_guard<std::mutex> lock(siteMutex);
    dLatitude = dLatitudeDeg;
    dLongitudeEast = dLongitudeEastDeg;
}

void HostFacade::setUtcOffset(double dHours)
{
    std::lock_guard<std::mutex> lock(siteMutex);
    bHasUtcOffset = true;
    dUtcOffsetHours = dHours;
}

double HostFacade::longitudeEast() const
{
    std::lock_guard<std::mutex> lock(siteMutex);
    return dLongitudeEast;
}

double HostFacade::latitude()
{
    std::lock_guard<std::mutex> lock(siteMutex);
    return dLatitude;
}

double HostFacade::longitude()
{
    // longitudeEast() does the locking; siteMutex is not recursive, so taking it here as well
    // would deadlock.
    return -longitudeEast();
}

double HostFacade::hourAngle(const double& dRaHours)
{
    ++ullHourAngleCalls;
    return hourAngleHours(clock->now(), longitudeEast(), dRaHours);
}

double HostFacade::hostHourAngle(double dRaHours) const
{
    return hourAngleHours(clock->now(), longitudeEast(), dRaHours);
}

double HostFacade::localSiderealTime() const
{
    return localSiderealHours(clock->now(), longitudeEast());
}

double HostFacade::raAtHourAngle(double dHourAngle) const
{
    // fmod keeps the sign of its first operand: a sidereal time of 1 h and an hour angle of 3 h
    // give -2, wrapped to 22.
    double dRa = std::fmod(localSiderealTime() - dHourAngle, 24.0);
    if (dRa < 0)
        dRa += 24.0;
    // A tiny negative remainder plus 24.0 can round to exactly 24.0, which lies outside the
    // half-open range.
    return dRa >= 24.0 ? 0.0 : dRa;
}

int HostFacade::localDateTime(char* pszOut, int& nOutMaxSize)
{
    if (!pszOut || nOutMaxSize <= 0)
        return 1;
    bool bZone = false;
    double dOffset = 0.0;
    {
        std::lock_guard<std::mutex> lock(siteMutex);
        bZone = bHasUtcOffset;
        dOffset = dUtcOffsetHours;
    }
    // A bare cast would round times before 1970 towards zero, hence floor; an offset of 5.5 hours
    // adds 19800 seconds.
    const double dNow = std::floor(clock->now() + (bZone ? dOffset * 3600.0 : 0.0));
    const time_t tNow = static_cast<time_t>(dNow);
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    // With the client's zone, the shifted UTC is its local time.
    if (!(bZone ? gmtime_r(&tNow, &tmLocal) : localtime_r(&tNow, &tmLocal))) {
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
        // The factory runs only when no dialog is held, so a repeated request before the release
        // gets the same object.
        if (!pDialog && makeDialog)
            pDialog = makeDialog(static_cast<X2GUIEventInterface*>(pIn));
        if (!pDialog)
            return nNoDialog;
        *ppOut = pDialog.get();
        return 0;
    }
    case X2_COMMAND_RELEASE_UI:
        // Only the pointer handed out earlier destroys the dialog; another one is left untouched,
        // and the answer is still 0.
        if (ppOut && *ppOut && *ppOut == pDialog.get()) {
            pDialog.reset();
            *ppOut = nullptr;
        }
        return 0;
    default: return 1;
    }
}

} // namespace tarvion
