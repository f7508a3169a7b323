// tarvion-host: loads the plug-in as the observatory program does, hands it
// real services and drives it through a list of steps.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "dialogsupport.h"
#include "facade.h"
#include "hostservices.h"
#include "pluginloader.h"
#include "resultcodes.h"
#include "serialport.h"
#include "settingsstore.h"
#include "simulator.h"
#include "sky_clock.h"
#include "steps.h"
#include "tarvion_version.h"

namespace {

// Zero until a stop signal arrives, then the number of the first one. The handler writes it and
// the session receives its address, so it has to be a global atomic.
std::atomic<int> g_nStopSignal(0);

// The first signal asks the run to stop the mount and end; later ones must
// not cut that short, so they only say what is going on.
void onStopSignal(int nSignal)
{
    // The exchange succeeds only while the value is still zero, so Ctrl-C followed by a terminate
    // signal keeps 2, the number of Ctrl-C.
    int nNone = 0;
    if (!g_nStopSignal.compare_exchange_strong(nNone, nSignal)) {
        static const char szMessage[] = "\ntarvion-host: stopping the mount first, then exiting\n";
        // A signal handler may call write but not the stdio functions; the length leaves out the
        // closing NUL.
        if (write(STDERR_FILENO, szMessage, sizeof(szMessage) - 1) < 0) {
            // nowhere left to say it
        }
    }
}

// In seconds, used when --timeout is absent. The help text below spells out the same 300, so
// change both together.
const double DEFAULT_WAIT_LIMIT = 300.0;

// The options in main carry empty descriptions because their help is written here by hand; a new
// option needs its line in this text too.
const char* const USAGE =
    "Usage: tarvion-host [--plugin LIB] [--port DEVICE] [--settings FILE] [--site LAT,LON]\n"
    "                    [--simulate [--speed X]] [--timeout SECONDS] [--json] [--trace] [-v] STEP...\n"
    "\n"
    "Options:\n"
    "  --plugin LIB       the plug-in library (default: the one built beside this program)\n"
    "  --port DEVICE      serial port for this run (default: SERIALPORT in the settings, else the plug-in's own)\n"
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

// "-05:07:30" and "-.5" count as numbers; "-v" and a lone "-" do not.
bool isNegativeNumber(const std::string& strArg)
{
    return strArg.size() > 1 && strArg[0] == '-' && ((strArg[1] >= '0' && strArg[1] <= '9') || strArg[1] == '.');
}

// Steps take negative declinations ("-05:07:30"); keep them away from the
// option parser, which would take them for options.
void splitArguments(int argc, char** argv, QStringList& options, std::vector<std::string>& words)
{
    // These must match the options main declares with a value name. If one were missing here, its
    // value would be taken for a step word and the parser would find the option without its value.
    static const char* const valueOptions[] = {"--plugin", "--port", "--settings", "--site", "--speed", "--timeout"};
    // QCommandLineParser::parse expects the program name as the first entry and skips it.
    options << QString::fromLocal8Bit(argc > 0 ? argv[0] : "tarvion-host");
    for (int i = 1; i < argc; i++) {
        const std::string strArg = argv[i];
        // After a bare "--" everything is a step word, even if it starts with a dash.
        if (strArg == "--") {
            for (int j = i + 1; j < argc; j++)
                words.push_back(argv[j]);
            break;
        }
        // Words keep their order while options may stand anywhere between them. An empty argument
        // is passed on as a word, so parseSteps gets to judge it.
        if (strArg.empty() || strArg[0] != '-' || isNegativeNumber(strArg)) {
            words.push_back(strArg);
            continue;
        }
        options << QString::fromLocal8Bit(argv[i]);
        for (const char* pszOption : valueOptions) {
            // The value is taken without looking at it, so "--site -33.5,151" stays together. The
            // "--site=..." form matches no entry and goes through whole. When the value is missing
            // at the end of the line, the parser is left to complain.
            if (strArg == pszOption && i + 1 < argc) {
                options << QString::fromLocal8Bit(argv[++i]);
                break;
            }
        }
    }
}

// Accepts the text only if strtod uses all of it without a range error. The last comparison
// refuses NaN, which never equals itself. Infinity does pass, so callers need an upper limit.
bool parseDouble(const std::string& strText, double& dValue)
{
    if (strText.empty())
        return false;
    errno = 0;
    char* pEnd = nullptr;
    dValue = std::strtod(strText.c_str(), &pEnd);
    return errno == 0 && pEnd && *pEnd == 0 && dValue == dValue;
}

// Returns the exit status as well as printing, so that main can leave with a single return
// statement.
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
    // Kept by hand: a code added elsewhere shows up in --help only once it is listed here. The
    // signal entries are 128 plus the number, for example 130 for Ctrl-C (2) and 143 for terminate
    // (15).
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
            // Breaks the line before an entry that would take it past 100 characters. The entry
            // brings its own leading space, so continued lines are indented by four.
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
    const char* pszState = std::getenv("XDG_STATE_HOME");
    // A variable that is set but empty counts as unset, here and for HOME. With neither, the
    // folder lies under the current directory.
    if (pszState && *pszState)
        return std::string(pszState) + "/tarvion-host";
    const char* pszHome = std::getenv("HOME");
    return std::string(pszHome && *pszHome ? pszHome : ".") + "/.local/state/tarvion-host";
}

