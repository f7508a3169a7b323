#pragma once

#include <memory>

#include "serialport.h"
#include "serxinterface.h"

namespace tarvion {

// The serial line as the plug-in sees it in the INDI driver. While the
// controller is known to be silent, a read waits a short while only: a probe
// of a silent controller must not hold INDI's event loop, and with it every
// client, for the plug-in's full time-out. A controller that is there answers
// well within that short wait, also behind a USB adapter's latency timer.
class ProbingLine : public SerXInterface
{
public:
    static const unsigned long PROBE_WAIT_MS = 250;

    explicit ProbingLine(std::unique_ptr<PosixSerialPort> portIn) : port(std::move(portIn)) {}

    PosixSerialPort& serial() { return *port; }
    void setProbing(bool on) { probing = on; }
    bool isProbing() const { return probing; }

    int open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
             const char* pszSession) override
    {
        return port->open(pszPort, dwBaudRate, parity, pszSession);
    }
    int close() override { return port->close(); }
    int flushTx() override { return port->flushTx(); }
    int purgeTxRx() override { return port->purgeTxRx(); }
    int readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                 const unsigned long& nTimeOutMs) override
    {
        const unsigned long wait = probing && nTimeOutMs > PROBE_WAIT_MS ? PROBE_WAIT_MS : nTimeOutMs;
        return port->readFile(lpBuf, dwTotal, dwRead, wait);
    }
    int writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten) override
    {
        return port->writeFile(lpBuf, dwTotal, dwWritten);
    }

private:
    std::unique_ptr<PosixSerialPort> port;
    bool probing = false;
};

} // namespace tarvion
