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

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "facade.h"
#include "hostservices.h"
#include "pluginloader.h"
#include "resultcodes.h"
#include "serialport.h"
#include "settingsstore.h"
#include "simulator.h"
#include "sky_clock.h"
#include "steps.h"

#ifdef TARVION_HAVE_QTDIALOG
#include "qtdialogservice.h"
#endif

namespace {

std::atomic<bool> g_bInterrupted(false);

void onInterrupt(int)
{
    g_bInterrupted.store(true);
}

const char* const USAGE =
    "Usage: tarvion-host [--plugin LIB] [--port DEVICE] [--settings FILE] [--site LAT,LON]\n"
    "                    [--simulate [--speed X]] [--json] [--trace] [-v] STEP...\n"
    "\n"
    "Options:\n"
    "  --plugin LIB       the plug-in library (default: the one built beside this program)\n"
    "  --port DEVICE      serial port for this run (default: the port in the settings)\n"
    "  --settings FILE    settings file (default: $XDG_CONFIG_HOME/tarvion-host/settings.ini)\n"
    "  --site LAT,LON     site in degrees, north and east positive (default: 48,11)\n"
    "  --simulate         drive the built-in controller simulator on a pseudo-terminal\n"
    "  --speed X          with --simulate: run the sky clock X times faster\n"
    "  --json             one JSON object per step on stdout\n"
    "  --trace            every byte exchanged with the controller on stderr\n"
    "  -v, --verbose      the plug-in's host log on stderr (otherwise in a file beside the settings)\n"
    "  -h, --help         this text\n"
    "\n";

bool isNegativeNumber(const std::string& strArg)
{
    return strArg.size() > 1 && strArg[0] == '-' && ((strArg[1] >= '0' && strArg[1] <= '9') || strArg[1] == '.');
}

// Steps take negative declinations ("-05*07:30"); keep them away from the
// option parser, which would take them for options.
void splitArguments(int argc, char** argv, QStringList& options, std::vector<std::string>& words)
{
    static const char* const valueOptions[] = {"--plugin", "--port", "--settings", "--site", "--speed"};
    options << QString::fromLocal8Bit(argc > 0 ? argv[0] : "tarvion-host");
    for (int i = 1; i < argc; i++) {
        const std::string strArg = argv[i];
        if (strArg == "--") {
            for (int j = i + 1; j < argc; j++)
                words.push_back(argv[j]);
            break;
        }
        if (strArg.empty() || strArg[0] != '-' || isNegativeNumber(strArg)) {
            words.push_back(strArg);
            continue;
        }
        options << QString::fromLocal8Bit(argv[i]);
        for (const char* pszOption : valueOptions) {
            if (strArg == pszOption && i + 1 < argc) {
                options << QString::fromLocal8Bit(argv[++i]);
                break;
            }
        }
    }
}

bool parseDouble(const std::string& strText, double& dValue)
{
    if (strText.empty())
        return false;
    errno = 0;
    char* pEnd = nullptr;
    dValue = std::strtod(strText.c_str(), &pEnd);
    return errno == 0 && pEnd && *pEnd == 0 && dValue == dValue;
}

bool parseSite(const std::string& strText, double& dLat, double& dLon)
{
    const size_t nComma = strText.find(',');
    if (nComma == std::string::npos)
        return false;
    return parseDouble(strText.substr(0, nComma), dLat) && parseDouble(strText.substr(nComma + 1), dLon) &&
           dLat >= -90.0 && dLat <= 90.0 && dLon >= -180.0 && dLon <= 360.0;
}

int usageError(const std::string& strMessage)
{
    std::fprintf(stderr, "tarvion-host: %s\n\n%s%s", strMessage.c_str(), USAGE, tarvion::stepsHelp().c_str());
    return tarvion::EXIT_USAGE;
}

bool hasDisplay()
{
    for (const char* pszName : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* pszValue = std::getenv(pszName);
        if (pszValue && *pszValue)
            return true;
    }
    return false;
}

std::string directoryOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

} // namespace

