/*
 * Serves a ControllerModel on a pseudo-terminal as if it sat at the end of a serial line, with
 * baud-rate pacing, an optional adapter delay and faults on demand. One thread reads the master
 * side, feeds it byte by byte to a small parser and passes each complete command to handle(),
 * which picks a fault, runs the model, bends the reply and sends it on schedule. A mutex guards
 * the model, the fault rules and the command log, which other threads may reach through Simulator.
 * start() opens the line before the thread exists; stop() wakes and joins the thread before
 * closing anything.
 */
#include "simulator.h"

#include "controller_model.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace tarvion {

namespace {

// Has to be the same clock that pause() sleeps on, since its results are used there as absolute
// wake-up times.
double monoNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps event texts readable and on one line: the byte 0x15 becomes "<15>". The unsigned type
// matters, as a negative char would print as a long run of F digits.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char sz[8];
            std::snprintf(sz, sizeof sz, "<%02X>", c);
            out += sz;
        }
    }
    return out;
}

// The prefix "*" stands for every command. A rule marked once is erased by takeFault() at its
// first match.
struct FaultRule
{
    Fault fault;
    std::string prefix;
    bool once;
};

struct FaultNameEntry
{
    Fault fault;
    const char* name;
};

// Searched in both directions, so a Fault without an entry could not be chosen by name and would
// be shown as "none".
const FaultNameEntry kFaultNames[] = {
    {Fault::None, "none"},
    {Fault::Silent, "silent"},
    {Fault::Nak, "nak"},
    {Fault::DropHash, "drophash"},
    {Fault::RefuseSet, "refuse"},
    {Fault::Garble, "garble"},
    {Fault::Truncate, "truncate"},
    {Fault::Slow, "slow"},
    {Fault::LongReply, "long"},
    {Fault::Hangup, "hangup"},
    {Fault::HashAfterByte, "hashafter"},
    {Fault::Trailing, "trailing"},
    {Fault::Stall, "stall"},
};

constexpr char kNak = 0x15;
// This close to its time, pause() returns at once and waitUntil() spins.
constexpr double kSpinSeconds = 80e-6;
constexpr size_t kLongReplyBytes = 80;
constexpr const char* kTrailingBytes = "XYZ";

// The reply bytes as a fault turns them; Slow and Hangup act on the sending instead.
std::string applyFault(Fault fault, const std::string& reply, const CommandInfo& info)
{
    // Taken from the command's class and not from the reply, which is empty for Nak because
    // handle() does not run the model then.
    const bool bHasReply = info.mode != ReplyMode::None;
    switch (fault) {
    case Fault::Silent: return "";
    case Fault::Nak: return bHasReply ? std::string(1, kNak) : "";
    case Fault::RefuseSet: return info.isSet ? "0" : reply;
    case Fault::DropHash: {
        std::string s = reply;
        s.erase(std::remove(s.begin(), s.end(), '#'), s.end());
        return s;
    }
    // Length and '#' stay, so the reply still frames correctly and only its content is junk:
    // "12:34#" becomes "?%&!$#".
    case Fault::Garble: {
        static const char kJunk[] = "?%&!$~";
        std::string s = reply;
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] != '#')
                s[i] = kJunk[i % (sizeof kJunk - 1)];
        return s;
    }
    // Keeps the first half, rounded up, without the '#': "12:34:56#" has 8 other characters, and
    // (8 + 1) / 2 leaves "12:3". Single-byte replies vanish altogether.
    case Fault::Truncate: {
        if (info.mode != ReplyMode::Hash)
            return "";
        std::string s = reply;
        if (!s.empty() && s.back() == '#')
            s.pop_back();
        s.resize((s.size() + 1) / 2);
        return s;
    }
    // Pads with digits to 80 bytes and ends with one '#', 81 in all. The early '#' has to go, or a
    // client would take the reply as complete there.
    case Fault::LongReply: {
        if (!bHasReply)
            return reply;
        std::string s = reply;
        s.erase(std::remove(s.begin(), s.end(), '#'), s.end());
        for (size_t i = 0; s.size() < kLongReplyBytes; ++i)
            s += static_cast<char>('0' + i % 10);
        return s + "#";
    }
    case Fault::HashAfterByte: return info.mode == ReplyMode::SingleByte && reply.size() == 1 ? reply + "#" : reply;
    case Fault::Trailing: return !reply.empty() && reply.back() == '#' ? reply + kTrailingBytes : reply;
    case Fault::None:
    case Fault::Slow:
    case Fault::Hangup:
    case Fault::Stall: break;
    }
    return reply;
}

} // namespace

