#pragma once

#include <memory>
#include <string>

#include "call_log.h"
#include "fakes.h"
#include "plugin_loader.h"
#include "scripted_serial.h"
#include "temp_home.h"

// Which services the host hands over; the serial port is always given.
struct RigOptions
{
    bool withFacade = true;
    bool withSettings = true;
    bool withLogger = true;
    bool withMutex = true;
    bool withSleeper = true;
    bool withTickCount = true;
    bool blockingMutex = false; // a mutex that really excludes other threads
    bool typicalController = true;
    int instance = 0;
};

// A driver with all fakes, in its own HOME, in front of a scripted controller
// that answers the connect sequence (scriptTypicalController). The fakes are
// built at once so a test can preload settings or change the script; the
// driver is built by create(). From then on the driver owns the fakes: their
// pointers are valid until destroy() (or the rig's end), the call log after.
class DriverRig
{
public:
    explicit DriverRig(RigOptions options = RigOptions());
    ~DriverRig();
    DriverRig(const DriverRig&) = delete;
    DriverRig& operator=(const DriverRig&) = delete;

    // Builds the driver through the plug-in's factory; false if it failed.
    bool create();
    // create() and establishLink(); the link's result code.
    int createAndLink();
    // Deletes the driver through its primary interface (the host's delete).
    void destroy();
    // The test deleted the driver by other means (a secondary interface, a
    // table slot): forget it and the services it owned.
    void released();
    bool alive() const { return driver != nullptr; }

    template <class T> T* as(const char* id) const { return driver ? query<T>(driver, id) : nullptr; }

    // Forgets what was recorded so far (call log, serial records, logger
    // lines, mutex counts), so that a test looks at one operation only.
    void clearRecords();
    // The diagnostic log's lines without their time stamps.
    std::vector<std::string> diagnosticLines() const { return home.logLines(); }

    const RigOptions options;
    TempHome home;
    CallLogPtr log;

    ScriptedSerial* serial = nullptr;
    FakeFacade* facade = nullptr;
    FakeSleeper* sleeper = nullptr;
    FakeSettings* settings = nullptr;
    FakeLogger* logger = nullptr;
    FakeMutex* mutex = nullptr;
    FakeTickCount* tickCount = nullptr;

    MountDriverInterface* driver = nullptr;

private:
    // Services not yet handed to a driver are still ours to delete.
    bool m_handedOver = false;
    PluginServices services() const;
    void deleteUnowned();
};

// The two-line or three-line expectations of the host-facing tests often
// compare whole vectors; this prints one per line for readable failures.
std::string joinLines(const std::vector<std::string>& lines);
