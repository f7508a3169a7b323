/*
 * Drives the mount plug-in from one worker thread, so that client commands, the timed ends of
 * guide pulses and the regular position poll reach it one after another. start() launches the
 * thread and waits until load() has built the plug-in; stop() lets the queue run dry, after which
 * the thread stops the motion, drops the link and ends. A command goes through call(), which waits
 * for its outcome, or post(), which does not. What the thread learns is copied into state under
 * stateMutex, and status() hands out a copy without asking the mount. queueMutex guards the queue
 * and the stop flag and is released while a task runs.
 */
#include "mountworker.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "asymmetricalequatorialinterface.h"
#include "dialogwidgets.h"
#include "facade.h"
#include "failures.h"
#include "headlessdialog.h"
#include "hostedplugin.h"
#include "hostservices.h"
#include "linkinterface.h"
#include "modalsettingsdialoginterface.h"
#include "motion.h"
#include "mountdriverinterface.h"
#include "mountpoll.h"
#include "openloopmoveinterface.h"
#include "parkinterface.h"
#include "pluginlogfolder.h"
#include "probingline.h"
#include "serialport.h"
#include "serialportparams2interface.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "site.h"
#include "sky_clock.h"
#include "slewtointerface.h"
#include "syncmountinterface.h"
#include "trackingrates.h"
#include "trackingratesinterface.h"
#include "unparkinterface.h"
#include "valueranges.h"

namespace tarvion::alpaca {

namespace {

// The server's own keys, beside the plug-in's section and the site.
const char* const SERVER_SECTION = "tarvion-alpaca";
const char* const UNIQUE_ID_KEY = "UNIQUEID";
const char* const ELEVATION_KEY = "ELEVATION";

// Any value other than lunar or solar falls back to sidereal, so the result is never Off;
// setTracking() and setTrackingRate() rely on that to get a running rate.
TrackMode modeOf(int nDriveRate)
{
    switch (nDriveRate) {
    case DRIVE_LUNAR: return TrackMode::Lunar;
    case DRIVE_SOLAR: return TrackMode::Solar;
    default: return TrackMode::Sidereal;
    }
}

// Gives 36 characters: 16 bytes make 32 hex digits, plus 4 hyphens. load() tests a stored
// identifier against that length, so the two must change together.
std::string makeGuid()
{
    unsigned char bytes[16] = {0};
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (fd >= 0) {
        // A short read counts as a failure too; the fallback then overwrites all 16 bytes, so no
        // partly filled buffer is used.
        ok = ::read(fd, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
        ::close(fd);
    }
    if (!ok) {
        // No random source: time and process make it unique enough on this machine.
        const auto ticks = static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
        // The shift repeats after eight bytes, so the process id times i + 1 is mixed in to tell
        // the halves apart: bytes 0 and 8 both take the lowest clock byte, but are combined with
        // the id times 1 and times 9.
        for (size_t i = 0; i < sizeof(bytes); i++)
            bytes[i] =
                static_cast<unsigned char>((ticks >> ((i % 8) * 8)) ^ (static_cast<unsigned>(getpid()) * (i + 1)));
    }
    // Keeps the low four bits and sets the high four to 4, so 0xAB becomes 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF and the digit
    // here is 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // variant
    char text[40];
    std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

} // namespace

MountWorker::MountWorker() = default;

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// even if the owner did not call stop().
MountWorker::~MountWorker()
{
    stop();
}

// Returns only after load() has finished on the new thread. After a false return that thread
// leaves run() at once but is still joinable, so stop() or the destructor has to join it.
bool MountWorker::start(const Options& optionsIn, std::string& strError)
{
    options = optionsIn;
    if (!options.clock)
        options.clock = std::make_shared<SkyClock>(1.0);
    // options, including the default clock, must be complete before this line: load() reads them
    // on the new thread without a lock.
    thread = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(queueMutex);
    // The loaded flag covers the case where load() finishes before this wait begins; the
    // notification alone would then be missed.
    loadedWake.wait(lock, [this] { return loaded; });
    if (!loadError.empty()) {
        strError = loadError;
        return false;
    }
    return true;
}

void MountWorker::halt()
{
    // The outcome is dropped here, but a plug-in error has already been printed and noted by
    // failure(). The caller waits until the stop has run on the worker thread.
    call([this] { return stopMotion(); });
}

// A second call finds nothing to join and returns. It must not run on the worker thread, which
// would then be joining itself.
void MountWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!thread.joinable())
            return;
        // Set under queueMutex so that run() cannot test the flag, find it false and fall asleep
        // between the change and the notification.
        stopping = true;
    }
    queueWake.notify_all();
    // Joined with queueMutex released, because run() needs that mutex to drain the queue and leave
    // its loop.
    thread.join();
}

// Queues a task and returns at once, so the task must own what it captures and has to record its
// own result, as the one in connect() does.
void MountWorker::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(std::move(fn));
    }
    queueWake.notify_all();
}

