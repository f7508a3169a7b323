/*
 * Interface for serial port settings: port name, baud rate and parity must be implemented, while
 * data bits, stop bits and flow control come with defaults.
 */
#pragma once

#include "basicstringinterface.h"
#include "serxinterface.h"
#include "x2identifiers.h"

#define SerialPortParams2Interface_Name X2_IDENTIFIER(SerialPortParams2Interface)

class SerialPortParams2Interface
{
public:
    virtual ~SerialPortParams2Interface() {}

    virtual void portName(BasicStringInterface& str) const = 0;
    virtual void setPortName(const char* pszPort) = 0;
    virtual unsigned int baudRate() const = 0;
    virtual void setBaudRate(unsigned int nBaudRate) = 0;
    virtual bool isBaudRateFixed() const = 0;
    virtual SerXInterface::Parity parity() const = 0;
    virtual void setParity(const SerXInterface::Parity& parity) = 0;
    virtual bool isParityFixed() const = 0;

    /* A driver that overrides none of these reports 8 data bits, 1 stop bit and flow control 0,
       all fixed, and its setters discard the value passed in. */
    virtual int dataBits() const { return 8; }
    virtual void setDataBits(const int& /*nDataBits*/) {}
    virtual bool isDataBitsFixed() { return true; }
    virtual int stopBits() const { return 1; }
    virtual void setStopBits(const int& /*nStopBits*/) {}
    virtual bool isStopBitsFixed() { return true; }
    virtual int flowControl() const { return 0; }
    virtual void setFlowControl(const int& /*nFlowControl*/) {}
    virtual bool isFlowControlFixed() { return true; }
};
