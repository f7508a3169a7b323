/*
 * Answers HTTP requests for one telescope in the ASCOM Alpaca protocol and serves the setup page,
 * turning requests into calls on a MountControl and the results into JSON or HTML. handle() checks
 * the password and routes by path; a telescope member goes to device(), which finds its row in a
 * static table, parses the parameters into Args, checks the link and runs the row's handler. The
 * handler's Reply is then written by envelope(). Malformed requests end as plain 4xx texts, while
 * refusals by range, state or mount travel as an ASCOM error number inside the JSON. The target
 * coordinates and the set of connected clients are kept here under stateMutex; the handlers read
 * position and motion from the mount's status snapshots.
 */
#include "alpacaapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "httpcodec.h"
#include "setuppage.h"
#include "sky_clock.h"
#include "valueranges.h"

namespace tarvion::alpaca {

using Json = nlohmann::ordered_json;

namespace {

// The telescope interface revision a client reads to learn which members to expect. Revision 4 is
// the one with Connect, Disconnect, Connecting and DeviceState, so this number and the member
// table have to move together.
const int INTERFACE_VERSION = 4;
// One sidereal rotation a sidereal day, in degrees per SI second.
const double SIDEREAL_DEGREES_PER_SECOND = 360.0 / 86164.0905;
const double PI = 3.14159265358979323846;
// Two advertised rates closer than this (relative) are one rate.
const double RATE_TOLERANCE = 1e-6;

// Ranges only Alpaca clients reach; the shared ones come from valueranges.h.
const int SETTLE_MAX_SECONDS = 100;

// How much of a path (or an exception's text) and of a member's name a reply
// shows, in characters; parameter values get the shared ECHO_CHARACTERS.
const size_t ECHO_PATH_CHARACTERS = 200;
const size_t ECHO_MEMBER_CHARACTERS = 60;

// Compares byte by byte. The casts to unsigned char are needed: where char is signed, a byte above
// 127 is negative, and std::tolower is undefined for that.
bool equalNoCase(const std::string& a, const std::string& b)
{
    // Different lengths cannot match, and the loop below indexes b by a's size.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// GET names match in any case; PUT names exactly as the API spells them.
const std::string* findParam(const Params& params, const char* pszName, bool bAnyCase)
{
    // The first match wins, so a parameter sent twice counts with its first value. The result
    // points into params and lives no longer than that list; null means absent, which is not the
    // same as present but empty.
    for (const auto& param : params) {
        if (bAnyCase ? equalNoCase(param.first, pszName) : param.first == pszName)
            return &param.second;
    }
    return nullptr;
}

// Takes decimal digits only: no sign, blank or exponent. A 32-bit number needs at most ten digits,
// so longer text is refused, leading zeros included, and the 64-bit sum cannot overflow before its
// range is checked.
std::optional<uint32_t> parseUint32(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still say up to 9999999999, so 4294967296 gets this far and is refused here.
    if (value > 0xFFFFFFFFULL)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// Accepts True and False in any case and nothing else: "1", "0" and an empty text give nullopt,
// which device() turns into a 400.
std::optional<bool> parseBool(const std::string& text)
{
    if (equalNoCase(text, "true"))
        return true;
    if (equalNoCase(text, "false"))
        return false;
    return std::nullopt;
}

// Invariant culture: digits, one '.', sign, exponent; nothing else.
std::optional<double> parseDouble(const std::string& text)
{
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    // Checked before strtod, which on its own would also take leading blanks, hexadecimal, INF and
    // NAN.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    }
    char* end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text has to be used up: "1.2.3" stops at the second dot and "1e" before the e, and
    // both are refused. "1e999" overflows to infinity and fails the finite check.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || errno == ERANGE)
        return std::nullopt;
    return value;
}

// An optional sign and digits, at most 12 characters in all, so the sum stays far inside long
// long. The result can still exceed an int (999999999999), which is why the handlers check a
// value's range before they cast it.
std::optional<long long> parseInteger(const std::string& text)
{
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // A sign alone is no number.
    if (i == text.size())
        return std::nullopt;
    long long value = 0;
    for (; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return text[0] == '-' ? -value : value;
}

// "2026-03-04T17:45:31.1234567Z", also with an offset or none, 0-7 fraction digits.
bool parseIsoDate(const std::string& text)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int used = 0;
    // %n is not counted among the six conversions; it stores how far the scan came. Short fields
    // show up there: "2026-3-04T17:45:31" fills all six numbers but ends at 18, not 19, and is
    // refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19)
        return false;
    // Second 60 is let through because UTC has leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    size_t i = 19;
    if (i < text.size() && text[i] == '.') {
        size_t digits = 0;
        for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
            digits++;
        // A dot needs at least one digit behind it; seven digits is the 100 ns step that isoDate()
        // writes too.
        if (digits < 1 || digits > 7)
            return false;
    }
    const std::string zone = text.substr(i);
    if (zone.empty() || zone == "Z")
        return true;
    int zh = 0;
    int zm = 0;
    // An offset is exactly six characters with the colon at index 3: "+05:30" passes, "+0530" is
    // too short. Hours go to 14, the largest offset in civil use.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
           std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) == 2 && zone[3] == ':' && zh <= 14 && zm <= 59;
}

// Writes seconds since 1970 as UTC with seven fraction digits. floor() rather than a plain cast
// keeps the fraction positive before 1970 as well: -0.25 splits into second -1 and the fraction
// 7500000.
std::string isoDate(double dUnixSeconds)
{
    const double whole = std::floor(dUnixSeconds);
    const time_t seconds = static_cast<time_t>(whole);
    long fraction = std::lround((dUnixSeconds - whole) * 1e7);
    // Rounding can reach 10000000, for instance from 0.99999999 s, which would print eight digits.
    // It is held at .9999999 instead of being carried into the seconds.
    if (fraction > 9999999)
        fraction = 9999999;
    struct tm utc
    {
    };
    // gmtime_r gives null when the year does not fit its field; the epoch keeps the reply a
    // well-formed date.
    if (!gmtime_r(&seconds, &utc))
        return "1970-01-01T00:00:00.0000000Z";
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%07ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}

// Turns an hour angle in hours and a declination and latitude in degrees into altitude and azimuth
// in degrees, azimuth counted from north through east. A positive hour angle is west of the
// meridian. At latitude 50, hour angle 0 and declination 20 the sine of the altitude is cos(30),
// so the altitude is 60.
void altAz(double dHourAngle, double dDec, double dLatitude, double& dAlt, double& dAz)
{
    const double h = dHourAngle * 15.0 * PI / 180.0;
    const double d = dDec * PI / 180.0;
    const double p = dLatitude * PI / 180.0;
    const double sinAlt = std::sin(p) * std::sin(d) + std::cos(p) * std::cos(d) * std::cos(h);
    // Near the zenith rounding can push the sum a hair past 1, where asin would give NaN.
    dAlt = std::asin(std::max(-1.0, std::min(1.0, sinAlt))) * 180.0 / PI;
    // atan2 answers from -180 to 180, and objects in the west come out negative. In the example
    // above it gets -0.0 and -0.5 and gives -180, which the step below lifts to 180, due south.
    double az =
        std::atan2(-std::cos(d) * std::sin(h), std::sin(d) * std::cos(p) - std::cos(d) * std::sin(p) * std::cos(h)) *
        180.0 / PI;
    if (az < 0)
        az += 360.0;
    // A tiny negative angle plus 360 rounds to 360.0 itself; it is given as 0 so that the azimuth
    // stays below 360.
    dAz = az >= 360.0 ? 0.0 : az;
}

Response plain(int nStatus, const std::string& text)
{
    return http::plainResponse(nStatus, text);
}

Response html(const std::string& text, int nStatus = 200)
{
    Response response;
    response.status = nStatus;
    response.contentType = "text/html; charset=utf-8";
    response.body = text;
    return response;
}

// What a reference client needs to hear while the link is down.
const char* const NOT_CONNECTED_TEXT = "the telescope is not connected: PUT Connected=true (or Connect) first";
const char* const PARKED_TEXT = "the mount is parked: Unpark first";

} // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a JSON value's copy may throw; handle() catches it.
struct AlpacaApi::Reply
{
    // What a handler hands back: an ASCOM error with its text, or success with or without a value.
    // value is JSON null until of() sets it, and hasValue, not that null, tells device() whether a
    // GET needs the row's default.
    int error = ASCOM_OK;
    std::string message;
    Json value;
    bool hasValue = false;

