// Eight host threads calling the driver at once, against the simulator over
// a pseudo-terminal, with a real mutex as the host's. Run under
// ThreadSanitizer by scripts/test.sh: a data race anywhere in the driver is
// a failure there, and here every exchange must stay whole on the wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asymmetricalequatorialinterface.h"
#include "driver_rig.h"
#include "hostservices.h"
#include "mount_on_simulator.h"
#include "openloopmoveinterface.h"
#include "parkinterface.h"
#include "serialportparams2interface.h"
#include "slewtointerface.h"
#include "trackingratesinterface.h"
#include "unparkinterface.h"

namespace {

using Clock = std::chrono::steady_clock;

const double kSeconds = 3.0;
const int kThreads = 8;

// What one host thread saw: calls per operation and every result outside
// the ones a healthy controller gives.
struct ThreadRecord
{
    std::map<std::string, int> calls;
    std::vector<std::string> surprises;

    void expect(const char* pszOp, int nCode, std::initializer_list<int> allowed)
    {
        calls[pszOp]++;
        for (int n : allowed)
            if (n == nCode)
                return;
        surprises.push_back(std::string(pszOp) + " returned " + std::to_string(nCode));
    }
    void expectTrue(const char* pszOp, bool bOk, const std::string& strWhat)
    {
        calls[pszOp]++;
        if (!bOk)
            surprises.push_back(std::string(pszOp) + ": " + strWhat);
    }
};

class ConcurrencyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tarvion::SimOptions options;
        options.startDecDeg = 70.0;
        options.settleSeconds = 0.2;
        std::string error;
        ASSERT_TRUE(mount.start(options, error)) << error;
        ASSERT_EQ(mount.driver->establishLink(), 0) << joinLines(mount.home.logLines());
        mount.markLog();
    }

    MountOnSimulator mount;
};

