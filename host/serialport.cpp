/*
 * Drives one serial line through a non-blocking descriptor: open() checks, locks and configures
 * the device, writeFile() sends a command, and readFile() hands out the reply from a read-ahead
 * buffer that poll and read refill. A write starts a new exchange: it clears the kept reply text
 * and ends the pending trace line, and the reads after it build both up again. lastReply() looks
 * into the same buffer without consuming it, so it can be called between two reads. The buffer and
 * the trace state have no lock, so calls on one port must not overlap; the two byte counters alone
 * are atomic.
 */
#include "serialport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

namespace tarvion {

namespace {

// Only an exact match counts: 9600 gives B9600, while 14400 returns false and leaves speed as it
// was. The table is needed because termios takes the B constants, whose values need not equal the
// rate.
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

// Takes the errno the caller saved, since a later library call may overwrite the global one.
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

// Time left for poll. It must not go below 0, because poll takes a negative time-out as "wait for
// ever"; 0 makes it look once and return. The cap keeps the value within an int, so one wait lasts
// 1000 s at most.
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

} // namespace

PosixSerialPort::PosixSerialPort() : nFd(-1), ullWritten(0), ullRead(0)
{}

PosixSerialPort::~PosixSerialPort()
{
    // This class's own close(): during destruction no override is left to call.
    PosixSerialPort::close();
}

void PosixSerialPort::setTrace(TraceSink sink)
{
    trace = std::move(sink);
}

// The name and the rate are checked before the device is touched. The new descriptor stays in the
// local fd until every step has succeeded, so each failure path closes it and leaves the object
// closed, also when another port was open before the call.
int PosixSerialPort::open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
                          const char* /*pszSession*/)
{
    // A second open replaces the first: never two descriptors on one port.
    if (nFd >= 0)
        close();

    strLastError.clear();
    if (!pszPort || !*pszPort)
        return SERIAL_NO_NAME;
    speed_t speed = B38400;
    if (!baudConstant(dwBaudRate, speed))
        return SERIAL_BAD_BAUD;

    // Non-blocking, so that a line without carrier does not hang the open.
    int fd = ::open(pszPort, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int nErrno = errno;
        strLastError = nErrno == EISDIR ? "it is a folder" : std::strerror(nErrno);
        return openErrorCode(nErrno);
    }

    struct termios tio;
    std::memset(&tio, 0, sizeof(tio));
    // A plain file opens without complaint too, but has no line settings to read or change.
    if (!isatty(fd) || tcgetattr(fd, &tio) != 0) {
        strLastError = "it is not a terminal device";
        ::close(fd);
        return SERIAL_NOT_A_TTY;
    }
    // Two programs talking to one controller garble each other's replies.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting. The lock is advisory: it
        // keeps out only programs that ask for it as well.
        const int nErrno = errno;
        strLastError = nErrno == EWOULDBLOCK ? "another program holds its lock" : std::strerror(nErrno);
        ::close(fd);
        return nErrno == EWOULDBLOCK ? SERIAL_BUSY : SERIAL_OPEN_FAILED;
    }

    cfmakeraw(&tio);
    // The fields are cleared before they are set, so nothing an earlier user of the line left
    // behind, such as two stop bits, survives. CLOCAL then ignores the modem control lines and
    // CREAD turns the receiver on.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // Odd parity needs both bits, since PARODD only has a meaning with PARENB. A value that is
    // neither odd nor even keeps the cleared bits, which is no parity.
    if (parity == B_ODDPARITY)
        tio.c_cflag |= PARENB | PARODD;
    else if (parity == B_EVENPARITY)
        tio.c_cflag |= PARENB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with what is there; the waiting is left to poll, which
    // knows the deadline.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        strLastError = std::strerror(errno);
        ::close(fd);
        return SERIAL_SETUP_FAILED;
    }
    // Drops bytes that came in before the new settings took hold, so they cannot pass for the
    // first reply.
    tcflush(fd, TCIOFLUSH);

    nFd = fd;
    strPort = pszPort;
    return SERIAL_OK;
}