// Runs fn on the worker thread and blocks until it is done. Code already on that thread must call
// the inner methods directly, as link() and unlink() do, since a nested call() would wait for
// itself.
Outcome MountWorker::call(std::function<Outcome()> fn)
{
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    Outcome outcome;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Tested under the same lock as the push: a task queued before stopping is set still runs,
        // because run() empties the queue before it looks at the flag.
        if (stopping || !mount)
            return Outcome::fail(INVALID_OPERATION, "the server is stopping");
        // Capturing the caller's locals by reference works because the caller stays in this
        // function until done is set.
        queue.push_back([&] {
            Outcome result = fn();
            // The caller's next read (Slewing, IsPulseGuiding) sees what this call began.
            publish();
            std::lock_guard<std::mutex> doneLock(doneMutex);
            outcome = std::move(result);
            done = true;
            // Notified while doneMutex is held, so the waiting caller cannot return and destroy
            // doneWake in the middle of the notification.
            doneWake.notify_all();
        });
    }
    queueWake.notify_all();
    std::unique_lock<std::mutex> lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
    return outcome;
}

// Each turn does one thing and then starts over, in this order of priority: a queued task,
// leaving, a pulse that is due to end, a poll, and only then sleep.
void MountWorker::run()
{
    load();
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        loaded = true;
    }
    loadedWake.notify_all();
    // load() failed: start() reports loadError, and there is no loop to run and nothing to unlink.
    if (!mount)
        return;

    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (!queue.empty()) {
            // The task is moved out and run unlocked, so other threads can queue more work during
            // a slow exchange with the controller.
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            publish();
            lock.lock();
            continue;
        }
        // Reached only with an empty queue, so a caller blocked in call() gets its outcome before
        // the thread leaves.
        if (stopping)
            break;
        const Clock::time_point at = Clock::now();
        const MountMotion::Pulse pulse = motion ? motion->pulse() : MountMotion::Pulse();
        // Comes ahead of the poll because a late stop lengthens the guide pulse, while a late poll
        // only delays fresh values.
        if (pulse.bActive && at >= pulse.end) {
            lock.unlock();
            endPulse();
            publish();
            lock.lock();
            continue;
        }
        const bool linked = linker && linker->isLinked();
        // A poll never runs over a pulse's end: the stop goes out on time.
        Clock::time_point pollAt = timing.due();
        if (linked && at >= pollAt && timing.mayPoll(at, pulse.bActive, pulse.end, pollAt)) {
            lock.unlock();
            poll();
            publish();
            lock.lock();
            continue;
        }
        // Sleeps one second at most, shortened to the nearest event. With a poll due in 0.4 s and
        // a pulse ending in 0.15 s, the thread wakes after 0.15 s.
        Clock::time_point wake = at + std::chrono::seconds(1);
        if (linked && pollAt < wake)
            wake = pollAt;
        if (pulse.bActive && pulse.end < wake)
            wake = pulse.end;
        // Releases queueMutex while asleep, so post() and call() can add work and wake it early.
        // An unneeded wake does no harm, as the loop works everything out again.
        queueWake.wait_until(lock, wake);
    }
    lock.unlock();

    // Leaving: nothing may go on moving.
    if (linker && linker->isLinked()) {
        stopMotion();
        unlink();
    }
    // motion was built on *poller and both were given plug-in interfaces, so they go in this order
    // and before the plug-in ends.
    motion.reset();
    poller.reset();
    plugin.end();
    mount = nullptr;
}

