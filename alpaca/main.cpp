// tarvion-alpaca: the Tarvion plug-in as an ASCOM Alpaca telescope server.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "alpacaapi.h"
#include "discovery.h"
#include "hostedplugin.h"
#include "httpcodec.h"
#include "httpserver.h"
#include "mountworker.h"
#include "pluginlogfolder.h"
#include "settingsstore.h"
#include "sky_clock.h"
#include "stopsignals.h"
#include "tarvion_version.h"
#include "valueranges.h"

namespace {

using tarvion::checkValue;
using tarvion::Value;

// Used when --discovery-port isn't given. USAGE writes the same number out as text, so change the
// two together.
const int DISCOVERY_PORT = 32227;

const char USAGE[] =
    "usage: tarvion-alpaca [--listen ADDRESS:PORT] [--port DEVICE] [--settings FILE] [--site LAT,LON]\n"
    "                      [--poll SECONDS] [--auth FILE] [--discovery] [--discovery-port N]\n"
    "                      [--plugin LIB] [--sky-clock SPEED,EPOCH] [-v] [--version] [-h]\n"
    "  --listen ADDRESS:PORT  where HTTP is served (default 127.0.0.1:11111; 0.0.0.0:11111 for the network;\n"
    "                         port 0 takes a free one)\n"
    "  --port DEVICE          serial port for this run only (default: the setup page's)\n"
    "  --settings FILE        settings file (default $XDG_CONFIG_HOME/tarvion-alpaca/settings.ini)\n"
    "  --site LAT,LON         site in degrees, north and east positive (default: the stored one)\n"
    "  --poll SECONDS         period of the position poll while connected (default 1)\n"
    "  --auth FILE            ask HTTP Basic authentication; FILE holds USER:PASSWORD and no one else may read it\n"
    "  --discovery            answer Alpaca discovery also when listening on loopback only\n"
    "  --discovery-port N     UDP port of the discovery responder (default 32227)\n"
    "  --plugin LIB           the plug-in (default: the one installed beside the program)\n"
    "  --sky-clock SPEED,EPOCH  for tests: a sky clock SPEED times faster from the UNIX time EPOCH\n"
    "  -v                     the plug-in's host log on stderr\n"
    "A signal (hang-up, interrupt, terminate) stops a move or guide pulse, unlinks and ends the server\n"
    "with 128 + its number.\n";

// Exits with 2, where a failure to read the --auth file or to start gives 1. std::exit doesn't
// destroy main's locals, so every call comes before the worker is started. As it never returns,
// callers use the checked value straight after the test.
[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "tarvion-alpaca: %s\ntry 'tarvion-alpaca --help'\n", message.c_str());
    std::exit(2);
}

// A variable that is set but empty counts as unset. With XDG_CONFIG_HOME=/x the result is
// /x/tarvion-alpaca; without it and with HOME=/home/u it is /home/u/.config/tarvion-alpaca; with
// neither, the path starts at the working directory.
std::string xdgFolder(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value && *value)
        return std::string(value) + "/tarvion-alpaca";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/" + fallback + "/tarvion-alpaca";
}

// The whole text must be one finite number: "1.5s" fails because strtod stops before the s, and
// "inf" or "nan" parse but fail isfinite. The value may be overwritten even when the result is
// false.
bool parseNumber(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a stale value would make a good
    // number fail.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

// Judges the text alone and resolves nothing, so any other name of this computer counts as beyond
// loopback, which in main turns discovery on and brings the warning about a missing --auth. A host
// shorter than four characters compares unequal, without an exception.
bool isLoopbackHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

// USER:PASSWORD from a file only its owner can read.
std::string readAuthorization(const std::string& path)
{
    // The struct keyword is needed because stat is also the name of the function called below.
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0) {
        std::fprintf(stderr, "tarvion-alpaca: --auth %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    // Any permission bit of the group or of others refuses the file: mode 0640 leaves 0040 and
    // ends the program, 0600 leaves 0.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "tarvion-alpaca: --auth %s: others can read or change it; make it yours alone with "
                     "'chmod 600 %s'\n",
                     path.c_str(), path.c_str());
        std::exit(1);
    }
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line)) {
        std::fprintf(stderr, "tarvion-alpaca: --auth %s: cannot read it\n", path.c_str());
        std::exit(1);
    }
    // getline removes only the newline, so a file with CRLF line ends would otherwise add a
    // carriage return to the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t colon = line.find(':');
    // The first colon separates, so a password may hold colons but a user name can't: "a:b:c" is
    // user a with password b:c. Neither part may be empty.
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
        std::fprintf(stderr, "tarvion-alpaca: --auth %s: its first line must be USER:PASSWORD\n", path.c_str());
        std::exit(1);
    }
    return tarvion::alpaca::http::basicAuthorization(line.substr(0, colon), line.substr(colon + 1));
}

