// tarvion-bench: how much the plug-in and the host add to what the line itself
// costs. Drives the built plug-in over a pseudo-terminal against the simulated
// controller, paced at 38400 baud, with and without a USB-serial adapter's
// latency timer; after every call a minimal client (raw termios read and write,
// no plug-in, no host services) makes the same exchanges on the same line. That
// client's time is the rig's floor: the wire, the adapter and this machine's
// pseudo-terminal wake-ups, which the project cannot change. The ratio to it is
// what the plug-in and the host add, on any machine.
//
//   tarvion-bench [--iterations N] [--plugin LIB] [--smoke]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "controller_model.h"
#include "facade.h"
#include "hostedplugin.h"
#include "hostservices.h"
#include "pluginloader.h"
#include "serialport.h"
#include "settingsstore.h"
#include "simulator.h"
#include "sky_clock.h"
#include "slewtointerface.h"
#include "trackingratesinterface.h"

namespace {

const unsigned BAUD = 38400;

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile95(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(values.size())))];
}

// One kind of call, measured through the plug-in and the host, and as the floor.
struct Figures
{
    std::string strName;
    unsigned nAdapterMs = 0;
    std::vector<double> plugin, floor; // wall seconds, one per call
    double dMeanCpu = 0.0;             // the calling thread's, through the plug-in
    double dMeanFloorCpu = 0.0;        // the same thread's, as the floor client
    double dMeanBytes = 0.0;
    double dMeanExchanges = 0.0;
    double dTotalPlugin = 0.0, dTotalFloor = 0.0;
    bool bFailed = false;

    int calls() const { return static_cast<int>(plugin.size()); }
    double wire() const { return dMeanBytes * 10.0 / BAUD; }
    double pluginMedian() const { return median(plugin); }
    double floorMedian() const { return median(floor); }
    // The typical call: medians, so that one late wake-up of a loaded machine does not decide.
    double ratio() const { return floorMedian() > 0 ? pluginMedian() / floorMedian() : 0.0; }
};

// A controller answering from memory, without a line: what remains of a call
// is the plug-in's own work.
class MemoryLine : public SerXInterface
{
public:
    int open(const char*, const unsigned long&, const Parity&, const char*) override { return 0; }
    int close() override { return 0; }
    int flushTx() override { return 0; }
    int purgeTxRx() override
    {
        strPending.clear();
        nNext = 0;
        return 0;
    }
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead, const unsigned long&) override
    {
        dwRead = 0;
        char* p = static_cast<char*>(lpBuf);
        while (dwRead < dwTotal && nNext < strPending.size())
            p[dwRead++] = strPending[nNext++];
        return 0;
    }
    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override
    {
        const std::string strCommand(static_cast<const char*>(lpBuf), dwTotal);
        dwWritten = dwTotal;
        strPending = replyTo(strCommand);
        nNext = 0;
        return 0;
    }

private:
    static std::string replyTo(const std::string& strCommand)
    {
        struct Entry
        {
            const char* pszCommand;
            const char* pszReply;
        };
        // A tracking mount east of the meridian: the check asks everything and does nothing.
        static const Entry table[] = {
            {"#:YV#", "TARVIO V5.74a#"},
            {"#:YSR0,0#", "1"},
            {"#:YGA#", "3,3#"},
            {"#:YGB#", "8,8#"},
            {"#:YGC#", "64,64#"},
            {"#:YGD#", "600,600#"},
            {":GR#", "19:09:24#"},
            {":GD#", "+20*00:00#"},
            {"#:YGS#", "1#"},
            {"#:YGj#", "0#"},
            {"#:YGi#", "0#"},
            {"#:YGN#", "0#"},
        };
        for (const Entry& e : table) {
            if (strCommand == e.pszCommand)
                return e.pszReply;
        }
        return std::string();
    }

    std::string strPending;
    size_t nNext = 0;
};

