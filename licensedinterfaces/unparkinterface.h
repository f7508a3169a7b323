/*
 * Unpark operation split into start, completion poll and end, mirroring ParkInterface without a
 * target.
 */
#pragma once

#include "x2identifiers.h"

#define UnparkInterface_Name X2_IDENTIFIER(UnparkInterface)

class UnparkInterface
{
public:
    virtual ~UnparkInterface() {}

    virtual int startUnpark() = 0;
    virtual int isCompleteUnpark(bool& bComplete) const = 0;
    virtual int endUnpark() = 0;
};