// The plug-in opens $HOME/TarvionLog.txt, truncating it, when its driver is
// built. That file belongs to the observatory program's runs: while the
// driver is built here, HOME names the host's log folder instead.
class PluginLogFolder
{
public:
    // Changes HOME for as long as the object lives. Whether HOME existed is kept apart from its
    // text, so that an unset HOME and an empty one are each put back as they were. The text is
    // copied because setenv may invalidate the pointer from getenv.
    explicit PluginLogFolder(const std::string& strFolder)
    {
        const char* pszHome = std::getenv("HOME");
        bHadHome = pszHome != nullptr;
        if (pszHome)
            strHome = pszHome;
        // Without a folder of its own the plug-in gets no HOME and logs nothing.
        if (strFolder.empty())
            unsetenv("HOME");
        else
            setenv("HOME", strFolder.c_str(), 1);
    }
    // Runs on every way out of the enclosing block, so HOME is restored whether or not the driver
    // was built.
    ~PluginLogFolder()
    {
        if (bHadHome)
            setenv("HOME", strHome.c_str(), 1);
        else
            unsetenv("HOME");
    }
    // A copy would restore HOME a second time, possibly over a later change.
    PluginLogFolder(const PluginLogFolder&) = delete;
    PluginLogFolder& operator=(const PluginLogFolder&) = delete;

private:
    bool bHadHome = false;
    std::string strHome;
};

// Builds the driver with the plug-in's log in strFolder (none when empty); a
// failure is printed. The driver, or null.
MountDriverInterface* createDriverLoggingTo(const tarvion::PluginLibrary& library,
                                            const tarvion::PluginServices& services, const std::string& strFolder)
{
    std::string strError;
    MountDriverInterface* pDriver = nullptr;
    {
        // The inner block ends the change of HOME as soon as the factory returns, before anything
        // else runs.
        PluginLogFolder home(strFolder);
        pDriver = library.createDriver(services, strError);
    }
    if (!pDriver)
        std::fprintf(stderr, "tarvion-host: %s\n", strError.c_str());
    return pDriver;
}

// Called after the simulator is up and just before the session is prepared, so a signal during the
// setup is not recorded in g_nStopSignal.
void installStopSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onStopSignal;
    // No SA_RESETHAND: a second Ctrl-C must not end the program before the stop is sent.
    action.sa_flags = SA_RESTART;
    // With an empty mask a different stop signal can interrupt the handler; the atomic exchange
    // there still lets only one of them win.
    sigemptyset(&action.sa_mask);
    for (int nSignal : tarvion::STOP_SIGNALS)
        sigaction(nSignal, &action, nullptr);
    // A closed pipe on stdout must not end the run before the mount is stopped.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

