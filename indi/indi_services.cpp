/*
 * Wraps a serial port so that the reply to the last command can be shown with an error.
 * writeFile() empties the kept text and marks that something was sent, readFile() adds what
 * arrives, and lastReply() hands the text out in printable form. Both mark and text are shared
 * under one mutex, which does not cover the port itself.
 */
#include "indi_services.h"

#include <algorithm>

namespace tarvion {

namespace {

// A reply seen by a user is short; a garbled line is cut, not kept whole.
const size_t MAX_REPLY_KEPT = 256;

} // namespace

ReplyKeepingSerial::ReplyKeepingSerial(std::unique_ptr<PosixSerialPort> pPortIn) : pPort(std::move(pPortIn)) {}

int ReplyKeepingSerial::open(const char* pszPort, const unsigned long& dwBaudRate, const Parity& parity,
                             const char* pszSession)
{
    return pPort->open(pszPort, dwBaudRate, parity, pszSession);
}

int ReplyKeepingSerial::close()
{
    return pPort->close();
}

int ReplyKeepingSerial::flushTx()
{
    return pPort->flushTx();
}

int ReplyKeepingSerial::purgeTxRx()
{
    return pPort->purgeTxRx();
}

int ReplyKeepingSerial::readFile(void* lpBuf, const unsigned long dwTotal, unsigned long& dwRead,
                                 const unsigned long& nTimeOutMs)
{
    const int nErr = pPort->readFile(lpBuf, dwTotal, dwRead, nTimeOutMs);
    // nErr is not looked at: a read that ended in an error may still have brought part of a reply.
    if (lpBuf && dwRead > 0 && dwRead <= dwTotal) {
        std::lock_guard<std::mutex> lock(mutex);
        // With 250 bytes kept and 20 read, the room is 6 and the other 14 are dropped from the
        // kept text.
        const size_t nRoom = MAX_REPLY_KEPT > strReply.size() ? MAX_REPLY_KEPT - strReply.size() : 0;
        strReply.append(static_cast<const char*>(lpBuf), std::min<size_t>(dwRead, nRoom));
    }
    return nErr;
}

int ReplyKeepingSerial::writeFile(void* lpBuf, const unsigned long& dwTotal, unsigned long& dwWritten)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        bSent = true;
        strReply.clear();
    }
    return pPort->writeFile(lpBuf, dwTotal, dwWritten);
}

void ReplyKeepingSerial::beginCall()
{
    std::lock_guard<std::mutex> lock(mutex);
    bSent = false;
    strReply.clear();
}

std::string ReplyKeepingSerial::lastReply() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!bSent)
        return std::string();
    std::string strText = strReply;
    if (!strText.empty() && strText.back() == '#')
        strText.pop_back();
    return PosixSerialPort::printable(strText.data(), strText.size());
}

} // namespace tarvion
