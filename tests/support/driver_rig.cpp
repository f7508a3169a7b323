/*
 * Builds a set of fake services around one shared call log, creates the driver from the plug-in
 * with them, and tracks who must delete them. The rig owns the fakes until create() hands them
 * over; after that destroy() deletes only the driver. Once the driver is gone the fake pointers
 * are null, while the log stays readable.
 */
#include "driver_rig.h"

DriverRig::DriverRig(RigOptions opts) : options(opts), log(std::make_shared<CallLog>())
{
    serial = new ScriptedSerial(log);
    if (options.withFacade)
        facade = new FakeFacade(log);
    if (options.withSleeper)
        sleeper = new FakeSleeper(log);
    if (options.withSettings)
        settings = new FakeSettings(log);
    if (options.withLogger)
        logger = new FakeLogger(log);
    if (options.withMutex)
        mutex = new FakeMutex(log, options.blockingMutex);
    if (options.withTickCount)
        tickCount = new FakeTickCount(log);
    if (options.typicalController)
        scriptTypicalController(*serial);
    // Must follow the creation of the mutex, since it passes the pointer's current value.
    serial->watchMutex(mutex);
}

DriverRig::~DriverRig()
{
    if (driver)
        destroy();
    else
        deleteUnowned();
}

bool DriverRig::create()
{
    if (driver)
        return true;
    std::string error;
    driver = builtPlugin().createDriver(services(), error, options.instance);
    // The driver took the services, or the loader deleted them.
    m_handedOver = true;
    // The fakes are gone on failure too, so the pointers are cleared to keep later calls from
    // using freed objects.
    if (!driver)
        released();
    return driver != nullptr;
}

int DriverRig::createAndLink()
{
    if (!create())
        return -1;
    return driver->establishLink();
}

void DriverRig::destroy()
{
    if (!driver)
        return;
    // The services are the driver's now; it deletes them.
    delete driver;
    released();
}

PluginServices DriverRig::services() const
{
    PluginServices s;
    s.serial = serial;
    s.facade = facade;
    s.sleeper = sleeper;
    s.settings = settings;
    s.logger = logger;
    s.mutex = mutex;
    s.tickCount = tickCount;
    return s;
}

void DriverRig::released()
{
    driver = nullptr;
    serial = nullptr;
    facade = nullptr;
    sleeper = nullptr;
    settings = nullptr;
    logger = nullptr;
    mutex = nullptr;
    tickCount = nullptr;
}

void DriverRig::deleteUnowned()
{
    // After a hand-over, even one that gave no driver, deleting here would free the fakes twice.
    if (m_handedOver)
        return;
    PluginServices unowned = services();
    tarvion::deleteServices(unowned);
    released();
}

void DriverRig::clearRecords()
{
    log->clear();
    // The service pointers are null after destroy(), so the log is cleared first and the rest only
    // where it exists.
    if (serial)
        serial->clearRecords();
    if (logger)
        logger->clear();
    if (mutex)
        mutex->resetCounts();
    if (settings)
        settings->clearAccesses();
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += "  " + line + "\n";
    return out;
}
