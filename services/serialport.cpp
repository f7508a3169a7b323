/*
 * Talks to a serial device as a raw byte line that carries commands and their replies. Opening
 * checks the name and rate, locks the device, sets raw mode and asks for low latency; only then is
 * the descriptor stored that the other calls test before they touch the line. Input passes through
 * a small read-ahead buffer shared by reading, purging, closing and the look at the last reply, so
 * bytes fetched early are still handed out later. A write starts a new exchange and ends the reply
 * pending in the trace. Errors come back as SERIAL_ codes, with a reason text kept by fail during
 * open and by lineFailed afterwards.
 */
#include "serialport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/serial.h>
#endif

namespace tarvion {

namespace {

// Only the rates in the table are accepted. For another one, 14400 for instance, speed stays
// untouched and open returns SERIAL_BAD_BAUD before it touches the device.
bool baudConstant(unsigned long ulBaud, speed_t& speed)
{
    struct Entry
    {
        unsigned long ulBaud;
        speed_t speed;
    };
    static const Entry entries[] = {
        {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const Entry& e : entries) {
        if (e.ulBaud == ulBaud) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

// Several causes share one code, so a caller can act on the kind of failure while the exact text
// goes to fail. ENOENT (no such name) and ENXIO (no device behind the name) both become
// SERIAL_NOT_FOUND.
int openErrorCode(int nErrno)
{
    switch (nErrno) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR: return SERIAL_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return SERIAL_NO_PERMISSION;
    case EBUSY: return SERIAL_BUSY;
    case EISDIR: return SERIAL_NOT_A_TTY;
    default: return SERIAL_OPEN_FAILED;
    }
}

using Clock = std::chrono::steady_clock;

// Enough of a reply to show why the controller refused.
const size_t REPLY_KEPT = 96;

// Milliseconds left, for poll. The result is never negative, because poll takes a negative
// time-out as a wait without end, and the cap keeps the cast within an int. A rest below one
// millisecond is cut to 0, so that last poll only looks and does not wait.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

const char* const CONTROLLER_GONE = "the controller is gone (check the cable and its power)";

// Falls back to the number when the group has no entry or the lookup fails, so the advice still
// has something to name: group 20 without an entry is shown as "20".
std::string groupName(gid_t gid)
{
    struct group grp;
    struct group* pFound = nullptr;
    char buf[4096];
    if (getgrgid_r(gid, &grp, buf, sizeof(buf), &pFound) == 0 && pFound && pFound->gr_name)
        return pFound->gr_name;
    return std::to_string(gid);
}

// Asks what the running process holds, not what the group database says; the two differ until the
// next login. getgroups need not list the effective group, so that one is compared first. If
// getgroups fails it returns -1, the loop does not run and the answer is false.
bool processInGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    gid_t groups[256];
    const int nGroups = getgroups(256, groups);
    for (int i = 0; i < nGroups; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

// Whether the group database lists this user in the group: added, but the
// session began before.
bool userListedInGroup(gid_t gid)
{
    struct passwd pw;
    struct passwd* pFound = nullptr;
    char buf[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so the pointer is tested
    // as well as the return value.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &pFound) != 0 || !pFound || !pFound->pw_name)
        return false;
    gid_t groups[256];
    int nGroups = 256;
    // The user's primary group is passed in and comes back in the list, so it is matched too. A
    // list that does not fit gives a negative result and counts as not listed.
    if (getgrouplist(pFound->pw_name, pFound->pw_gid, groups, &nGroups) < 0)
        return false;
    for (int i = 0; i < nGroups; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

// What a user refused a port can do about it: the group that owns the port.
std::string permissionAdvice(const char* pszPort, const char* pszReason)
{
    struct stat st;
    std::memset(&st, 0, sizeof(st));
    std::string strText = pszReason;
    // stat follows a link, so the group and mode are those of the device behind the name. If it
    // fails, the plain reason is all there is to say.
    if (stat(pszPort, &st) != 0)
        return strText;
    const std::string strGroup = groupName(st.st_gid);
    // Joining the group helps only if the group may both read and write, as the port is opened for
    // both: mode 0660 passes, 0640 does not.
    const bool bGroupMayOpen = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // Group 0 is left out, so nobody is told to join root's group. A process already in the group
    // was refused for another reason, so it also gets the administrator's text below.
    if (bGroupMayOpen && st.st_gid != 0 && !processInGroup(st.st_gid)) {
        if (userListedInGroup(st.st_gid))
            return strText + ": you are in group " + strGroup + ", which owns the port, but this session began " +
                   "before you were added: log in again";
        return strText + ": the port belongs to group " + strGroup + "; add yourself to it: sudo usermod -aG " +
               strGroup + " $USER, then log in again";
    }
    return strText + " (the port's group " + strGroup + ", mode " + szMode + "): ask the machine's administrator " +
           "for read and write access to it";
}

#ifdef __linux__
// The adapter's own setting, for a refusal's advice: the sysfs file of the
// device the name leads to (a /dev/serial/by-id/ link leads to ttyUSB0).
std::string latencyTimerFile(const std::string& strPort)
{
    char szReal[4096];
    if (!realpath(strPort.c_str(), szReal))
        return std::string();
    const char* pszBase = std::strrchr(szReal, '/');
    const std::string strFile =
        std::string("/sys/bus/usb-serial/devices/") + (pszBase ? pszBase + 1 : szReal) + "/latency_timer";
    // An empty result means that there is no such file for this device; the warning then shows a
    // ttyUSB0 path as an example.
    return access(strFile.c_str(), F_OK) == 0 ? strFile : std::string();
}
#endif

} // namespace

// Starts with nFd at -1, the mark of a closed port that the other calls test. The lambda gives the
// variadic ioctl the fixed three arguments of SerialIoctl.
PosixSerialPort::PosixSerialPort()
    : nFd(-1),
      serialIoctl([](int fd, unsigned long nRequest, void* pArg) { return ::ioctl(fd, nRequest, pArg); }),
      ullWritten(0),
      ullRead(0)
{}

PosixSerialPort::~PosixSerialPort()
{
    // This class's own close(): during destruction no override is left to call.
    PosixSerialPort::close();
}

// An empty sink turns the trace off: the trace helpers test for it before they build a line.
void PosixSerialPort::setTrace(TraceSink sink)
{
    trace = std::move(sink);
}

void PosixSerialPort::setNotices(NoticeSink sink)
{
    notices = std::move(sink);
}

// The call must not be empty: the low-latency code uses it untested, and calling an empty
// std::function throws. Set it before open, so that the request and the restore at close go
// through the same call.
void PosixSerialPort::setSerialIoctl(SerialIoctl call)
{
    serialIoctl = std::move(call);
}

void PosixSerialPort::notice(bool bWarning, const std::string& strText)
{
    if (notices)
        notices(bWarning, strText);
}

// Reads the driver's settings, adds one flag and writes them back, so the other settings stay as
// they are. The outcome goes into eLowLatency, which tells restoreLatency whether there is
// anything to undo. No outcome fails the open: the line works without low latency, only slower.
// The descriptor is a parameter because nFd is not set yet at this point.
void PosixSerialPort::requestLowLatency(int fd, const std::string& strName)
{
#ifdef __linux__
    const std::string strWho = "port \"" + strName + "\": ";
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof(serial));
    if (serialIoctl(fd, TIOCGSERIAL, &serial) != 0) {
        // ENOTTY, EINVAL: a pseudo-terminal or a UART without the setting.
        eLowLatency = LowLatency::NotSupported;
        notice(false, strWho + "low latency not supported: the port has no such setting (" + std::strerror(errno) +
                          "), nothing changed");
        return;
    }
    if (serial.flags & ASYNC_LOW_LATENCY) {
        // The flag was on before this open, so it is not this port's to clear; recording Set here
        // would make close turn it off for everyone.
        eLowLatency = LowLatency::AlreadyOn;
        notice(false, strWho + "low latency is already on");
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    if (serialIoctl(fd, TIOCSSERIAL, &serial) == 0) {
        eLowLatency = LowLatency::Set;
        notice(false, strWho + "low latency on (a USB adapter passes replies on within 1 ms); put back at close");
        return;
    }
    // The text is taken at once, since the calls below may change errno.
    const std::string strWhy = std::strerror(errno);
    eLowLatency = LowLatency::Refused;
    // Only the last refused name is remembered: a second refusal on the same port is a mere note,
    // while refusals on port A, then B, then A again warn three times.
    if (strRefusalWarned == strName) {
        notice(false, strWho + "low latency refused again (" + strWhy + ")");
        return;
    }
    strRefusalWarned = strName;
    const std::string strFile = latencyTimerFile(strName);
    notice(true, strWho + "the driver refused low latency (" + strWhy +
                     "), so a USB adapter may hold each reply up to 16 ms; to set it for good: echo 1 | sudo tee " +
                     (strFile.empty() ? std::string("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer") : strFile) +
                     ", or for every start a udev rule in /etc/udev/rules.d/99-usb-serial-latency.rules: "
                     "ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"");
#else
    (void)fd;
    (void)strName;
    eLowLatency = LowLatency::NotSupported;
#endif
}

// Must run while nFd is still open and before close resets eLowLatency; in the other order the
// flag would stay on after this program has left the port.
void PosixSerialPort::restoreLatency()
{
#ifdef __linux__
    if (eLowLatency != LowLatency::Set)
        return;
    // Only the flag this port set; whatever else changed since stays.
    struct serial_struct serial;
    std::memset(&serial, 0, sizeof(serial));
    // The settings are read afresh, and if someone has cleared the flag in the meantime nothing is
    // written.
    if (serialIoctl(nFd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags &= ~static_cast<decltype(serial.flags)>(ASYNC_LOW_LATENCY);
        // A device already gone has nothing left to put back.
        serialIoctl(nFd, TIOCSSERIAL, &serial);
    }
#endif
}

// A step that fails closes its own local descriptor and leaves nFd at -1, so after a failed open
// the port is closed, even if another one was open before the call. strPort changes only on
// success, so portName() may still give the earlier port after a failure.
int PosixSerialPort::open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
                          const char* /*pszSession*/)
{
    // A second open replaces the first: never two descriptors on one port.
    if (nFd >= 0)
        close();

    strLastError.clear();
    strLastReason.clear();
    if (!pszPort || !*pszPort)
        return SERIAL_NO_NAME;
    speed_t speed = B38400;
    if (!baudConstant(dwBaudRate, speed))
        return SERIAL_BAD_BAUD;

    // Non-blocking, so that a line without carrier does not hang the open.
    int fd = ::open(pszPort, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first, because the calls that build the message may change it.
        const int nErrno = errno;
        const int nCode = openErrorCode(nErrno);
        const char* pszReason = nErrno == EISDIR ? "it is a folder" : std::strerror(nErrno);
        // EACCES and EPERM get the advice about the group. EROFS shares their code but goes out as
        // the plain reason, since no group membership makes a read-only file system writable.
        return fail(nCode, nCode == SERIAL_NO_PERMISSION && nErrno != EROFS ? permissionAdvice(pszPort, pszReason)
                                                                            : std::string(pszReason));
    }

    struct termios tio;
    std::memset(&tio, 0, sizeof(tio));
    // Catches a plain file or another kind of device that opened without an error. tcgetattr also
    // fills tio with the present settings, which are edited below.
    if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
        ::close(fd);
        return fail(SERIAL_NOT_A_TTY, "it is not a terminal device");
    }
    // Two programs talking to one controller garble each other's replies.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before ::close can change it. EWOULDBLOCK alone means that someone else holds the
        // lock; any other value means that locking itself failed. The lock is advisory, so it
        // keeps out only programs that also use flock.
        const int nErrno = errno;
        ::close(fd);
        return nErrno == EWOULDBLOCK ? fail(SERIAL_BUSY, "another program holds its lock")
                                     : fail(SERIAL_OPEN_FAILED, std::strerror(nErrno));
    }

    // Switches off echo, line editing, signal characters and the translation of CR and LF, any of
    // which would alter the bytes of a command or reply.
    cfmakeraw(&tio);
    // Cleared before anything is set, so that parity, a second stop bit or hardware flow control
    // left by an earlier user of the port does not survive.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, so a cable without a carrier signal works; CREAD
    // switches the receiver on.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // PARENB turns parity on and PARODD only chooses its kind, so odd needs both. Any other parity
    // value leaves the line without parity.
    if (parity == B_ODDPARITY)
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == B_EVENPARITY)
        tio.c_cflag |= PARENB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with what is there, so all waiting is done by poll,
    // which knows the deadline.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int nErrno = errno;
        ::close(fd);
        return fail(SERIAL_SETUP_FAILED, std::strerror(nErrno));
    }
    // Drops what was queued under the old settings; it would otherwise be taken for the start of
    // the first reply.
    tcflush(fd, TCIOFLUSH);
    requestLowLatency(fd, pszPort);

    // Only from here on does the port count as open, with every setting in place.
    nFd = fd;
    strPort = pszPort;
    return SERIAL_OK;
}

// The trace line and the latency flag are dealt with while the descriptor is still valid. nFd
// becomes -1 at the end, so a second close, such as the destructor's after an explicit one,
// returns SERIAL_NOT_OPEN and does nothing.
int PosixSerialPort::close()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    traceReplyEnd(nullptr);
    // Bytes left over belong to this port; if kept, they would be handed out as the first reply
    // from the next one.
    nAheadStart = nAheadEnd = 0;
    restoreLatency();
    eLowLatency = LowLatency::NotAsked;
    flock(nFd, LOCK_UN);
    ::close(nFd);
    nFd = -1;
    return SERIAL_OK;
}

// Waits until the output has been sent; it discards nothing.
int PosixSerialPort::flushTx()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    if (tcdrain(nFd) == 0)
        return SERIAL_OK;
    // A signal that cuts the wait short counts as success, as the bytes stay queued and still go
    // out.
    return errno == EINTR ? SERIAL_OK : lineFailed(SERIAL_WRITE_FAILED, std::strerror(errno));
}

int PosixSerialPort::purgeTxRx()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    // Reading the line empty serves the trace only; without a sink tcflush does the discarding
    // alone. The descriptor is non-blocking, so the loop ends as soon as nothing is waiting.
    if (trace) {
        traceReplyEnd(nullptr);
        // The read-ahead goes in front, since its bytes arrived before those still on the line.
        std::string strStale(aReadAhead + nAheadStart, nAheadEnd - nAheadStart);
        // Show what the purge throws away: late bytes of an earlier reply.
        char buf[256];
        for (;;) {
            ssize_t n = ::read(nFd, buf, sizeof(buf));
            if (n <= 0)
                break;
            strStale.append(buf, static_cast<size_t>(n));
        }
        if (!strStale.empty())
            trace(timeStamp() + " < " + printable(strStale.data(), strStale.size()) + " (discarded by the purge)");
    }
    // tcflush knows only the kernel's queue, so the read-ahead is emptied separately; an old byte
    // in it would pass for the start of the next reply.
    nAheadStart = nAheadEnd = 0;
    // Input only: every write is drained at once, so there is no output left
    // to throw away on a real line, and on a pseudo-terminal an output flush
    // would drop the previous command before the other end has read it.
    return tcflush(nFd, TCIFLUSH) == 0 ? SERIAL_OK : lineFailed(SERIAL_READ_FAILED, std::strerror(errno));
}

// One deadline covers the whole call, so bytes that trickle in do not extend the wait. A time-out
// is no error: if 10 bytes are asked and 4 come in time, the result is SERIAL_OK with dwRead at 4,
// so a caller must compare the counts.
int PosixSerialPort::readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                              const unsigned long& nTimeOutMs)
{
    dwRead = 0;
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    // A null buffer is accepted only for a request of zero bytes, which then returns SERIAL_OK
    // without a look at the line.
    if (!lpBuf && dwTotal > 0)
        return SERIAL_READ_FAILED;

    char* pBuf = static_cast<char*>(lpBuf);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeOutMs);
    while (dwRead < dwTotal) {
        if (nAheadStart < nAheadEnd) {
            // If 12 bytes wait and the caller asks for 1, nTake is 1 and the other 11 serve the
            // next calls without a system call.
            const size_t nTake = std::min(nAheadEnd - nAheadStart, static_cast<size_t>(dwTotal - dwRead));
            std::memcpy(pBuf + dwRead, aReadAhead + nAheadStart, nTake);
            traceReplyBytes(aReadAhead + nAheadStart, nTake);
            // Kept for lastReply and bounded: with 90 bytes held and 10 taken, only 6 are added to
            // reach REPLY_KEPT.
            if (strReplySoFar.size() < REPLY_KEPT)
                strReplySoFar.append(aReadAhead + nAheadStart, std::min(nTake, REPLY_KEPT - strReplySoFar.size()));
            nAheadStart += nTake;
            dwRead += static_cast<unsigned long>(nTake);
            continue;
        }
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // With no time left poll still reports bytes that are already there, so a time-out of 0
        // takes what has arrived.
        int nReady = ::poll(&pfd, 1, remainingMs(deadline));
        if (nReady < 0) {
            // A signal is no failure; the remaining time is worked out again from the fixed
            // deadline.
            if (errno == EINTR)
                continue;
            return lineFailed(SERIAL_READ_FAILED, std::strerror(errno));
        }
        if (nReady == 0) {
            char szNote[64];
            snprintf(szNote, sizeof(szNote), "(no byte within %lu ms)", nTimeOutMs);
            traceReplyEnd(szNote);
            return SERIAL_OK;
        }
        // Data comes before a hang-up: poll can report both at once, and the last bytes of a reply
        // must still reach the caller.
        if (pfd.revents & POLLIN) {
            ssize_t n = ::read(nFd, aReadAhead, sizeof(aReadAhead));
            if (n > 0) {
                nAheadStart = 0;
                nAheadEnd = static_cast<size_t>(n);
                ullRead += static_cast<unsigned long long>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // After POLLIN a read of 0 bytes is the end of the line, and errno means something
            // only when n is negative. The reason is built before traceReplyEnd, which may change
            // errno.
            const std::string strReason = n < 0 ? std::strerror(errno) : "the line hung up";
            traceReplyEnd("(line hung up)");
            return lineFailed(SERIAL_READ_FAILED, strReason);
        }
        // Hang-up or error without data: the other end is gone.
        traceReplyEnd("(line hung up)");
        return lineFailed(SERIAL_READ_FAILED, "the line hung up");
    }
    return SERIAL_OK;
}

