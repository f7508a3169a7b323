/*
 * Reports the device type and looks up other interfaces by name.
 */
#pragma once

#include "x2identifiers.h"

#define DriverRootInterface_Name X2_IDENTIFIER(DriverRootInterface)

class DriverRootInterface
{
public:
    enum DeviceType { DT_Unknown = 0, DT_Mount = 1 };

    virtual ~DriverRootInterface() {}

    virtual DeviceType deviceType() = 0;
    /* The result is untyped, so the caller must cast it to match pszName. */
    virtual int queryAbstraction(const char* pszName, void** ppVal) = 0;
};