// Runs on the worker thread while start() waits. A failure leaves a text in loadError and mount
// null; run() tests mount to decide whether to go on.
void MountWorker::load()
{
    if (!plugin.open(options.pluginPath, loadError))
        return;
    line = new ProbingLine(std::make_unique<PosixSerialPort>());
    serial = &line->serial();
    report = CallReport(serial);
    timing.setPeriod(options.pollPeriod);
    // A refused low-latency request is warned about once; what else came of it is said with -v.
    serial->setNotices([verbose = options.verbose](bool warning, const std::string& line) {
        if (warning || verbose)
            std::fprintf(stderr, "tarvion-alpaca: %s%s\n", warning ? "warning: " : "", line.c_str());
    });
    store = new IniSettingsStore(options.settingsPath);
    for (const std::string& note : store->loadNotes())
        std::fprintf(stderr, "tarvion-alpaca: warning: %s\n", note.c_str());
    // Done before the plug-in is built with this store, so that it finds the overriding port there
    // from the beginning.
    if (!options.portOverride.empty())
        store->overrideString(PLUGIN_SECTION, PORT_KEY, options.portOverride);

    Site found;
    // A site from the options takes the place of the stored one, which is then not even read.
    if (options.siteGiven) {
        found.known = true;
        found.latitude = options.latitude;
        found.longitudeEast = options.longitudeEast;
    } else {
        std::string problem;
        found.known = readStoredSite(*store, found.latitude, found.longitudeEast, problem);
        if (!problem.empty())
            std::fprintf(stderr,
                         "tarvion-alpaca: warning: the site stored in %s is not used: %s; set SiteLatitude and "
                         "SiteLongitude, the site on the setup page, or --site\n",
                         options.settingsPath.c_str(), problem.c_str());
    }
    // NaN stands for a missing key. It fails the isfinite test, as a stored infinity does, and a
    // value outside the range is dropped too, so elevationKnown stays unset in all three cases.
    const double elevation = store->readDouble(SERVER_SECTION, ELEVATION_KEY, std::nan(""));
    if (std::isfinite(elevation) && elevation >= ELEVATION_MIN && elevation <= ELEVATION_MAX) {
        found.elevationKnown = true;
        found.elevation = elevation;
    }

    char id[64] = {0};
    store->readString(SERVER_SECTION, UNIQUE_ID_KEY, "", id, static_cast<int>(sizeof(id)));
    std::string uid = id;
    // Only the length is checked. A text of another length is replaced and written back, so that
    // clients find the same identifier at the next start; if saving fails, it holds for this run
    // only.
    if (uid.size() != 36) {
        uid = makeGuid();
        store->writeString(SERVER_SECTION, UNIQUE_ID_KEY, uid.c_str());
        if (!store->saveProblem().empty())
            std::fprintf(stderr, "tarvion-alpaca: the UniqueID is not kept: %s\n", store->saveProblem().c_str());
    }

    // Without a site the hour angles are worked out for the default one, said at each link.
    facade = new HostFacade(options.clock, found.known ? found.latitude : DEFAULT_SITE_LATITUDE,
                            found.known ? found.longitudeEast : DEFAULT_SITE_LONGITUDE_EAST, dialogs.factory());
    auto* logger = new HostLogger(options.verbose, options.logFile);
    const PluginServices services = hostServices(line, facade, store, logger);
    // The plug-in's diagnostic log goes beside the server's own, not into the observatory program's.
    if (!plugin.build(services, options.logFolder, true, loadError)) {
        // With the pointers cleared, siderealTime(), hourAngle() and now() answer 0.0, and mount,
        // still null, makes call() refuse.
        serial = nullptr;
        line = nullptr;
        facade = nullptr;
        store = nullptr;
        return;
    }
    // From here on loading can no longer fail: a non-null mount lets run() enter its loop and
    // call() accept work.
    mount = plugin.driver();
    const PluginInterfaces& ifs = plugin.interfaces();
    linker = ifs.pLink;
    syncer = ifs.pSync;
    slewer = ifs.pSlew;
    gem = ifs.pGem;
    mover = ifs.pMove;
    tracker = ifs.pTracking;
    parker = ifs.pPark;
    unparker = ifs.pUnpark;
    portParams = ifs.pPort;
    settingsDialog = ifs.pDialog;

    // The dialogs need the plug-in's settings dialog and the store before readSettings() at the
    // end of this method can use them.
    dialogs.attach(settingsDialog, store);
    poller = std::make_unique<MountPoll>(MountPoll::Interfaces::of(mount, facade));
    // ASCOM: a guide pulse corrects tracking, so none runs while tracking is off.
    MountMotion::Policy policy;
    policy.bPulseNeedsTracking = true;
    motion = std::make_unique<MountMotion>(plugin.interfaces(), *poller, report, policy);

    DeviceInfo information;
    HostString text;
    mount->deviceInfoNameShort(text);
    information.name = text.str().empty() ? "Tarvion" : text.str();
    mount->deviceInfoDetailedDescription(text);
    // substr cuts after 64 bytes and leaves a shorter text whole.
    information.description = text.str().substr(0, 64);
    mount->driverInfoDetailedInfo(text);
    char version[32];
    std::snprintf(version, sizeof(version), "%.1f", mount->driverInfoVersion());
    information.driverInfo = text.str() + " (tarvion-alpaca, the plug-in behind ASCOM Alpaca)";
    information.driverVersion = version;
    // The plug-in asks its host to correct refraction: the mount does none.
    information.doesRefraction = !mount->needsRefactionAdjustments();
    for (int i = 0; i < 4; i++) {
        // A rate whose name cannot be read still gets an entry, an empty one, so that position i
        // in rateNames stays rate index i.
        char name[64] = {0};
        if (mover->rateNameFromIndexOpenLoopMove(i, name, static_cast<int>(sizeof(name))) != 0)
            name[0] = 0;
        name[sizeof(name) - 1] = 0;
        information.rateNames.emplace_back(name);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        deviceInfo = information;
        currentSite = found;
        uniqueIdentifier = uid;
    }
    // Called after the block above has released stateMutex, which readSettings() takes itself; a
    // std::mutex cannot be locked twice by one thread.
    readSettings();
}

// ---------------------------------------------------------------------------
// Errors

void MountWorker::beginCall()
{
    // Made just before the link, sync, tracking and poll calls, because failure() takes its text
    // from the same report.
    report.beginCall();
}

// Prints and records the message, ends the link if the code means a lost line, and returns the
// outcome for the client. The caller must not hold stateMutex, which noteError() locks, and must
// expect the link to be gone afterwards.
Outcome MountWorker::failure(const char* pszWhat, int nCode)
{
    const std::string message = report.failure(pszWhat, nCode);
    std::fprintf(stderr, "tarvion-alpaca: %s\n", message.c_str());
    noteError(message);
    // A command that found the line gone ends the link as a poll would.
    if (isLineLost(nCode) && linker && linker->isLinked())
        lineLost(nCode);
    return Outcome::fail(driverError(nCode), message);
}

// Brings the link down after the line has gone: forget the motion, close the port, then start the
// state over with only the text and the port name in it. Clients learn the reason from lineLost
// until they disconnect or link again.
void MountWorker::lineLost(int nCode)
{
    const std::string port = portName();
    const std::string text = report.lineLost(port, nCode) +
                             "; set Connected to true again once it is back (a new port on the setup page first if "
                             "the adapter came back under another name)";
    std::fprintf(stderr, "tarvion-alpaca: %s\n", text.c_str());
    // Nothing reaches the mount any more: no motion runs, and the port is
    // closed so that a new link opens it again.
    motion->forget();
    pollFailing = false;
    line->setProbing(false);
    // Skipped if the plug-in has already dropped the link by itself.
    if (linker->isLinked())
        linker->terminateLink();
    // Comes before the lock below, since noteError() locks stateMutex too.
    noteError(text);
    std::lock_guard<std::mutex> lock(stateMutex);
    state = MountStatus();
    state.lineLost = text;
    // The status still names the port that went, so the user knows which cable to check.
    state.port = port;
}