// For failures within open, before strPort names the new port: both texts get the bare reason.
int PosixSerialPort::fail(int nCode, const std::string& strReason)
{
    strLastReason = strReason;
    strLastError = strReason;
    return nCode;
}

// Leaves the descriptor open, so isOpen() stays true after a lost line until the owner calls
// close.
int PosixSerialPort::lineFailed(int nCode, const std::string& strReason)
{
    strLastReason = strReason + ": " + CONTROLLER_GONE;
    strLastError = "port \"" + strPort + "\": " + strLastReason;
    return nCode;
}

int PosixSerialPort::watchLine(int nWaitMs)
{
    const int nMs = nWaitMs > 0 ? nWaitMs : 0;
    // Sleeps the full time, so a loop around this call keeps its pace while no port is open.
    if (nFd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        return SERIAL_OK;
    }
    // No events asked for: a hang-up and an error are reported anyway, and
    // bytes that arrive stay for the plug-in.
    struct pollfd pfd;
    pfd.fd = nFd;
    pfd.events = 0;
    pfd.revents = 0;
    const int nReady = ::poll(&pfd, 1, nMs);
    if (nReady < 0)
        return errno == EINTR ? SERIAL_OK : lineFailed(SERIAL_READ_FAILED, std::strerror(errno));
    if (nReady == 0)
        return SERIAL_OK;
    traceReplyEnd("(line hung up)");
    // Tested first because poll may report an error together with the hang-up, and the hang-up is
    // the clearer reason.
    if (pfd.revents & POLLHUP)
        return lineFailed(SERIAL_READ_FAILED, "the line hung up");
    return lineFailed(SERIAL_READ_FAILED, "the line reported an error");
}