TEST_F(ConcurrencyTest, EightHostThreadsKeepEveryExchangeWholeOnTheWire)
{
    MountDriverInterface* pMount = mount.driver;
    auto* pSlew = mount.as<SlewToInterface>(SlewToInterface_Name);
    auto* pTracking = mount.as<TrackingRatesInterface>(TrackingRatesInterface_Name);
    auto* pMove = mount.as<OpenLoopMoveInterface>(OpenLoopMoveInterface_Name);
    auto* pPark = mount.as<ParkInterface>(ParkInterface_Name);
    auto* pUnpark = mount.as<UnparkInterface>(UnparkInterface_Name);
    auto* pGem = mount.as<AsymmetricalEquatorialInterface>(AsymmetricalEquatorialInterface_Name);
    auto* pPort = mount.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name);
    ASSERT_TRUE(pSlew && pTracking && pMove && pPark && pUnpark && pGem && pPort);

    const size_t nCommandsBefore = mount.sim->receivedCommands().size();
    std::atomic<bool> bGo{false};
    std::vector<ThreadRecord> records(kThreads);
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(static_cast<int>(kSeconds * 1000));

    // Each thread is one kind of host activity, round after round.
    std::vector<std::function<void(ThreadRecord&, int)>> activities = {
        [&](ThreadRecord& r, int) {
            double dRa = 0.0, dDec = 0.0;
            r.expect("raDec", pMount->raDec(dRa, dDec, false), {0});
        },
        [&](ThreadRecord& r, int nRound) {
            // Circumpolar targets: the controller never refuses them.
            const double dRa = std::fmod(1.7 * nRound, 24.0);
            const double dDec = 60.0 + (nRound % 20);
            r.expect("startSlewTo", pSlew->startSlewTo(dRa, dDec), {0, 219});
            bool bDone = false;
            r.expect("isCompleteSlewTo", pSlew->isCompleteSlewTo(bDone), {0});
        },
        [&](ThreadRecord& r, int) {
            bool bDone = false;
            r.expect("isCompleteSlewTo", pSlew->isCompleteSlewTo(bDone), {0});
        },
        [&](ThreadRecord& r, int nRound) {
            static const double kRates[3] = {0.0, 0.5490149, 0.0410681};
            r.expect("setTrackingRates", pTracking->setTrackingRates(true, false, kRates[nRound % 3], 0.0), {0});
            bool bOn = false;
            double dRa = 0.0, dDec = 0.0;
            r.expect("trackingRates", pTracking->trackingRates(bOn, dRa, dDec), {0});
            if (nRound % 10 == 9)
                r.expect("siderealTrackingOn", pTracking->siderealTrackingOn(), {0});
        },
        [&](ThreadRecord& r, int nRound) {
            const auto dir = static_cast<MountDriverInterface::MoveDir>(nRound % 4);
            r.expect("startOpenLoopMove", pMove->startOpenLoopMove(dir, nRound % 4), {0});
            r.expect("endOpenLoopMove", pMove->endOpenLoopMove(), {0});
        },
        [&](ThreadRecord& r, int) {
            r.expectTrue("isParked", !pPark->isParked(), "reported parked");
            bool bDone = true;
            r.expect("isCompletePark", pPark->isCompletePark(bDone), {0});
            bool bUnparked = false;
            r.expect("isCompleteUnpark", pUnpark->isCompleteUnpark(bUnparked), {0});
        },
        [&](ThreadRecord& r, int) {
            bool bBeyond = false;
            r.expect("beyondThePole", pGem->beyondThePole(bBeyond), {0});
            double dEast = 0.0, dWest = 0.0;
            r.expect("gemLimits", pGem->gemLimits(dEast, dWest), {0});
            r.expectTrue("flipHourAngle", std::isfinite(pGem->flipHourAngle()), "not a number");
            FakeString firmware;
            pMount->deviceInfoFirmwareVersion(firmware);
            r.expectTrue("deviceInfoFirmwareVersion", firmware.value() == "V5.74a", firmware.value());
        },
        [&](ThreadRecord& r, int nRound) {
            // The queries that take no lock, racing every locked call.
            r.expectTrue("isLinked", pMount->isLinked(), "link lost");
            const int nIndex = pMove->rateIndexOpenLoopMove();
            r.expectTrue("rateIndexOpenLoopMove", nIndex >= 0 && nIndex < 4, std::to_string(nIndex));
            char szName[32];
            r.expect("rateNameFromIndexOpenLoopMove",
                     pMove->rateNameFromIndexOpenLoopMove(nRound % 4, szName, sizeof(szName)), {0});
            r.expectTrue("parity", pPort->parity() == SerXInterface::B_NOPARITY, "parity changed");
            pPort->setParity(SerXInterface::B_NOPARITY);
            r.expectTrue("baudRate", pPort->baudRate() == 38400, std::to_string(pPort->baudRate()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
    };
    ASSERT_EQ(activities.size(), static_cast<size_t>(kThreads));

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            while (!bGo.load())
                std::this_thread::yield();
            for (int nRound = 0; Clock::now() < tEnd; nRound++)
                activities[static_cast<size_t>(i)](records[static_cast<size_t>(i)], nRound);
        });
    }
    bGo = true;
    for (std::thread& t : threads)
        t.join();

    // Leave the mount as it was found.
    pMount->abort();
    pTracking->siderealTrackingOn();

    for (int i = 0; i < kThreads; i++) {
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_TRUE(records[static_cast<size_t>(i)].surprises.empty())
            << joinLines(records[static_cast<size_t>(i)].surprises);
        EXPECT_FALSE(records[static_cast<size_t>(i)].calls.empty()) << "the thread never got a call through";
    }

    // The wire: no command began before the previous exchange ended.
    EXPECT_EQ(mount.sim->framingErrors(), 0) << joinLines(mount.simProblems());
    const std::vector<std::string> lines = mount.newLogLines();
    if (mount.sim->framingErrors() != 0 || !lines.empty())
        ADD_FAILURE() << "the wire, last events:\n" << joinLines(mount.wireTimeline());
    const size_t nCommands = mount.sim->receivedCommands().size() - nCommandsBefore;
    EXPECT_GT(nCommands, 200U) << "too few exchanges to say anything";
    // The threads really met at the mutex.
    EXPECT_GT(mount.mutex->contended(), 0);
    // Nothing timed out, was refused or came back malformed.
    EXPECT_TRUE(lines.empty()) << joinLines(lines);
    RecordProperty("commands", static_cast<int>(nCommands));
    RecordProperty("contended_locks", mount.mutex->contended());
}

// ---------------------------------------------------------------------------
// Eight threads reading positions, as clients of a server do: the host's
// mutex serves them in turn, so none waits behind more than a round of the others.