std::string MountWorker::portName()
{
    HostString port;
    portParams->portName(port);
    return port.str();
}

void MountWorker::noteError(const std::string& strMessage)
{
    // Wall-clock seconds since 1970 with a fraction, unlike the poll times, which are only
    // compared with each other.
    const double at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(stateMutex);
    lastErrorText = strMessage;
    lastErrorTime = at;
}

// ---------------------------------------------------------------------------
// State

void MountWorker::publish()
{
    // Copies only what motion knows; position, tracking and pier side are written by poll() and by
    // the commands. run() calls this after each task, pulse end and poll.
    std::lock_guard<std::mutex> lock(stateMutex);
    const bool moving = motion && motion->moveDirection() >= 0;
    state.slewing = (motion && motion->slew() != MountMotion::Slew::NONE) || moving;
    state.parking = motion && motion->slew() == MountMotion::Slew::PARK;
    // The same axis numbers as moveAxis() takes: 1 for a north or south move, 0 for east or west,
    // and -1 when no move runs.
    state.movingAxis = moving ? (MountMotion::isNorthSouth(motion->moveDirection()) ? 1 : 0) : -1;
    state.pulseGuiding = motion && (motion->pulse().bActive || motion->queuedPulse().bActive);
}

MountStatus MountWorker::status()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    MountStatus s = state;
    const Clock::time_point at = Clock::now();
    // Slewing stays true through the settle time. With 5 s set and the end of the slew noticed at
    // 10 s, clients see it as true until 15 s.
    s.slewing = s.slewing || at < settleUntil;
    // Worked out at each request, so the age goes on growing while polls fail and the last
    // position stays published.
    s.pollAgeSeconds = std::chrono::duration<double>(at - polledAt).count();
    s.lastError = lastErrorText;
    s.lastErrorTime = lastErrorTime;
    return s;
}

// Hands out a copy, so the caller can go on reading it while readSettings() replaces the original.
MountSettings MountWorker::settings()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentSettings;
}

DeviceInfo MountWorker::info()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return deviceInfo;
}

Site MountWorker::site()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return currentSite;
}

std::string MountWorker::uniqueId()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return uniqueIdentifier;
}

// Answers from the host facade without asking the mount; 0.0 means that there is no facade, as
// after a failed load.
double MountWorker::siderealTime()
{
    return facade ? facade->localSiderealTime() : 0.0;
}

double MountWorker::hourAngle(double dRa)
{
    return facade ? facade->hostHourAngle(dRa) : 0.0;
}

double MountWorker::now()
{
    return facade ? facade->now() : 0.0;
}

int MountWorker::slewSettleTime()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return settleSeconds;
}

// Needs no plug-in call, so it is not queued. poll() reads the value when a slew ends, and a
// settle time already running keeps its old end.
Outcome MountWorker::setSlewSettleTime(int nSeconds)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    settleSeconds = nSeconds;
    return Outcome();
}

// Reading clears the failure, so one failed background connect is reported once; the next call
// returns a plain success.
Outcome MountWorker::takeConnectFailure()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    Outcome outcome = connectFailure;
    connectFailure = Outcome();
    return outcome;
}

// ---------------------------------------------------------------------------
// The poll

