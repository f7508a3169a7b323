#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mountcontrol.h"
#include "setuppage.h"

// The Alpaca request handler: routes a request already split by the HTTP
// library (method, decoded path, decoded query and form fields) to the
// management API, the setup pages or the telescope's members, and answers
// with the reference's envelope or a plain-text 4xx. It holds no socket, so
// the server and the fuzz target drive it alike.

namespace tarvion::alpaca {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Request
{
    std::string method; // "GET", "PUT", ...
    std::string path;   // decoded
    Params query;       // decoded, in the order sent
    Params form;        // the body's form fields, decoded
    bool fromLoopback = false;
    std::string authorization; // the Authorization header as sent
};

struct Response
{
    int status = 200;
    std::string contentType;
    std::string body;
    Params headers;
};

struct ServerConfig
{
    std::string serverName = "Tarvion Alpaca server";
    std::string manufacturer = "Tarvion";
    std::string version = "1.0";
    std::string location;
    // The whole expected Authorization header ("Basic ..."); empty: none asked.
    std::string authorization;
    // Carried by the setup page's forms; a change without it is refused.
    std::string setupToken;
    std::string listen;     // as the user gave it, for the server's setup page
    bool discovery = false; // whether the responder runs
    int discoveryPort = 0;
};

class AlpacaApi
{
public:
    AlpacaApi(MountControl& mount, ServerConfig config);

    // Never throws; a fault of its own is a 500.
    Response handle(const Request& request);

    // What a member answers, before the envelope.
    struct Reply;
    struct Args;

private:
    struct Member;
    static const std::vector<Member>& members();
    Response device(const Request& request, const std::string& strMember);
    Response management(const Request& request, const std::string& strWhat);
    Response setup(const Request& request, bool bDevicePage);
    // The setup page's status section as JSON, for its script.
    Response setupStatus(const Request& request);
    SetupStatus gatherStatus();
    Response envelope(const Reply& reply, uint32_t nClientTransaction, bool bGet);
    uint32_t nextServerTransaction();

    // Members.
    Reply connectedGet(const Args& args);
    Reply connectedPut(const Args& args);
    Reply connectingGet(const Args& args);
    Reply connectPut(const Args& args);
    Reply disconnectPut(const Args& args);
    Reply deviceState(const Args& args);
    Reply altitude(const Args& args);
    Reply azimuth(const Args& args);
    Reply atPark(const Args& args);
    Reply declination(const Args& args);
    Reply rightAscension(const Args& args);
    Reply isPulseGuiding(const Args& args);
    Reply sideOfPier(const Args& args);
    Reply siderealTime(const Args& args);
    Reply siteGet(const Args& args, int nWhich);
    Reply sitePut(const Args& args, int nWhich);
    Reply slewing(const Args& args);
    Reply slewSettleGet(const Args& args);
    Reply slewSettlePut(const Args& args);
    Reply targetGet(const Args& args, bool bRa);
    Reply targetPut(const Args& args, bool bRa);
    Reply trackingGet(const Args& args);
    Reply trackingPut(const Args& args);
    Reply trackingRateGet(const Args& args);
    Reply trackingRatePut(const Args& args);
    Reply utcDate(const Args& args);
    Reply guideRate(const Args& args, int nAxis);
    Reply axisRates(const Args& args);
    Reply canMoveAxis(const Args& args);
    Reply destinationSideOfPier(const Args& args);
    Reply abortSlew(const Args& args);
    Reply moveAxis(const Args& args);
    Reply park(const Args& args);
    Reply unpark(const Args& args);
    Reply setPark(const Args& args);
    Reply pulseGuide(const Args& args);
    Reply slewToCoordinates(const Args& args);
    Reply slewToTarget(const Args& args);
    Reply syncToCoordinates(const Args& args);
    Reply syncToTarget(const Args& args);

    // The pointing state ASCOM calls SideOfPier: 0 normal, 1 through the pole.
    static int pointingState(bool bWestOfMeridian, bool bBeyondThePole);
    // The four move rates on an axis in degrees a second, each listed once.
    std::vector<double> axisRateList(int nAxis);
    // The plug-in's rate index for an ASCOM rate on that axis; -1 for none.
    int rateIndexFor(int nAxis, double dDegreesPerSecond);
    // The altitude or the azimuth, or why it is not known yet.
    Reply horizontal(bool bAzimuth);
    // A goto or a sync unless parked; given coordinates become the target.
    Reply toCoordinates(bool bSync, double dRa, double dDec, bool bKeepAsTarget);
    Reply toGivenCoordinates(const Args& args, bool bSync);
    Reply toTarget(bool bSync);

    MountControl& mount;
    ServerConfig config;
    std::atomic<uint32_t> serverTransaction{0};
    std::mutex stateMutex;
    bool targetRaSet = false;
    bool targetDecSet = false;
    double targetRa = 0.0;
    double targetDec = 0.0;
    // ClientIDs that asked to connect: the link stays while any does.
    std::set<uint32_t> connectedClients;
};

} // namespace tarvion::alpaca
