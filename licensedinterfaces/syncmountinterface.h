/*
 * Interface for syncing a mount to given coordinates and asking whether it is synced.
 */
#pragma once

#include "x2identifiers.h"

#define SyncMountInterface_Name X2_IDENTIFIER(SyncMountInterface)

class SyncMountInterface
{
public:
    virtual ~SyncMountInterface() {}

    virtual int syncMount(const double& dRa, const double& dDec) = 0;
    virtual bool isSynced() = 0;
};