void MountWorker::poll()
{
    // Taken before the read, so the published age also counts the time the exchange took.
    const Clock::time_point began = Clock::now();
    bool flips = true;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Modes 1 and 3 select the flip, and any other value selects the stop. It is copied under
        // the lock, which is released before the slow read.
        flips = currentSettings.meridianMode == 1 || currentSettings.meridianMode == 3;
    }
    poller->setFollowingSlew(motion->slew() == MountMotion::Slew::GOTO);
    poller->setMeridianAction(flips ? MountPoll::MeridianAction::FLIP : MountPoll::MeridianAction::STOP);
    // The plug-in's meridian supervision runs inside the position read.
    beginCall();
    // What came back in this poll: nothing at all means a silent controller.
    const auto bytesRead = [this] { return serial->bytesRead(); };
    // Compared again after a failure. 1200 before and 1200 after means that not one byte came, so
    // the line goes to brief waits; 1203 means that something did answer, and the waits stay as
    // they are.
    const unsigned long long readBefore = bytesRead();
    const MountPoll::Result polled = poller->poll();
    // Recorded for a failed poll as well, ahead of the early returns below, so that the timing can
    // space out the next attempts.
    timing.record(Clock::now() - began, polled.nError == 0);
    // Start to start, so the period holds however long the line takes.
    timing.advance(Clock::now());
    if (polled.nError != 0) {
        if (isLineLost(polled.nError)) {
            lineLost(polled.nError);
            return;
        }
        // Nothing came back: the next calls wait briefly only, so that a
        // command fails within a short wait while the controller is silent.
        if (bytesRead() == readBefore)
            line->setProbing(true);
        // Once, not at every poll, until the controller answers again.
        if (!pollFailing) {
            failure(polled.pszFailed ? polled.pszFailed : "Reading the position", polled.nError);
            std::fprintf(
                stderr,
                "tarvion-alpaca: polling less often until the controller answers again (at most every "
                "%d s)\n",
                static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(PollTiming::MAX_PROBE_GAP).count()));
        }
        pollFailing = true;
        // Whatever changed meanwhile is read again once the controller answers.
        poller->forgetAll();
        // The state is left as it was: clients keep the last good position and can tell from its
        // age that it is old.
        return;
    }
    if (pollFailing)
        std::fprintf(stderr, "tarvion-alpaca: the controller answers again\n");
    pollFailing = false;
    line->setProbing(false);

    // Hands the fresh reading to motion, which reports from it whether a slew, park or unpark has
    // ended.
    const MountMotion::Followed followed = motion->follow(polled);
    if (followed.nError != 0) {
        failure(motion->failedCall(), followed.nError);
        // failure() has then already torn down the link and reset the state; going on would write
        // this position into it. After any other error the position is still good and is
        // published.
        if (isLineLost(followed.nError))
            return;
    }
    if (followed.bSlewEnded) {
        std::lock_guard<std::mutex> lock(stateMutex);
        settleUntil = Clock::now() + std::chrono::seconds(settleSeconds);
    }
    const bool parkChanged = followed.bParked || followed.bUnparked;
    const bool atPark = followed.bParked;

    std::lock_guard<std::mutex> lock(stateMutex);
    polledAt = began;
    state.positionKnown = true;
    state.ra = polled.dRa;
    state.dec = polled.dDec;
    if (polled.abAsked[MountPoll::TRACKING]) {
        // When the mode is Off, trackingRate keeps its last value. Lunar tracking that is switched
        // off and on again therefore starts as lunar in setTracking().
        const TrackMode mode = trackModeFromRates(polled.bTrackingOn, polled.dRaRate);
        state.trackingKnown = true;
        state.tracking = mode != TrackMode::Off;
        if (mode == TrackMode::Lunar)
            state.trackingRate = DRIVE_LUNAR;
        else if (mode == TrackMode::Solar)
            state.trackingRate = DRIVE_SOLAR;
        else if (mode == TrackMode::Sidereal)
            state.trackingRate = DRIVE_SIDEREAL;
    }
    if (parkChanged) {
        state.atPark = atPark;
        // A parked controller does not track; the next poll reads it to make sure.
        if (atPark)
            state.tracking = false;
    }
    // Set only if this poll asked for the pier side; otherwise the earlier answer stands.
    if (polled.abAsked[MountPoll::PIER_SIDE]) {
        state.pierKnown = true;
        state.beyondThePole = polled.bBeyondThePole;
    }
}

// ---------------------------------------------------------------------------
// Link

Outcome MountWorker::connect(bool bWait)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (state.connected && !state.connecting)
            return Outcome();
        // A background connect is already on its way. A waiting caller goes on and queues its own
        // link(), which returns at once if the first one succeeded.
        if (state.connecting && !bWait)
            return Outcome();
        // Set before the work is queued, so a client that asks straight after the call already
        // sees the connection under way.
        state.connecting = true;
        connectFailure = Outcome();
    }
    if (bWait)
        return call([this] { return link(); });
    post([this] {
        // Nobody waits for this outcome, so a failure is kept for takeConnectFailure(). link()
        // runs before the lock is taken because it locks stateMutex itself.
        const Outcome outcome = link();
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!outcome.ok())
            connectFailure = outcome;
    });
    return Outcome();
}

Outcome MountWorker::disconnect(bool bWait)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A connect still in progress counts as something to undo: unlink() is queued behind it
        // and ends the link it made.
        if (!state.connected && !state.connecting) {
            // A client that lets go of a lost link has heard of it.
            state.lineLost.clear();
            return Outcome();
        }
        // Also marks a disconnect in progress; unlink() clears it.
        state.connecting = true;
    }
    if (bWait)
        return call([this] { return unlink(); });
    post([this] { unlink(); });
    return Outcome();
}

// Must run on the worker thread. It checks the site, opens the link, rereads the settings, resets
// what the last link left behind and polls once; only then does connected become true.
Outcome MountWorker::link()
{
    if (linker->isLinked()) {
        std::lock_guard<std::mutex> lock(stateMutex);
        state.connecting = false;
        state.connected = true;
        return Outcome();
    }
    // Each refusal goes through here so that connecting is cleared; otherwise clients would wait
    // for a link that is not coming.
    auto refuse = [this](Outcome outcome) {
        // A refusal of the server's own (no site) is as much the user's to see as the plug-in's.
        noteError(outcome.message);
        std::lock_guard<std::mutex> lock(stateMutex);
        state.connecting = false;
        state.connected = false;
        // This link's own failure is the news now.
        state.lineLost.clear();
        return outcome;
    };
    const MountSettings current = settings();
    if (current.syncLocation && !site().known)
        return refuse(Outcome::fail(
            INVALID_OPERATION, "not connected: \"Send the site\" at connect is on but no site is known: set "
                               "SiteLatitude and SiteLongitude (or the site on the setup page, or --site) first, or "
                               "turn the switch off on the setup page"));
    if (!site().known)
        std::fprintf(
            stderr, "tarvion-alpaca: warning: %s\n",
            unknownSiteWarning("set SiteLatitude and SiteLongitude, the site on the setup page, or --site").c_str());
    HostString port;
    portParams->portName(port);
    beginCall();
    const int err = linker->establishLink();
    if (err != 0) {
        const std::string what = "Connecting on " + port.str();
        return refuse(failure(what.c_str(), err));
    }
    // The plug-in read the controller's rates back at the link.
    readSettings();
    // Asked once at the link, because poll() changes atPark only when it sees a park or unpark
    // end.
    const bool parked = parker->isParked();
    motion->forget();
    pollFailing = false;
    line->setProbing(false);
    timing.restart(Clock::now());
    poller->forgetAll();
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Drops position, tracking and pier side from an earlier link. The block ends before
        // poll(), which takes stateMutex itself.
        state = MountStatus();
        state.port = port.str();
        state.atPark = parked;
        // Still connecting until the first poll is in: a client must not see a link that ended.
        state.connecting = true;
    }
    // Clients see where the mount points as soon as it is connected.
    poll();
    std::lock_guard<std::mutex> lock(stateMutex);
    state.connected = true;
    state.connecting = false;
    std::fprintf(stderr, "tarvion-alpaca: connected on %s\n", port.str().c_str());
    return Outcome();
}

