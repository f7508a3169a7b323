#pragma once

// A mount for the Alpaca fuzz targets that accepts every command and
// remembers what it did, so that requests reach the state-dependent answers
// (parked, slewing, moving), as the server's mount would.

#include <string>

#include "alpacaapi.h"
#include "mountcontrol.h"

namespace tarvion::alpaca {

class FuzzMount : public MountControl
{
public:
    MountStatus status() override { return s; }
    MountSettings settings() override { return m; }
    DeviceInfo info() override
    {
        DeviceInfo i;
        i.name = "Tarvion";
        i.rateNames = {"Guide", "Centre", "Find", "Slew"};
        return i;
    }
    Site site() override { return where; }
    double siderealTime() override { return 5.5; }
    double hourAngle(double dRa) override { return 5.5 - dRa; }
    double now() override { return 1.7e9; }
    Outcome connect(bool) override
    {
        s.connected = true;
        s.positionKnown = s.trackingKnown = s.pierKnown = true;
        return Outcome();
    }
    Outcome disconnect(bool) override
    {
        s = MountStatus();
        return Outcome();
    }
    Outcome takeConnectFailure() override { return Outcome(); }
    Outcome slewTo(double dRa, double dDec) override
    {
        s.slewing = true;
        s.ra = dRa;
        s.dec = dDec;
        return Outcome();
    }
    Outcome syncTo(double dRa, double dDec) override
    {
        s.ra = dRa;
        s.dec = dDec;
        return Outcome();
    }
    Outcome abortSlew() override
    {
        s.slewing = false;
        s.movingAxis = -1;
        return Outcome();
    }
    Outcome park() override
    {
        s.atPark = true;
        s.tracking = false;
        return Outcome();
    }
    Outcome unpark() override
    {
        s.atPark = false;
        return Outcome();
    }
    Outcome setPark() override { return Outcome(); }
    Outcome setTracking(bool bOn) override
    {
        s.tracking = bOn;
        return Outcome();
    }
    Outcome setTrackingRate(int nRate) override
    {
        s.trackingRate = nRate;
        return Outcome();
    }
    Outcome moveAxis(int nAxis, int nRate, bool) override
    {
        s.movingAxis = nRate < 0 ? -1 : nAxis;
        s.slewing = nRate >= 0;
        return Outcome();
    }
    Outcome pulseGuide(int, int nMs) override
    {
        s.pulseGuiding = nMs > 0;
        // A refusal with bytes a controller might send, for the envelope's text.
        return nMs == 7 ? Outcome::fail(driverError(229), std::string("refused \"\xff\x01\"")) : Outcome();
    }
    Outcome setSlewSettleTime(int n) override
    {
        settle = n;
        return Outcome();
    }
    int slewSettleTime() override { return settle; }
    Outcome setSite(const Site& site) override
    {
        where = site;
        return Outcome();
    }
    Outcome applySettings(const SettingsChange& change) override
    {
        m = change.values;
        return Outcome();
    }
    std::string uniqueId() override { return "00000000-0000-4000-8000-000000000000"; }

private:
    MountStatus s;
    MountSettings m;
    Site where;
    int settle = 0;
};

// The handler both fuzz targets drive: one mount and one setup token for the whole run.
inline AlpacaApi& fuzzApi()
{
    static FuzzMount mount;
    static AlpacaApi api(mount, [] {
        ServerConfig config;
        config.setupToken = "token";
        return config;
    }());
    return api;
}

} // namespace tarvion::alpaca
