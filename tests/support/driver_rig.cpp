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
    HostServices services;
    services.serial = serial;
    services.facade = facade;
    services.sleeper = sleeper;
    services.settings = settings;
    services.logger = logger;
    services.mutex = mutex;
    services.tickCount = tickCount;
    driver = PluginLibrary::instance().create(services, options.instance);
    m_handedOver = driver != nullptr;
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
    if (m_handedOver)
        return;
    delete serial;
    delete facade;
    delete sleeper;
    delete settings;
    delete logger;
    delete mutex;
    delete tickCount;
    released();
}

void DriverRig::clearRecords()
{
    log->clear();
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