// Stops the motion first, while the line can still carry the command, and goes on to unlink even
// if that stop failed.
Outcome MountWorker::unlink()
{
    const Outcome stopped = stopMotion();
    const int err = linker->terminateLink();
    Outcome outcome = stopped;
    // An error matters only if the link is still up. If it is down in spite of the error, the
    // outcome of the stop is returned.
    if (err != 0 && linker->isLinked())
        outcome = failure("Disconnecting", err);
    motion->forget();
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!linker->isLinked())
        state = MountStatus();
    state.connecting = false;
    // Taken from the plug-in instead of assumed, so after a failed disconnect clients still see
    // the mount as connected.
    state.connected = linker->isLinked();
    return outcome;
}

// ---------------------------------------------------------------------------
// Motion

void MountWorker::endPulse()
{
    int ended = -1;
    int started = -1;
    // The two results are not needed here: run() publishes next and takes the pulse state, a
    // queued pulse included, from motion.
    const int err = motion->endPulse(ended, started);
    if (err != 0)
        failure(motion->failedCall(), err);
}

// Must run on the worker thread: halt() gets there through call(), while unlink() and the end of
// run() are there already.
Outcome MountWorker::stopMotion()
{
    int dropped = -1;
    const int err = motion->stopManual(dropped);
    return err != 0 ? failure(motion->failedCall(), err) : Outcome();
}

Outcome MountWorker::slewTo(double dRa, double dDec)
{
    return call([this, dRa, dDec] {
        // Only a running park or unpark is refused here; a goto on top of another goto is passed
        // to motion.
        if (motion->slew() == MountMotion::Slew::PARK || motion->slew() == MountMotion::Slew::UNPARK)
            return Outcome::fail(INVALID_OPERATION, MountMotion::refusalText(MountMotion::Refusal::PARKING));
        const int err = motion->startGoto(dRa, dDec);
        // Success means that the goto has started. Later polls follow it, and Slewing tells the
        // client when it is over.
        return err != 0 ? failure(motion->failedCall(), err) : Outcome();
    });
}

Outcome MountWorker::syncTo(double dRa, double dDec)
{
    return call([this, dRa, dDec] {
        if (motion->slew() != MountMotion::Slew::NONE || motion->moveDirection() >= 0)
            return Outcome::fail(INVALID_OPERATION, "the mount is moving: no sync until it stops");
        beginCall();
        const int err = syncer->syncMount(dRa, dDec);
        if (err != 0)
            return failure("Sync", err);
        // The position the controller reports from now on; read again soon.
        poller->forget(MountPoll::PIER_SIDE);
        // The new position is published at once, so a client that reads right after the sync does
        // not get the old one; the next poll replaces it with what the controller reports.
        std::lock_guard<std::mutex> lock(stateMutex);
        state.ra = dRa;
        state.dec = dDec;
        timing.pollSoon(Clock::now());
        return Outcome();
    });
}

Outcome MountWorker::abortSlew()
{
    return call([this] {
        const int err = motion->abort();
        Outcome outcome = err != 0 ? failure(motion->failedCall(), err) : Outcome();
        std::lock_guard<std::mutex> lock(stateMutex);
        // Cancels a running settle time, so that Slewing does not stay true after an abort. This
        // happens even if the abort failed.
        settleUntil = Clock::now();
        timing.pollSoon(Clock::now());
        return outcome;
    });
}

Outcome MountWorker::park()
{
    return call([this] {
        // A repeated park while one runs succeeds without starting it again.
        if (motion->slew() == MountMotion::Slew::PARK)
            return Outcome();
        const int err = motion->startPark();
        return err != 0 ? failure(motion->failedCall(), err) : Outcome();
    });
}

Outcome MountWorker::unpark()
{
    return call([this] {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // Neither parked nor parking leaves nothing to do. During a park the call goes on to
            // startUnpark().
            if (!state.atPark && motion->slew() != MountMotion::Slew::PARK)
                return Outcome();
        }
        bool done = false;
        const int err = motion->startUnpark(done);
        if (err != 0)
            return failure(motion->failedCall(), err);
        // If the unpark is not finished at once, atPark stays true until a later poll reports its
        // end.
        if (done) {
            std::lock_guard<std::mutex> lock(stateMutex);
            state.atPark = false;
        }
        timing.pollSoon(Clock::now());
        return Outcome();
    });
}

