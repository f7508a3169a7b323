#pragma once
// The command set, reply modes and reply forms: docs/protocol.md.
// Host services for the fuzz targets. Everything the driver reads from the
// outside world comes from the fuzz input; every result it hands back is
// checked against the codes it may give, and a breach aborts the run so
// libFuzzer keeps the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"

namespace tarvion_fuzz {

[[noreturn]] inline void fail(const char* pszWhat, double dValue = 0.0)
{
    std::fprintf(stderr, "fuzz check failed: %s (%g)\n", pszWhat, dValue);
    std::abort();
}

#define FUZZ_CHECK(cond, value)                                                                                        \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::tarvion_fuzz::fail(#cond, static_cast<double>(value));                                                   \
    } while (0)

// Codes of the serial fake's failures: distinct from every driver code so a
// pass-through is recognisable.
enum : int { OPEN_ERROR = 9001, WRITE_ERROR = 9002, READ_ERROR = 9003 };

// Markers in the controller's byte stream. A read takes the next element:
// a byte, a time-out or a read error. Writes and opens only peek: they fail
// when the next element is their marker, and consume it then.
enum : uint8_t {
    MARK_OPEN_FAILS = 0xFB,
    MARK_WRITE_FAILS = 0xFC,
    MARK_READ_ERROR = 0xFD,
    MARK_TIMEOUT = 0xFE,
    MARK_LITERAL = 0xFF // the next byte is data, whatever its value
};

class ReplyStream
{
public:
    enum Kind { BYTE, TIMEOUT, ERROR };

    void reset(const uint8_t* pData, size_t nSize)
    {
        m_pData = pData;
        m_nSize = nSize;
        m_nPos = 0;
    }

    // Once the input is used up the controller is silent.
    Kind next(uint8_t& cByte)
    {
        if (m_nPos >= m_nSize)
            return TIMEOUT;
        uint8_t c = m_pData[m_nPos++];
        if (c == MARK_TIMEOUT)
            return TIMEOUT;
        if (c == MARK_READ_ERROR)
            return ERROR;
        if (c == MARK_LITERAL) {
            if (m_nPos >= m_nSize)
                return TIMEOUT;
            c = m_pData[m_nPos++];
        }
        cByte = c;
        return BYTE;
    }

    bool takeIf(uint8_t cMarker)
    {
        if (m_nPos < m_nSize && m_pData[m_nPos] == cMarker) {
            m_nPos++;
            return true;
        }
        return false;
    }

private:
    const uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
    size_t m_nPos = 0;
};

// The serial service: replies come from the stream, time-outs cost nothing.
class StreamSerial : public SerXInterface
{
public:
    explicit StreamSerial(ReplyStream& stream) : m_stream(stream) {}

    int open(const char* pszPort, const unsigned long& /*dwBaudRate*/, const Parity& /*parity*/,
             const char* /*pszSession*/) override
    {
        FUZZ_CHECK(pszPort != nullptr, 0);
        FUZZ_CHECK(std::strlen(pszPort) < 1000, std::strlen(pszPort));
        // The driver never opens a port it already holds.
        FUZZ_CHECK(!m_bOpen, 0);
        if (m_stream.takeIf(MARK_OPEN_FAILS))
            return OPEN_ERROR;
        m_bOpen = true;
        return 0;
    }
    int close() override
    {
        m_bOpen = false;
        return 0;
    }
    int flushTx() override { return 0; }
    int purgeTxRx() override { return 0; }

    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                 const unsigned long& /*nTimeOutMs*/) override
    {
        FUZZ_CHECK(m_bOpen, 0);
        dwRead = 0;
        unsigned char* pOut = static_cast<unsigned char*>(lpBuf);
        while (dwRead < dwTotal) {
            uint8_t c = 0;
            ReplyStream::Kind kind = m_stream.next(c);
            if (kind == ReplyStream::ERROR)
                return READ_ERROR;
            if (kind == ReplyStream::TIMEOUT)
                return 0;
            // Writing through the driver's pointer lets the address checker
            // see any read past the end of its buffer.
            pOut[dwRead++] = c;
        }
        return 0;
    }

    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override
    {
        FUZZ_CHECK(m_bOpen, 0);
        FUZZ_CHECK(dwTotal < 64, dwTotal);
        FUZZ_CHECK(lpBuf != nullptr, 0);
        // TARVION_FUZZ_TRACE=1 shows the conversation of one input.
        static const bool bTrace = std::getenv("TARVION_FUZZ_TRACE") != nullptr;
        if (bTrace)
            std::fprintf(stderr, "> %.*s\n", static_cast<int>(dwTotal), static_cast<const char*>(lpBuf));
        dwWritten = 0;
        if (m_stream.takeIf(MARK_WRITE_FAILS))
            return WRITE_ERROR;
        dwWritten = dwTotal;
        return 0;
    }

    bool isOpen() const { return m_bOpen; }