// CPU time of the plug-in alone per position read, in seconds.
double pluginCpuPerPositionRead(const std::string& strPlugin, int nCalls, std::string& strError)
{
    tarvion::PluginLibrary library;
    if (!library.load(strPlugin)) {
        strError = library.error();
        return -1.0;
    }
    auto clock = std::make_shared<tarvion::SkyClock>(1.0);
    const tarvion::PluginServices services =
        tarvion::hostServices(new MemoryLine(), new tarvion::HostFacade(clock, 48.0, 11.0), nullptr, nullptr);
    MountDriverInterface* pDriver = library.createDriver(services, strError);
    if (!pDriver)
        return -1.0;
    double dCpu = -1.0;
    if (pDriver->establishLink() == 0) {
        double dRa = 0.0;
        double dDec = 0.0;
        const bool bCached = false;
        int nErr = pDriver->raDec(dRa, dDec, bCached);
        const double dCpu0 = threadCpuSeconds();
        for (int i = 0; i < nCalls && nErr == 0; i++)
            nErr = pDriver->raDec(dRa, dDec, bCached);
        dCpu = nErr == 0 ? (threadCpuSeconds() - dCpu0) / nCalls : -1.0;
        if (nErr != 0)
            strError = "position read from memory returned " + std::to_string(nErr);
        pDriver->terminateLink();
    } else {
        strError = "link to the in-memory controller failed";
    }
    delete pDriver;
    return dCpu;
}

// The least any client can do on this line: raw termios, write a command, read its reply as
// it comes, one read per wake-up. No plug-in, no host services.
class FloorClient
{
public:
    FloorClient() = default;
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;
    ~FloorClient()
    {
        if (nFd >= 0)
            ::close(nFd);
    }