    static Reply of(Json v)
    {
        Reply reply;
        reply.value = std::move(v);
        reply.hasValue = true;
        return reply;
    }
    static Reply done() { return Reply(); }
    static Reply fail(int nError, std::string strMessage)
    {
        Reply reply;
        reply.error = nError;
        reply.message = std::move(strMessage);
        return reply;
    }
    // Carries a mount call's result over: success has no value, as a PUT expects, and a failure
    // keeps its number and text.
    static Reply from(const Outcome& outcome) { return outcome.ok() ? done() : fail(outcome.error, outcome.message); }
};

// Chooses the parser device() uses and the Args list that receives the result. Date is checked for
// its form but kept as text, so it shares the list with Text.
enum class ParamType { Bool, Double, Int, Text, Date };

// One parameter of a member. There are no optional ones: device() answers 400 when a listed name
// is missing. The spelling is the API's, since a PUT has to match it exactly.
struct ParamRule
{
    const char* name;
    ParamType type;
};

// A call's parsed parameters, one list for each type. An index counts within its own type, not
// over the whole call: MoveAxis(Axis, Rate) finds its axis at n(0) and its rate at d(0), not d(1).
// The rows of the member table and the handlers have to agree on this.
struct AlpacaApi::Args
{
    // Stays 0 when the client sends no ID, so clients without one share a single entry among the
    // connected clients.
    uint32_t clientId = 0;
    bool get = true;
    // Parsed in the order of the member's parameters.
    std::vector<bool> bools;
    std::vector<double> doubles;
    std::vector<long long> ints;
    std::vector<std::string> texts;
    // at() throws when a handler asks for more than its row lists, and handle() makes a 500 of
    // that; operator[] would read past the end.
    bool b(size_t i) const { return bools.at(i); }
    double d(size_t i) const { return doubles.at(i); }
    long long n(size_t i) const { return ints.at(i); }
};

// One row of the member table: a name together with one method. A member that is both read and
// written has two rows, which device() tells apart by put.
struct AlpacaApi::Member
{
    const char* name;
    bool put;
    std::vector<ParamRule> params;
    // Answers the member; null: NotImplemented with 'why'.
    std::function<Reply(AlpacaApi&, const Args&)> handler;
    Json defaultValue; // a GET's Value when it fails
    // Has to be set wherever handler is null: device() appends it to a string, and appending a
    // null pointer is undefined.
    const char* why = nullptr;
    // Works without a link (common members).
    bool always = false;
};

AlpacaApi::AlpacaApi(MountControl& mountIn, ServerConfig configIn) : mount(mountIn), config(std::move(configIn))
{}

uint32_t AlpacaApi::nextServerTransaction()
{
    uint32_t id = ++serverTransaction;
    // 0 means "not supplied": the counter wraps to 1.
    if (id == 0)
        id = ++serverTransaction;
    return id;
}

// Writes the JSON shared by telescope and management replies. A GET carries Value on an error too,
// a PUT only when its handler set one. The HTTP status is left alone, because a refusal by the
// mount is told by ErrorNumber, not by a 4xx.
Response AlpacaApi::envelope(const Reply& reply, uint32_t nClientTransaction, bool bGet)
{
    Json body = Json::object();
    if (bGet || reply.hasValue)
        body["Value"] = reply.value;
    body["ClientTransactionID"] = nClientTransaction;
    body["ServerTransactionID"] = nextServerTransaction();
    body["ErrorNumber"] = reply.error;
    body["ErrorMessage"] = reply.error == ASCOM_OK ? std::string() : reply.message;
    Response response;
    response.contentType = "application/json; charset=utf-8";
    // Replaced, not thrown on: a text from the controller may hold any byte.
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

// The password check comes before any routing, so without the password even an unknown path gets
// 401 and not 404. Paths are compared exactly, case included. What the handlers throw ends here as
// a 500.
Response AlpacaApi::handle(const Request& request)
{
    try {
        // No configured authorization switches the check off; setup() then limits changes by where
        // the connection comes from.
        if (!config.authorization.empty()) {
            // The same time whatever matched, so the password's length and start do not show.
            const std::string& given = request.authorization;
            // A wrong length sets diff at once, and the loop only adds bits, so no later match can
            // clear it. The loop runs over the configured text and puts 0 where the client's is
            // shorter, which keeps the index inside both strings.
            unsigned diff = given.size() == config.authorization.size() ? 0U : 1U;
            for (size_t i = 0; i < config.authorization.size(); i++)
                diff |= static_cast<unsigned>(static_cast<unsigned char>(i < given.size() ? given[i] : 0) ^
                                              static_cast<unsigned char>(config.authorization[i]));
            if (diff != 0) {
                Response response = plain(401, "authentication required");
                // This header is what makes a browser ask for a name and password instead of just
                // showing the error.
                response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"tarvion-alpaca\"");
                return response;
            }
        }
        const std::string& path = request.path;
        const std::string apiPrefix = "/api/v1/telescope/";
        // compare() clips the range to the path's length, so a path shorter than the prefix is
        // simply unequal.
        if (path.compare(0, apiPrefix.size(), apiPrefix) == 0) {
            const std::string rest = path.substr(apiPrefix.size());
            const size_t slash = rest.find('/');
            // A slash at 0 means an empty number, which the digit check below would let pass,
            // since all_of is true for an empty range.
            if (slash == std::string::npos || slash == 0)
                return plain(404, "no such path: " + echoText(path, ECHO_PATH_CHARACTERS));
            const std::string number = rest.substr(0, slash);
            // All that follows the first slash: "0/a/b" asks for a member "a/b", which no row has.
            const std::string memberName = rest.substr(slash + 1);
            if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return plain(404, "the device number must be a whole number: " + echoText(number));
            // Compared as text, so "00" is refused just as "1" is.
            if (number != "0")
                return plain(400, "no telescope number " + echoText(number) + ": this server has telescope 0 only");
            return device(request, memberName);
        }
        if (path == "/management/apiversions")
            return management(request, "apiversions");
        if (path == "/management/v1/description")
            return management(request, "description");
        if (path == "/management/v1/configureddevices")
            return management(request, "configureddevices");
        if (path == "/setup" || path == "/setup/")
            return setup(request, false);
        if (path == "/setup/v1/telescope/0/setup")
            return setup(request, true);
        if (path == SETUP_STATUS_PATH)
            return setupStatus(request);
        if (path == "/")
            return html("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Tarvion Alpaca</title></head>"
                        "<body><p><a href=\"/setup\">Setup</a></p></body></html>");
        return plain(404, "no such path: " + echoText(path, ECHO_PATH_CHARACTERS));
    } catch (const std::exception& e) {
        // Held to the same rules as a client's text: an exception's text may quote anything.
        return plain(500, "internal error: " + echoText(e.what(), ECHO_PATH_CHARACTERS));
    } catch (...) {
        return plain(500, "internal error");
    }
}

// strWhat is one of the three fixed words handle() passes, so the last branch needs no test of its
// own: it is configureddevices.
Response AlpacaApi::management(const Request& request, const std::string& strWhat)
{
    if (request.method != "GET")
        return plain(405, "the management API is read with GET");
    uint32_t clientTransaction = 0;
    // ClientID is not used here, but a malformed one still gets a 400, as it does for a device
    // member.
    for (const char* name : {"ClientID", "ClientTransactionID"}) {
        if (const std::string* value = findParam(request.query, name, true)) {
            const auto parsed = parseUint32(*value);
            if (!parsed)
                return plain(400, std::string(name) + " must be a whole number from 0 to 4294967295");
            if (std::strcmp(name, "ClientTransactionID") == 0)
                clientTransaction = *parsed;
        }
    }
    Reply reply;
    if (strWhat == "apiversions") {
        // The answer is a list of API versions, and array() keeps it one; the 1 stands for the v1
        // in the paths.
        reply = Reply::of(Json::array({1}));
    } else if (strWhat == "description") {
        // Braces that hold nothing but pairs starting with a string become a JSON object in
        // nlohmann's library.
        reply = Reply::of(Json{{"ServerName", config.serverName},
                               {"Manufacturer", config.manufacturer},
                               {"ManufacturerVersion", config.version},
                               {"Location", config.location}});
    } else {
        // array() makes the outer level a list even though it holds one device.
        reply = Reply::of(Json::array({Json{{"DeviceName", "Tarvion"},
                                            {"DeviceType", "Telescope"},
                                            {"DeviceNumber", 0},
                                            {"UniqueID", mount.uniqueId()}}}));
    }
    return envelope(reply, clientTransaction, true);
}

// ---------------------------------------------------------------------------
// The member table

const std::vector<AlpacaApi::Member>& AlpacaApi::members()
{
    using A = AlpacaApi;
    using R = A::Reply;
    using G = const A::Args&;
    // Built on the first call and const afterwards. C++ lets one thread build a function's static
    // while others wait, so requests on several threads can read the table without a lock. Names
    // are in lower case because device() compares them exactly.
    static const std::vector<Member> table = [] {
        std::vector<Member> m;
        // def is what a failed GET shows as Value, so it has the JSON type of the real answer: a
        // client that parses Value before it looks at ErrorNumber then does not trip.
        auto get = [&m](const char* name, std::function<R(A&, G)> fn, Json def, bool always = false) {
            m.push_back(Member{name, false, {}, std::move(fn), std::move(def), nullptr, always});
        };
        auto getWith = [&m](const char* name, std::vector<ParamRule> params, std::function<R(A&, G)> fn, Json def) {
            m.push_back(Member{name, false, std::move(params), std::move(fn), std::move(def), nullptr, false});
        };
        // A PUT's default stays null and unused, since device() fills defaults in for GETs only.
        auto put = [&m](const char* name, std::vector<ParamRule> params, std::function<R(A&, G)> fn,
                        bool always = false) {
            m.push_back(Member{name, true, std::move(params), std::move(fn), Json(), nullptr, always});
        };
        // A constant answer that still needs a link, as always is false. The lambda keeps its own
        // copy of value, because the table outlives the argument.
        auto fixed = [&m](const char* name, const Json& value) {
            m.push_back(Member{name, false, {}, [value](A&, G) { return R::of(value); }, value, nullptr, false});
        };
        // A member that is known but not implemented: the null handler makes device() answer
        // NOT_IMPLEMENTED with why. The parameters are listed all the same, so a malformed call
        // gets its 400 first.
        auto none = [&m](const char* name, bool isPut, std::vector<ParamRule> params, const char* why, Json def) {
            m.push_back(Member{name, isPut, std::move(params), nullptr, std::move(def), why, false});
        };

        // Common members: these work without a link, but DeviceState and the actions.
        get("connected", &A::connectedGet, false, true);
        // The one Bool here is also how connectPut and disconnectPut recognize this synchronous
        // form. The rows of connect and disconnect have no parameters; giving them a Bool would
        // make them wait.
        put("connected", {{"Connected", ParamType::Bool}}, &A::connectedPut, true);
        get("connecting", &A::connectingGet, false, true);
        put("connect", {}, &A::connectPut, true);
        put("disconnect", {}, &A::disconnectPut, true);
        get(
            "description", [](A& a, G) { return R::of(a.mount.info().description); }, "", true);
        get(
            "driverinfo", [](A& a, G) { return R::of(a.mount.info().driverInfo); }, "", true);
        get(
            "driverversion", [](A& a, G) { return R::of(a.mount.info().driverVersion); }, "", true);
        get(
            "interfaceversion", [](A&, G) { return R::of(INTERFACE_VERSION); }, INTERFACE_VERSION, true);
        get(
            "name", [](A& a, G) { return R::of(a.mount.info().name); }, "", true);
        get(
            "supportedactions", [](A&, G) { return R::of(Json::array()); }, Json::array(), true);
        get("devicestate", &A::deviceState, Json::array());
        // Without a link this row and the three below answer NOT_CONNECTED, not NOT_IMPLEMENTED,
        // because device() looks at the link first.
        none("action", true, {{"Action", ParamType::Text}, {"Parameters", ParamType::Text}},
             "this server has no actions (SupportedActions is empty)", Json());
        // Member keeps the bare pointer. That works because these names are string literals, which
        // live as long as the program.
        for (const char* command : {"commandblind", "commandbool", "commandstring"})
            none(command, true, {{"Command", ParamType::Text}, {"Raw", ParamType::Bool}},
                 "raw commands are not passed to the controller", Json());

        // Capabilities: constant, also while connected.
        fixed("alignmentmode", 2);    // German polar
        fixed("equatorialsystem", 1); // topocentric: the controller works in the current epoch
        fixed("canfindhome", false);
        fixed("canpark", true);
        fixed("canpulseguide", true);
        fixed("cansetdeclinationrate", false);
        fixed("cansetguiderates", false);
        fixed("cansetpark", true);
        fixed("cansetpierside", false);
        fixed("cansetrightascensionrate", false);
        fixed("cansettracking", true);
        fixed("canslew", false); // synchronous slews do not exist on Alpaca
        fixed("canslewaltaz", false);
        fixed("canslewaltazasync", false);
        fixed("canslewasync", true);
        fixed("cansync", true);
        fixed("cansyncaltaz", false);
        fixed("canunpark", true);
        // Constant because the controller has no homing, as findhome below says.
        fixed("athome", false);
        // This and the next row can be read although writing them is not implemented: without rate
        // offsets the offset is zero.
        fixed("declinationrate", 0.0);
        fixed("rightascensionrate", 0.0);
        // Has to list the same three values that trackingRatePut accepts.
        fixed("trackingrates", Json::array({DRIVE_SIDEREAL, DRIVE_LUNAR, DRIVE_SOLAR}));
        get(
            "doesrefraction", [](A& a, G) { return R::of(a.mount.info().doesRefraction); }, false);

        // State, from the last poll.
        get("altitude", &A::altitude, 0.0);
        get("azimuth", &A::azimuth, 0.0);
        get("atpark", &A::atPark, false);
        get("declination", &A::declination, 0.0);
        get("rightascension", &A::rightAscension, 0.0);
        get("ispulseguiding", &A::isPulseGuiding, false);
        get("sideofpier", &A::sideOfPier, -1);
        get("siderealtime", &A::siderealTime, 0.0);
        get("slewing", &A::slewing, false);
        get("tracking", &A::trackingGet, false);
        get("trackingrate", &A::trackingRateGet, 0);
        get("utcdate", &A::utcDate, "");
        get("slewsettletime", &A::slewSettleGet, 0);
        get(
            "sitelatitude", [](A& a, G g) { return a.siteGet(g, 0); }, 0.0);
        get(
            "sitelongitude", [](A& a, G g) { return a.siteGet(g, 1); }, 0.0);
        get(
            "siteelevation", [](A& a, G g) { return a.siteGet(g, 2); }, 0.0);
        get(
            "targetrightascension", [](A& a, G g) { return a.targetGet(g, true); }, 0.0);
        get(
            "targetdeclination", [](A& a, G g) { return a.targetGet(g, false); }, 0.0);
        get(
            "guideraterightascension", [](A& a, G g) { return a.guideRate(g, 0); }, 0.0);
        get(
            "guideratedeclination", [](A& a, G g) { return a.guideRate(g, 1); }, 0.0);
        getWith("axisrates", {{"Axis", ParamType::Int}}, &A::axisRates, Json::array());
        getWith("canmoveaxis", {{"Axis", ParamType::Int}}, &A::canMoveAxis, false);
        getWith("destinationsideofpier", {{"RightAscension", ParamType::Double}, {"Declination", ParamType::Double}},
                &A::destinationSideOfPier, -1);
        none("aperturearea", false, {}, "the optics are not known to this server", 0.0);
        none("aperturediameter", false, {}, "the optics are not known to this server", 0.0);
        none("focallength", false, {}, "the optics are not known to this server", 0.0);

        // Writes.
        put("tracking", {{"Tracking", ParamType::Bool}}, &A::trackingPut);
        put("trackingrate", {{"TrackingRate", ParamType::Int}}, &A::trackingRatePut);
        put("slewsettletime", {{"SlewSettleTime", ParamType::Int}}, &A::slewSettlePut);
        // The index means the same as in the reads above: 0 latitude, 1 longitude, 2 elevation.
        put("sitelatitude", {{"SiteLatitude", ParamType::Double}}, [](A& a, G g) { return a.sitePut(g, 0); });
        put("sitelongitude", {{"SiteLongitude", ParamType::Double}}, [](A& a, G g) { return a.sitePut(g, 1); });
        put("siteelevation", {{"SiteElevation", ParamType::Double}}, [](A& a, G g) { return a.sitePut(g, 2); });
        put("targetrightascension", {{"TargetRightAscension", ParamType::Double}},
            [](A& a, G g) { return a.targetPut(g, true); });
        put("targetdeclination", {{"TargetDeclination", ParamType::Double}},
            [](A& a, G g) { return a.targetPut(g, false); });
        none("declinationrate", true, {{"DeclinationRate", ParamType::Double}},
             "the controller has no rate offsets (CanSetDeclinationRate is false)", Json());
        none("rightascensionrate", true, {{"RightAscensionRate", ParamType::Double}},
             "the controller has no rate offsets (CanSetRightAscensionRate is false)", Json());
        none("doesrefraction", true, {{"DoesRefraction", ParamType::Bool}},
             "refraction is the client's to correct; the controller does none", Json());
        none("guideratedeclination", true, {{"GuideRateDeclination", ParamType::Double}},
             "set the guide rate on the setup page (CanSetGuideRates is false)", Json());
        none("guideraterightascension", true, {{"GuideRateRightAscension", ParamType::Double}},
             "set the guide rate on the setup page (CanSetGuideRates is false)", Json());
        none("sideofpier", true, {{"SideOfPier", ParamType::Int}},
             "the plug-in cannot force a flip (CanSetPierSide is false)", Json());
        none("utcdate", true, {{"UTCDate", ParamType::Date}}, "the server uses this computer's clock; set that instead",
             Json());

        // Methods.
        put("abortslew", {}, &A::abortSlew);
        put("moveaxis", {{"Axis", ParamType::Int}, {"Rate", ParamType::Double}}, &A::moveAxis);
        put("park", {}, &A::park);
        put("unpark", {}, &A::unpark);
        put("setpark", {}, &A::setPark);
        put("pulseguide", {{"Direction", ParamType::Int}, {"Duration", ParamType::Int}}, &A::pulseGuide);
        // Both parameters are Doubles, so their order here alone makes d(0) the right ascension
        // and d(1) the declination.
        put("slewtocoordinatesasync", {{"RightAscension", ParamType::Double}, {"Declination", ParamType::Double}},
            &A::slewToCoordinates);
        put("slewtotargetasync", {}, &A::slewToTarget);
        put("synctocoordinates", {{"RightAscension", ParamType::Double}, {"Declination", ParamType::Double}},
            &A::syncToCoordinates);
        put("synctotarget", {}, &A::syncToTarget);
        none("findhome", true, {}, "the controller has no homing (CanFindHome is false)", Json());
        none("slewtocoordinates", true, {{"RightAscension", ParamType::Double}, {"Declination", ParamType::Double}},
             "synchronous slews do not exist on Alpaca: use SlewToCoordinatesAsync", Json());
        none("slewtotarget", true, {}, "synchronous slews do not exist on Alpaca: use SlewToTargetAsync", Json());
        for (const char* altaz : {"slewtoaltaz", "slewtoaltazasync", "synctoaltaz"})
            none(altaz, true, {{"Azimuth", ParamType::Double}, {"Altitude", ParamType::Double}},
                 "the mount takes equatorial coordinates only: convert to RA and Dec", Json());
        return m;
    }();
    return table;
}

// Runs one member. A wrong method, an unknown name or a parameter that does not parse ends as a
// plain 4xx before the mount is asked; from the link check on, refusals go into the envelope's
// error number.
Response AlpacaApi::device(const Request& request, const std::string& strMember)
{
    const bool isGet = request.method == "GET";
    const bool isPut = request.method == "PUT";
    if (!isGet && !isPut)
        return plain(405, "device members are read with GET and written or called with PUT");
    const Member* member = nullptr;
    bool otherMethod = false;
    // A name can have a row for each method, so the loop does not stop at the first hit.
    // otherMethod remembers a hit with the wrong method: PUT altitude is answered with 405, a
    // misspelled name with 404.
    for (const Member& m : members()) {
        if (strMember == m.name) {
            if (m.put == isPut)
                member = &m;
            else
                otherMethod = true;
        }
    }
    if (!member) {
        if (otherMethod)
            return plain(405, echoText(strMember, ECHO_MEMBER_CHARACTERS) +
                                  (isGet ? " is written or called with PUT" : " is read with GET"));
        return plain(404, "no telescope member " + echoText(strMember, ECHO_MEMBER_CHARACTERS));
    }

    // GET takes its names in any case from the query; PUT exactly, from the body.
    const Params& params = isGet ? request.query : request.form;
    Args args;
    args.get = isGet;
    uint32_t clientTransaction = 0;
    // Both are optional and stay 0 when absent, but one that is sent has to parse. Like the other
    // names they are matched in any case on a GET only.
    for (const char* name : {"ClientID", "ClientTransactionID"}) {
        if (const std::string* value = findParam(params, name, isGet)) {
            const auto parsed = parseUint32(*value);
            if (!parsed)
                return plain(400, std::string(name) + " must be a whole number from 0 to 4294967295, not \"" +
                                      echoText(*value) + "\"");
            if (std::strcmp(name, "ClientID") == 0)
                args.clientId = *parsed;
            else
                clientTransaction = *parsed;
        }
    }
    // Checked in the row's order, which is also the order in the Args lists; the first problem
    // ends the request. Parameters the row does not name are ignored.
    for (const ParamRule& param : member->params) {
        const std::string* value = findParam(params, param.name, isGet);
        if (!value)
            return plain(400, std::string("missing parameter ") + param.name + " (names of a PUT are spelled exactly)");
        // The form for messages only; the parsers below get the text as it was sent.
        const std::string shown = echoText(*value);
        switch (param.type) {
        case ParamType::Bool: {
            const auto parsed = parseBool(*value);
            if (!parsed)
                return plain(400, std::string(param.name) + " must be True or False, not \"" + shown + "\"");
            args.bools.push_back(*parsed);
            break;
        }
        case ParamType::Double: {
            const auto parsed = parseDouble(*value);
            if (!parsed)
                return plain(400, std::string(param.name) + " must be a number (with a '.' for decimals), not \"" +
                                      shown + "\"");
            args.doubles.push_back(*parsed);
            break;
        }
        case ParamType::Int: {
            const auto parsed = parseInteger(*value);
            if (!parsed)
                return plain(400, std::string(param.name) + " must be a whole number, not \"" + shown + "\"");
            args.ints.push_back(*parsed);
            break;
        }
        case ParamType::Date:
            if (!parseIsoDate(*value))
                return plain(400,
                             std::string(param.name) + " must be an ISO 8601 date and time, not \"" + shown + "\"");
            args.texts.push_back(*value);
            break;
        case ParamType::Text: {
            // An empty text means there is no problem, as with checkValue() further down.
            const std::string problem = checkUtf8(param.name, *value);
            if (!problem.empty())
                return plain(400, problem + ": send text as UTF-8");
            args.texts.push_back(*value);
            break;
        }
        }
    }

    Reply reply;
    // Members that work without a link skip the status read; the empty MountStatus stands in and
    // is not looked at.
    const MountStatus status = member->always ? MountStatus() : mount.status();
    // The link is checked before the handler, so NOT_CONNECTED outranks NOT_IMPLEMENTED. A text in
    // lineLost says more than the general one and takes its place.
    if (!member->always && !status.connected) {
        reply = Reply::fail(NOT_CONNECTED, status.lineLost.empty() ? NOT_CONNECTED_TEXT : status.lineLost);
    } else if (!member->handler) {
        reply = Reply::fail(NOT_IMPLEMENTED, std::string(member->name) + " is not implemented: " + member->why);
    } else {
        reply = member->handler(*this, args);
    }
    // A failed Reply holds no value, and a GET has to show one of the right type, so the row's
    // default goes in.
    if (isGet && (reply.error != ASCOM_OK || !reply.hasValue))
        reply.value = member->defaultValue;
    return envelope(reply, clientTransaction, isGet);
}

// ---------------------------------------------------------------------------
// Connection

AlpacaApi::Reply AlpacaApi::connectedGet(const Args&)
{
    // Connect returns before the link is up, so its failure can only be told by a later read. Once
    // the mount is neither connected nor connecting, this and connectingGet ask for that failure
    // and report it in place of a plain false.
    const MountStatus s = mount.status();
    if (!s.connected && !s.connecting) {
        const Outcome failure = mount.takeConnectFailure();
        if (!failure.ok())
            return Reply::fail(failure.error, failure.message);
    }
    return Reply::of(s.connected);
}

// A client that polls Connecting after Connect may not read Connected at all, so the failure has
// to come out here as well.
AlpacaApi::Reply AlpacaApi::connectingGet(const Args&)
{
    const MountStatus s = mount.status();
    if (!s.connecting && !s.connected) {
        const Outcome failure = mount.takeConnectFailure();
        if (!failure.ok())
            return Reply::fail(failure.error, failure.message);
    }
    return Reply::of(s.connecting);
}

// Passes args on unchanged: the Bool it holds is what makes either call wait for the result.
AlpacaApi::Reply AlpacaApi::connectedPut(const Args& args)
{
    return args.b(0) ? connectPut(args) : disconnectPut(args);
}

// The client is entered before the link is opened, so a Disconnect from another client in the
// meantime finds the set not empty and leaves the link alone. If the connection fails, the entry
// is taken out again.
AlpacaApi::Reply AlpacaApi::connectPut(const Args& args)
{
    // Connected (PUT) is synchronous; Connect returns at once.
    const bool wait = !args.bools.empty();
    {
        // Held for the set only and released before mount.connect(), which may wait; the same
        // mutex guards the target, so other requests would wait with it.
        std::lock_guard<std::mutex> lock(stateMutex);
        const MountStatus s = mount.status();
        // With the link down and no attempt under way, older entries are left over from an earlier
        // link. Kept, they would make the Disconnect of the last real client return without
        // closing anything.
        if (!s.connected && !s.connecting)
            connectedClients.clear();
        connectedClients.insert(args.clientId);
    }
    const Outcome outcome = mount.connect(wait);
    if (!outcome.ok()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectedClients.erase(args.clientId);
    }
    return Reply::from(outcome);
}

// Closes the link when the last client leaves. With clients 1 and 2 entered, a Disconnect from 1
// succeeds and the link stays up; the one from 2 closes it. An ID that was not entered removes
// nothing, and the remaining entries still decide.
AlpacaApi::Reply AlpacaApi::disconnectPut(const Args& args)
{
    const bool wait = !args.bools.empty();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        connectedClients.erase(args.clientId);
        // Another client still uses the link.
        if (!connectedClients.empty())
            return Reply::done();
    }
    return Reply::from(mount.disconnect(wait));
}

// ---------------------------------------------------------------------------
// State

namespace {

// JSON has no NaN or infinity; the library would write null where a client expects a number.
double numberOrZero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

} // namespace

// Both flags swap the side, so two of them cancel: west 0, east 1, west beyond the pole 1, east
// beyond the pole 0. The 1 is ASCOM's pierWest.
int AlpacaApi::pointingState(bool bWestOfMeridian, bool bBeyondThePole)
{
    // West of the meridian the normal state has the tube east of the pier
    // (ASCOM's pierEast, 0); beyond the pole it is the other way round.
    return bWestOfMeridian != bBeyondThePole ? 0 : 1;
}

// Gives in one reply what a client would otherwise poll member by member. The mount's flags and
// position come from a single snapshot, so they belong to the same moment. A value that is not
// known is left out, where the single members answer with an error or a default.
AlpacaApi::Reply AlpacaApi::deviceState(const Args&)
{
    const MountStatus s = mount.status();
    const Site site = mount.site();
    Json list = Json::array();
    auto add = [&list](const char* name, Json value) {
        list.push_back(Json{{"Name", name}, {"Value", std::move(value)}});
    };
    const double lst = mount.siderealTime();
    const bool horizonKnown = s.positionKnown && site.known;
    // Computed together with the altitude but listed after AtPark, so it is kept outside the
    // block.
    double az = 0.0;
    if (horizonKnown) {
        double alt = 0.0;
        // Sidereal time less right ascension is the hour angle, positive once the object has
        // passed the meridian.
        altAz(tarvion::wrapHours12(lst - s.ra), s.dec, site.latitude, alt, az);
        add("Altitude", numberOrZero(alt));
    }
    add("AtHome", false);
    add("AtPark", s.atPark);
    if (horizonKnown)
        add("Azimuth", numberOrZero(az));
    if (s.positionKnown)
        add("Declination", numberOrZero(s.dec));
    add("IsPulseGuiding", s.pulseGuiding);
    if (s.positionKnown)
        add("RightAscension", numberOrZero(s.ra));
    if (s.positionKnown && s.pierKnown)
        add("SideOfPier", pointingState(mount.hourAngle(s.ra) >= 0.0, s.beyondThePole));
    add("SiderealTime", numberOrZero(lst));
    add("Slewing", s.slewing);
    if (s.trackingKnown)
        add("Tracking", s.tracking);
    add("UTCDate", isoDate(mount.now()));
    add("TimeStamp", isoDate(mount.now()));
    return Reply::of(list);
}

namespace {

const char* const NO_POSITION_TEXT = "the position has not been read from the controller yet: try again in a second";

} // namespace

// Altitude and Azimuth come out of the same calculation, and bAzimuth picks one. It needs a
// position from the controller and a known site; without either the reply is INVALID_OPERATION,
// and device() adds 0.0 as the Value.
AlpacaApi::Reply AlpacaApi::horizontal(bool bAzimuth)
{
    const MountStatus s = mount.status();
    const Site site = mount.site();
    if (!s.positionKnown)
        return Reply::fail(INVALID_OPERATION, NO_POSITION_TEXT);
    if (!site.known)
        return Reply::fail(INVALID_OPERATION, "the site is not known: set SiteLatitude and SiteLongitude");
    double alt = 0.0;
    double az = 0.0;
    altAz(tarvion::wrapHours12(mount.siderealTime() - s.ra), s.dec, site.latitude, alt, az);
    return Reply::of(numberOrZero(bAzimuth ? az : alt));
}

AlpacaApi::Reply AlpacaApi::altitude(const Args&)
{
    return horizontal(false);
}

AlpacaApi::Reply AlpacaApi::azimuth(const Args&)
{
    return horizontal(true);
}

AlpacaApi::Reply AlpacaApi::atPark(const Args&)
{
    return Reply::of(mount.status().atPark);
}

AlpacaApi::Reply AlpacaApi::declination(const Args&)
{
    const MountStatus s = mount.status();
    if (!s.positionKnown)
        return Reply::fail(INVALID_OPERATION, NO_POSITION_TEXT);
    return Reply::of(numberOrZero(s.dec));
}

AlpacaApi::Reply AlpacaApi::rightAscension(const Args&)
{
    const MountStatus s = mount.status();
    if (!s.positionKnown)
        return Reply::fail(INVALID_OPERATION, NO_POSITION_TEXT);
    // The zero for a non-finite value is put in first, so the wrap works on a finite number.
    return Reply::of(tarvion::wrapHours24(numberOrZero(s.ra)));
}

AlpacaApi::Reply AlpacaApi::isPulseGuiding(const Args&)
{
    return Reply::of(mount.status().pulseGuiding);
}

// An unknown side is an answer here, not an error: -1 is ASCOM's pierUnknown.
AlpacaApi::Reply AlpacaApi::sideOfPier(const Args&)
{
    const MountStatus s = mount.status();
    if (!s.positionKnown || !s.pierKnown)
        return Reply::of(-1);
    return Reply::of(pointingState(mount.hourAngle(s.ra) >= 0.0, s.beyondThePole));
}

AlpacaApi::Reply AlpacaApi::siderealTime(const Args&)
{
    return Reply::of(tarvion::wrapHours24(numberOrZero(mount.siderealTime())));
}

AlpacaApi::Reply AlpacaApi::slewing(const Args&)
{
    return Reply::of(mount.status().slewing);
}

AlpacaApi::Reply AlpacaApi::trackingGet(const Args&)
{
    const MountStatus s = mount.status();
    return Reply::of(s.tracking);
}

AlpacaApi::Reply AlpacaApi::trackingRateGet(const Args&)
{
    return Reply::of(mount.status().trackingRate);
}

AlpacaApi::Reply AlpacaApi::utcDate(const Args&)
{
    return Reply::of(isoDate(mount.now()));
}

AlpacaApi::Reply AlpacaApi::slewSettleGet(const Args&)
{
    return Reply::of(mount.slewSettleTime());
}

AlpacaApi::Reply AlpacaApi::slewSettlePut(const Args& args)
{
    const long long seconds = args.n(0);
    // Tested as long long: the cast to int below relies on it, since parseInteger lets through
    // numbers no int can hold.
    if (seconds < 0 || seconds > SETTLE_MAX_SECONDS)
        return Reply::fail(INVALID_VALUE, "SlewSettleTime " + std::to_string(seconds) + " is outside 0 to " +
                                              std::to_string(SETTLE_MAX_SECONDS) + " s");
    return Reply::from(mount.setSlewSettleTime(static_cast<int>(seconds)));
}

// nWhich is 0 for latitude, 1 for longitude and 2 for elevation. Elevation has a flag of its own,
// because the other two can be set without it.
AlpacaApi::Reply AlpacaApi::siteGet(const Args&, int nWhich)
{
    const Site site = mount.site();
    if (nWhich == 2) {
        if (!site.elevationKnown)
            return Reply::fail(INVALID_OPERATION, "the site's elevation has not been set: write SiteElevation");
        return Reply::of(site.elevation);
    }
    if (!site.known)
        return Reply::fail(INVALID_OPERATION,
                           "the site has not been set: write SiteLatitude and SiteLongitude, or start with --site");
    return Reply::of(nWhich == 0 ? site.latitude : site.longitudeEast);
}

AlpacaApi::Reply AlpacaApi::sitePut(const Args& args, int nWhich)
{
    const double value = args.d(0);
    // setSite() takes the whole site, so the current one is read, one value changed and all of it
    // written back.
    Site site = mount.site();
    // Stays empty while the value is in range. The elevation message spells its bounds out in
    // words, so it has to follow ELEVATION_MIN and ELEVATION_MAX when they change.
    std::string problem;
    if (nWhich == 0)
        problem = checkValue(Value::Latitude, value, "SiteLatitude");
    else if (nWhich == 1)
        problem = checkValue(Value::LongitudeAlpaca, value, "SiteLongitude");
    else if (value < ELEVATION_MIN || value > ELEVATION_MAX)
        problem = "SiteElevation " + std::to_string(value) + " is outside -300 to 10000 m";
    if (!problem.empty())
        return Reply::fail(INVALID_VALUE, problem);
    if (nWhich == 2) {
        site.elevationKnown = true;
        site.elevation = value;
    } else {
        // The first of the pair written alone keeps the other as the facade had it.
        site.known = true;
        (nWhich == 0 ? site.latitude : site.longitudeEast) = value;
    }
    return Reply::from(mount.setSite(site));
}

// The target is kept here, not read from the mount. Each half has its own flag, so after a write
// of TargetDeclination alone, reading TargetRightAscension still gives VALUE_NOT_SET.
AlpacaApi::Reply AlpacaApi::targetGet(const Args&, bool bRa)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    if (bRa ? !targetRaSet : !targetDecSet)
        return Reply::fail(VALUE_NOT_SET, std::string(bRa ? "TargetRightAscension" : "TargetDeclination") +
                                              " has not been set: write it, or slew or sync to coordinates");
    return Reply::of(bRa ? targetRa : targetDec);
}