private:
    ReplyStream& m_stream;
    bool m_bOpen = false;
};

// A non-recursive host mutex: locking it twice in one thread would hang the
// real host, so it is a failure here.
class CheckingMutex : public MutexInterface
{
public:
    int lock() override
    {
        FUZZ_CHECK(!m_bLocked, 0);
        m_bLocked = true;
        return 0;
    }
    int unlock() override
    {
        FUZZ_CHECK(m_bLocked, 0);
        m_bLocked = false;
        return 0;
    }
    bool isLocked() const { return m_bLocked; }

private:
    bool m_bLocked = false;
};

class StoreSettings : public BasicIniUtilInterface
{
public:
    int readInt(const char* pszSection, const char* pszKey, const int& nDefault) override
    {
        auto it = m_values.find(key(pszSection, pszKey));
        return it == m_values.end() ? nDefault : std::atoi(it->second.c_str());
    }
    int writeInt(const char* pszSection, const char* pszKey, const int& nValue) override
    {
        nWrites++;
        m_values[key(pszSection, pszKey)] = std::to_string(nValue);
        return 0;
    }
    double readDouble(const char* pszSection, const char* pszKey, const double& dDefault) override
    {
        auto it = m_values.find(key(pszSection, pszKey));
        return it == m_values.end() ? dDefault : std::strtod(it->second.c_str(), nullptr);
    }
    int writeDouble(const char* pszSection, const char* pszKey, const double& dValue) override
    {
        nWrites++;
        char sz[64];
        std::snprintf(sz, sizeof(sz), "%.17g", dValue);
        m_values[key(pszSection, pszKey)] = sz;
        return 0;
    }
    int readString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut,
                   int nOutMaxSize) override
    {
        FUZZ_CHECK(nOutMaxSize > 0, nOutMaxSize);
        auto it = m_values.find(key(pszSection, pszKey));
        const std::string strValue = it == m_values.end() ? std::string(pszDefault ? pszDefault : "") : it->second;
        std::snprintf(pszOut, static_cast<size_t>(nOutMaxSize), "%s", strValue.c_str());
        return 0;
    }
    int writeString(const char* pszSection, const char* pszKey, const char* pszValue) override
    {
        nWrites++;
        m_values[key(pszSection, pszKey)] = pszValue ? pszValue : "";
        return 0;
    }

    void put(const char* pszKey, const std::string& strValue) { m_values[key("TarvionX2", pszKey)] = strValue; }

    int nWrites = 0;

private:
    static std::string key(const char* pszSection, const char* pszKey)
    {
        return std::string(pszSection ? pszSection : "") + "/" + (pszKey ? pszKey : "");
    }
    std::map<std::string, std::string> m_values;
};

class QuietLogger : public LoggerInterface
{
public:
    int out(const char* pszLine) override
    {
        FUZZ_CHECK(pszLine != nullptr, 0);
        FUZZ_CHECK(std::strlen(pszLine) < 256, std::strlen(pszLine));
        return 0;
    }
};

class IdleSleeper : public SleeperInterface
{
public:
    int sleep(const int& /*nMilliseconds*/) override { return 0; }
};

class ZeroTicks : public TickCountInterface
{
public:
    int elapsed() override { return 0; }
};

class TextOut : public BasicStringInterface
{
public:
    BasicStringInterface& operator=(const char* pszText) override
    {
        FUZZ_CHECK(pszText != nullptr, 0);
        strText = pszText;
        return *this;
    }
    std::string strText;
};

// Points HOME at a folder whose log file is /dev/null: every log line is
// formatted as in the field, none is stored.
inline void divertLogToNull()
{
    static char szDir[] = "/tmp/tarvion-fuzz-XXXXXX";
    if (!mkdtemp(szDir))
        return;
    const std::string strLink = std::string(szDir) + "/TarvionLog.txt";
    if (symlink("/dev/null", strLink.c_str()) != 0)
        return;
    setenv("HOME", szDir, 1);
    static std::string strLinkKept = strLink;
    std::atexit([] {
        unlink(strLinkKept.c_str());
        rmdir(szDir);
    });
}

} // namespace tarvion_fuzz
