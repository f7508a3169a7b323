#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "theskyxfacadefordriversinterface.h"
#include "x2guiinterface.h"

namespace tarvion {

class SkyClock;

// Site and clock for the plug-in. The clock is shared with the simulator so
// that both see the same sky, also when it runs faster than real time.
class HostFacade : public TheSkyXFacadeForDriversInterface
{
public:
    // Builds the dialog service for the driver's event interface; null when
    // no dialog can be shown.
    using DialogFactory = std::function<std::unique_ptr<X2GUIInterface>(X2GUIEventInterface*)>;

    // Latitude north positive, longitude EAST positive, in degrees.
    HostFacade(std::shared_ptr<const SkyClock> clock, double dLatitudeDeg, double dLongitudeEastDeg,
               DialogFactory dialogFactory = DialogFactory());
    ~HostFacade() override;

    HostFacade(const HostFacade&) = delete;
    HostFacade& operator=(const HostFacade&) = delete;

    double latitude() override;
    // West positive, as the controller's site command expects.
    double longitude() override;
    double hourAngle(const double& dRaHours) override;
    int localDateTime(char* pszOut, int& nOutMaxSize) override;
    int doCommand(const int& nCommand, void* pIn, void** ppOut) override;

    // A new site, e.g. from an INDI client; the plug-in sees it at its next call.
    void setSite(double dLatitudeDeg, double dLongitudeEastDeg);
    // Local time as UTC plus this many hours (the client's time zone); until
    // it is set, local time is this computer's.
    void setUtcOffset(double dHours);

    // Local sidereal time now, hours.
    double localSiderealTime() const;
    // The hour angle of an RA now, for a host's own answers (pier side, a
    // client's question from another thread): not counted among the
    // plug-in's calls, so it never looks like the supervision at work.
    double hostHourAngle(double dRaHours) const;
    // Right ascension at the given hour angle now, hours in [0, 24).
    double raAtHourAngle(double dHourAngle) const;
    // How often the plug-in asked for an hour angle: its meridian supervision
    // asks just before it may act, so a poll sees when a read may have acted.
    unsigned long long hourAngleCalls() const { return ullHourAngleCalls.load(); }

    // Seconds of the shared clock (UNIX time, sped up with the simulator).
    double now() const;

private:
    double longitudeEast() const;

    std::shared_ptr<const SkyClock> clock;
    std::atomic<unsigned long long> ullHourAngleCalls{0};
    // The site and zone may change while the plug-in reads them.
    mutable std::mutex siteMutex;
    double dLatitude;
    double dLongitudeEast;
    bool bHasUtcOffset;
    double dUtcOffsetHours;
    DialogFactory makeDialog;
    std::unique_ptr<X2GUIInterface> pDialog;
};

} // namespace tarvion
