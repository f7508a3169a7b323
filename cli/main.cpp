// tarvion-host: loads the plug-in as the observatory program does, hands it
// real services and drives it through a list of steps.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "dialogsupport.h"
#include "facade.h"
#include "failures.h"
#include "hostedplugin.h"
#include "hostservices.h"
#include "pluginlogfolder.h"
#include "portdiscovery.h"
#include "serialport.h"
#include "settingsstore.h"
#include "simulator.h"
#include "site.h"
#include "sky_clock.h"
#include "steps.h"
#include "stopsignals.h"
#include "tarvion_version.h"
#include "valueranges.h"

namespace {

std::atomic<int> g_nStopSignal(0);

const double DEFAULT_WAIT_LIMIT = 300.0;

const char* const USAGE =
    "Usage: tarvion-host [--plugin LIB] [--port DEVICE] [--settings FILE] [--site LAT,LON]\n"
    "                    [--simulate [--speed X]] [--timeout SECONDS] [--json] [--trace] [-v] STEP...\n"
    "\n"
    "Options:\n"
    "  --plugin LIB       the plug-in library (default: the one built beside this program)\n"
    "  --port DEVICE      serial port for this run (default: SERIALPORT in the settings; without one, on Linux,\n"
    "                     the first of /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*; else the plug-in's own)\n"
    "  --settings FILE    settings file (default: $XDG_CONFIG_HOME/tarvion-host/settings.ini,\n"
    "                     simulator.ini in the same folder with --simulate)\n"
    "  --site LAT,LON     site in degrees, north and east positive (default: the one stored by the site step)\n"
    "  --simulate         drive the built-in controller simulator on a pseudo-terminal\n"
    "  --speed X          with --simulate: run the sky clock X times faster\n"
    "  --timeout SECONDS  longest wait for a goto, park or unpark (default 300); then the mount is stopped\n"
    "  --json             one JSON object per step, progress report and monitor sample on stdout\n"
    "  --trace            every byte exchanged with the controller on stderr\n"
    "  -v, --verbose      the plug-in's host log on stderr (otherwise tarvion-host.log in the log folder)\n"
    "  --version          the versions of this program and of the plug-in\n"
    "  -h, --help         this text\n"
    "\n";

const char* const TRY_HELP = "try 'tarvion-host --help'";

bool isNegativeNumber(const std::string& strArg)
{
    return strArg.size() > 1 && strArg[0] == '-' && ((strArg[1] >= '0' && strArg[1] <= '9') || strArg[1] == '.');
}

struct OptionRule
{
    const char* pszLong;
    char cShort; // 0: none
    bool bValue;
};

const OptionRule OPTIONS[] = {
    {"help", 'h', false},  {"version", 0, false}, {"plugin", 0, true},    {"port", 0, true},
    {"settings", 0, true}, {"site", 0, true},     {"simulate", 0, false}, {"speed", 0, true},
    {"timeout", 0, true},  {"json", 0, false},    {"trace", 0, false},    {"verbose", 'v', false},
};

// The options given, by long name; the last of a repeated option counts.
class CommandLine
{
public:
    bool isSet(const std::string& strName) const { return values.count(strName) != 0; }
    std::string value(const std::string& strName) const
    {
        const auto it = values.find(strName);
        return it == values.end() ? std::string() : it->second;
    }
    void set(const std::string& strName, const std::string& strValue) { values[strName] = strValue; }

private:
    std::map<std::string, std::string> values;
};

// The option a long name (or an unambiguous start of one, as GNU tools take
// it) stands for; null with the GNU message when none or several do.
const OptionRule* findLongOption(const std::string& strName, const std::string& strArg, std::string& strError)
{
    std::vector<const OptionRule*> matches;
    for (const OptionRule& option : OPTIONS) {
        if (strName == option.pszLong)
            return &option;
        if (!strName.empty() && std::string(option.pszLong).compare(0, strName.size(), strName) == 0)
            matches.push_back(&option);
    }
    if (matches.size() == 1)
        return matches[0];
    if (matches.empty()) {
        strError = "unrecognized option '" + strArg + "'";
    } else {
        strError = "option '" + strArg + "' is ambiguous; possibilities:";
        for (const OptionRule* pOption : matches)
            strError += std::string(" '--") + pOption->pszLong + "'";
    }
    return nullptr;
}

// Options in the GNU manner (--name VALUE, --name=VALUE, -v, -hv); the other
// words are the steps. Steps take negative declinations ("-05:07:30"): those
// are words, not options. False with the message of the first mistake.
bool parseCommandLine(int argc, char** argv, CommandLine& options, std::vector<std::string>& words,
                      std::string& strError)
{
    for (int i = 1; i < argc; i++) {
        const std::string strArg = argv[i];
        if (strArg == "--") {
            for (int j = i + 1; j < argc; j++)
                words.push_back(argv[j]);
            break;
        }
        if (strArg.size() < 2 || strArg[0] != '-' || isNegativeNumber(strArg)) {
            words.push_back(strArg);
            continue;
        }
        if (strArg[1] != '-') {
            for (size_t n = 1; n < strArg.size(); n++) {
                const OptionRule* pFound = nullptr;
                for (const OptionRule& option : OPTIONS)
                    pFound = option.cShort == strArg[n] ? &option : pFound;
                if (!pFound) {
                    strError = std::string("invalid option -- '") + strArg[n] + "'";
                    return false;
                }
                options.set(pFound->pszLong, std::string());
            }
            continue;
        }
        const size_t nEquals = strArg.find('=');
        const std::string strName = strArg.substr(2, nEquals == std::string::npos ? std::string::npos : nEquals - 2);
        const OptionRule* pOption = findLongOption(strName, strArg.substr(0, nEquals), strError);
        if (!pOption)
            return false;
        const std::string strLong = std::string("--") + pOption->pszLong;
        if (!pOption->bValue) {
            if (nEquals != std::string::npos) {
                strError = "option '" + strLong + "' doesn't allow an argument";
                return false;
            }
            options.set(pOption->pszLong, std::string());
        } else if (nEquals != std::string::npos) {
            options.set(pOption->pszLong, strArg.substr(nEquals + 1));
        } else if (i + 1 < argc) {
            options.set(pOption->pszLong, argv[++i]);
        } else {
            strError = "option '" + strLong + "' requires an argument";
            return false;
        }
    }
    return true;
}

// A number option's value checked against its range: empty, or the message.
std::string numberOption(const CommandLine& options, const char* pszName, tarvion::Value value, double& dValue)
{
    const std::string strText = options.value(pszName);
    char* pEnd = nullptr;
    // Out of a double's range it is infinite or 0, which the range check then refuses.
    const double dParsed = std::strtod(strText.c_str(), &pEnd);
    const bool bNumber = !strText.empty() && pEnd && *pEnd == 0;
    std::string strWhy =
        tarvion::checkValue(value, bNumber ? dParsed : std::nan(""), std::string("--") + pszName, strText);
    if (strWhy.empty())
        dValue = dParsed;
    return strWhy;
}

int usageError(const std::string& strMessage)
{
    std::fprintf(stderr, "tarvion-host: %s\n%s\n", strMessage.c_str(), TRY_HELP);
    return tarvion::EXIT_USAGE;
}

// The codes a run can end with, grouped as --help lists them.
std::string exitCodeHelp()
{
    struct Group
    {
        const char* pszTitle;
        std::vector<int> codes;
    };
    const Group groups[] = {
        {"the host", {1, 2, 4, 124, 129, 130, 131, 143}},
        {"the plug-in", {3, 21, 206, 209, 211, 215, 219, 228, 229, 234}},
        {"the serial port, passed on by the plug-in", {30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}},
    };
    std::string strHelp = "\nExit status: 0 when every step succeeded, else the code of the first failure:\n";
    for (const Group& group : groups) {
        std::string strLine = std::string("  ") + group.pszTitle + ":";
        for (size_t i = 0; i < group.codes.size(); i++) {
            const std::string strEntry = " " + std::to_string(group.codes[i]) + " " +
                                         tarvion::resultText(group.codes[i]) + (i + 1 < group.codes.size() ? "," : "");
            if (strLine.size() + strEntry.size() > 100) {
                strHelp += strLine + "\n";
                strLine = "   ";
            }
            strLine += strEntry;
        }
        strHelp += strLine + "\n";
    }
    strHelp += "  A signal (hang-up, Ctrl-C, quit, terminate) stops a moving mount, unlinks, and ends with\n"
               "  128 + its number; --timeout ends a wait the same way with 124.\n";
    return strHelp;
}

// Where the host keeps its own log and the plug-in's diagnostic log:
// $XDG_STATE_HOME/tarvion-host, ~/.local/state/tarvion-host without it.
std::string logFolder()
{
    return tarvion::stateFolder("tarvion-host");
}

// Why the port name the plug-in would read from the store (or its override)
// cannot be used; empty when it can, or when none is stored.
std::string storedPortProblem(tarvion::IniSettingsStore& store)
{
    std::vector<char> name(size_t(1) << 20, 0);
    store.readString(tarvion::PLUGIN_SECTION, tarvion::PORT_KEY, "", name.data(), static_cast<int>(name.size()));
    const std::string strName = name.data();
    const std::string strWhy = strName.empty() ? std::string() : tarvion::checkPortName(strName);
    return strWhy.empty() ? std::string()
                          : "SERIALPORT in " + store.path() + " is not used: " + strWhy +
                                "; store a good one with the port step, or give --port DEVICE";
}

// Bytes in the file; -1 when there is none.
long long fileSize(const std::string& strPath)
{
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    return !strPath.empty() && stat(strPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Whether the file's bytes from llFrom on (the last 64 kB at most) hold strWord.
bool tailMentions(const std::string& strPath, long long llFrom, const std::string& strWord)
{
    const long long llSize = fileSize(strPath);
    if (llSize <= llFrom)
        return false;
    FILE* pFile = std::fopen(strPath.c_str(), "rb");
    if (!pFile)
        return false;
    const long long llStart = std::max(llFrom, llSize - 65536LL);
    std::string strTail(static_cast<size_t>(llSize - llStart), '\0');
    const bool bRead = std::fseek(pFile, static_cast<long>(llStart), SEEK_SET) == 0 &&
                       std::fread(&strTail[0], 1, strTail.size(), pFile) == strTail.size();
    std::fclose(pFile);
    return bRead && strTail.find(strWord) != std::string::npos;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine options;
    std::vector<std::string> words;
    std::string strError;
    if (!parseCommandLine(argc, argv, options, words, strError))
        return usageError(strError);
    const std::string strLogFolder = logFolder();
    if (options.isSet("help")) {
        std::printf("%s%s%s\nLogs: %s/ holds tarvion-host.log and the plug-in's diagnostic log TarvionLog.txt.\n",
                    USAGE, tarvion::stepsHelp().c_str(), exitCodeHelp().c_str(), strLogFolder.c_str());
        return 0;
    }
    const std::string strPlugin =
        options.isSet("plugin") ? options.value("plugin") : tarvion::HostedPlugin::defaultPath();

    // Made only once the command line is known to be good.
    const auto makeLogFolder = [&strLogFolder]() { return QDir().mkpath(QString::fromStdString(strLogFolder)); };
    if (options.isSet("version")) {
        std::printf("tarvion-host %s\n%s", TARVION_VERSION, TARVION_LEGAL_NOTICE);
        // A driver of its own to ask; it touches no port and no settings.
        tarvion::PluginServices services;
        services.serial = new tarvion::PosixSerialPort();
        services.facade = new tarvion::HostFacade(std::make_shared<tarvion::SkyClock>(1.0), 0.0, 0.0);
        // Asking for the versions leaves no log file or folder behind.
        tarvion::HostedPlugin plugin;
        if (!plugin.load(strPlugin, services, std::string(), false, strError)) {
            std::fprintf(stderr, "tarvion-host: %s\n", strError.c_str());
            return tarvion::EXIT_SETUP_FAILED;
        }
        std::printf("plug-in %s (%s) version %.2f\n", plugin.name().c_str(), strPlugin.c_str(),
                    plugin.driver()->driverInfoVersion());
        return 0;
    }

    std::vector<tarvion::Step> steps;
    if (!tarvion::parseSteps(words, steps, strError))
        return usageError(strError);

    const bool bSimulate = options.isSet("simulate");
    double dSpeed = 1.0;
    if (options.isSet("speed")) {
        if (!bSimulate)
            return usageError("--speed needs --simulate");
        const std::string strWhy = numberOption(options, "speed", tarvion::Value::ClockSpeed, dSpeed);
        if (!strWhy.empty())
            return usageError(strWhy);
    }
    double dWaitLimit = DEFAULT_WAIT_LIMIT;
    if (options.isSet("timeout")) {
        const std::string strWhy = numberOption(options, "timeout", tarvion::Value::WaitLimit, dWaitLimit);
        if (!strWhy.empty())
            return usageError(strWhy);
    }
    if (bSimulate && options.isSet("port"))
        return usageError("--port and --simulate exclude each other");
    if (options.isSet("port")) {
        // An empty name would fall back to another port without saying so.
        const std::string strWhy = tarvion::checkPortName(options.value("port"));
        if (!strWhy.empty())
            return usageError("--port: " + strWhy);
    }
    double dLat = 0.0;
    double dLon = 0.0;
    bool bSiteKnown = false;
    if (options.isSet("site")) {
        std::string strWhy;
        if (!tarvion::parseSite(options.value("site"), dLat, dLon, strWhy))
            return usageError("--site: " + strWhy);
        bSiteKnown = true;
    }

    const bool bLogFolder = makeLogFolder();
    const std::string strPluginLog = bLogFolder ? strLogFolder + "/TarvionLog.txt" : std::string();

    // Before anything else: the check may fork, and refusing now leaves the mount untouched.
    bool bDialogWanted = false;
    for (const tarvion::Step& step : steps)
        bDialogWanted = bDialogWanted || step.strName == "settings";
    if (bDialogWanted) {
        const std::string strProblem = tarvion::dialogProblem();
        if (!strProblem.empty()) {
            std::fprintf(stderr, "settings: %d %s: %s\n", ERR_NOUIAVAILABLE, tarvion::resultText(ERR_NOUIAVAILABLE),
                         strProblem.c_str());
            return ERR_NOUIAVAILABLE;
        }
    }

    // A simulated controller's rates must not end up in the real settings.
    const std::string strSettings = options.isSet("settings") ? options.value("settings")
                                    : bSimulate               ? tarvion::IniSettingsStore::simulatorPath()
                                                              : tarvion::IniSettingsStore::defaultPath();
    auto* pStore = new tarvion::IniSettingsStore(strSettings);
    for (const std::string& strNote : pStore->loadNotes())
        std::fprintf(stderr, "tarvion-host: warning: %s\n", strNote.c_str());
    {
        // A stored site that cannot be used is never sent, nor used for hour angles.
        double dStoredLat = 0.0;
        double dStoredLon = 0.0;
        std::string strProblem;
        const bool bStored = tarvion::readStoredSite(*pStore, dStoredLat, dStoredLon, strProblem);
        if (!strProblem.empty())
            std::fprintf(stderr,
                         "tarvion-host: warning: the site stored in %s is not used: %s; store a good one with: "
                         "tarvion-host site LAT,LON\n",
                         strSettings.c_str(), strProblem.c_str());
        if (!bSiteKnown && bStored) {
            dLat = dStoredLat;
            dLon = dStoredLon;
            bSiteKnown = true;
        }
    }
    if (!bSiteKnown) {
        // A site for hour angles only; it is never sent to a real controller (see linkRefusal).
        dLat = tarvion::DEFAULT_SITE_LATITUDE;
        dLon = tarvion::DEFAULT_SITE_LONGITUDE_EAST;
        bSiteKnown = bSimulate;
        bool bLinks = false;
        for (const tarvion::Step& step : steps)
            bLinks = bLinks || tarvion::Session::findKind(step.strName)->link != tarvion::Session::Link::None;
        // The plug-in's meridian supervision works with the hour angles of this site.
        if (!bSimulate && bLinks)
            std::fprintf(stderr, "tarvion-host: warning: %s\n",
                         tarvion::unknownSiteWarning(
                             "give --site LAT,LON or store one with the site step (ha: targets use it too)")
                             .c_str());
    }

    tarvion::HostedPlugin plugin;
    if (!plugin.open(strPlugin, strError)) {
        delete pStore;
        std::fprintf(stderr, "tarvion-host: %s\n", strError.c_str());
        return tarvion::EXIT_SETUP_FAILED;
    }

    // One clock for the simulator and the facade: both see the same sky.
    auto clock = std::make_shared<tarvion::SkyClock>(dSpeed);

    // The driver owns every service from the factory on.
    auto* pSerial = new tarvion::PosixSerialPort();
    if (options.isSet("trace"))
        pSerial->setTrace([](const std::string& strLine) {
            std::fprintf(stderr, "%s\n", strLine.c_str());
            std::fflush(stderr);
        });
    auto pAnswer = std::make_shared<tarvion::DialogAnswer>(tarvion::DialogAnswer::Unknown);
    const std::string strUiFolder = QFileInfo(QString::fromStdString(strPlugin)).absolutePath().toStdString();
    auto* pFacade =
        new tarvion::HostFacade(clock, dLat, dLon, tarvion::makeDialogFactory(strUiFolder, pAnswer, stderr));
    const bool bVerbose = options.isSet("verbose");
    pSerial->setNotices([bVerbose](bool bWarning, const std::string& strLine) {
        if (bWarning || bVerbose)
            std::fprintf(stderr, "tarvion-host: %s%s\n", bWarning ? "warning: " : "", strLine.c_str());
    });
    const std::string strHostLog = bLogFolder ? strLogFolder + "/tarvion-host.log" : std::string();
    // The host log grows from run to run: this run's lines are those after this size.
    const long long llHostLogBefore = std::max(fileSize(strHostLog), 0LL);
    auto* pLogger = new tarvion::HostLogger(bVerbose, strHostLog);
    if (bVerbose)
        std::fprintf(stderr, "tarvion-host: settings %s, the plug-in's diagnostic log %s\n", strSettings.c_str(),
                     strPluginLog.empty() ? "(none: no log folder)" : strPluginLog.c_str());

    const tarvion::PluginServices services = tarvion::hostServices(pSerial, pFacade, pStore, pLogger);
    if (!plugin.build(services, bLogFolder ? strLogFolder : std::string(), false, strError)) {
        std::fprintf(stderr, "tarvion-host: %s\n", strError.c_str());
        return tarvion::EXIT_SETUP_FAILED;
    }
    MountDriverInterface* pDriver = plugin.driver();

    // Threads start from here on: HOME is back as it was.
    std::unique_ptr<tarvion::Simulator> pSimulator;
    std::string strPort = options.value("port");
    if (bSimulate) {
        tarvion::SimOptions simOptions;
        simOptions.latitudeDeg = dLat;
        simOptions.longitudeEastDeg = dLon;
        pSimulator.reset(new tarvion::Simulator(simOptions, clock));
        if (!pSimulator->start(strError)) {
            plugin.end();
            std::fprintf(stderr, "tarvion-host: the simulator did not start: %s\n", strError.c_str());
            return tarvion::EXIT_SETUP_FAILED;
        }
        strPort = pSimulator->slavePath();
        std::fprintf(stderr, "tarvion-host: simulated controller on %s, sky clock x%g, settings in %s\n",
                     strPort.c_str(), dSpeed, strSettings.c_str());
    }
    // A stored name longer than the plug-in keeps would be cut short and could
    // open another port: warned about, and never used.
    const std::string strStoredPortProblem =
        bSimulate || options.isSet("port") ? std::string() : storedPortProblem(*pStore);
    if (!strStoredPortProblem.empty())
        std::fprintf(stderr, "tarvion-host: warning: %s\n", strStoredPortProblem.c_str());
    // Where the port's name comes from, for -v and for a link that fails.
    std::string strPortFrom =
        bSimulate               ? "the simulator"
        : options.isSet("port") ? "--port"
        : pStore->contains(tarvion::PLUGIN_SECTION, tarvion::PORT_KEY) && strStoredPortProblem.empty()
            ? "SERIALPORT in " + pStore->path()
            : std::string();
    // Neither the command line nor the settings name one that can be used.
    const bool bPortDefaulted = strPortFrom.empty();
    // Set when nothing names a port and none is present: the link is refused with it.
    std::string strNoPort;
    if (bPortDefaulted) {
        const std::string strNone =
            "as " + pStore->path() + (strStoredPortProblem.empty() ? " names none" : "'s SERIALPORT cannot be used");
        const std::string strWhatToDo = "; give --port DEVICE or store one with the port step";
        strPortFrom = "the plug-in's default, " + strNone + strWhatToDo;
#ifdef __linux__
        // The plug-in's default is a macOS name: on Linux offer what is plugged in. A port
        // step of this run stores the port the later steps use, so it decides.
        bool bPortStep = false;
        for (const tarvion::Step& step : steps)
            bPortStep = bPortStep || step.strName == "port";
        const std::vector<std::string> ports = bPortStep ? std::vector<std::string>() : tarvion::serialPortsPresent();
        if (!ports.empty()) {
            strPort = ports[0];
            strPortFrom = "the first serial port present, " + strNone;
            if (ports.size() > 1)
                strPortFrom += ", of " + std::to_string(ports.size()) + " present";
            strPortFrom += strWhatToDo;
        } else if (!bPortStep) {
            // The plug-in's own default names no port on Linux: no link is tried on it.
            strNoPort = "no serial port found (looked in " + tarvion::serialPortPlaces() + ") and " + pStore->path() +
                        (strStoredPortProblem.empty() ? " names none" : "'s SERIALPORT cannot be used") +
                        ": plug in the controller's adapter" + strWhatToDo;
            strPortFrom = "none: " + strNoPort;
        }
#endif
    }
    if (!strPort.empty())
        pStore->overrideString(tarvion::PLUGIN_SECTION, tarvion::PORT_KEY, strPort);
    if (bVerbose) {
        if (strNoPort.empty())
            std::fprintf(stderr, "tarvion-host: port %s (from %s)\n", plugin.portName().c_str(), strPortFrom.c_str());
        else
            std::fprintf(stderr, "tarvion-host: port %s\n", strPortFrom.c_str());
    }
    // The first signal asks the run to stop the mount and end; later ones must
    // not cut that short, so they only say what is going on.
    tarvion::stopSignalsToFlag(g_nStopSignal, "\ntarvion-host: stopping the mount first, then exiting\n");

    tarvion::SessionOptions sessionOptions;
    sessionOptions.bJson = options.isSet("json");
    sessionOptions.pStopSignal = &g_nStopSignal;
    sessionOptions.dWaitLimitSeconds = dWaitLimit;
    sessionOptions.bProgressInPlace = isatty(STDERR_FILENO) != 0;
    sessionOptions.pStore = pStore;
    sessionOptions.lastReply = [pSerial]() { return pSerial->lastReply(100); };
    sessionOptions.portError = [pSerial]() { return pSerial->lastError(); };
    sessionOptions.watchLine = [pSerial](int nWaitMs) { return pSerial->watchLine(nWaitMs); };
    sessionOptions.linkFailure = [pSerial, pStore, strPortFrom, bPortDefaulted](int nCode, const std::string& strName) {
        // A port step of this run may have stored the name since.
        const std::string strFrom = bPortDefaulted && pStore->contains(tarvion::PLUGIN_SECTION, tarvion::PORT_KEY)
                                        ? "SERIALPORT in " + pStore->path()
                                        : strPortFrom;
        std::string strText = "port \"" + strName + "\" (from " + strFrom + ")";
        if (tarvion::serialResultText(nCode) && !pSerial->lastReason().empty())
            strText += ": " + pSerial->lastReason();
        // Linked, but the controller's answer was not the one expected.
        const std::string strReply = tarvion::serialResultText(nCode) ? std::string() : pSerial->lastReply(100);
        if (!strReply.empty())
            strText += "; the controller answered \"" + strReply + "\"";
        return strText;
    };
    sessionOptions.linkRefusal = [pStore, bSiteKnown, strNoPort](int& nCode) {
        // The name the plug-in is about to read, cut short, could be another port's.
        std::string strPortProblem = storedPortProblem(*pStore);
        if (!strPortProblem.empty())
            return strPortProblem;
        // A port step of this run may have stored one since.
        if (!strNoPort.empty() && !pStore->contains(tarvion::PLUGIN_SECTION, tarvion::PORT_KEY)) {
            nCode = tarvion::SERIAL_NOT_FOUND;
            return strNoPort;
        }
        // Sending a made-up site would overwrite the controller's real one.
        double dStoredLat = 0.0;
        double dStoredLon = 0.0;
        std::string strProblem;
        if (bSiteKnown || tarvion::readStoredSite(*pStore, dStoredLat, dStoredLon, strProblem) ||
            pStore->readInt(tarvion::PLUGIN_SECTION, "SYNC_LOCATION", 0) == 0)
            return std::string();
        return "the settings say to send the site at connect (SYNC_LOCATION in " + pStore->path() + "), but " +
               (strProblem.empty() ? std::string("no site is known:")
                                   : "the stored site cannot be used: " + strProblem + ";") +
               " give --site LAT,LON (degrees, north and east positive), or store one with: tarvion-host site "
               "LAT,LON";
    };
    sessionOptions.dialogAnswer = [pAnswer](bool& bAccepted) { return tarvion::dialogAnswered(*pAnswer, bAccepted); };
    int nResult = 0;
    {
        tarvion::Session session(pDriver, pFacade, sessionOptions);
        nResult = session.run(steps);
    }
    plugin.end();
    if (pSimulator)
        pSimulator->stop();
    // Point at the log that has a line on the failure: the plug-in writes its
    // diagnostic log on some failures only, and a failed link to the host log.
    if (nResult != 0 && (tarvionResultText(nResult) || tarvion::serialResultText(nResult))) {
        if (fileSize(strPluginLog) > 0)
            std::fprintf(stderr, "tarvion-host: the plug-in's diagnostic log: %s\n", strPluginLog.c_str());
        else if (!bVerbose && tailMentions(strHostLog, llHostLogBefore, "fail"))
            std::fprintf(stderr, "tarvion-host: the plug-in's log lines of this run are at the end of %s\n",
                         strHostLog.c_str());
    }
    return tarvion::exitStatusFor(nResult);
}