namespace {

// RA 24 is 0 h (the reference accepts it); the rest by the shared table.
std::string checkRa(double& dRa, const char* pszName)
{
    // Changes the caller's variable too, so the folded value is the one stored or sent on. 24.0 is
    // exact in a double, which makes the plain comparison reliable.
    if (dRa == 24.0)
        dRa = 0.0;
    return checkValue(Value::Ra, dRa, pszName);
}

// A method's RightAscension and Declination: the first problem, empty when both do.
std::string checkCoordinates(double& dRa, double dDec)
{
    // Right ascension is checked first, and a problem there hides one in the declination. As in
    // checkRa, a 24 in dRa becomes 0 for the caller.
    const std::string problem = checkRa(dRa, "RightAscension");
    return problem.empty() ? checkValue(Value::Dec, dDec, "Declination") : problem;
}

} // namespace

AlpacaApi::Reply AlpacaApi::targetPut(const Args& args, bool bRa)
{
    // Not const, because checkRa may turn 24 into 0, and that is then the value to store.
    double value = args.d(0);
    const std::string problem =
        bRa ? checkRa(value, "TargetRightAscension") : checkValue(Value::Dec, value, "TargetDeclination");
    if (!problem.empty())
        return Reply::fail(INVALID_VALUE, problem);
    // Value and flag change under one lock, so toTarget() cannot see the flag without its value.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (bRa) {
        targetRa = value;
        targetRaSet = true;
    } else {
        targetDec = value;
        targetDecSet = true;
    }
    return Reply::done();
}

