/*
 * Describes a device by writing names, model and firmware version into string objects the caller
 * owns.
 */
#pragma once

#include "basicstringinterface.h"
#include "x2identifiers.h"

#define HardwareInfoInterface_Name X2_IDENTIFIER(HardwareInfoInterface)

class HardwareInfoInterface
{
public:
    virtual ~HardwareInfoInterface() {}

    virtual void deviceInfoNameShort(BasicStringInterface& str) const = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const = 0;
    /* Not const, unlike the three above, so an implementation may update its own state here. */
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) = 0;
    virtual void deviceInfoModel(BasicStringInterface& str) = 0;
};