    bool open(const std::string& strPath, std::string& strError)
    {
        nFd = ::open(strPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios tio;
        std::memset(&tio, 0, sizeof(tio));
        if (nFd < 0 || tcgetattr(nFd, &tio) != 0) {
            strError = "the floor client cannot open " + strPath + ": " + std::strerror(errno);
            return false;
        }
        cfmakeraw(&tio);
        cfsetispeed(&tio, B38400);
        cfsetospeed(&tio, B38400);
        // A read returns with the bytes there are, or after 2 s without any. The host's own
        // handle on the line does not block, so these two do not change its reads.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 20;
        if (tcsetattr(nFd, TCSANOW, &tio) != 0) {
            strError = "the floor client cannot set up " + strPath + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Makes the exchanges in turn, each reply read as the controller's reply mode says; the
    // bytes written and read, or -1 when a reply did not come.
    long exchange(const std::vector<std::string>& commands, std::string& strError)
    {
        long nBytes = 0;
        for (const std::string& strCommand : commands) {
            const tarvion::ReplyMode mode = tarvion::ControllerModel::classify(strCommand).mode;
            tcflush(nFd, TCIFLUSH);
            if (::write(nFd, strCommand.data(), strCommand.size()) != static_cast<ssize_t>(strCommand.size())) {
                strError = "the floor client could not write " + strCommand;
                return -1;
            }
            nBytes += static_cast<long>(strCommand.size());
            bool bDone = mode == tarvion::ReplyMode::None;
            while (!bDone) {
                char buf[128];
                const ssize_t n = ::read(nFd, buf, sizeof(buf));
                if (n <= 0) {
                    strError = "the floor client got no reply to " + strCommand;
                    return -1;
                }
                nBytes += n;
                const size_t nRead = static_cast<size_t>(n);
                bDone = mode == tarvion::ReplyMode::SingleByte || std::memchr(buf, '#', nRead) ||
                        std::memchr(buf, 0x15, nRead);
            }
        }
        return nBytes;
    }

private:
    int nFd = -1;
};

// One plug-in, linked to one simulated controller, and the floor client on the same line.
class Rig
{
public:
    bool start(const std::string& strPlugin, unsigned nBaud, unsigned nAdapterMs, std::string& strError)
    {
        auto clock = std::make_shared<tarvion::SkyClock>(1.0);
        tarvion::SimOptions options;
        options.baud = nBaud;
        options.adapterLatencyMs = nAdapterMs;
        options.settleSeconds = 0.0;
        nAdapter = nAdapterMs;
        pSim.reset(new tarvion::Simulator(options, clock));
        if (!pSim->start(strError))
            return false;
        if (!library.load(strPlugin)) {
            strError = library.error();
            return false;
        }
        pSerial = new tarvion::PosixSerialPort();
        pFacade = new tarvion::HostFacade(clock, options.latitudeDeg, options.longitudeEastDeg);
        char szDir[] = "/tmp/tarvion-bench-XXXXXX";
        const char* pszDir = mkdtemp(szDir);
        strDir = pszDir ? pszDir : "/tmp";
        auto* pStore = new tarvion::IniSettingsStore(strDir + "/settings.ini");
        pStore->overrideString("TarvionX2", "SERIALPORT", pSim->slavePath());
        const tarvion::PluginServices services =
            tarvion::hostServices(pSerial, pFacade, pStore, new tarvion::HostLogger(false, std::string()));
        pDriver = library.createDriver(services, strError);
        if (!pDriver)
            return false;
        pSlew = tarvion::queryInterface<SlewToInterface>(pDriver, SlewToInterface_Name);
        pTracking = tarvion::queryInterface<TrackingRatesInterface>(pDriver, TrackingRatesInterface_Name);
        const int nErr = pDriver->establishLink();
        if (nErr != 0) {
            strError = "establishLink returned " + std::to_string(nErr);
            return false;
        }
        // The first read switches the controller to its long format.
        double dRa = 0.0;
        double dDec = 0.0;
        const bool bCached = false;
        pDriver->raDec(dRa, dDec, bCached);
        return pSlew && pTracking && floorClient.open(pSim->slavePath(), strError);
    }

    ~Rig()
    {
        if (pDriver) {
            pDriver->terminateLink();
            delete pDriver;
        }
        if (pSim)
            pSim->stop();
        if (!strDir.empty()) {
            std::remove((strDir + "/settings.ini").c_str());
            rmdir(strDir.c_str());
        }
    }

    // Times the call through the plug-in, then the same exchanges from the floor client, in
    // turn, so that whatever the machine does meanwhile weighs on both alike. after runs
    // after each, outside the timing.
    Figures measure(const char* pszName, int nCalls, const std::function<int()>& call,
                    const std::function<void()>& after = nullptr)
    {
        Figures f;
        f.strName = pszName;
        f.nAdapterMs = nAdapter;
        for (int i = 0; i < nCalls; i++) {
            const size_t nBefore = pSim->receivedCommands().size();
            const unsigned long long ullBefore = pSerial->bytesWritten() + pSerial->bytesRead();
            const double dCpu0 = threadCpuSeconds();
            const double dWall0 = wallSeconds();
            const int nErr = call();
            const double dWall = wallSeconds() - dWall0;
            const double dCpu = threadCpuSeconds() - dCpu0;
            const unsigned long long ullBytes = pSerial->bytesWritten() + pSerial->bytesRead() - ullBefore;
            if (nErr != 0) {
                std::fprintf(stderr, "%s: call %d returned %d\n", pszName, i, nErr);
                f.bFailed = true;
                break;
            }
            std::vector<std::string> commands = pSim->receivedCommands();
            commands.erase(commands.begin(), commands.begin() + static_cast<long>(nBefore));
            if (after)
                after();

            std::string strError;
            const double dFloorCpu0 = threadCpuSeconds();
            const double dFloor0 = wallSeconds();
            const long nFloorBytes = floorClient.exchange(commands, strError);
            const double dFloor = wallSeconds() - dFloor0;
            const double dFloorCpu = threadCpuSeconds() - dFloorCpu0;
            if (after)
                after();
            if (nFloorBytes < 0) {
                std::fprintf(stderr, "%s: %s\n", pszName, strError.c_str());
                f.bFailed = true;
                break;
            }
            if (static_cast<unsigned long long>(nFloorBytes) != ullBytes) {
                std::fprintf(stderr, "%s: the floor client moved %ld bytes, the plug-in %llu: not the same exchanges\n",
                             pszName, nFloorBytes, ullBytes);
                f.bFailed = true;
                break;
            }
            f.plugin.push_back(dWall);
            f.floor.push_back(dFloor);
            f.dTotalPlugin += dWall;
            f.dTotalFloor += dFloor;
            f.dMeanCpu += dCpu;
            f.dMeanFloorCpu += dFloorCpu;
            f.dMeanBytes += static_cast<double>(ullBytes);
            f.dMeanExchanges += static_cast<double>(commands.size());
        }
        if (f.calls() > 0) {
            f.dMeanCpu /= f.calls();
            f.dMeanFloorCpu /= f.calls();
            f.dMeanBytes /= f.calls();
            f.dMeanExchanges /= f.calls();
        }
        return f;
    }

    std::vector<Figures> measureAll(int nCalls)
    {
        std::vector<Figures> all;
        all.push_back(measure(CALL_NAMES[0], nCalls, [this] {
            double dRa = 0.0;
            double dDec = 0.0;
            const bool bCached = false;
            return pDriver->raDec(dRa, dDec, bCached);
        }));
        int nTarget = 0;
        all.push_back(measure(
            CALL_NAMES[1], nCalls,
            [this, &nTarget] {
                // Two targets east of the meridian, high in the sky, in turn.
                const double dHa = (nTarget % 2) ? -2.0 : -2.1;
                const double dDec = (nTarget % 2) ? 30.0 : 31.0;
                nTarget++;
                const double dRa = pFacade->raAtHourAngle(dHa);
                return pSlew->startSlewTo(dRa, dDec);
            },
            [this] { stopSlew(); }));
        all.push_back(measure(CALL_NAMES[2], nCalls, [this] {
            bool bOn = false;
            double dRa = 0.0;
            double dDec = 0.0;
            return pTracking->trackingRates(bOn, dRa, dDec);
        }));
        return all;
    }

    static constexpr const char* CALL_NAMES[] = {"position read + meridian queries", "goto start", "tracking read"};

private:
    void stopSlew()
    {
        pDriver->abort();
        for (int i = 0; i < 200; i++) {
            bool bDone = false;
            if (pSlew->isCompleteSlewTo(bDone) != 0 || bDone)
                return;
            usleep(1000);
        }
    }

    std::unique_ptr<tarvion::Simulator> pSim;
    tarvion::PluginLibrary library;
    tarvion::PosixSerialPort* pSerial = nullptr;
    tarvion::HostFacade* pFacade = nullptr;
    MountDriverInterface* pDriver = nullptr;
    SlewToInterface* pSlew = nullptr;
    TrackingRatesInterface* pTracking = nullptr;
    FloorClient floorClient;
    unsigned nAdapter = 0;
    std::string strDir;
};

// The line set-ups measured, each in its own rig: baud rate (0: unpaced), the adapter's
// latency timer (0: none), and the share of the calls asked for that it makes.
struct Setup
{
    unsigned nBaud;
    unsigned nAdapterMs;
    int nCallsDivisor; // the adapter's rows cost up to seven times as much; fewer calls suffice
};
const Setup SETUPS[] = {{BAUD, 0, 1}, {BAUD, 1, 4}, {BAUD, 16, 4}, {0, 0, 1}};

const double RATIO_TARGET = 1.10;

std::string adapterName(unsigned nMs)
{
    return nMs == 0 ? "none" : std::to_string(nMs) + " ms";
}

} // namespace

int main(int argc, char** argv)
{
    int nCalls = 100;
    std::string strPlugin = tarvion::PluginLibrary::defaultPath();
    for (int i = 1; i < argc; i++) {
        const std::string strArg = argv[i];
        if (strArg == "--iterations" && i + 1 < argc) {
            nCalls = std::atoi(argv[++i]);
        } else if (strArg == "--plugin" && i + 1 < argc) {
            strPlugin = argv[++i];
        } else if (strArg == "--smoke") {
            nCalls = 3;
        } else {
            std::fprintf(stderr, "usage: tarvion-bench [--iterations N] [--plugin LIB] [--smoke]\n");
            return 2;
        }
    }
    if (nCalls < 1)
        nCalls = 1;

    // The plug-in writes its diagnostic log into HOME: keep the user's own log.
    char szHome[] = "/tmp/tarvion-bench-home-XXXXXX";
    const char* pszHome = mkdtemp(szHome);
    if (pszHome)
        setenv("HOME", pszHome, 1);

    bool bFailed = false;
    std::vector<Figures> paced;
    std::vector<Figures> unpaced;
    for (const Setup& setup : SETUPS) {
        Rig rig;
        std::string strError;
        if (!rig.start(strPlugin, setup.nBaud, setup.nAdapterMs, strError)) {
            std::fprintf(stderr, "tarvion-bench: %s\n", strError.c_str());
            return 1;
        }
        std::vector<Figures> rows = rig.measureAll(std::max(3, nCalls / setup.nCallsDivisor));
        std::vector<Figures>& into = setup.nBaud > 0 ? paced : unpaced;
        into.insert(into.end(), rows.begin(), rows.end());
    }
    if (pszHome) {
        std::remove((std::string(pszHome) + "/TarvionLog.txt").c_str());
        rmdir(pszHome);
    }

    std::printf("Against the simulated controller on a pseudo-terminal, %u baud. After every call a minimal client\n"
                "(raw termios, no plug-in, no host services) makes the same exchanges on the same line: the floor.\n"
                "Added: plug-in+host median less the floor's; ratio: the one over the other.\n"
                "%d calls each, %d behind an adapter.\n\n",
                BAUD, nCalls, std::max(3, nCalls / 4));
    std::printf("%-7s %-33s %4s %5s %9s %11s %11s %11s %9s %6s %17s\n", "adapter", "call", "exch", "bytes", "wire",
                "floor", "plug-in", "plug-in p95", "added", "ratio", "CPU floor/plug-in");
    bool bRatioMet = true;
    for (const Figures& f : paced) {
        bFailed = bFailed || f.bFailed;
        bRatioMet = bRatioMet && f.calls() > 0 && f.ratio() <= RATIO_TARGET;
        std::printf("%-7s %-33s %4.1f %5.1f %6.2f ms %8.2f ms %8.2f ms %8.2f ms %6.2f ms %6.3f %6.0f / %4.0f us\n",
                    adapterName(f.nAdapterMs).c_str(), f.strName.c_str(), f.dMeanExchanges, f.dMeanBytes,
                    f.wire() * 1e3, f.floorMedian() * 1e3, f.pluginMedian() * 1e3, percentile95(f.plugin) * 1e3,
                    (f.pluginMedian() - f.floorMedian()) * 1e3, f.ratio(), f.dMeanFloorCpu * 1e6, f.dMeanCpu * 1e6);
    }

    std::printf("\nWhat the adapter costs (plug-in+host median; in brackets, over no adapter)\n");
    std::printf("%-33s %10s %21s %21s\n", "call", "none", "1 ms", "16 ms");
    for (const char* pszName : Rig::CALL_NAMES) {
        double aMedian[3] = {0.0, 0.0, 0.0};
        for (const Figures& f : paced) {
            if (f.strName != pszName)
                continue;
            const int nSlot = f.nAdapterMs == 0 ? 0 : f.nAdapterMs == 1 ? 1 : 2;
            aMedian[nSlot] = f.pluginMedian();
        }
        std::printf("%-33s %7.2f ms %8.2f ms (+%6.2f) %8.2f ms (+%6.2f)\n", pszName, aMedian[0] * 1e3, aMedian[1] * 1e3,
                    (aMedian[1] - aMedian[0]) * 1e3, aMedian[2] * 1e3, (aMedian[2] - aMedian[0]) * 1e3);
    }

    std::printf("\nUnpaced (no baud pacing, no adapter)\n");
    std::printf("%-33s %14s %14s %17s\n", "call", "plug-in/s", "floor/s", "CPU floor/plug-in");
    for (const Figures& f : unpaced) {
        bFailed = bFailed || f.bFailed;
        const double dPlugin = f.dTotalPlugin > 0 ? f.calls() / f.dTotalPlugin : 0.0;
        const double dFloor = f.dTotalFloor > 0 ? f.calls() / f.dTotalFloor : 0.0;
        std::printf("%-33s %14.0f %14.0f %6.1f / %5.1f us\n", f.strName.c_str(), dPlugin, dFloor, f.dMeanFloorCpu * 1e6,
                    f.dMeanCpu * 1e6);
    }
    std::string strError;
    const double dPluginCpu = pluginCpuPerPositionRead(strPlugin, nCalls * 100, strError);
    if (dPluginCpu < 0) {
        std::fprintf(stderr, "tarvion-bench: %s\n", strError.c_str());
        bFailed = true;
    }
    std::printf("\nCPU is the calling thread's per call: as the floor client (kernel: read, write), through the\n"
                "plug-in (plug-in, host serial port and kernel: poll, read, tcdrain).\n");
    std::printf("The plug-in alone, on a controller answering from memory: %.2f us per position read\n",
                dPluginCpu * 1e6);
    std::printf("\nTargets: every ratio <= %.2f: %s; plug-in CPU per position read < 50 us: %s\n", RATIO_TARGET,
                bRatioMet ? "met" : "NOT met", dPluginCpu >= 0 && dPluginCpu < 50e-6 ? "met" : "NOT met");
    return bFailed ? 1 : 0;
}