// A mount on its way to the park position counts as parked: switching tracking on would work
// against the park, and off is how it ends anyway.
AlpacaApi::Reply AlpacaApi::trackingPut(const Args& args)
{
    const bool on = args.b(0);
    const MountStatus s = mount.status();
    if (s.atPark || s.parking) {
        // Parked means not tracking: off is already so, on is refused.
        if (on)
            return Reply::fail(INVALID_WHILE_PARKED, PARKED_TEXT);
        return Reply::done();
    }
    return Reply::from(mount.setTracking(on));
}

AlpacaApi::Reply AlpacaApi::trackingRatePut(const Args& args)
{
    const long long rate = args.n(0);
    // Admits just the rates the trackingrates row lists, and does so before the cast to int.
    if (rate != DRIVE_SIDEREAL && rate != DRIVE_LUNAR && rate != DRIVE_SOLAR)
        return Reply::fail(INVALID_VALUE, "TrackingRate " + std::to_string(rate) +
                                              " is not one of TrackingRates: 0 sidereal, 1 lunar, 2 solar");
    return Reply::from(mount.setTrackingRate(static_cast<int>(rate)));
}

// nAxis is 0 for right ascension and 1 for declination. A setting of 0.5 becomes 0.5 * 360 /
// 86164.0905, about 0.00209 degrees a second.
AlpacaApi::Reply AlpacaApi::guideRate(const Args&, int nAxis)
{
    // The guide pair is in times sidereal.
    return Reply::of(mount.settings().rates[0][nAxis] * SIDEREAL_DEGREES_PER_SECOND);
}

