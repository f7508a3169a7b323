#pragma once
// The command set, reply modes and reply forms: docs/protocol.md.

#include "sky_clock.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvion {

// One motion's speed pair, right-ascension axis first.
struct RatePair
{
    int ra = 0;
    int dec = 0;
};

// Index into the five rate pairs, in the order of their commands "#:YGA#" .. "#:YGE#".
enum RateIndex { RateGuide = 0, RateCentre = 1, RateFind = 2, RateSlew = 3, RateGoTo = 4 };

// What the serving thread reports to an observer (the executable's -v and framing messages).
enum class SimEvent { Command, Reply, FramingError, HungUp };

struct SimOptions
{
    std::string firmware = "V5.74a"; // banner is "TARVIO " + firmware + "#"
    double latitudeDeg = 48.0, longitudeEastDeg = 11.0;
    double slewDegPerSec = 4.0; // slew speed
    unsigned baud = 38400;      // pace bytes at 10 bits/byte; 0 = unpaced

    // Start state. The mount points at startHaHours / startDecDeg, on the pier side a slew
    // there would have chosen.
    double startHaHours = -1.0;
    double startDecDeg = 20.0;
    int startTracking = 1;    // 0 stopped, 1 sidereal, 2 lunar, 3 solar
    bool startParked = false; // parked at the park position
    bool parkDefined = true;
    double parkAltDeg = NAN, parkAzDeg = NAN; // NaN: the visible celestial pole
    bool startLongFormat = false;             // a controller powers up in the short form
    bool refraction = true;
    // Guide speeds in tenths of the sidereal rate, the others in multiples of it; on the wire
    // the last four are tenfold for firmware below version 5.
    std::array<RatePair, 5> rates{{{3, 3}, {8, 8}, {64, 64}, {600, 600}, {900, 900}}};

    double settleSeconds = 1.0;   // added to every slew and park, in sky-clock time
    double slowByteSeconds = 1.9; // byte interval of Fault::Slow, real time
    double stallSeconds = 2.3;    // Fault::Stall holds its reply this long, real time
    // A controller that finishes every reply it starts, as hardware does; otherwise a faulted
    // reply stops when the next command comes in.
    bool finishReplies = false;
    double staleCommandSeconds = 1.0; // a command left unfinished this long is dropped
    // A USB-serial adapter between controller and host, as the common FTDI chips behave by
    // default: the bytes the controller sends, paced at the line's rate, are held until
    // kAdapterPacketBytes are waiting or this long has passed since the first one held, then
    // delivered together. 0: no adapter, every byte delivered as it leaves the controller.
    unsigned adapterLatencyMs = 0;

    // Called from the serving thread, without any lock held.
    std::function<void(SimEvent, const std::string&)> onEvent;
};

// What one USB packet from the adapter carries: 64 bytes less two status bytes.
constexpr size_t kAdapterPacketBytes = 62;
// The adapter's latency timer, as its driver takes it (1 ms is what a low-latency port gets).
constexpr unsigned kAdapterLatencyMaxMs = 255;

// A command as it was received, with the time the model acted on it (CLOCK_MONOTONIC, the
// clock of std::chrono::steady_clock, in seconds).
struct ReceivedCommand
{
    std::string text;
    double monoSeconds = 0.0;
};

enum class Fault {
    None,
    Silent,
    Nak,
    DropHash,
    RefuseSet,
    Garble,
    Truncate,
    Slow,
    LongReply,     // over 64 bytes
    Hangup,        // close the pty mid-reply
    HashAfterByte, // a single-byte reply followed by "#"
    Trailing,      // bytes after the closing "#"
    Stall          // the reply held for stallSeconds, then sent whole
};

// "silent", "nak", "drophash", "refuse", "garble", "truncate", "slow", "long", "hangup",
// "hashafter", "trailing", "stall", "none".
const char* faultName(Fault fault);
bool faultFromName(const std::string& name, Fault& fault);

// The controller's state at one moment of the sky clock.
struct SimState
{
    double timeUnix = 0.0;
    double raHours = 0.0, decDeg = 0.0, hourAngleHours = 0.0;
    double altitudeDeg = 0.0, azimuthDeg = 0.0;
    int pierSide = 0; // 1: beyond the pole
    int trackingMode = 0;
    bool slewing = false, parking = false, parked = false, parkDefined = false;
    double parkAltDeg = 0.0, parkAzDeg = 0.0;
    bool longFormat = false, refraction = false;
    std::array<RatePair, 5> wireRates{}; // as "#:YGA#" .. "#:YGE#" report them
    int selectedRate = 0;                // 0 guide, 1 centre, 2 find, 3 slew
    int moveRa = 0, moveDec = 0;         // -1 east/south, +1 west/north, 0 still
    bool targetSet = false;
    double targetRaHours = 0.0, targetDecDeg = 0.0;
    double latitudeDeg = 0.0, longitudeEastDeg = 0.0;
    std::string dateText, timeText; // as last set, empty until then
    int firmwareMajor = 0;
};

class Simulator
{
public:
    Simulator(SimOptions options, std::shared_ptr<const SkyClock> clock);
    ~Simulator(); // stops
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool start(std::string& error);       // posix_openpt, grantpt, unlockpt, serve on a thread
    const std::string& slavePath() const; // e.g. /dev/pts/7
    void stop();
    bool running() const; // false after stop() or a hangup
    bool hungUp() const;  // the last run ended with Fault::Hangup

    // A fault for one command (by its prefix, e.g. ":GD#" or "#:YGS#") or for all ("*"); once = only the next matching
    // command. The latest fault set wins; Fault::None removes the faults set for that prefix.
    void setFault(Fault fault, const std::string& commandPrefix = "*", bool once = false);
    void clearFaults();

    std::vector<std::string> receivedCommands() const;     // every command received, in order
    std::vector<ReceivedCommand> receivedTimeline() const; // the same, with their times
    int framingErrors() const; // commands that began before the previous exchange ended, or malformed bytes

    SimState state() const; // at the sky clock's now()

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tarvion