// A half-received reply is traced before the descriptor goes, and the read-ahead is emptied so its
// bytes cannot answer a command on the next port. strReplySoFar stays, so lastReply() still tells
// what was handed out before the close.
int PosixSerialPort::close()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    traceReplyEnd(nullptr);
    nAheadStart = nAheadEnd = 0;
    flock(nFd, LOCK_UN);
    ::close(nFd);
    nFd = -1;
    return SERIAL_OK;
}

// Waits until the queued output has been sent; it discards nothing.
int PosixSerialPort::flushTx()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    return tcdrain(nFd) == 0 ? SERIAL_OK : SERIAL_WRITE_FAILED;
}

int PosixSerialPort::purgeTxRx()
{
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    if (trace) {
        traceReplyEnd(nullptr);
        // The read-ahead comes first, as its bytes arrived before those still waiting in the
        // kernel. The loop below ends because the descriptor is non-blocking.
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
    nAheadStart = nAheadEnd = 0;
    // Input only: every write is drained at once, so there is no output left
    // to throw away on a real line, and on a pseudo-terminal an output flush
    // would drop the previous command before the other end has read it.
    return tcflush(nFd, TCIFLUSH) == 0 ? SERIAL_OK : SERIAL_READ_FAILED;
}

// Serves from the read-ahead first and goes to the line only when that is empty. A time-out is no
// error: asked for 5 bytes when only 2 arrive, it returns SERIAL_OK with dwRead at 2, so callers
// must compare the count.
int PosixSerialPort::readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                              const unsigned long& nTimeOutMs)
{
    dwRead = 0;
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    if (!lpBuf && dwTotal > 0)
        return SERIAL_READ_FAILED;

    char* pBuf = static_cast<char*>(lpBuf);
    // One deadline for the whole call; a byte that arrives does not extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeOutMs);
    while (dwRead < dwTotal) {
        if (nAheadStart < nAheadEnd) {
            // With 10 bytes waiting and 1 asked, 1 is taken and 9 stay for the next call.
            const size_t nTake = std::min(nAheadEnd - nAheadStart, static_cast<size_t>(dwTotal - dwRead));
            std::memcpy(pBuf + dwRead, aReadAhead + nAheadStart, nTake);
            traceReplyBytes(aReadAhead + nAheadStart, nTake);
            // Keeps the start of the reply only: with 90 bytes kept and 10 taken, 6 more are
            // added.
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
        int nReady = ::poll(&pfd, 1, remainingMs(deadline));
        if (nReady < 0) {
            if (errno == EINTR)
                continue;
            return fail(SERIAL_READ_FAILED, std::strerror(errno));
        }
        if (nReady == 0) {
            char szNote[64];
            snprintf(szNote, sizeof(szNote), "(no byte within %lu ms)", nTimeOutMs);
            traceReplyEnd(szNote);
            return SERIAL_OK;
        }
        // Looked at before any hang-up flag, so data sent just before the other end went away is
        // still delivered.
        if (pfd.revents & POLLIN) {
            ssize_t n = ::read(nFd, aReadAhead, sizeof(aReadAhead));
            if (n > 0) {
                // The buffer is known to be empty here, so a refill may start at its beginning.
                nAheadStart = 0;
                nAheadEnd = static_cast<size_t>(n);
                ullRead += static_cast<unsigned long long>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // The reason is taken before the trace call, since the sink may change errno.
            const std::string strReason = n < 0 ? std::strerror(errno) : "the other end hung up";
            traceReplyEnd("(line hung up)");
            return fail(SERIAL_READ_FAILED, strReason);
        }
        // Hang-up or error without data: the other end is gone.
        traceReplyEnd("(line hung up)");
        return fail(SERIAL_READ_FAILED, "the other end hung up");
    }
    return SERIAL_OK;
}

int PosixSerialPort::fail(int nCode, const std::string& strReason)
{
    strLastError = strReason;
    return nCode;
}

std::string PosixSerialPort::lastReply(int nWaitMs)
{
    // The plug-in often reads only the first byte of a refusal ("1Object below
    // horizon#"); the rest waits in the read-ahead or on the line. Bytes taken
    // here stay in the read-ahead, so what the plug-in reads next is unchanged.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nWaitMs > 0 ? nWaitMs : 0);
    for (;;) {
        const std::string strAhead(aReadAhead + nAheadStart, nAheadEnd - nAheadStart);
        // What was handed out comes first, then what still waits, which is the order of arrival.
        const std::string strSeen = strReplySoFar + strAhead;
        if (nFd < 0 || strSeen.find('#') != std::string::npos || strSeen.size() >= REPLY_KEPT)
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        // Moves the waiting bytes to the front to make room behind them. With start 250 and end
        // 256 there would otherwise be no space to read into, although only 6 bytes are held.
        if (nAheadStart > 0) {
            std::memmove(aReadAhead, aReadAhead + nAheadStart, nAheadEnd - nAheadStart);
            nAheadEnd -= nAheadStart;
            nAheadStart = 0;
        }
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // A full buffer, a time-out, a failed poll or a hang-up all end the wait with the text so
        // far; this method reports no error.
        if (nAheadEnd >= sizeof(aReadAhead) || ::poll(&pfd, 1, remainingMs(deadline)) <= 0 || !(pfd.revents & POLLIN))
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        const ssize_t n = ::read(nFd, aReadAhead + nAheadEnd, sizeof(aReadAhead) - nAheadEnd);
        if (n <= 0)
            return printable(strSeen.data(), std::min(strSeen.size(), REPLY_KEPT));
        nAheadEnd += static_cast<size_t>(n);
        ullRead += static_cast<unsigned long long>(n);
    }
}

int PosixSerialPort::writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten)
{
    dwWritten = 0;
    if (nFd < 0)
        return SERIAL_NOT_OPEN;
    if (!lpBuf && dwTotal > 0)
        return SERIAL_WRITE_FAILED;

    const char* pBuf = static_cast<const char*>(lpBuf);
    // The previous reply is closed before the command is traced, so the trace lines keep their
    // order. Bytes still in the read-ahead are left alone; dropping those is the work of
    // purgeTxRx() and close().
    strReplySoFar.clear();
    traceReplyEnd(nullptr);
    traceCommand(pBuf, dwTotal);

    // A line that takes nothing for this long is stuck (flow control, a dead device).
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2000 + dwTotal);
    // A non-blocking write may take only a part, so the loop sends the rest from dwWritten on.
    // After a failure dwWritten tells how much was accepted. The deadline is one for the call: 10
    // bytes get 2010 ms.
    while (dwWritten < dwTotal) {
        ssize_t n = ::write(nFd, pBuf + dwWritten, dwTotal - dwWritten);
        if (n > 0) {
            dwWritten += static_cast<unsigned long>(n);
            ullWritten += static_cast<unsigned long long>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the output queue is full; poll then waits until there is room.
        if (n < 0 && errno != EAGAIN)
            return fail(SERIAL_WRITE_FAILED, std::strerror(errno));
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int nReady = ::poll(&pfd, 1, remainingMs(deadline));
        if (nReady == 0)
            return fail(SERIAL_WRITE_FAILED, "the line took nothing for 2 s (flow control, or the device gone?)");
        if (nReady < 0 && errno != EINTR)
            return fail(SERIAL_WRITE_FAILED, std::strerror(errno));
        // If POLLOUT is set as well, the write is tried again and reports its own error.
        if (nReady > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
            return fail(SERIAL_WRITE_FAILED, "the other end hung up");
    }
    return SERIAL_OK;
}

std::string PosixSerialPort::printable(const char* pData, size_t nLength)
{
    std::string strOut;
    strOut.reserve(nLength);
    for (size_t i = 0; i < nLength; i++) {
        // Without the unsigned cast a byte from 0x80 up could be negative and print as more than
        // two hex digits.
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

// Local wall-clock time, for people to read. The time-outs use the steady clock instead, so
// setting the system clock does not disturb them. 45678901 ns becomes ".045".
std::string PosixSerialPort::timeStamp() const
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    const time_t tNow = ts.tv_sec;
    localtime_r(&tNow, &tmLocal);
    char sz[32];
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

// Gathers a reply across several readFile() calls under the time of its first byte: "1" from one
// call and "2#" from the next give the single line "12#".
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

// An empty stamp means no reply is pending; without a note the call then does nothing, so callers
// need not check first. With a note a line is written even if no byte came.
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