// The axis's four rate settings in degrees a second, ascending, without unusable ones and repeats.
// Settings of 60, 8, 8 and 0.5 give three rates: about 0.0021, 0.0334 and 0.2507. The list is
// empty when no setting is usable, and canMoveAxis then says false.
std::vector<double> AlpacaApi::axisRateList(int nAxis)
{
    const MountSettings settings = mount.settings();
    std::vector<double> rates;
    for (int i = 0; i < 4; i++) {
        const double rate = settings.rates[i][nAxis] * SIDEREAL_DEGREES_PER_SECOND;
        // Written as "not greater than zero" so that NaN, for which every comparison is false, is
        // skipped as well.
        if (!(rate > 0.0) || !std::isfinite(rate))
            continue;
        bool known = false;
        // Compared relative to the rate, since an absolute limit would be too coarse for a guide
        // rate or too fine for a fast one.
        for (double r : rates)
            known = known || std::fabs(r - rate) <= RATE_TOLERANCE * rate;
        if (!known)
            rates.push_back(rate);
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}

// Finds which of the four settings makes the wanted speed. The sign is dropped, as moveAxis()
// passes the direction on separately. Unit and tolerance are those of axisRateList(), so a rate
// listed there is found again. Of equal settings the lowest index wins; -1 means none fits.
int AlpacaApi::rateIndexFor(int nAxis, double dDegreesPerSecond)
{
    const MountSettings settings = mount.settings();
    const double wanted = std::fabs(dDegreesPerSecond);
    for (int i = 0; i < 4; i++) {
        const double rate = settings.rates[i][nAxis] * SIDEREAL_DEGREES_PER_SECOND;
        if (rate > 0.0 && std::fabs(rate - wanted) <= RATE_TOLERANCE * rate)
            return i;
    }
    return -1;
}

// The mount has fixed speeds, not ranges, so each entry has its Minimum equal to its Maximum. Axis
// 2 may be asked about and has an empty list; any other number is INVALID_VALUE.
AlpacaApi::Reply AlpacaApi::axisRates(const Args& args)
{
    const long long axis = args.n(0);
    if (axis < 0 || axis > 2)
        return Reply::fail(INVALID_VALUE, "Axis " + std::to_string(axis) + " is not 0, 1 or 2");
    Json list = Json::array();
    if (axis < 2) {
        for (double rate : axisRateList(static_cast<int>(axis)))
            list.push_back(Json{{"Minimum", rate}, {"Maximum", rate}});
    }
    return Reply::of(list);
}

AlpacaApi::Reply AlpacaApi::canMoveAxis(const Args& args)
{
    const long long axis = args.n(0);
    if (axis < 0 || axis > 2)
        return Reply::fail(INVALID_VALUE, "Axis " + std::to_string(axis) + " is not 0, 1 or 2");
    // An axis moves at the rates AxisRates lists; the third has none.
    return Reply::of(axis < 2 && !axisRateList(static_cast<int>(axis)).empty());
}

// The answer holds for the moment of the question: as the sky turns, the same coordinates pass
// from east to west of the meridian and the side changes from 1 to 0.
AlpacaApi::Reply AlpacaApi::destinationSideOfPier(const Args& args)
{
    double ra = args.d(0);
    const double dec = args.d(1);
    const std::string problem = checkCoordinates(ra, dec);
    if (!problem.empty())
        return Reply::fail(INVALID_VALUE, problem);
    // The controller takes the side by the target's hour angle; a goto never arrives beyond the pole.
    return Reply::of(pointingState(mount.hourAngle(ra) >= 0.0, false));
}

// ---------------------------------------------------------------------------
// Methods

AlpacaApi::Reply AlpacaApi::abortSlew(const Args&)
{
    const MountStatus s = mount.status();
    if (s.atPark)
        return Reply::fail(INVALID_WHILE_PARKED, PARKED_TEXT);
    return Reply::from(mount.abortSlew());
}

// Drives an axis at one of its listed rates, the sign giving the direction. Rate 0 is ASCOM's way
// to stop an axis; it skips the lookup, which knows positive speeds only, and goes on with the
// index -1.
AlpacaApi::Reply AlpacaApi::moveAxis(const Args& args)
{
    const long long axis = args.n(0);
    const double rate = args.d(0);
    if (axis < 0 || axis > 2)
        return Reply::fail(INVALID_VALUE, "Axis " + std::to_string(axis) + " is not 0, 1 or 2");
    // Axis 2 is a legal number in ASCOM, so it gets NOT_IMPLEMENTED rather than INVALID_VALUE.
    if (axis == 2)
        return Reply::fail(NOT_IMPLEMENTED, "the mount has no third axis (CanMoveAxis(2) is false)");
    int index = -1;
    if (rate != 0.0) {
        index = rateIndexFor(static_cast<int>(axis), rate);
        if (index < 0) {
            std::string list;
            for (double r : axisRateList(static_cast<int>(axis)))
                list += (list.empty() ? "" : ", ") + std::to_string(r);
            return Reply::fail(INVALID_VALUE, "Rate " + std::to_string(rate) + " is none of AxisRates(" +
                                                  std::to_string(axis) + "): " + list + " degrees a second");
        }
    }
    // Comes after the checks of the values, so a wrong axis or rate is told as such even while the
    // mount is parked.
    if (mount.status().atPark)
        return Reply::fail(INVALID_WHILE_PARKED, PARKED_TEXT);
    // rate > 0.0 restores the direction that rateIndexFor() dropped. For rate 0 it is false, next
    // to an index of -1.
    return Reply::from(mount.moveAxis(static_cast<int>(axis), index, rate > 0.0));
}

AlpacaApi::Reply AlpacaApi::park(const Args&)
{
    // Parking again is a success and sends nothing, so a client may repeat Park without harm.
    if (mount.status().atPark)
        return Reply::done();
    return Reply::from(mount.park());
}

AlpacaApi::Reply AlpacaApi::unpark(const Args&)
{
    return Reply::from(mount.unpark());
}

AlpacaApi::Reply AlpacaApi::setPark(const Args&)
{
    return Reply::from(mount.setPark());
}

AlpacaApi::Reply AlpacaApi::pulseGuide(const Args& args)
{
    const long long direction = args.n(0);
    const long long duration = args.n(1);
    if (direction < 0 || direction > 3)
        return Reply::fail(INVALID_VALUE,
                           "Direction " + std::to_string(direction) + " is not 0 north, 1 south, 2 east or 3 west");
    // The cast is exact: parseInteger() takes at most 12 characters, and a double holds whole
    // numbers up to 2^53.
    const std::string problem = checkValue(Value::GuidePulse, static_cast<double>(duration), "Duration");
    if (!problem.empty())
        return Reply::fail(INVALID_VALUE, problem);
    // One snapshot serves both checks below, so they judge the same moment.
    const MountStatus s = mount.status();
    if (s.atPark)
        return Reply::fail(INVALID_WHILE_PARKED, PARKED_TEXT);
    if (s.slewing)
        return Reply::fail(INVALID_OPERATION, "the mount is slewing: no guide pulse until it stops");
    return Reply::from(mount.pulseGuide(static_cast<int>(direction), static_cast<int>(duration)));
}

// The last step of all four slew and sync members. The coordinates have to be range-checked
// already; nothing here looks at them again. A parked mount is refused before the target is
// touched, so a refused call leaves the old target in place.
AlpacaApi::Reply AlpacaApi::toCoordinates(bool bSync, double dRa, double dDec, bool bKeepAsTarget)
{
    if (mount.status().atPark)
        return Reply::fail(INVALID_WHILE_PARKED, PARKED_TEXT);
    // Both halves are set together, and they stay set even if the mount then refuses the move. The
    // lock ends with this block, before the mount is called.
    if (bKeepAsTarget) {
        std::lock_guard<std::mutex> lock(stateMutex);
        targetRa = dRa;
        targetDec = dDec;
        targetRaSet = targetDecSet = true;
    }
    return Reply::from(bSync ? mount.syncTo(dRa, dDec) : mount.slewTo(dRa, dDec));
}

// Coordinates given in the call also become the target, hence the true at the end: a later
// SlewToTarget goes to the same place.
AlpacaApi::Reply AlpacaApi::toGivenCoordinates(const Args& args, bool bSync)
{
    double ra = args.d(0);
    const double dec = args.d(1);
    const std::string problem = checkCoordinates(ra, dec);
    if (!problem.empty())
        return Reply::fail(INVALID_VALUE, problem);
    return toCoordinates(bSync, ra, dec, true);
}

// Copies both halves under one lock, so the pair cannot be mixed from two writes. The lock has to
// end before toCoordinates(), which can lock the same mutex, and a std::mutex must not be locked
// twice by one thread.
AlpacaApi::Reply AlpacaApi::toTarget(bool bSync)
{
    double ra = 0.0;
    double dec = 0.0;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!targetRaSet || !targetDecSet)
            return Reply::fail(VALUE_NOT_SET, "set TargetRightAscension and TargetDeclination first");
        ra = targetRa;
        dec = targetDec;
    }
    return toCoordinates(bSync, ra, dec, false);
}