// Gives 32 hexadecimal digits of 4 bits each, 128 bits in all. random_device yields the full range
// of unsigned int, a multiple of 16, so the remainder favours no digit. main calls it once, so
// each run has a new token.
std::string randomToken()
{
    std::random_device source;
    std::string token;
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++)
        token += digits[source() % 16];
    return token;
}

} // namespace

// Parses and checks every argument, then starts the worker, binds the HTTP port, starts discovery
// if wanted, builds the API and lets the server serve. After that the main thread only waits for a
// stop signal and takes things down again.
int main(int argc, char** argv)
{
    std::string listen = "127.0.0.1:11111";
    tarvion::alpaca::MountWorker::Options options;
    options.pluginPath = tarvion::HostedPlugin::defaultPath();
    std::string settingsPath;
    std::string authPath;
    bool discovery = false;
    int discoveryPort = DISCOVERY_PORT;
    double clockSpeed = 1.0;
    double clockEpoch = 0.0;
    bool clockGiven = false;

    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own i++ goes on
        // to the next option. A value may begin with a dash, as in --site -33.9,18.4.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc)
                usageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("tarvion-alpaca %s\n%s", TARVION_VERSION, TARVION_LEGAL_NOTICE);
            return 0;
        } else if (arg == "--listen") {
            listen = value("--listen");
        } else if (arg == "--port") {
            options.portOverride = value("--port");
            const std::string problem = tarvion::checkPortName(options.portOverride);
            if (!problem.empty())
                usageError("--port: " + problem);
        } else if (arg == "--settings") {
            settingsPath = value("--settings");
        } else if (arg == "--site") {
            const std::string text = value("--site");
            const size_t comma = text.find(',');
            double lat = 0.0;
            double lon = 0.0;
            // The missing comma is tested first, as the substr calls rely on its position. A
            // second comma stays in the longitude's text and makes parseNumber refuse it.
            if (comma == std::string::npos || !parseNumber(text.substr(0, comma), lat) ||
                !parseNumber(text.substr(comma + 1), lon))
                usageError("--site " + text + ": give LAT,LON in degrees, e.g. 48.1,11.6");
            std::string problem = checkValue(Value::Latitude, lat);
            if (problem.empty())
                problem = checkValue(Value::LongitudeEast, lon);
            if (!problem.empty())
                usageError("--site: " + problem);
            options.siteGiven = true;
            options.latitude = lat;
            options.longitudeEast = tarvion::siteLongitudeEast(lon);
        } else if (arg == "--poll") {
            const std::string text = value("--poll");
            double seconds = 0.0;
            if (!parseNumber(text, seconds))
                usageError("--poll " + text + ": give seconds, e.g. 1 or 0.5");
            // The check and the stored period are in milliseconds: 0.5 becomes 500. The cast below
            // drops any fraction, so 0.2505 becomes 250.
            const std::string problem = checkValue(Value::PollPeriod, seconds * 1000.0, "--poll");
            if (!problem.empty())
                usageError(problem + " (as milliseconds)");
            options.pollPeriod = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
        } else if (arg == "--auth") {
            authPath = value("--auth");
        } else if (arg == "--discovery") {
            discovery = true;
        } else if (arg == "--discovery-port") {
            const std::string text = value("--discovery-port");
            double port = 0.0;
            // parseNumber accepts fractions, so the floor test is what refuses 32227.5.
            if (!parseNumber(text, port) || port < 0 || port > 65535 || port != std::floor(port))
                usageError("--discovery-port " + text + ": give a UDP port, 0 to 65535");
            discoveryPort = static_cast<int>(port);
        } else if (arg == "--plugin") {
            options.pluginPath = value("--plugin");
        } else if (arg == "--sky-clock") {
            const std::string text = value("--sky-clock");
            if (!tarvion::parseSkyClock(text, clockSpeed, clockEpoch))
                usageError("--sky-clock " + text + ": give SPEED,EPOCH");
            clockGiven = true;
        } else if (arg == "-v") {
            options.verbose = true;
        } else {
            usageError("unknown argument '" + arg + "'");
        }
    }

    // ADDRESS:PORT, the address of IPv6 in brackets.
    std::string host;
    std::string portText;
    if (!listen.empty() && listen[0] == '[') {
        // For "[::1]:11111" the bracket is found at 4, so the host is the 3 characters from 1,
        // "::1", and the port text starts at 6.
        const size_t close = listen.find("]:");
        if (close == std::string::npos)
            usageError("--listen " + listen + ": give [ADDRESS]:PORT for IPv6");
        host = listen.substr(1, close - 1);
        portText = listen.substr(close + 2);
    } else {
        // The last colon separates, so an IPv6 address without brackets also splits before its
        // port: "::1:11111" gives the host "::1".
        const size_t colon = listen.rfind(':');
        if (colon == std::string::npos || colon == 0)
            usageError("--listen " + listen + ": give ADDRESS:PORT, e.g. 127.0.0.1:11111");
        host = listen.substr(0, colon);
        portText = listen.substr(colon + 1);
    }
    double portNumber = 0.0;
    if (!parseNumber(portText, portNumber) || portNumber < 0 || portNumber > 65535 ||
        portNumber != std::floor(portNumber))
        usageError("--listen " + listen + ": the port must be 0 to 65535");

    // Read before any thread exists, because readAuthorization exits the process on failure. An
    // empty result means no --auth was given.
    const std::string authorization = authPath.empty() ? std::string() : readAuthorization(authPath);

    std::error_code ec;
    if (settingsPath.empty()) {
        const std::string folder = xdgFolder("XDG_CONFIG_HOME", ".config");
        // With an error code this doesn't throw, and a failure isn't reported here: the path is
        // handed to the worker either way.
        std::filesystem::create_directories(folder, ec);
        settingsPath = folder + "/settings.ini";
    }
    options.settingsPath = settingsPath;
    const std::string logFolder = tarvion::stateFolder("tarvion-alpaca");
    // create_directories returns true only when it made a folder, so one that already exists needs
    // the second test. If both fail, the log options keep their defaults and startup goes on.
    if (std::filesystem::create_directories(logFolder, ec) || std::filesystem::is_directory(logFolder, ec)) {
        options.logFile = logFolder + "/tarvion-alpaca.log";
        options.logFolder = logFolder;
    }
    if (clockGiven)
        options.clock = tarvion::skyClockSince(clockSpeed, clockEpoch);

    // Only the main thread takes the stop signals, from sigwait.
    tarvion::blockStopSignals();

    // Threads inherit the signal mask of the thread that creates them, so the worker and the
    // server must start after the blocking above. Declared before the API and the server, the
    // worker is also destroyed after them.
    tarvion::alpaca::MountWorker worker;
    std::string error;
    if (!worker.start(options, error)) {
        std::fprintf(stderr, "tarvion-alpaca: %s\n", error.c_str());
        return 1;
    }

    namespace http = tarvion::alpaca::http;
    // Still null when the handler below captures it by reference: its config needs the bound port,
    // which only listen can give. It must be filled before server.start(), since the handler
    // dereferences it for every request.
    std::unique_ptr<tarvion::alpaca::AlpacaApi> api;
    const http::HostRule hostRule(http::ownHostNames());
    http::Server server([&api, &hostRule](const http::Message& message, const http::Peer& peer) {
        return http::answer(*api, hostRule, message, peer.loopback);
    });

    const bool beyondLoopback = !isLoopbackHost(host);
    tarvion::alpaca::ServerConfig config;
    config.version = TARVION_VERSION;
    config.authorization = authorization;
    config.setupToken = randomToken();
    config.discovery = discovery || beyondLoopback;
    config.discoveryPort = discoveryPort;

    // Binds only; no request is answered until start().
    if (!server.listen(host, static_cast<int>(portNumber), error)) {
        std::fprintf(stderr,
                     "tarvion-alpaca: cannot listen on %s: %s (is the address this computer's, or has "
                     "another program the port? see --listen)\n",
                     listen.c_str(), error.c_str());
        worker.stop();
        return 1;
    }
    const int boundPort = server.port();
    // An IPv6 host gets its brackets back, so "::1" shows as "[::1]:11111" and the port stays
    // distinct from the address.
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // What the setup page shows: the port in use, not the 0 that asked for one.
    config.listen = shownHost + ":" + std::to_string(boundPort);

    tarvion::alpaca::DiscoveryResponder responder;
    if (config.discovery) {
        // Takes the bound HTTP port, not the requested one, which may be 0.
        if (!responder.start(discoveryPort, boundPort, error)) {
            std::fprintf(stderr, "tarvion-alpaca: %s\n", error.c_str());
            worker.stop();
            return 1;
        }
        config.discoveryPort = responder.port();
    }

    // The config must be complete here: the listen text and the discovery port are settled only by
    // the steps above.
    api = std::make_unique<tarvion::alpaca::AlpacaApi>(worker, config);
    server.start();

    std::printf("tarvion-alpaca: listening on http://%s:%d/", shownHost.c_str(), boundPort);
    if (config.discovery)
        std::printf(" (discovery on UDP port %d)", config.discoveryPort);
    std::printf("\n");
    // stdout is fully buffered when it goes to a pipe or file, so without the flush a program
    // waiting for this line might not see it until exit.
    std::fflush(stdout);
    if (beyondLoopback && authorization.empty())
        std::fprintf(stderr, "tarvion-alpaca: serving %s without --auth: anyone on that network can move the mount\n",
                     host.c_str());

    const int sig = tarvion::waitForStopSignal();
    std::fprintf(stderr, "tarvion-alpaca: %s: stopping\n", strsignal(sig));
    // The mount first: nothing goes on moving while the clients are let go.
    worker.halt();
    // Waits for answers still being made, and these may be waiting for a plug-in call, so the
    // worker is stopped only after it.
    server.stop();
    responder.stop();
    worker.stop();
    // By the rule in USAGE, a terminate signal, number 15, ends the program with 143.
    return tarvion::exitStatusForSignal(sig);
}