TEST_F(ConcurrencyTest, FairnessEightThreadsReadingPositionsAreServedInTurn)
{
    MountDriverInterface* pMount = mount.driver;
    // TARVION_FAIRNESS_SECONDS=10 for the figures; a shorter run shows the fault as well.
    const char* pszSeconds = std::getenv("TARVION_FAIRNESS_SECONDS");
    const double dSeconds = pszSeconds ? std::atof(pszSeconds) : kSeconds;
    std::vector<int> reads(kThreads, 0);
    std::vector<std::thread::id> ids(kThreads);
    std::atomic<int> nReady{0};
    std::atomic<bool> bGo{false};
    std::vector<std::thread> threads;
    Clock::time_point tEnd;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            ids[static_cast<size_t>(i)] = std::this_thread::get_id();
            nReady++;
            while (!bGo.load())
                std::this_thread::yield();
            while (Clock::now() < tEnd) {
                double dRa = 0.0, dDec = 0.0;
                if (pMount->raDec(dRa, dDec, false) == 0)
                    reads[static_cast<size_t>(i)]++;
            }
        });
    }
    while (nReady.load() < kThreads)
        std::this_thread::yield();
    mount.mutex->clearWaits();
    tEnd = Clock::now() + std::chrono::milliseconds(static_cast<int>(dSeconds * 1000));
    bGo = true;
    for (std::thread& t : threads)
        t.join();

    double dSum = 0.0, dSquares = 0.0;
    int nMin = reads[0];
    for (int n : reads) {
        dSum += n;
        dSquares += static_cast<double>(n) * n;
        nMin = std::min(nMin, n);
    }
    const double dJain = dSquares > 0.0 ? dSum * dSum / (kThreads * dSquares) : 0.0;
    double dLongestMs = 0.0;
    long long nMostServedMeanwhile = 0;
    for (const HostMutexProbe::Wait& w : mount.mutex->waits()) {
        if (std::find(ids.begin(), ids.end(), w.who) == ids.end())
            continue;
        dLongestMs = std::max(dLongestMs, w.dMs);
        nMostServedMeanwhile = std::max(nMostServedMeanwhile, w.nServedMeanwhile);
    }
    std::string strReads;
    for (int n : reads)
        strReads += std::to_string(n) + " ";
    std::printf("fairness over %.0f s: reads per thread %s(Jain %.3f), longest wait %.1f ms, at most %lld locks "
                "to others during one wait\n",
                dSeconds, strReads.c_str(), dJain, dLongestMs, nMostServedMeanwhile);
    RecordProperty("reads_per_thread", strReads);
    RecordProperty("jain", std::to_string(dJain));
    RecordProperty("longest_wait_ms", std::to_string(dLongestMs));

    EXPECT_GT(dSum, 8.0 * kThreads) << "too few reads to say anything";
    // Served in turn: every thread about as often as the others, and no wait
    // behind more than a round of the seven others (two, for a thread the
    // machine held up between asking and queueing).
    EXPECT_GE(dJain, 0.9) << strReads;
    EXPECT_GE(nMin, dSum / kThreads / 2) << strReads;
    EXPECT_LE(nMostServedMeanwhile, 2 * (kThreads - 1));
}

// The host's mutex alone: waiters go in the order they came, and one that
// unlocks and locks again queues behind them.
TEST(ConcurrencyHostMutex, ServesWaitersInTheOrderTheyCame)
{
    tarvion::HostMutex mutex;
    EXPECT_EQ(mutex.unlock(), 1) << "an unlock without a lock must change nothing";
    ASSERT_TRUE(mutex.tryLock());
    EXPECT_FALSE(mutex.tryLock());
    std::vector<int> order; // written under the mutex
    std::vector<std::thread> threads;
    const int kWaiters = kThreads - 1;
    for (int i = 0; i < kWaiters; i++) {
        threads.emplace_back([&mutex, &order, i] {
            mutex.lock();
            order.push_back(i);
            mutex.unlock();
        });
        // The next one asks only once this one waits.
        const Clock::time_point tLimit = Clock::now() + std::chrono::seconds(20);
        while (mutex.waiting() < i + 1 && Clock::now() < tLimit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(mutex.waiting(), i + 1);
    }
    mutex.unlock();
    mutex.lock();
    order.push_back(kWaiters);
    EXPECT_EQ(mutex.waiting(), 0);
    mutex.unlock();
    for (std::thread& t : threads)
        t.join();
    std::vector<int> expected;
    for (int i = 0; i <= kWaiters; i++)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mutex.tryLock());
    EXPECT_EQ(mutex.unlock(), 0);
}

} // namespace