Outcome MountWorker::setPark()
{
    SettingsChange change;
    // applySettings() writes these values into the dialog, so they are filled with the current
    // ones; defaults would overwrite the user's settings.
    change.values = settings();
    change.setPark = true;
    return applySettings(change);
}

Outcome MountWorker::setTracking(bool bOn)
{
    return call([this, bOn] {
        int rate = DRIVE_SIDEREAL;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            rate = state.trackingRate;
        }
        beginCall();
        // Off sends an offset of 0.0. On uses the rate kept in the state, so a solar rate chosen
        // while tracking was off takes effect here.
        const int err = tracker->setTrackingRates(bOn, false, bOn ? raRateOffset(modeOf(rate)) : 0.0, 0.0);
        if (err != 0)
            return failure(bOn ? "Starting tracking" : "Stopping tracking", err);
        // Makes the next poll ask for tracking again, so the value assumed below is checked
        // against the controller.
        poller->forget(MountPoll::TRACKING);
        std::lock_guard<std::mutex> lock(stateMutex);
        state.tracking = bOn;
        state.trackingKnown = true;
        return Outcome();
    });
}

Outcome MountWorker::setTrackingRate(int nDriveRate)
{
    return call([this, nDriveRate] {
        bool on = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            on = state.tracking;
        }
        if (on) {
            beginCall();
            const int err = tracker->setTrackingRates(true, false, raRateOffset(modeOf(nDriveRate)), 0.0);
            if (err != 0)
                return failure("Changing the tracking rate", err);
            poller->forget(MountPoll::TRACKING);
        }
        // With tracking off the rate applies when it starts.
        std::lock_guard<std::mutex> lock(stateMutex);
        // Stored only after the controller has accepted a change, or directly when tracking is
        // off. A new link resets the state and with it this choice.
        state.trackingRate = nDriveRate;
        return Outcome();
    });
}

Outcome MountWorker::moveAxis(int nAxis, int nRateIndex, bool bPositive)
{
    return call([this, nAxis, nRateIndex, bPositive] {
        // Axis 0 is east and west, with positive as east; any other axis is north and south, with
        // positive as north.
        const int direction = nAxis == 0
                                  ? (bPositive ? MountDriverInterface::MD_EAST : MountDriverInterface::MD_WEST)
                                  : (bPositive ? MountDriverInterface::MD_NORTH : MountDriverInterface::MD_SOUTH);
        // A negative rate index means stop. It is handled before the refusals below, so a stop is
        // not turned away because of a goto or a move on the other axis.
        if (nRateIndex < 0) {
            const int err = motion->endMove(direction);
            return err != 0 ? failure(motion->failedCall(), err) : Outcome();
        }
        if (motion->slew() != MountMotion::Slew::NONE)
            return Outcome::fail(INVALID_OPERATION, "a goto or park runs: AbortSlew first");
        const MountMotion::Refusal refusal = motion->mayMove(direction);
        if (refusal == MountMotion::Refusal::OTHER_AXIS_MOVES)
            return Outcome::fail(INVALID_OPERATION, "the plug-in moves one axis at a time: stop axis " +
                                                        std::to_string(1 - nAxis) + " first (MoveAxis with Rate 0)");
        if (refusal != MountMotion::Refusal::NONE)
            return Outcome::fail(INVALID_OPERATION, MountMotion::refusalText(refusal));
        // A new rate or direction on the same axis: the old move ends first.
        if (motion->moveDirection() >= 0) {
            // If the old move cannot be ended, the new one is not started. Going from east to west
            // on axis 0 thus means an end and then a start.
            const int err = motion->endMove();
            if (err != 0)
                return failure(motion->failedCall(), err);
        }
        const int err = motion->startMove(direction, nRateIndex);
        return err != 0 ? failure(motion->failedCall(), err) : Outcome();
    });
}

Outcome MountWorker::pulseGuide(int nDirection, int nMilliseconds)
{
    return call([this, nDirection, nMilliseconds] {
        bool parked = false;
        bool trackingOff = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            parked = state.atPark;
            // Tracking counts as off only once it has been read or set; while it is unknown, the
            // pulse is not refused for that reason.
            trackingOff = state.trackingKnown && !state.tracking;
        }
        const MountMotion::Refusal refusal = motion->mayPulse(parked, trackingOff);
        if (refusal != MountMotion::Refusal::NONE)
            return Outcome::fail(INVALID_OPERATION, MountMotion::refusalText(refusal));
        bool queued = false;
        // Returns without waiting for the pulse to run out: run() ends it on time, and publish()
        // shows IsPulseGuiding for a running or a queued pulse.
        const int err = motion->guide(nDirection, nMilliseconds, queued);
        return err != 0 ? failure(motion->failedCall(), err) : Outcome();
    });
}

// ---------------------------------------------------------------------------
// Site and settings