const char* faultName(Fault fault)
{
    for (const FaultNameEntry& e : kFaultNames)
        if (e.fault == fault)
            return e.name;
    return "none";
}

// The match is exact, including case. fault keeps its value when the name is not found.
bool faultFromName(const std::string& name, Fault& fault)
{
    for (const FaultNameEntry& e : kFaultNames) {
        if (name == e.name) {
            fault = e.fault;
            return true;
        }
    }
    return false;
}

// Lives on the heap at a fixed address, which the serving thread relies on because it holds a
// reference to it.
struct Simulator::Impl
{
    // The model is built from m_options and m_clock, which works because they are declared before
    // it: members are initialised in order of declaration.
    Impl(SimOptions o, std::shared_ptr<const SkyClock> c)
        : m_options(std::move(o)), m_clock(std::move(c)), m_model(m_options, m_clock->now())
    {}

    SimOptions m_options;
    std::shared_ptr<const SkyClock> m_clock;

    mutable std::mutex m_mutex; // guards m_model, m_faults and m_received
    ControllerModel m_model;
    std::vector<FaultRule> m_faults;
    std::vector<ReceivedCommand> m_received;
    std::atomic<int> m_framing{0};

    std::string m_path;
    int m_master = -1, m_slave = -1;
    // The read end is polled but never emptied, so one byte from stop() ends every later wait as
    // well, until the pipe is closed.
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stopRequested{false}, m_serving{false}, m_hungUp{false};

    // Reader state, used by the serving thread only.
    enum class Parse { Idle, Hash, Body } m_parse = Parse::Idle;
    // The command so far, with its leading '#' or ':'; empty while Idle.
    std::string m_partial;
    // Makes a run of stray bytes count as one framing error. The next complete command clears it.
    bool m_inJunk = false;
    double m_lastByte = 0.0;
    // When the modelled line has finished carrying the bytes received so far.
    double m_rxLineFree = 0.0;
    // The adapter's buffer: bytes that left the controller but are not yet delivered.
    std::string m_held;
    double m_heldSince = 0.0;

    // Ten bits a byte, so 38400 baud gives about 260 microseconds. Zero means unpaced, and send()
    // then writes the reply in one go.
    double byteSeconds() const { return m_options.baud > 0 ? 10.0 / m_options.baud : 0.0; }
    // An infinite deadline while nothing is held lets callers take a minimum without a special
    // case.
    double heldDeadline() const { return m_held.empty() ? HUGE_VAL : m_heldSince + m_options.adapterLatencyMs * 1e-3; }

    // Called without m_mutex held, so a callback may use receivedCommands() or state(), which lock
    // it. It must not call stop(), which would join the thread it runs on.
    void emit(SimEvent event, const std::string& text) const
    {
        if (m_options.onEvent)
            m_options.onEvent(event, text);
    }

    void framingError(const std::string& why)
    {
        m_framing.fetch_add(1);
        emit(SimEvent::FramingError, why);
    }

    bool open(std::string& error);
    void closeLine();
    void closeWake();
    void serve();
    void pause(double dUntil) const;
    bool waitUntil(double dDeadline);
    bool inputPending() const;
    bool writeAll(const char* p, size_t n) const;
    bool toHost(const char* p, size_t n);
    bool flushHeld();
    bool flushDue();
    bool send(const std::string& bytes, double dPerByte, double dStart, bool bCutOnInput, bool& bEarly);
    bool feed(char c, double t, std::string& command);
    void dropStale(double t);
    bool handle(const std::string& command, double dRxDone, bool bMoreInChunk);
    Fault takeFault(const std::string& command);
};

