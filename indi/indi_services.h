#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "loggerinterface.h"
#include "serialport.h"

namespace tarvion {

// The plug-in's host log, handed line by line to the INDI logger.
class IndiLogger : public LoggerInterface
{
public:
    using Sink = std::function<void(const char*)>;
    explicit IndiLogger(Sink sinkIn) : sink(std::move(sinkIn)) {}
    int out(const char* pszLine) override
    {
        if (sink)
            sink(pszLine ? pszLine : "");
        return 0;
    }

private:
    Sink sink;
};

// The host's serial port, keeping the controller's reply to the last command
// so that an error can show what the controller said.
class ReplyKeepingSerial : public SerXInterface
{
public:
    explicit ReplyKeepingSerial(std::unique_ptr<PosixSerialPort> pPort);

    int open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
             const char* pszSession) override;
    int close() override;
    int flushTx() override;
    int purgeTxRx() override;
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                 const unsigned long& nTimeOutMs) override;
    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override;

    PosixSerialPort& port() { return *pPort; }

    // Forgets the reply: call before a plug-in call whose failure is reported.
    void beginCall();
    // The reply to the last command sent since beginCall(), printable and
    // without its "#"; empty when nothing was sent or nothing came back.
    std::string lastReply() const;

private:
    std::unique_ptr<PosixSerialPort> pPort;
    mutable std::mutex mutex;
    bool bSent = false;
    std::string strReply;
};

} // namespace tarvion
