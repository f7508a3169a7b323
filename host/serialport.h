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
class PosixSerialPort : public SerXInterface
{
public:
    // One line of the byte trace, without its line end.
    using TraceSink = std::function<void(const std::string&)>;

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

    bool isOpen() const { return nFd >= 0; }
    const std::string& portName() const { return strPort; }
    // The operating system's reason the last open, read or write failed ("No
    // such file or directory", "it is a folder", "the other end hung up");
    // empty after a good open.
    const std::string& lastError() const { return strLastError; }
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

    int nFd;
    std::string strPort;
    int fail(int nCode, const std::string& strReason);

    std::string strLastError;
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