int main(int argc, char** argv)
{
    QStringList options;
    std::vector<std::string> words;
    splitArguments(argc, argv, options, words);

    QCommandLineParser parser;
    const QCommandLineOption helpOption(QStringList() << "h" << "help");
    const QCommandLineOption pluginOption("plugin", "", "LIB");
    const QCommandLineOption portOption("port", "", "DEVICE");
    const QCommandLineOption settingsOption("settings", "", "FILE");
    const QCommandLineOption siteOption("site", "", "LAT,LON");
    const QCommandLineOption simulateOption("simulate");
    const QCommandLineOption speedOption("speed", "", "X");
    const QCommandLineOption jsonOption("json");
    const QCommandLineOption traceOption("trace");
    const QCommandLineOption verboseOption(QStringList() << "v" << "verbose");
    parser.addOptions({helpOption, pluginOption, portOption, settingsOption, siteOption, simulateOption, speedOption,
                       jsonOption, traceOption, verboseOption});
    if (!parser.parse(options))
        return usageError(parser.errorText().toStdString());
    if (parser.isSet(helpOption)) {
        std::printf("%s%s", USAGE, tarvion::stepsHelp().c_str());
        return 0;
    }

    std::vector<tarvion::Step> steps;
    std::string strError;
    if (!tarvion::parseSteps(words, steps, strError))
        return usageError(strError);

    const tarvion::SimOptions simDefaults;
    double dLat = simDefaults.latitudeDeg;
    double dLon = simDefaults.longitudeEastDeg;
    if (parser.isSet(siteOption) && !parseSite(parser.value(siteOption).toStdString(), dLat, dLon))
        return usageError("--site takes LAT,LON in degrees, north and east positive");
    const bool bSimulate = parser.isSet(simulateOption);
    double dSpeed = 1.0;
    if (parser.isSet(speedOption)) {
        if (!bSimulate)
            return usageError("--speed needs --simulate");
        if (!parseDouble(parser.value(speedOption).toStdString(), dSpeed) || dSpeed <= 0.0 || dSpeed > 1e6)
            return usageError("--speed takes a factor above 0");
    }
    if (bSimulate && parser.isSet(portOption))
        return usageError("--port and --simulate exclude each other");

    const std::string strSettings = parser.isSet(settingsOption) ? parser.value(settingsOption).toStdString()
                                                                 : tarvion::IniSettingsStore::defaultPath();
    QDir().mkpath(QString::fromStdString(directoryOf(strSettings)));

    const std::string strPlugin = parser.isSet(pluginOption) ? parser.value(pluginOption).toStdString()
                                                             : tarvion::PluginLibrary::defaultPath();
    tarvion::PluginLibrary library;
    if (!library.load(strPlugin)) {
        std::fprintf(stderr, "tarvion-host: cannot load the plug-in %s: %s\n", strPlugin.c_str(), library.error().c_str());
        return tarvion::EXIT_SETUP_FAILED;
    }

    // One clock for the simulator and the facade: both see the same sky.
    auto clock = std::make_shared<tarvion::SkyClock>(dSpeed);
    std::unique_ptr<tarvion::Simulator> pSimulator;
    std::string strPort = parser.value(portOption).toStdString();
    if (bSimulate) {
        tarvion::SimOptions simOptions;
        simOptions.latitudeDeg = dLat;
        simOptions.longitudeEastDeg = dLon;
        pSimulator.reset(new tarvion::Simulator(simOptions, clock));
        if (!pSimulator->start(strError)) {
            std::fprintf(stderr, "tarvion-host: the simulator did not start: %s\n", strError.c_str());
            return tarvion::EXIT_SETUP_FAILED;
        }
        strPort = pSimulator->slavePath();
        std::fprintf(stderr, "tarvion-host: simulated controller on %s, sky clock x%g\n", strPort.c_str(), dSpeed);
    }

    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND; // a second Ctrl-C ends the program at once
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // The driver owns every service from the factory on.
    auto* pSerial = new tarvion::PosixSerialPort();
    if (parser.isSet(traceOption))
        pSerial->setTrace([](const std::string& strLine) {
            std::fprintf(stderr, "%s\n", strLine.c_str());
            std::fflush(stderr);
        });
    tarvion::HostFacade::DialogFactory dialogFactory;
#ifdef TARVION_HAVE_QTDIALOG
    const std::string strUiFolder = QFileInfo(QString::fromStdString(strPlugin)).absolutePath().toStdString();
    dialogFactory = [strUiFolder](X2GUIEventInterface* pEvents) -> std::unique_ptr<X2GUIInterface> {
        // Qt ends the process when it finds no display: answer "no dialog" instead.
        if (!hasDisplay()) {
            static bool bTold = false;
            if (!bTold)
                std::fprintf(stderr, "tarvion-host: no display for the dialog (set DISPLAY, or QT_QPA_PLATFORM)\n");
            bTold = true;
            return nullptr;
        }
        if (!tarvion::ensureQApplication())
            return nullptr;
        return std::unique_ptr<X2GUIInterface>(new tarvion::QtDialogService(pEvents, strUiFolder));
    };
#endif
    auto* pFacade = new tarvion::HostFacade(clock, dLat, dLon, dialogFactory);
    auto* pStore = new tarvion::IniSettingsStore(strSettings);
    if (!strPort.empty())
        pStore->overrideString("TarvionX2", "SERIALPORT", strPort);
    const std::string strLogFile = directoryOf(strSettings) + "/tarvion-host.log";
    auto* pLogger = new tarvion::HostLogger(parser.isSet(verboseOption), strLogFile);

    tarvion::PluginServices services;
    services.serial = pSerial;
    services.facade = pFacade;
    services.sleeper = new tarvion::HostSleeper();
    services.settings = pStore;
    services.logger = pLogger;
    services.mutex = new tarvion::HostMutex();
    services.tickCount = new tarvion::HostTickCount();
    MountDriverInterface* pDriver = library.createDriver(services, strError);
    if (!pDriver) {
        std::fprintf(stderr, "tarvion-host: %s\n", strError.c_str());
        return tarvion::EXIT_SETUP_FAILED;
    }

    tarvion::SessionOptions sessionOptions;
    sessionOptions.bJson = parser.isSet(jsonOption);
    sessionOptions.pInterrupted = &g_bInterrupted;
    int nResult = 0;
    {
        tarvion::Session session(pDriver, pFacade, sessionOptions);
        nResult = session.run(steps);
    }
    delete pDriver;
    if (pSimulator)
        pSimulator->stop();
    return tarvion::exitStatusFor(nResult);
}
