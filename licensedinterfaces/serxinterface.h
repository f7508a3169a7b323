/*
 * Serial port interface through which CTarvionController opens, purges, writes and reads its link.
 */
#pragma once

class SerXInterface
{
public:
    enum Parity { B_NOPARITY = 0, B_ODDPARITY = 1, B_EVENPARITY = 2 };

    virtual ~SerXInterface() {}

    virtual int open(const char* pszPort, const unsigned long& dwBaudRate,
                     const Parity& parity, const char* pszSession) = 0;
    virtual int close() = 0;
    virtual int flushTx() = 0;
    virtual int purgeTxRx() = 0;
    /* CTarvionController takes a zero return with dwRead at 0 as a time-out, and a nonzero return
       as a port error. */
    virtual int readFile(void* lpBuf, const unsigned long dwTotal,
                         unsigned long& dwRead, const unsigned long& nTimeOutMs) = 0;
    virtual int writeFile(void* lpBuf, const unsigned long& dwTotal,
                          unsigned long& dwWritten) = 0;
};
