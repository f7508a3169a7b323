#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "TarvionResultCodes.h"
#include "serxinterface.h"

namespace tarvion {

// A POSIX serial line: raw 8 bits, the parity asked, one stop bit, no flow
// control. Reads wait with poll for at most the time-out they are given.
// At open the port is asked for low latency (a USB adapter then passes each
// reply on within 1 ms instead of holding it up to 16 ms); close puts its
// flags back as they were.
class PosixSerialPort : public SerXInterface
{
public:
    // One line of the byte trace, without its line end.
    using TraceSink = std::function<void(const std::string&)>;
    // A line about the port for the user: a warning, or a note for -v.
    using NoticeSink = std::function<void(bool bWarning, const std::string&)>;
    // The serial ioctls (TIOCGSERIAL, TIOCSSERIAL) as ioctl(2) makes them:
    // -1 with errno set on failure. Replaceable to show what a kernel driver does.
    using SerialIoctl = std::function<int(int nFd, unsigned long nRequest, void* pArg)>;

    // What came of the low-latency request at the last open.
    enum class LowLatency {
        NotAsked,     // no port opened yet
        NotSupported, // the port has no such setting (a pseudo-terminal, a built-in UART)
        AlreadyOn,    // nothing to change, nothing to put back
        Set,          // set now, cleared again at close
        Refused       // the driver would not (warned once)
    };

    PosixSerialPort();
    ~PosixSerialPort() override;

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    int open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
             const char* pszSession) override;
    int close() override;
    int flushTx() override;
    int purgeTxRx() override;
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                 const unsigned long& nTimeOutMs) override;
    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override;

    // Every byte exchanged, one line per command and one per reply.
    void setTrace(TraceSink sink);
    // Where the low-latency outcome of each open is said.
    void setNotices(NoticeSink sink);
    void setSerialIoctl(SerialIoctl call);
    LowLatency lowLatency() const { return eLowLatency; }

    // Waits nWaitMs, less when the line hangs up or fails first (a pulled
    // cable, a controller switched off): 0 while it holds or while no port is
    // open, SERIAL_READ_FAILED with lastError() saying why. Reads nothing.
    // Like every other call here, it belongs between the plug-in's calls (or
    // under the plug-in's mutex), never beside one on another thread.
    int watchLine(int nWaitMs);

    bool isOpen() const { return nFd >= 0; }
    const std::string& portName() const { return strPort; }
    // Why the last open, read or write failed, as a user reads it: the
    // operating system's reason ("No such file or directory", "it is a
    // folder") with what to do where there is more to say (the group that
    // may open the port). A failure on an open line names the port and says
    // the controller is gone: `port "/dev/ttyUSB0": Input/output error: the
    // controller is gone (check the cable and its power)`. Empty after a good open.
    const std::string& lastError() const { return strLastError; }
    // The same without the port's name, for a message that names it already.
    const std::string& lastReason() const { return strLastReason; }
    // The reply to the last command as far as it has come, the bytes the
    // plug-in took and those still arriving (waits up to nWaitMs for its "#").
    // Non-printing bytes as <06>; empty when nothing came.
    std::string lastReply(int nWaitMs);
    // Bytes on the wire since the port was built, both directions.
    unsigned long long bytesWritten() const { return ullWritten.load(); }
    unsigned long long bytesRead() const { return ullRead.load(); }

    // Non-printing bytes shown as <06>, so a trace line is plain text.
    static std::string printable(const char* pData, size_t nLength);

private:
    void traceCommand(const char* pData, size_t nLength);
    void traceReplyBytes(const char* pData, size_t nLength);
    void traceReplyEnd(const char* pszNote);
    std::string timeStamp() const;

    int fail(int nCode, const std::string& strReason);
    // A read or write on the open line failed: the controller is gone.
    int lineFailed(int nCode, const std::string& strReason);
    void requestLowLatency(int fd, const std::string& strName);
    void restoreLatency();
    void notice(bool bWarning, const std::string& strText);

    int nFd;
    std::string strPort;
    std::string strLastError;
    std::string strLastReason;
    NoticeSink notices;
    SerialIoctl serialIoctl;
    LowLatency eLowLatency = LowLatency::NotAsked;
    // The port whose refusal was warned about: one warning, not one per link.
    std::string strRefusalWarned;
    // Bytes handed to the plug-in since the last write, bounded.
    std::string strReplySoFar;
    TraceSink trace;
    std::string strPendingReply;
    std::string strPendingStamp;
    // Bytes read from the line but not yet handed out: one read per burst,
    // not one per byte.
    char aReadAhead[256] = {};
    size_t nAheadStart = 0;
    size_t nAheadEnd = 0;
    std::atomic<unsigned long long> ullWritten;
    std::atomic<unsigned long long> ullRead;
};

} // namespace tarvion