Outcome MountWorker::setSite(const Site& siteIn)
{
    return call([this, siteIn] {
        const Site before = site();
        // An unchanged site is a success without a write to the settings file, so clients may send
        // it as often as they like.
        if (siteIn.known == before.known && siteIn.latitude == before.latitude &&
            siteIn.longitudeEast == before.longitudeEast && siteIn.elevationKnown == before.elevationKnown &&
            siteIn.elevation == before.elevation)
            return Outcome();
        store->beginBatch();
        // An unknown site leaves the facade and the stored coordinates as they were.
        if (siteIn.known) {
            facade->setSite(siteIn.latitude, siteIn.longitudeEast);
            store->writeDouble(SITE_SECTION, SITE_LATITUDE_KEY, siteIn.latitude);
            store->writeDouble(SITE_SECTION, SITE_LONGITUDE_KEY, siteIn.longitudeEast);
        }
        if (siteIn.elevationKnown)
            store->writeDouble(SERVER_SECTION, ELEVATION_KEY, siteIn.elevation);
        std::string error;
        const int err = store->endBatch(error);
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            // Taken over even when saving failed, to match the facade, which already uses the new
            // site.
            currentSite = siteIn;
        }
        if (err != 0)
            return Outcome::fail(INVALID_OPERATION, "the site is used but not saved: " + error);
        return Outcome();
    });
}

// Reads through the plug-in's own dialog and swaps the result in under the lock. On failure the
// earlier settings stay in place.
void MountWorker::readSettings()
{
    PluginSettings shown;
    std::string failureText;
    if (!dialogs.readAll(shown, failureText)) {
        std::fprintf(stderr,
                     "tarvion-alpaca: reading the plug-in's settings: the plug-in's settings dialog failed: %s\n",
                     failureText.c_str());
        noteError("Reading the plug-in's settings: " + failureText);
        return;
    }
    MountSettings read;
    read.meridianMode = shown.nMeridianMode;
    // The order is east, west, flip hour; applySettings() fills its limits array the same way, so
    // both must change together.
    read.hoursEast = shown.adLimits[0];
    read.hoursWest = shown.adLimits[1];
    read.flipHour = shown.adLimits[2];
    for (int i = 0; i < 4; i++) {
        read.rates[i][0] = shown.adRates[i][0];
        read.rates[i][1] = shown.adRates[i][1];
    }
    read.syncTime = shown.abStartup[0];
    read.syncLocation = shown.abStartup[1];
    read.port = portName();
    std::lock_guard<std::mutex> lock(stateMutex);
    currentSettings = read;
}

// Checks everything that can be refused first, then writes all values through the plug-in's dialog
// in one batch and reads them back.
Outcome MountWorker::applySettings(const SettingsChange& change)
{
    return call([this, change] {
        const bool rates = change.ratePairChanged[0] || change.ratePairChanged[1] || change.ratePairChanged[2] ||
                           change.ratePairChanged[3];
        if (rates && !linker->isLinked())
            return Outcome::fail(INVALID_OPERATION,
                                 "the rate pairs live in the controller: connect first, then change them");
        if (change.setPark && !linker->isLinked())
            return Outcome::fail(NOT_CONNECTED, "the park position is set in the controller: connect first");
        if (change.setPark && (motion->slew() != MountMotion::Slew::NONE || motion->moveDirection() >= 0))
            return Outcome::fail(INVALID_OPERATION, "the mount is moving: set the park position when it is still");
        const MountSettings& v = change.values;
        store->beginBatch();
        HostString port;
        portParams->portName(port);
        if (v.port != port.str())
            portParams->setPortName(v.port.c_str());
        std::string failureText;
        const bool ran = dialogs.run(
            [&](HeadlessDialog& dialog) {
                SettingsDialog::setMeridian(dialog, v.meridianMode);
                const double limits[3] = {v.hoursEast, v.hoursWest, v.flipHour};
                SettingsDialog::setLimits(dialog, limits);
                // Only the changed pairs are set, so an edit of the limits leaves the rates in the
                // controller alone.
                for (int i = 0; i < 4; i++) {
                    if (change.ratePairChanged[i])
                        SettingsDialog::setRatePair(dialog, i, v.rates[i][0], v.rates[i][1]);
                }
                const bool startup[2] = {v.syncTime, v.syncLocation};
                SettingsDialog::setStartup(dialog, startup);
                // Pressed after the other fields are filled in, and only on request, since it
                // replaces the park position in the controller.
                if (change.setPark)
                    dialog.press(dialog::SET_PARK_EVENT);
                return true;
            },
            failureText);
        std::string saveError;
        // Reached after a failed dialog run too, so the batch opened above is closed in each case.
        const int saved = store->endBatch(saveError);
        Outcome outcome;
        // One problem is reported, the gravest first: the dialog failed, then the plug-in objected
        // with a message, then the values were applied but not saved.
        if (!ran) {
            outcome = Outcome::fail(INVALID_OPERATION, "the plug-in's settings dialog failed: " + failureText);
        } else if (!dialogs.messages().empty()) {
            std::string text = "not applied: " + dialogs.messages().front();
            const std::string reply = report.reply();
            if (!reply.empty())
                text += "; the controller answered \"" + reply + "\"";
            outcome = Outcome::fail(driverError(ERR_CMDFAILED), text);
        } else if (saved != 0) {
            outcome = Outcome::fail(INVALID_OPERATION, "applied but not saved: " + saveError);
        }
        // Done after failures as well, so that clients see what the plug-in really holds and not
        // what was asked for.
        readSettings();
        return outcome;
    });
}

} // namespace tarvion::alpaca