std::string PosixSerialPort::lastReply(int nWaitMs)
{
    // The plug-in often reads only the first byte of a refusal ("1Object below
    // horizon#"); the rest waits in the read-ahead or on the line. Bytes taken
    // here stay in the read-ahead, so what the plug-in reads next is unchanged.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nWaitMs > 0 ? nWaitMs : 0);
    for (;;) {
        const std::string strAhead(aReadAhead + nAheadStart, nAheadEnd - nAheadStart);
        // Bytes handed out come first, then those waiting, which is their order of arrival. With
        // "1" taken and "Object below" waiting, the text has no "#" yet, so the loop reads on.
        const std::string strSeen = strReplySoFar + strAhead;
        if (nFd < 0 || strSeen.find('#') != std::string::npos || strSeen.size() >= REPLY_KEPT)
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        // Moves the waiting bytes to the front to make room behind them: with start 1 and end 13,
        // 12 bytes move and the end becomes 12.
        if (nAheadStart > 0) {
            std::memmove(aReadAhead, aReadAhead + nAheadStart, nAheadEnd - nAheadStart);
            nAheadEnd -= nAheadStart;
            nAheadStart = 0;
        }
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // A time-out, a signal, an error or a hang-up without data ends the search with what has
        // come so far. No failure is recorded here; that is left to the next read or watchLine.
        if (nAheadEnd >= sizeof(aReadAhead) || ::poll(&pfd, 1, remainingMs(deadline)) <= 0 || !(pfd.revents & POLLIN))
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        const ssize_t n = ::read(nFd, aReadAhead + nAheadEnd, sizeof(aReadAhead) - nAheadEnd);
        if (n <= 0)
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        nAheadEnd += static_cast<size_t>(n);
        ullRead += static_cast<unsigned long long>(n);
    }
}