AlpacaApi::Reply AlpacaApi::slewToCoordinates(const Args& args)
{
    return toGivenCoordinates(args, false);
}

AlpacaApi::Reply AlpacaApi::slewToTarget(const Args&)
{
    return toTarget(false);
}

AlpacaApi::Reply AlpacaApi::syncToCoordinates(const Args& args)
{
    return toGivenCoordinates(args, true);
}

AlpacaApi::Reply AlpacaApi::syncToTarget(const Args&)
{
    return toTarget(true);
}

// ---------------------------------------------------------------------------
// Setup pages

SetupStatus AlpacaApi::gatherStatus()
{
    // Collects what the setup page and its status reply show. It goes from what needs least to
    // what needs most and returns as soon as something is missing; what is not reached keeps its
    // default, and the Known flags tell which values count.
    SetupStatus status;
    status.mount = mount.status();
    status.nextPort = mount.settings().port;
    status.now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Refers to the copy inside status, so the values derived below belong to the snapshot that is
    // returned.
    const MountStatus& s = status.mount;
    const Site site = mount.site();
    status.siteKnown = site.known;
    if (!s.connected || !s.positionKnown || !std::isfinite(s.ra) || !std::isfinite(s.dec))
        return status;
    const double hourAngle = mount.hourAngle(s.ra);
    // A NaN would spread through altAz() and fail each comparison in pointingState(), so the
    // derived values are left unset.
    if (!std::isfinite(hourAngle))
        return status;
    status.hourAngleKnown = true;
    status.hourAngle = tarvion::wrapHours12(hourAngle);
    if (site.known) {
        status.horizonKnown = true;
        altAz(status.hourAngle, s.dec, site.latitude, status.altitude, status.azimuth);
    }
    if (s.pierKnown)
        status.pierSide = pointingState(status.hourAngle >= 0.0, s.beyondThePole);
    return status;
}