// On failure the line is closed again and error is set. The message is built before closeLine(),
// as closing may change errno.
bool Simulator::Impl::open(std::string& error)
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    char szPath[128] = {0};
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, szPath, sizeof szPath) != 0) {
        error = std::string("pseudo-terminal set-up: ") + std::strerror(errno);
        closeLine();
        return false;
    }
    m_path = szPath;
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    // writeAll() depends on EAGAIN to notice that nobody reads. A blocking write could hang the
    // thread where stop() cannot wake it.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);

    // Our own handle on the slave keeps the line up between clients and lets us make it raw:
    // a cooked slave would echo every reply back as input.
    m_slave = ::open(szPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (m_slave < 0 || tcgetattr(m_slave, &tio) != 0) {
        error = std::string("open ") + szPath + ": " + std::strerror(errno);
        closeLine();
        return false;
    }
    cfmakeraw(&tio);
    tcsetattr(m_slave, TCSANOW, &tio);

    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        closeLine();
        return false;
    }
    return true;
}

// Closing the master is what the client sees as a hangup. The -1 marks let stop() call this again
// after a hangup has already closed the line.
void Simulator::Impl::closeLine()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
}

void Simulator::Impl::closeWake()
{
    for (int& fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

// One step towards the time: the caller loops until it has come.
void Simulator::Impl::pause(double dUntil) const
{
    const double dLeft = dUntil - monoNow();
    // Long waits watch the wake pipe, so stop() cuts them short. poll counts in whole milliseconds
    // and aims 1 ms early: with 5.4 ms left it waits 4, and the finer steps take the rest.
    if (dLeft > 0.002) {
        pollfd fd{m_wake[0], POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>((dLeft - 0.001) * 1000.0));
    } else if (dLeft > kSpinSeconds) {
        // Sleep to just short of the time and spin the rest: a sleep alone overshoots by
        // tens of microseconds, a fifth of a byte at 38400 baud.
        const double dWake = dUntil - kSpinSeconds;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(dWake);
        ts.tv_nsec = static_cast<long>((dWake - static_cast<double>(ts.tv_sec)) * 1e9);
        // An absolute wake-up time, so a delay between computing it and falling asleep does not
        // lengthen the wait.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
}

// Waits, delivering what the adapter holds when its time comes; false when told to stop or
// the line failed.
bool Simulator::Impl::waitUntil(double dDeadline)
{
    for (;;) {
        // Checked before the deadline, so that even a wait whose time has already passed delivers
        // due bytes and notices a stop.
        if (m_stopRequested.load() || !flushDue())
            return false;
        if (monoNow() >= dDeadline)
            return true;
        pause(std::min(dDeadline, heldDeadline()));
    }
}

// Only looks; the bytes stay in the line for the next read in serve().
bool Simulator::Impl::inputPending() const
{
    pollfd fd{m_master, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

// False means a stop or a failed line and ends the serving. True can also mean that the rest was
// given up because nobody read it for 2 seconds.
bool Simulator::Impl::writeAll(const char* p, size_t n) const
{
    // Negative while bytes are moving. Any progress resets it, so the 2 seconds count only an
    // unbroken stall.
    double dStalledSince = -1.0;
    while (n > 0) {
        const ssize_t w = ::write(m_master, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
            dStalledSince = -1.0;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            // Nobody reads the line: give up on this reply rather than hang.
            const double dNow = monoNow();
            if (dStalledSince < 0.0)
                dStalledSince = dNow;
            else if (dNow - dStalledSince > 2.0)
                return true;
            pollfd fds[2] = {{m_master, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(fds, 2, 100);
            if (fds[1].revents != 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Bytes leaving the controller: straight to the host, or into the adapter, which passes them
// on a packet at a time.
bool Simulator::Impl::toHost(const char* p, size_t n)
{
    if (m_options.adapterLatencyMs == 0)
        return writeAll(p, n);
    for (size_t i = 0; i < n; ++i) {
        // The delay runs from the first byte held, not the last, so later bytes do not put off the
        // delivery: with 16 ms, bytes that follow in that time go out together with the first.
        if (m_held.empty())
            m_heldSince = monoNow();
        m_held += p[i];
        if (m_held.size() >= kAdapterPacketBytes && !flushHeld())
            return false;
    }
    return true;
}

bool Simulator::Impl::flushHeld()
{
    if (m_held.empty())
        return true;
    const bool bOk = writeAll(m_held.data(), m_held.size());
    m_held.clear();
    return bOk;
}

bool Simulator::Impl::flushDue()
{
    return monoNow() < heldDeadline() || flushHeld();
}

// Returns false on a stop or a failed line, true when the reply is out or was cut short. bEarly is
// only ever raised, so what the caller put in stays.
bool Simulator::Impl::send(const std::string& bytes, double dPerByte, double dStart, bool bCutOnInput, bool& bEarly)
{
    if (bytes.empty())
        return true;
    if (dPerByte <= 0.0) {
        if (!waitUntil(dStart))
            return false;
        bEarly = bEarly || inputPending();
        return toHost(bytes.data(), bytes.size());
    }
    // On schedule from the start, so that small late wake-ups do not add up; but never two
    // bytes closer than a byte's time, as no line can deliver them faster.
    double dPrev = dStart;
    // The i + 1 delivers the first byte one byte's time after dStart, when its last bit would have
    // arrived.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (!waitUntil(std::max(dStart + static_cast<double>(i + 1) * dPerByte, dPrev + dPerByte)))
            return false;
        dPrev = monoNow();
        // Tested after the wait and before the write, so a reply that is cut does not send this
        // byte any more.
        if (inputPending()) {
            bEarly = true;
            if (bCutOnInput)
                return true;
        }
        if (!toHost(&bytes[i], 1))
            return false;
    }
    return true;
}

// Runs before each new byte and whenever serve() has waited in vain, so an abandoned command is
// reported even if nothing follows it.
void Simulator::Impl::dropStale(double t)
{
    if (m_parse != Parse::Idle && t - m_lastByte > m_options.staleCommandSeconds) {
        framingError("unfinished command dropped: " + printable(m_partial));
        m_parse = Parse::Idle;
        m_partial.clear();
    }
}

// Returns true when command holds a complete command, from its ':' or "#:" to the closing '#'. A
// further '#' before the ':' is stray but keeps the state, so "##:GR#" still yields "#:GR#".
bool Simulator::Impl::feed(char c, double t, std::string& command)
{
    // Has to come before m_lastByte is updated, or the gap would always be zero.
    dropStale(t);
    m_lastByte = t;
    auto junk = [&](char b) {
        if (!m_inJunk)
            framingError("stray byte " + printable(std::string(1, b)));
        m_inJunk = true;
    };
    switch (m_parse) {
    case Parse::Idle:
        if (c == '#' || c == ':') {
            m_parse = c == '#' ? Parse::Hash : Parse::Body;
            m_partial.assign(1, c);
        } else {
            junk(c);
        }
        return false;
    case Parse::Hash:
        if (c == ':') {
            m_parse = Parse::Body;
            m_partial += c;
        } else if (c == '#') {
            junk(c);
        } else {
            // The '#' held back turned out to begin nothing, so it is the byte reported, and c is
            // dropped with it.
            junk('#');
            m_parse = Parse::Idle;
            m_partial.clear();
        }
        return false;
    case Parse::Body:
        m_partial += c;
        if (c == '#') {
            command.swap(m_partial);
            m_partial.clear();
            m_parse = Parse::Idle;
            m_inJunk = false;
            return true;
        }
        // Bounds the memory a client can fill without a '#'. The 65th byte drops the command
        // unless it is the closing '#', which is tested first. What follows is stray until the
        // next '#' or ':'.
        if (m_partial.size() > 64) {
            framingError("overlong command: " + printable(m_partial));
            m_parse = Parse::Idle;
            m_partial.clear();
        }
        return false;
    }
    return false;
}

// Needs m_mutex held. Searches from the newest rule back, so a later, narrower rule overrides an
// earlier "*".
Fault Simulator::Impl::takeFault(const std::string& command)
{
    for (auto it = m_faults.rbegin(); it != m_faults.rend(); ++it) {
        if (it->prefix == "*" || command.compare(0, it->prefix.size(), it->prefix) == 0) {
            const Fault f = it->fault;
            // A reverse iterator's base is one element further on, so the base of the next one is
            // this very rule. The erase spoils the iterator, hence the copy of the fault and the
            // return.
            if (it->once)
                m_faults.erase(std::next(it).base());
            return f;
        }
    }
    return Fault::None;
}

// Returns false when the serving thread has to end. dRxDone is when the modelled line has carried
// the command's last byte.
bool Simulator::Impl::handle(const std::string& command, double dRxDone, bool bMoreInChunk)
{
    const CommandInfo info = ControllerModel::classify(command);
    Fault fault = Fault::None;
    std::string reply;
    {
        // Held for the model but not for the sending, which can take seconds and would block
        // state() and setFault() all that time.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back({command, monoNow()});
        fault = takeFault(command);
        // A controller that does not answer, or refuses, has not acted on the command.
        const bool bActs =
            !(fault == Fault::Silent || fault == Fault::Nak || (fault == Fault::RefuseSet && info.isSet));
        if (bActs)
            reply = m_model.execute(command, m_clock->now());
    }
    emit(SimEvent::Command, printable(command));
    if (!info.known)
        framingError("unknown command: " + printable(command));

    reply = applyFault(fault, reply, info);
    if (!reply.empty())
        emit(SimEvent::Reply,
             printable(reply) + (fault == Fault::None ? "" : std::string(" [") + faultName(fault) + "]"));

    double dPerByte = byteSeconds();
    // An answer cannot begin before the command has fully arrived, even though the terminal handed
    // it over at once.
    double dStart = std::max(monoNow(), dRxDone);
    if (fault == Fault::Slow) {
        dPerByte = m_options.slowByteSeconds;
        dStart = monoNow();
    } else if (fault == Fault::Stall) {
        dStart += m_options.stallSeconds;
    }
    // Bytes that came in the same read are no longer in the line, so inputPending() cannot see
    // them. A command without a reply cannot be interrupted.
    bool bEarly = bMoreInChunk && !reply.empty();
    // Unless told to finish every reply, a controller bent by a fault stops its reply when the
    // next command comes in, so that the rest does not land in the next reply.
    const bool bCutOnInput = fault != Fault::None && !m_options.finishReplies;
    // The line goes halfway through the reply: of the 9 bytes in "12:34:56#", 9 / 2 = 4 are sent.
    if (fault == Fault::Hangup) {
        // What left the controller before the line went is delivered, adapter or not.
        if (send(reply.substr(0, reply.size() / 2), dPerByte, dStart, bCutOnInput, bEarly))
            flushHeld();
        closeLine();
        // Set before serve() clears m_serving, so whoever then sees running() false can rely on
        // hungUp().
        m_hungUp.store(true);
        emit(SimEvent::HungUp, printable(command));
        return false;
    }
    if (!send(reply, dPerByte, dStart, bCutOnInput, bEarly))
        return false;
    // A reply bent by a fault may leave the client out of step; that is the fault's doing.
    if (bEarly && fault == Fault::None)
        framingError("command began before the reply to " + printable(command) + " ended");
    return true;
}

// Runs until a stop, a hangup or a failed line. Each way out clears m_serving, but the thread
// still has to be joined by stop() or start().
void Simulator::Impl::serve()
{
    char buf[512];
    while (!m_stopRequested.load()) {
        if (!flushDue())
            break;
        // Awake for the adapter's next delivery, to the microsecond: a timer a millisecond
        // late would be the whole of a low-latency adapter's delay.
        const double dWait = std::clamp(heldDeadline() - monoNow(), 0.0, 0.1);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(dWait);
        timeout.tv_nsec = static_cast<long>((dWait - static_cast<double>(timeout.tv_sec)) * 1e9);
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int r = ::ppoll(fds, 2, &timeout, nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        // The wait is at most 0.1 s, so unfinished commands are checked for age on a quiet line
        // too.
        if (r == 0) {
            dropStale(monoNow());
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLNVAL))
            break;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            break;
        }
        const double t = monoNow();
        const double dByte = byteSeconds();
        for (ssize_t i = 0; i < n; ++i) {
            // The bytes of a command take their wire time to arrive, one after the other; but
            // a command read now is never charged more than its own wire time from now, so
            // that commands that piled up while we were busy build no backlog beyond real time.
            m_rxLineFree = std::max(t, m_rxLineFree) + dByte;
            std::string command;
            if (!feed(buf[i], t, command))
                continue;
            // At 38400 baud, :GR# is charged at most 4 times 0.26 ms, so it counts as received no
            // later than about 1.04 ms after the read.
            m_rxLineFree = std::min(m_rxLineFree, t + static_cast<double>(command.size()) * dByte);
            if (!handle(command, m_rxLineFree, i + 1 < n)) {
                m_serving.store(false);
                return;
            }
        }
    }
    m_serving.store(false);
}

// A null clock is replaced by a default one, so the rest can use m_clock unchecked. There is no
// line until start().
Simulator::Simulator(SimOptions options, std::shared_ptr<const SkyClock> clock)
    : m_impl(std::make_unique<Impl>(std::move(options), clock ? std::move(clock) : std::make_shared<const SkyClock>()))
{}

Simulator::~Simulator()
{
    stop();
}

// Can be called again after a hangup or a stop. Parser state and held bytes are reset, while the
// model, the fault rules and the command log carry on. On failure nothing stays open.
bool Simulator::start(std::string& error)
{
    Impl& d = *m_impl;
    if (d.m_serving.load()) {
        error = "already running";
        return false;
    }
    stop(); // joins a thread that ended by a hangup
    d.m_hungUp.store(false);
    d.m_parse = Impl::Parse::Idle;
    d.m_partial.clear();
    d.m_inJunk = false;
    d.m_held.clear();
    if (!d.open(error)) {
        d.closeWake();
        return false;
    }
    // Both flags are set before the thread exists: stop() has left the first one true, which would
    // end serve() at once, and setting the second later could overwrite the false of a thread that
    // ended quickly.
    d.m_stopRequested.store(false);
    d.m_serving.store(true);
    d.m_thread = std::thread([&d] { d.serve(); });
    return true;
}

// Empty before the first start(), and overwritten by each later one, so keep a copy to compare.
const std::string& Simulator::slavePath() const
{
    return m_impl->m_path;
}

// Can be repeated, and works without a start. The descriptors are closed only after the join,
// because the thread uses them until then. The hangup mark stays until the next start().
void Simulator::stop()
{
    Impl& d = *m_impl;
    d.m_stopRequested.store(true);
    if (d.m_wake[1] >= 0) {
        const char c = 'x';
        [[maybe_unused]] ssize_t n = ::write(d.m_wake[1], &c, 1);
    }
    if (d.m_thread.joinable())
        d.m_thread.join();
    d.closeLine();
    d.closeWake();
    d.m_serving.store(false);
}

bool Simulator::running() const
{
    return m_impl->m_serving.load();
}

// True only after a Hangup fault; a line that failed leaves it false.
bool Simulator::hungUp() const
{
    return m_impl->m_hungUp.load();
}

// Fault::None removes the rules with exactly this prefix, so clearing "*" leaves a rule for ":GR#"
// in force. Any other fault is added behind the existing rules and takes precedence over them from
// the next command on.
void Simulator::setFault(Fault fault, const std::string& commandPrefix, bool once)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    auto& rules = m_impl->m_faults;
    if (fault == Fault::None) {
        rules.erase(
            std::remove_if(rules.begin(), rules.end(), [&](const FaultRule& r) { return r.prefix == commandPrefix; }),
            rules.end());
        return;
    }
    rules.push_back({fault, commandPrefix, once});
}

void Simulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    m_impl->m_faults.clear();
}

// Includes commands that got no answer or were unknown, since handle() records them before looking
// at faults.
std::vector<std::string> Simulator::receivedCommands() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    std::vector<std::string> texts;
    texts.reserve(m_impl->m_received.size());
    for (const ReceivedCommand& c : m_impl->m_received)
        texts.push_back(c.text);
    return texts;
}

// Times are real seconds from monoNow(), not sky-clock time.
std::vector<ReceivedCommand> Simulator::receivedTimeline() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_received;
}

int Simulator::framingErrors() const
{
    return m_impl->m_framing.load();
}

// The clock is read with the lock held, as in handle(), so readings are taken in the same order as
// the model is called.
SimState Simulator::state() const
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->m_model.state(m_impl->m_clock->now());
}

} // namespace tarvion