// The driver may take a command in pieces, so dwWritten grows as they are accepted and, after a
// failure, tells how many bytes it took. The deadline runs for the whole call: 20 bytes get 2020
// ms.
int PosixSerialPort::writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten)
{
    dwWritten = 0;
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    if (!lpBuf && dwTotal > 0)
        return SERIAL_WRITE_FAILED;

    const char* pBuf = static_cast<const char*>(lpBuf);
    // Starts the record for this command; otherwise lastReply would put the earlier reply in front
    // of the new one.
    strReplySoFar.clear();
    // An unfinished reply is traced before the new command, which keeps the trace in the order of
    // the exchange.
    traceReplyEnd(nullptr);
    traceCommand(pBuf, dwTotal);

    // A line that takes nothing for this long is stuck (flow control, a dead device).
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2000 + dwTotal);
    while (dwWritten < dwTotal) {
        ssize_t n = ::write(nFd, pBuf + dwWritten, dwTotal - dwWritten);
        if (n > 0) {
            dwWritten += static_cast<unsigned long>(n);
            ullWritten += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means that the output queue is full, so the code below waits for room; any other
        // error ends the write.
        if (n < 0 && errno != EAGAIN)
            return lineFailed(SERIAL_WRITE_FAILED, std::strerror(errno));
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int nReady = ::poll(&pfd, 1, remainingMs(deadline));
        if (nReady == 0)
            return lineFailed(SERIAL_WRITE_FAILED, "the line took nothing for 2 s");
        if (nReady < 0 && errno != EINTR)
            return lineFailed(SERIAL_WRITE_FAILED, std::strerror(errno));
        // If POLLOUT is reported as well, the loop tries the write again and lets it give its own,
        // more exact errno.
        if (nReady > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
            return lineFailed(SERIAL_WRITE_FAILED, "the line hung up");
    }
    return SERIAL_OK;
}

std::string PosixSerialPort::printable(const char* pData, size_t nLength)
{
    std::string strOut;
    strOut.reserve(nLength);
    for (size_t i = 0; i < nLength; i++) {
        // Without this cast a byte such as 0xDF could be negative where char is signed, and would
        // print as <FFFFFFDF> instead of <DF>.
        const unsigned char c = static_cast<unsigned char>(pData[i]);
        if (c >= 0x20 && c < 0x7f) {
            strOut += static_cast<char>(c);
        } else {
            char szHex[8];
            snprintf(szHex, sizeof(szHex), "<%02X>", c);
            strOut += szHex;
        }
    }
    return strOut;
}

// Local wall-clock time, for a person to read; the deadlines use the steady clock, which does not
// jump when the system time is set.
std::string PosixSerialPort::timeStamp() const
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    const time_t tNow = ts.tv_sec;
    localtime_r(&tNow, &tmLocal);
    char sz[32];
    // Nanoseconds are cut to milliseconds, not rounded: 45678901 prints as .045.
    snprintf(sz, sizeof(sz), "%02d:%02d:%02d.%03ld", tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
             ts.tv_nsec / 1000000L);
    return sz;
}

