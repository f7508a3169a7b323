// tarvion-bench: how much the plug-in and the host add to the serial line's
// own time. Drives the built plug-in over a pseudo-terminal against the
// simulated controller, paced at 38400 baud, and compares each call with the
// time its bytes need on the wire (10 bits a byte).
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

#include <unistd.h>

#include "facade.h"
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

struct Sample
{
    double dWall = 0.0;
    double dCpu = 0.0;
    unsigned long long ullBytes = 0;
};

struct Figures
{
    std::string strName;
    double dMeanWall = 0.0;
    double dMedianWall = 0.0;
    double dP95Wall = 0.0;
    double dMeanBytes = 0.0;
    double dMeanCpu = 0.0;
    double dTotalWall = 0.0;
    int nCalls = 0;
    bool bFailed = false;
    double bound() const { return dMeanBytes * 10.0 / BAUD; }
    // The typical call: the median, so that one late wake-up of a loaded machine does not decide.
    double ratio() const { return bound() > 0 ? dMedianWall / bound() : 0.0; }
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

// One plug-in, linked to one simulated controller.
class Rig
{
public:
    bool start(const std::string& strPlugin, unsigned nBaud, std::string& strError)
    {
        auto clock = std::make_shared<tarvion::SkyClock>(1.0);
        tarvion::SimOptions options;
        options.baud = nBaud;
        options.settleSeconds = 0.0;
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
        return pSlew && pTracking;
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

    // Times one call; prepare runs before it, outside the timing.
    Figures measure(const char* pszName, int nCalls, const std::function<int()>& call,
                    const std::function<void()>& after = nullptr)
    {
        Figures f;
        f.strName = pszName;
        std::vector<Sample> samples;
        for (int i = 0; i < nCalls; i++) {
            const unsigned long long ullBefore = pSerial->bytesWritten() + pSerial->bytesRead();
            const double dCpu0 = threadCpuSeconds();
            const double dWall0 = wallSeconds();
            const int nErr = call();
            Sample s;
            s.dWall = wallSeconds() - dWall0;
            s.dCpu = threadCpuSeconds() - dCpu0;
            s.ullBytes = pSerial->bytesWritten() + pSerial->bytesRead() - ullBefore;
            if (nErr != 0) {
                std::fprintf(stderr, "%s: call %d returned %d\n", pszName, i, nErr);
                f.bFailed = true;
                break;
            }
            samples.push_back(s);
            f.dTotalWall += s.dWall;
            if (after)
                after();
        }
        if (samples.empty())
            return f;
        f.nCalls = static_cast<int>(samples.size());
        std::vector<double> walls;
        for (const Sample& s : samples) {
            f.dMeanWall += s.dWall;
            f.dMeanCpu += s.dCpu;
            f.dMeanBytes += static_cast<double>(s.ullBytes);
            walls.push_back(s.dWall);
        }
        f.dMeanWall /= f.nCalls;
        f.dMeanCpu /= f.nCalls;
        f.dMeanBytes /= f.nCalls;
        std::sort(walls.begin(), walls.end());
        f.dMedianWall = walls[walls.size() / 2];
        f.dP95Wall = walls[std::min(walls.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(walls.size())))];
        return f;
    }

    std::vector<Figures> measureAll(int nCalls)
    {
        std::vector<Figures> all;
        all.push_back(measure("position read + meridian queries", nCalls, [this] {
            double dRa = 0.0;
            double dDec = 0.0;
            const bool bCached = false;
            return pDriver->raDec(dRa, dDec, bCached);
        }));
        int nTarget = 0;
        all.push_back(measure(
            "goto start", nCalls,
            [this, &nTarget] {
                // Two targets east of the meridian, high in the sky, in turn.
                const double dHa = (nTarget % 2) ? -2.0 : -2.1;
                const double dDec = (nTarget % 2) ? 30.0 : 31.0;
                nTarget++;
                const double dRa = pFacade->raAtHourAngle(dHa);
                return pSlew->startSlewTo(dRa, dDec);
            },
            [this] { stopSlew(); }));
        all.push_back(measure("tracking read", nCalls, [this] {
            bool bOn = false;
            double dRa = 0.0;
            double dDec = 0.0;
            return pTracking->trackingRates(bOn, dRa, dDec);
        }));
        return all;
    }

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
    std::string strDir;
};

} // namespace

int main(int argc, char** argv)
{
    int nCalls = 200;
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
    {
        Rig rig;
        std::string strError;
        if (!rig.start(strPlugin, BAUD, strError)) {
            std::fprintf(stderr, "tarvion-bench: %s\n", strError.c_str());
            return 1;
        }
        paced = rig.measureAll(nCalls);
    }
    {
        Rig rig;
        std::string strError;
        if (!rig.start(strPlugin, 0, strError)) {
            std::fprintf(stderr, "tarvion-bench: %s\n", strError.c_str());
            return 1;
        }
        unpaced = rig.measureAll(nCalls);
    }
    if (pszHome) {
        std::remove((std::string(pszHome) + "/TarvionLog.txt").c_str());
        rmdir(pszHome);
    }

    std::printf("Against the simulated controller on a pseudo-terminal, %u baud, %d calls each\n", BAUD, nCalls);
    std::printf("%-34s %6s %11s %11s %11s %11s %7s %10s\n", "call", "bytes", "wire bound", "wall median", "wall mean",
                "wall p95", "ratio", "CPU/call");
    bool bRatioMet = true;
    for (const Figures& f : paced) {
        bFailed = bFailed || f.bFailed;
        bRatioMet = bRatioMet && f.ratio() <= 1.10;
        std::printf("%-34s %6.1f %8.3f ms %8.3f ms %8.3f ms %8.3f ms %7.3f %7.1f us\n", f.strName.c_str(), f.dMeanBytes,
                    f.bound() * 1e3, f.dMedianWall * 1e3, f.dMeanWall * 1e3, f.dP95Wall * 1e3, f.ratio(),
                    f.dMeanCpu * 1e6);
    }
    std::printf("\nUnpaced (no baud pacing)\n");
    std::printf("%-34s %12s %10s\n", "call", "calls/s", "CPU/call");
    for (const Figures& f : unpaced) {
        bFailed = bFailed || f.bFailed;
        const double dRate = f.dTotalWall > 0 ? f.nCalls / f.dTotalWall : 0.0;
        std::printf("%-34s %12.0f %7.1f us\n", f.strName.c_str(), dRate, f.dMeanCpu * 1e6);
    }
    std::string strError;
    const double dPluginCpu = pluginCpuPerPositionRead(strPlugin, nCalls * 50, strError);
    if (dPluginCpu < 0) {
        std::fprintf(stderr, "tarvion-bench: %s\n", strError.c_str());
        bFailed = true;
    }
    std::printf("\nCPU/call is the calling thread's: plug-in, host serial port and kernel (poll, read, tcdrain).\n");
    std::printf("The plug-in alone, on a controller answering from memory: %.2f us per position read\n",
                dPluginCpu * 1e6);
    std::printf("\nTargets: every ratio <= 1.10: %s; plug-in CPU per position read < 50 us: %s\n",
                bRatioMet ? "met" : "NOT met", dPluginCpu >= 0 && dPluginCpu < 50e-6 ? "met" : "NOT met");
    return bFailed ? 1 : 0;
}
