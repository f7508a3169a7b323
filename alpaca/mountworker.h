#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "failures.h"
#include "hostedplugin.h"
#include "mountcontrol.h"
#include "settingsdialog.h"
#include "timing.h"

class MountDriverInterface;
class LinkInterface;
class SyncMountInterface;
class SlewToInterface;
class AsymmetricalEquatorialInterface;
class OpenLoopMoveInterface;
class TrackingRatesInterface;
class ParkInterface;
class UnparkInterface;
class SerialPortParams2Interface;
class ModalSettingsDialogInterface;

namespace tarvion {

class HeadlessDialog;
class MountMotion;
class MountPoll;
class HostFacade;
class IniSettingsStore;
class PosixSerialPort;
class ProbingLine;
class SkyClock;

namespace alpaca {

// The plug-in, hosted on the services tarvion-host gives it, behind one
// thread: every plug-in call (polls and commands alike) runs there, in turn.
// Requests read the state the last poll left; commands wait for their own
// call only.
class MountWorker : public MountControl
{
public:
    struct Options
    {
        std::string pluginPath;
        std::string settingsPath;
        std::string portOverride; // this run only
        std::string logFile;      // the plug-in's host log; empty with verbose: stderr
        std::string logFolder;    // the plug-in's diagnostic log; empty: none
        bool verbose = false;
        std::chrono::milliseconds pollPeriod{1000};
        bool siteGiven = false; // --site
        double latitude = 0.0;
        double longitudeEast = 0.0;
        std::shared_ptr<SkyClock> clock;
    };

    MountWorker();
    ~MountWorker() override;
    MountWorker(const MountWorker&) = delete;
    MountWorker& operator=(const MountWorker&) = delete;

    // Loads the plug-in on the worker thread; false with strError otherwise.
    bool start(const Options& options, std::string& strError);
    // Stops a move or pulse at once.
    void halt();
    // Stops a move or pulse, unlinks, ends the thread and deletes the driver.
    void stop();

    MountStatus status() override;
    MountSettings settings() override;
    DeviceInfo info() override;
    Site site() override;
    double siderealTime() override;
    double hourAngle(double dRa) override;
    double now() override;
    Outcome connect(bool bWait) override;
    Outcome disconnect(bool bWait) override;
    Outcome takeConnectFailure() override;
    Outcome slewTo(double dRa, double dDec) override;
    Outcome syncTo(double dRa, double dDec) override;
    Outcome abortSlew() override;
    Outcome park() override;
    Outcome unpark() override;
    Outcome setPark() override;
    Outcome setTracking(bool bOn) override;
    Outcome setTrackingRate(int nDriveRate) override;
    Outcome moveAxis(int nAxis, int nRateIndex, bool bPositive) override;
    Outcome pulseGuide(int nDirection, int nMilliseconds) override;
    Outcome setSlewSettleTime(int nSeconds) override;
    int slewSettleTime() override;
    Outcome setSite(const Site& site) override;
    Outcome applySettings(const SettingsChange& change) override;
    std::string uniqueId() override;

private:
    using Clock = std::chrono::steady_clock;

    // Runs fn on the worker thread and waits for its outcome.
    Outcome call(std::function<Outcome()> fn);
    // Queues fn on the worker thread.
    void post(std::function<void()> fn);
    void run();
    void load();
    void poll();
    void publish();
    void endPulse();
    Outcome stopMotion();
    Outcome link();
    Outcome unlink();
    Outcome failure(const char* pszWhat, int nCode);
    // Kept for the setup page's status: what failed last, and when.
    void noteError(const std::string& strMessage);
    // The line is gone (the cable pulled, the adapter or the controller off):
    // said once, every read says so until a new link.
    void lineLost(int nCode);
    std::string portName();
    void beginCall();
    void readSettings();

    Options options;
    std::thread thread;
    std::mutex queueMutex;
    std::condition_variable queueWake;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool loaded = false;
    std::string loadError;
    std::condition_variable loadedWake;

    // Plug-in thread only.
    HostedPlugin plugin;
    MountDriverInterface* mount = nullptr;
    LinkInterface* linker = nullptr;
    SyncMountInterface* syncer = nullptr;
    SlewToInterface* slewer = nullptr;
    AsymmetricalEquatorialInterface* gem = nullptr;
    OpenLoopMoveInterface* mover = nullptr;
    TrackingRatesInterface* tracker = nullptr;
    ParkInterface* parker = nullptr;
    UnparkInterface* unparker = nullptr;
    SerialPortParams2Interface* portParams = nullptr;
    ModalSettingsDialogInterface* settingsDialog = nullptr;
    HostFacade* facade = nullptr;
    PosixSerialPort* serial = nullptr;
    // Short reads while the controller is silent: no client waits behind a full time-out.
    ProbingLine* line = nullptr;
    PollTiming timing;
    std::unique_ptr<MountPoll> poller;
    IniSettingsStore* store = nullptr;
    CallReport report;
    // The plug-in's settings through its own dialog, without a window.
    SettingsDialog dialogs{report};
    std::unique_ptr<MountMotion> motion;
    bool pollFailing = false;

    // Shared with the request threads, under stateMutex.
    mutable std::mutex stateMutex;
    MountStatus state;
    MountSettings currentSettings;
    DeviceInfo deviceInfo;
    Site currentSite;
    Outcome connectFailure;
    std::string uniqueIdentifier;
    int settleSeconds = 0;
    Clock::time_point settleUntil;
    Clock::time_point polledAt;
    std::string lastErrorText;
    double lastErrorTime = 0.0;
};

} // namespace alpaca
} // namespace tarvion