void PosixSerialPort::traceCommand(const char* pData, size_t nLength)
{
    if (!trace)
        return;
    trace(timeStamp() + " > " + printable(pData, nLength));
}

// Gathers bytes over several reads into one line, stamped when the first of them is handed out.
void PosixSerialPort::traceReplyBytes(const char* pData, size_t nLength)
{
    if (!trace)
        return;
    for (size_t i = 0; i < nLength; i++) {
        if (strPendingStamp.empty())
            strPendingStamp = timeStamp();
        strPendingReply += printable(pData + i, 1);
        // A reply ends at its "#": show it while the user watches.
        if (pData[i] == '#')
            traceReplyEnd(nullptr);
    }
}

// An empty stamp means that no reply is pending. A null note then gives no line, so callers may
// end a reply without asking whether there is one; a real note gives a line even so, which makes a
// silent controller visible in the trace.
void PosixSerialPort::traceReplyEnd(const char* pszNote)
{
    if (!trace)
        return;
    if (strPendingStamp.empty() && !pszNote)
        return;
    std::string strLine = (strPendingStamp.empty() ? timeStamp() : strPendingStamp) + " < " + strPendingReply;
    if (pszNote) {
        if (!strPendingReply.empty())
            strLine += " ";
        strLine += pszNote;
    }
    trace(strLine);
    strPendingReply.clear();
    strPendingStamp.clear();
}

} // namespace tarvion
