/*
 * Reports a driver's version as a number and its details through a string object the caller
 * supplies.
 */
#pragma once

#include "basicstringinterface.h"
#include "x2identifiers.h"

#define DriverInfoInterface_Name X2_IDENTIFIER(DriverInfoInterface)

class DriverInfoInterface
{
public:
    virtual ~DriverInfoInterface() {}

    virtual double driverInfoVersion() const = 0;
    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const = 0;
};