// The setup page's status as JSON: fields holds finished texts by the row's id, values the plain
// numbers and flags. It is no Alpaca reply, so it has no envelope and uses up no transaction
// number.
Response AlpacaApi::setupStatus(const Request& request)
{
    if (request.method != "GET")
        return plain(405, "the setup page's status is read with GET");
    const SetupStatus status = gatherStatus();
    const MountStatus& s = status.mount;
    Json fields = Json::object();
    for (const StatusField& row : statusFields(status))
        fields[row.id] = row.text;
    const bool polled = s.connected && s.positionKnown;
    // Turns an unknown value into JSON null, so that it differs from a real 0. The second argument
    // is evaluated either way: isoDate() runs on lastErrorTime even when there has been no error.
    auto known = [](bool bKnown, Json value) { return bKnown ? std::move(value) : Json(); };
    // While the link is down, port is the one that would be opened next, and the motion flags are
    // false whatever the last snapshot held.
    Json values = {
        {"connected", s.connected},
        {"connecting", s.connecting},
        {"port", s.connected ? s.port : status.nextPort},
        {"rightAscension", known(polled, s.ra)},
        {"declination", known(polled, s.dec)},
        {"altitude", known(status.horizonKnown, status.altitude)},
        {"azimuth", known(status.horizonKnown, status.azimuth)},
        {"hourAngle", known(status.hourAngleKnown, status.hourAngle)},
        {"sideOfPier", status.pierSide},
        {"tracking", known(s.connected && s.trackingKnown, s.tracking)},
        {"slewing", s.connected && s.slewing},
        {"pulseGuiding", s.connected && s.pulseGuiding},
        {"atPark", s.connected && s.atPark},
        {"lastError", s.lastError},
        {"lastErrorTime", known(!s.lastError.empty(), isoDate(s.lastErrorTime))},
        {"pollAgeSeconds", known(polled, s.pollAgeSeconds)},
    };
    const Json body = {{"fields", fields}, {"values", values}, {"mountLabel", mountMarkerLabel(status)}};
    Response response;
    response.contentType = "application/json; charset=utf-8";
    // Keeps a browser or proxy from answering a repeated read with an old status.
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

// GET shows the page, POST applies its form and shows the page again with a notice or a problem.
// The status tells the kind of refusal: 403 for where the change came from, 400 for a form that
// does not parse, 409 when the mount turns it down.
Response AlpacaApi::setup(const Request& request, bool bDevicePage)
{
    // Filled before the method is looked at, because the refusals below render the full page too.
    SetupContext context;
    context.token = config.setupToken;
    context.devicePage = bDevicePage;
    context.listen = config.listen;
    context.discovery = config.discovery;
    context.discoveryPort = config.discoveryPort;
    context.status = gatherStatus();
    context.uniqueId = mount.uniqueId();
    context.rateNames = mount.info().rateNames;
    if (request.method == "GET")
        return html(renderSetupPage(mount.settings(), mount.site(), context));
    if (request.method != "POST")
        return plain(405, "the setup page is read with GET and changed with POST");

    // Checked before anything is parsed or changed. A page of another site can make the browser
    // post here, with the stored password even, but cannot read this page to learn the token.
    // Without a configured token all changes are refused, so an empty field cannot match an empty
    // setting.
    const std::string* token = findParam(request.form, "token", false);
    if (!token || config.setupToken.empty() || *token != config.setupToken) {
        context.problem = "This change did not come from this server's own page (its token is missing or old): "
                          "reload the page and try again.";
        return html(renderSetupPage(mount.settings(), mount.site(), context), 403);
    }
    // With a password configured, handle() has already checked it. Without one, the origin of the
    // connection is all there is to go by.
    if (config.authorization.empty() && !request.fromLoopback) {
        context.problem = "Without --auth this page takes changes only from the computer the server runs on.";
        return html(renderSetupPage(mount.settings(), mount.site(), context), 403);
    }

    SettingsChange change;
    // Starts from the present site, which parseSetupForm() then fills from the form. Nothing
    // reaches the mount until the whole form has parsed, so one bad field leaves everything as it
    // was.
    Site site = mount.site();
    std::string problem;
    if (!parseSetupForm(request.form, mount.settings(), change, site, problem)) {
        context.problem = problem;
        return html(renderSetupPage(mount.settings(), mount.site(), context), 400);
    }
    // The settings go first, and the site is written only once they are accepted, so outcome holds
    // the first failure. If the site is the one refused, the settings stay applied.
    Outcome outcome = mount.applySettings(change);
    if (outcome.ok())
        outcome = mount.setSite(site);
    if (outcome.ok())
        context.notice =
            change.setPark ? "The controller parks at the current position from now on." : "Applied and saved.";
    else
        context.problem = outcome.message;
    // The port to be opened and the park may have changed with it.
    context.status = gatherStatus();
    // Settings and site are read anew, so the page shows what the mount holds now, after a refusal
    // as well.
    return html(renderSetupPage(mount.settings(), mount.site(), context), outcome.ok() ? 200 : 409);
}

} // namespace tarvion::alpaca
