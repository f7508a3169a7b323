#pragma once
// The built plug-in, loaded as the host loads it, driving the controller
// simulator over a pseudo-terminal through the host's POSIX serial port,
// with a real mutex as the host's.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "hostservices.h"
#include "mountdriverinterface.h"
#include "mutexinterface.h"
#include "plugin_loader.h"
#include "serialport.h"
#include "simulator.h"
#include "temp_home.h"

// The host's mutex, counted. Not recursive: a nested lock from the driver
// would hang, as it would in the host.
class HostMutexProbe : public MutexInterface
{
public:
    int lock() override
    {
        const long long nGrantsBefore = m_grants.load();
        const auto tAsked = std::chrono::steady_clock::now();
        if (!m_mutex.tryLock()) {
            m_contended.fetch_add(1, std::memory_order_relaxed);
            m_mutex.lock();
        }
        // Held from here: the record is the lock's own to keep.
        const long long nGrant = m_grants.fetch_add(1);
        m_waits.push_back({std::this_thread::get_id(),
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tAsked).count(),
                           nGrant - nGrantsBefore});
        m_locks.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    int unlock() override
    {
        m_mutex.unlock();
        return 0;
    }
    // Locks that had to wait for another thread.
    int contended() const { return m_contended.load(); }
    int locks() const { return m_locks.load(); }

    // One lock's wait: who, how long, and how many locks went to others meanwhile.
    struct Wait
    {
        std::thread::id who;
        double dMs;
        long long nServedMeanwhile;
    };
    // Every lock's wait so far; read once the threads have ended.
    const std::vector<Wait>& waits() const { return m_waits; }
    void clearWaits()
    {
        m_mutex.lock();
        m_waits.clear();
        m_mutex.unlock();
    }

private:
    tarvion::HostMutex m_mutex;
    std::atomic<int> m_contended{0};
    std::atomic<int> m_locks{0};
    std::atomic<long long> m_grants{0};
    std::vector<Wait> m_waits;
};

// A controller as hardware is: in the long format, a reply once started is
// finished; at Dec +70, whose first digit a shifted reply would misplace.
inline tarvion::SimOptions hardwareLikeOptions()
{
    tarvion::SimOptions options;
    options.startLongFormat = true;
    options.startDecDeg = 70.0;
    options.finishReplies = true;
    return options;
}

class MountOnSimulator
{
public:
    MountOnSimulator();
    ~MountOnSimulator();
    MountOnSimulator(const MountOnSimulator&) = delete;
    MountOnSimulator& operator=(const MountOnSimulator&) = delete;

    // Starts the simulator and builds the driver; the port name is stored
    // in the settings as the host would have it, and prepare (if given)
    // fills in more before the driver reads them.
    bool start(const tarvion::SimOptions& options, std::string& error,
               const std::function<void(FakeSettings&)>& prepare = nullptr);
    // After a hang-up: a new pseudo-terminal, the settings pointed at it.
    bool restartSimulator(std::string& error);

    template <class T> T* as(const char* id) const { return query<T>(driver, id); }

    // Lines written to the diagnostic log since the last mark.
    void markLog();
    std::vector<std::string> newLogLines() const;

    // Write accesses to the settings store so far.
    int settingsWrites() const;

    // What the simulator reported as framing errors and hang-ups, in order:
    // the why behind a non-zero framingErrors().
    std::vector<std::string> simProblems() const;
    // The last few hundred events on the wire, from both ends, with their
    // times: what a failed wire check prints.
    std::vector<std::string> wireTimeline() const;

    TempHome home;
    std::shared_ptr<tarvion::SkyClock> clock;
    std::unique_ptr<tarvion::Simulator> sim;
    tarvion::SimOptions simOptions;

    // Owned by the driver once it exists.
    tarvion::PosixSerialPort* serial = nullptr;
    FakeFacade* facade = nullptr;
    FakeSettings* settings = nullptr;
    FakeLogger* logger = nullptr;
    HostMutexProbe* mutex = nullptr;
    MountDriverInterface* driver = nullptr;

private:
    size_t m_logMark = 0;
    void note(const std::string& strEvent);

    mutable std::mutex m_problemsMutex;
    std::vector<std::string> m_problems;
    std::deque<std::string> m_timeline;
    std::chrono::steady_clock::time_point m_t0 = std::chrono::steady_clock::now();
};
