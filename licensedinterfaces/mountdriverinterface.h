#pragma once

#include "driverinfointerface.h"
#include "driverrootinterface.h"
#include "hardwareinfointerface.h"
#include "linkinterface.h"
#include "needsrefractioninterface.h"
#include "x2identifiers.h"

#define MountDriverInterface_Name X2_IDENTIFIER(MountDriverInterface)

// The primary table: the base operations are declared again here so that the
// host can reach all of them through this one table, in this order.
class MountDriverInterface : public DriverRootInterface,
                             public LinkInterface,
                             public HardwareInfoInterface,
                             public DriverInfoInterface,
                             public NeedsRefractionInterface
{
public:
    enum MoveDir { MD_NORTH = 0, MD_SOUTH = 1, MD_EAST = 2, MD_WEST = 3 };

    virtual ~MountDriverInterface() {}

    virtual DeviceType deviceType() override = 0;
    virtual int queryAbstraction(const char* pszName, void** ppVal) override = 0;

    virtual int establishLink() override = 0;
    virtual int terminateLink() override = 0;
    virtual bool isLinked() const override = 0;
    // A const operation of its own, distinct from the link interface's default.
    using LinkInterface::isEstablishLinkAbortable;
    virtual bool isEstablishLinkAbortable() const = 0;

    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const override = 0;
    virtual double driverInfoVersion() const override = 0;

    virtual void deviceInfoNameShort(BasicStringInterface& str) const override = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const override = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const override = 0;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) override = 0;
    virtual void deviceInfoModel(BasicStringInterface& str) override = 0;

    virtual bool needsRefactionAdjustments() override = 0;

    virtual int raDec(double& dRa, double& dDec, const bool& bCached) = 0;
    virtual int abort() = 0;
};
