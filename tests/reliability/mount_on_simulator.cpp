/*
 * Runs the driver against a simulated controller in the same process, joined by the simulator's
 * serial port path, which is passed through the fake settings. start() must succeed before
 * restartSimulator() or settingsWrites() is called, since both dereference pointers it sets. The
 * driver owns the host services, so the raw pointers kept to them are good only while it lives.
 * Simulator events and port traces arrive from different threads and meet in note(), so one mutex
 * guards both the timeline and the problem list.
 */
#include "mount_on_simulator.h"

namespace {
const char* const kSection = "TarvionX2";
const char* const kPortKey = "SERIALPORT";
} // namespace

MountOnSimulator::MountOnSimulator() = default;

// The link is closed while the simulator still runs, so the driver has a live peer to the end.
// After a failed start() either pointer may be null.
MountOnSimulator::~MountOnSimulator()
{
    if (driver) {
        driver->terminateLink();
        // The host's delete: the driver deletes the services it was given.
        delete driver;
        driver = nullptr;
    }
    if (sim)
        sim->stop();
}

bool MountOnSimulator::start(const tarvion::SimOptions& options, std::string& error,
                             const std::function<void(FakeSettings&)>& prepare)
{
    simOptions = options;
    // Called on the simulator's serving thread.
    simOptions.onEvent = [this](tarvion::SimEvent event, const std::string& strText) {
        // Indexed by the event's numeric value, so the order must match the SimEvent enumerators.
        static const char* const kKinds[] = {"sim command ", "sim reply ", "sim FRAMING ", "sim HUNG UP "};
        note(kKinds[static_cast<int>(event)] + strText);
        if (event != tarvion::SimEvent::FramingError && event != tarvion::SimEvent::HungUp)
            return;
        // Taken only after note() has returned: note() locks this same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_problemsMutex);
        m_problems.push_back(strText);
    };
    clock = std::make_shared<tarvion::SkyClock>(1.0);
    sim = std::make_unique<tarvion::Simulator>(simOptions, clock);
    if (!sim->start(error))
        return false;

    serial = new tarvion::PosixSerialPort;
    serial->setTrace([this](const std::string& strLine) { note("port " + strLine); });
    facade = new FakeFacade;
    settings = new FakeSettings;
    logger = new FakeLogger;
    mutex = new HostMutexProbe;
    // East of the meridian and far from it: the position reads never stop
    // tracking or flip on their own.
    facade->setHourAngle(-3.0);
    facade->setLatitude(simOptions.latitudeDeg);
    // The sign flips here: 10 degrees east in the options becomes -10 for the facade.
    facade->setLongitude(-simOptions.longitudeEastDeg);
    settings->setString(kSection, kPortKey, sim->slavePath());
    // Runs after the port path is stored and before the driver exists, so a test can override any
    // setting, the port included.
    if (prepare)
        prepare(*settings);

    PluginServices services;
    services.serial = serial;
    services.facade = facade;
    services.settings = settings;
    services.logger = logger;
    services.mutex = mutex;
    services.sleeper = new FakeSleeper;
    services.tickCount = new FakeTickCount;
    driver = builtPlugin().createDriver(services, error);
    if (!driver) {
        // The loader deleted the services.
        serial = nullptr;
        facade = nullptr;
        settings = nullptr;
        logger = nullptr;
        mutex = nullptr;
        return false;
    }
    // Drops the accesses made during setup, so settingsWrites() counts from here.
    settings->clearAccesses();
    return true;
}

bool MountOnSimulator::restartSimulator(std::string& error)
{
    sim->stop();
    if (!sim->start(error))
        return false;
    settings->setString(kSection, kPortKey, sim->slavePath());
    return true;
}

void MountOnSimulator::markLog()
{
    m_logMark = home.logLines().size();
}

std::vector<std::string> MountOnSimulator::newLogLines() const
{
    std::vector<std::string> lines = home.logLines();
    // Also keeps the iterator below from passing the end.
    if (m_logMark >= lines.size())
        return {};
    return std::vector<std::string>(lines.begin() + static_cast<long>(m_logMark), lines.end());
}

int MountOnSimulator::settingsWrites() const
{
    int nWrites = 0;
    for (const FakeSettings::Access& access : settings->accesses())
        if (access.op.rfind("write", 0) == 0)
            nWrites++;
    return nWrites;
}

std::vector<std::string> MountOnSimulator::simProblems() const
{
    std::lock_guard<std::mutex> lock(m_problemsMutex);
    return m_problems;
}

void MountOnSimulator::note(const std::string& strEvent)
{
    const long lMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_t0).count());
    std::lock_guard<std::mutex> lock(m_problemsMutex);
    // lMs holds microseconds: 12045 gives "12" and, from 1045 without its first digit, "045", so
    // "12.045 ms".
    m_timeline.push_back(std::to_string(lMs / 1000) + "." + std::to_string(1000 + lMs % 1000).substr(1) + " ms " +
                         strEvent);
    // Keeps the newest 400 events.
    if (m_timeline.size() > 400)
        m_timeline.pop_front();
}

std::vector<std::string> MountOnSimulator::wireTimeline() const
{
    std::lock_guard<std::mutex> lock(m_problemsMutex);
    return std::vector<std::string>(m_timeline.begin(), m_timeline.end());
}
