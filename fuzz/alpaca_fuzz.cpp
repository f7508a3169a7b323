// Arbitrary HTTP requests into the Alpaca server's request handler: method,
// path, query and body as the HTTP library hands them over, against a mount
// that keeps its state between requests, as the server's does.
//
// Input: byte 0 picks the method (low 3 bits) and whether the peer is this
// computer (bit 3); the rest is "path\nquery\nbody", each split off at the
// first newline, the query and the body decoded as form fields.

#include <cstddef>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "alpacaapi.h"
#include "valueranges.h"

using namespace tarvion::alpaca;

namespace {

// A mount that accepts every command and remembers what it did, so that
// requests reach the state-dependent answers (parked, slewing, moving).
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

const char* const METHODS[8] = {"GET", "PUT", "POST", "DELETE", "GET", "PUT", "HEAD", "OPTIONS"};

Params decode(const std::string& text)
{
    httplib::Params parsed;
    httplib::detail::parse_query_text(text, parsed);
    return Params(parsed.begin(), parsed.end());
}

std::string cut(std::string& rest)
{
    const size_t newline = rest.find('\n');
    std::string part = rest.substr(0, newline);
    rest = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzMount mount;
    static AlpacaApi api(mount, [] {
        ServerConfig config;
        config.setupToken = "token";
        return config;
    }());
    if (size == 0)
        return 0;
    Request request;
    request.method = METHODS[data[0] & 7];
    request.fromLoopback = (data[0] & 8) != 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    request.path = httplib::detail::decode_url(cut(rest), false);
    request.query = decode(cut(rest));
    request.form = decode(rest);
    const Response response = api.handle(request);
    // A client's mistake is never the server's fault.
    if (response.status >= 500)
        __builtin_trap();
    if (response.contentType.empty())
        __builtin_trap();
    // Every reply says it is UTF-8, whatever bytes the request held.
    if (tarvion::firstNonUtf8(response.body) != std::string::npos)
        __builtin_trap();
    return 0;
}