// The order matters: first everything that can refuse the command line, then settings and site,
// the library, the driver, the simulator and last the session. Teardown goes the other way. The
// driver's code lives in the loaded library, so the library object has to outlive the driver.
int main(int argc, char** argv)
{
    QStringList options;
    std::vector<std::string> words;
    splitArguments(argc, argv, options, words);

    QCommandLineParser parser;
    const QCommandLineOption helpOption(QStringList() << "h"
                                                      << "help");
    const QCommandLineOption versionOption("version");
    // The third argument, the value name, is what makes an option take a value; such options also
    // belong in the list in splitArguments.
    const QCommandLineOption pluginOption("plugin", "", "LIB");
    const QCommandLineOption portOption("port", "", "DEVICE");
    const QCommandLineOption settingsOption("settings", "", "FILE");
    const QCommandLineOption siteOption("site", "", "LAT,LON");
    const QCommandLineOption simulateOption("simulate");
    const QCommandLineOption speedOption("speed", "", "X");
    const QCommandLineOption timeoutOption("timeout", "", "SECONDS");
    const QCommandLineOption jsonOption("json");
    const QCommandLineOption traceOption("trace");
    const QCommandLineOption verboseOption(QStringList() << "v"
                                                         << "verbose");
    parser.addOptions({helpOption, versionOption, pluginOption, portOption, settingsOption, siteOption, simulateOption,
                       speedOption, timeoutOption, jsonOption, traceOption, verboseOption});
    // parse only reports a problem, where process would print it and exit by itself; this way the
    // host's own message and exit status are used.
    if (!parser.parse(options))
        return usageError(parser.errorText().toStdString());
    const std::string strLogFolder = logFolder();
    // Help is answered before the steps are looked at, so it works even with wrong step words, and
    // it creates no folder.
    if (parser.isSet(helpOption)) {
        std::printf("%s%s%s\nLogs: %s/ holds tarvion-host.log and the plug-in's diagnostic log TarvionLog.txt.\n",
                    USAGE, tarvion::stepsHelp().c_str(), exitCodeHelp().c_str(), strLogFolder.c_str());
        return 0;
    }
    const std::string strPlugin =
        parser.isSet(pluginOption) ? parser.value(pluginOption).toStdString() : tarvion::PluginLibrary::defaultPath();

    // Made only once the command line is known to be good (or asks for the versions).
    const auto makeLogFolder = [&strLogFolder]() { return QDir().mkpath(QString::fromStdString(strLogFolder)); };
    if (parser.isSet(versionOption)) {
        // A failure here is not fatal: the driver is then built with an empty folder name and so
        // without a log.
        const bool bLogFolder = makeLogFolder();
        std::printf("tarvion-host %s\n%s", TARVION_VERSION, TARVION_LEGAL_NOTICE);
        tarvion::PluginLibrary library;
        if (!library.load(strPlugin)) {
            std::fprintf(stderr, "tarvion-host: cannot load the plug-in %s: %s\n", strPlugin.c_str(),
                         library.error().c_str());
            return tarvion::EXIT_SETUP_FAILED;
        }
        // A driver of its own to ask; it touches no port and no settings.
        tarvion::PluginServices services;
        services.serial = new tarvion::PosixSerialPort();
        // The site 0, 0 and the normal clock speed are only there to fill the constructor; this
        // driver is asked for its version and nothing else.
        services.facade = new tarvion::HostFacade(std::make_shared<tarvion::SkyClock>(1.0), 0.0, 0.0);
        MountDriverInterface* pDriver =
            createDriverLoggingTo(library, services, bLogFolder ? strLogFolder : std::string());
        if (!pDriver)
            return tarvion::EXIT_SETUP_FAILED;
        std::printf("plug-in %s (%s) version %.2f\n", library.name().c_str(), strPlugin.c_str(),
                    pDriver->driverInfoVersion());
        // Must happen before the return unwinds the library object declared above.
        delete pDriver;
        return 0;
    }

    std::vector<tarvion::Step> steps;
    std::string strError;
    // Wrong steps are refused here, before a settings file is opened, a folder made or the plug-in
    // loaded.
    if (!tarvion::parseSteps(words, steps, strError))
        return usageError(strError);

    const bool bSimulate = parser.isSet(simulateOption);
    double dSpeed = 1.0;
    if (parser.isSet(speedOption)) {
        if (!bSimulate)
            return usageError("--speed needs --simulate");
        // The upper limit also catches "inf", which parseDouble lets through; zero would make the
        // sky clock stand still.
        if (!parseDouble(parser.value(speedOption).toStdString(), dSpeed) || dSpeed <= 0.0 || dSpeed > 1e6)
            return usageError("--speed " + parser.value(speedOption).toStdString() + ": takes a factor above 0");
    }
    double dWaitLimit = DEFAULT_WAIT_LIMIT;
    // The limit of 604800 seconds is seven days, and it refuses "inf" as well.
    if (parser.isSet(timeoutOption) && (!parseDouble(parser.value(timeoutOption).toStdString(), dWaitLimit) ||
                                        dWaitLimit <= 0.0 || dWaitLimit > 604800.0))
        return usageError("--timeout " + parser.value(timeoutOption).toStdString() +
                          ": takes the seconds a wait may last, above 0");
    // Both name the port to use, and the simulator's would silently replace the one given.
    if (bSimulate && parser.isSet(portOption))
        return usageError("--port and --simulate exclude each other");
    double dLat = 0.0;
    double dLon = 0.0;
    bool bSiteKnown = false;
    if (parser.isSet(siteOption)) {
        std::string strWhy;
        if (!tarvion::parseSite(parser.value(siteOption).toStdString(), dLat, dLon, strWhy))
            return usageError("--site: " + strWhy);
        bSiteKnown = true;
    }

    // When the folder cannot be made the run goes on without log files, and the empty path keeps
    // later messages from pointing to one.
    const bool bLogFolder = makeLogFolder();
    const std::string strPluginLog = bLogFolder ? strLogFolder + "/TarvionLog.txt" : std::string();

    // Before anything else: the check may fork, and refusing now leaves the mount untouched.
    bool bDialogWanted = false;
    // Only a run with a settings step needs a display; all others skip the check and work without
    // one.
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
    const std::string strSettings = parser.isSet(settingsOption) ? parser.value(settingsOption).toStdString()
                                    : bSimulate                  ? tarvion::IniSettingsStore::simulatorPath()
                                                                 : tarvion::IniSettingsStore::defaultPath();
    // A plain pointer because the driver takes it over later; until then main has to free it
    // itself.
    auto* pStore = new tarvion::IniSettingsStore(strSettings);
    // An unusable file is only a warning, so the mount can still be driven.
    if (!pStore->loadProblem().empty())
        std::fprintf(stderr,
                     "tarvion-host: warning: cannot use the settings file %s: %s; running on the plug-in's "
                     "built-in settings, and the file will not be written\n",
                     strSettings.c_str(), pStore->loadProblem().c_str());
    for (const std::string& strWarning : pStore->loadWarnings())
        std::fprintf(stderr, "tarvion-host: warning: %s\n", strWarning.c_str());
    // --site wins; the stored site is read only when none was given, straight into the same two
    // variables.
    if (!bSiteKnown)
        bSiteKnown = tarvion::storedSite(*pStore, dLat, dLon);
    if (!bSiteKnown) {
        // A site for hour angles only; it is never sent to a real controller (see linkRefusal).
        const tarvion::SimOptions simDefaults;
        dLat = simDefaults.latitudeDeg;
        dLon = simDefaults.longitudeEastDeg;
        bSiteKnown = bSimulate;
        bool bLinks = false;
        // The result of findKind is used unchecked, which relies on parseSteps having accepted
        // every step name. Steps that need no link make the warning pointless.
        for (const tarvion::Step& step : steps)
            bLinks = bLinks || tarvion::Session::findKind(step.strName)->bNeedsLink;
        // The plug-in's meridian supervision works with the hour angles of this site.
        if (!bSimulate && bLinks)
            std::fprintf(stderr,
                         "tarvion-host: warning: no site given, so hour angles (ha: targets, the meridian checks) are "
                         "worked out for %g, %g; give --site LAT,LON or store one with the site step\n",
                         dLat, dLon);
    }

    tarvion::PluginLibrary library;
    if (!library.load(strPlugin)) {
        // No driver exists yet to own the store.
        delete pStore;
        std::fprintf(stderr, "tarvion-host: cannot load the plug-in %s: %s\n", strPlugin.c_str(),
                     library.error().c_str());
        return tarvion::EXIT_SETUP_FAILED;
    }

    // One clock for the simulator and the facade: both see the same sky.
    auto clock = std::make_shared<tarvion::SkyClock>(dSpeed);

    // The driver owns every service from the factory on.
    auto* pSerial = new tarvion::PosixSerialPort();
    if (parser.isSet(traceOption))
        pSerial->setTrace([](const std::string& strLine) {
            std::fprintf(stderr, "%s\n", strLine.c_str());
            std::fflush(stderr);
        });
    // Shared by the dialog factory and the session's dialogAnswer callback; the shared pointer
    // keeps it alive for whichever of them lasts longer.
    auto pAnswer = std::make_shared<tarvion::DialogAnswer>(tarvion::DialogAnswer::Unknown);
    // The dialog factory gets the folder that holds the plug-in library, made absolute so that a
    // relative --plugin path works too.
    const std::string strUiFolder = QFileInfo(QString::fromStdString(strPlugin)).absolutePath().toStdString();
    auto* pFacade =
        new tarvion::HostFacade(clock, dLat, dLon, tarvion::makeDialogFactory(strUiFolder, pAnswer, stderr));
    const bool bVerbose = parser.isSet(verboseOption);
    // Warnings are shown on every run, plain notices only with -v.
    pSerial->setNotices([bVerbose](bool bWarning, const std::string& strLine) {
        if (bWarning || bVerbose)
            std::fprintf(stderr, "tarvion-host: %s%s\n", bWarning ? "warning: " : "", strLine.c_str());
    });
    auto* pLogger = new tarvion::HostLogger(bVerbose, bLogFolder ? strLogFolder + "/tarvion-host.log" : "");
    if (bVerbose)
        std::fprintf(stderr, "tarvion-host: settings %s, the plug-in's diagnostic log %s\n", strSettings.c_str(),
                     strPluginLog.empty() ? "(none: no log folder)" : strPluginLog.c_str());

    const tarvion::PluginServices services = tarvion::hostServices(pSerial, pFacade, pStore, pLogger);
    // HOME changes during this call. setenv is not safe while another thread reads the
    // environment, so the simulator must not be started earlier.
    MountDriverInterface* pDriver = createDriverLoggingTo(library, services, bLogFolder ? strLogFolder : std::string());
    if (!pDriver)
        return tarvion::EXIT_SETUP_FAILED;

    // Threads start from here on: HOME is back as it was.
    std::unique_ptr<tarvion::Simulator> pSimulator;
    // Empty without --port, which leaves the port to the settings or to the plug-in's default.
    std::string strPort = parser.value(portOption).toStdString();
    if (bSimulate) {
        tarvion::SimOptions simOptions;
        // The simulator gets the same site as the facade, as it does the same clock; otherwise the
        // two would disagree on hour angles.
        simOptions.latitudeDeg = dLat;
        simOptions.longitudeEastDeg = dLon;
        pSimulator.reset(new tarvion::Simulator(simOptions, clock));
        if (!pSimulator->start(strError)) {
            // The driver already owns the services, so deleting it is the whole cleanup here.
            delete pDriver;
            std::fprintf(stderr, "tarvion-host: the simulator did not start: %s\n", strError.c_str());
            return tarvion::EXIT_SETUP_FAILED;
        }
        // The pseudo-terminal's name is known only after a successful start.
        strPort = pSimulator->slavePath();
        std::fprintf(stderr, "tarvion-host: simulated controller on %s, sky clock x%g, settings in %s\n",
                     strPort.c_str(), dSpeed, strSettings.c_str());
    }
    // Overrides the stored value for this run. With no port chosen, nothing is overridden.
    if (!strPort.empty())
        pStore->overrideString("TarvionX2", "SERIALPORT", strPort);
    installStopSignals();

    tarvion::SessionOptions sessionOptions;
    sessionOptions.bJson = parser.isSet(jsonOption);
    sessionOptions.pStopSignal = &g_nStopSignal;
    sessionOptions.dWaitLimitSeconds = dWaitLimit;
    // Rewriting one progress line makes sense only on a terminal, not in a redirected log.
    sessionOptions.bProgressInPlace = isatty(STDERR_FILENO) != 0;
    sessionOptions.pStore = pStore;
    // This and the callbacks below hold plain pointers to services the driver owns, so none may be
    // called after the driver is deleted.
    sessionOptions.lastReply = [pSerial]() { return pSerial->lastReply(100); };
    sessionOptions.portError = [pSerial]() { return pSerial->lastError(); };
    sessionOptions.watchLine = [pSerial](int nWaitMs) { return pSerial->watchLine(nWaitMs); };
    const bool bPortOption = parser.isSet(portOption);
    // Builds the explanation for a failed link. The tests follow the order in which the port was
    // chosen: simulator, --port, settings, then the plug-in's default.
    sessionOptions.linkFailure = [pSerial, pStore, bSimulate, bPortOption](int nCode, const std::string& strName) {
        std::string strFrom = bSimulate     ? "the simulator"
                              : bPortOption ? "--port"
                              : pStore->contains("TarvionX2", "SERIALPORT")
                                  ? "SERIALPORT in " + pStore->path()
                                  : "the plug-in's default, as " + pStore->path() +
                                        " names none; give --port DEVICE or store one with the port step";
        std::string strText = "port \"" + strName + "\" (from " + strFrom + ")";
        // A serial code means the port itself failed, so the system's reason is added. For any
        // other code the last reply from the controller tells more.
        if (tarvion::serialResultText(nCode) && !pSerial->lastReason().empty())
            strText += ": " + pSerial->lastReason();
        // Linked, but the controller's answer was not the one expected.
        const std::string strReply = tarvion::serialResultText(nCode) ? std::string() : pSerial->lastReply(100);
        if (!strReply.empty())
            strText += "; the controller answered \"" + strReply + "\"";
        return strText;
    };
    sessionOptions.linkRefusal = [pStore, bSiteKnown]() {
        // Sending a made-up site would overwrite the controller's real one.
        double dStoredLat = 0.0;
        double dStoredLon = 0.0;
        // An empty string means the link may go ahead. bSiteKnown is a copy from before the run,
        // so the store is read again in case a site step has saved one since. If SYNC_LOCATION is
        // 0 or absent, no site is needed.
        if (bSiteKnown || tarvion::storedSite(*pStore, dStoredLat, dStoredLon) ||
            pStore->readInt("TarvionX2", "SYNC_LOCATION", 0) == 0)
            return std::string();
        return "the settings say to send the site at connect (SYNC_LOCATION in " + pStore->path() +
               "), but no site is known: give --site LAT,LON (degrees, north and east positive), or store one "
               "with: tarvion-host site LAT,LON";
    };
    sessionOptions.dialogAnswer = [pAnswer](bool& bAccepted) { return tarvion::dialogAnswered(*pAnswer, bAccepted); };
    int nResult = 0;
    {
        // The block destroys the session before the driver, because the session holds pointers to
        // the driver and the facade.
        tarvion::Session session(pDriver, pFacade, sessionOptions);
        nResult = session.run(steps);
    }
    // The driver goes first, so the simulator's end of the port stays open until nothing uses it
    // any more.
    delete pDriver;
    if (pSimulator)
        pSimulator->stop();
    // The plug-in logs its own failures only.
    if (nResult != 0 && !strPluginLog.empty() && (tarvionResultText(nResult) || tarvion::serialResultText(nResult)))
        std::fprintf(stderr, "tarvion-host: the plug-in's diagnostic log: %s\n", strPluginLog.c_str());
    // The result of the run is a step or plug-in code; this turns it into the process's exit
    // status.
    return tarvion::exitStatusFor(nResult);
}
