/*
 * Park operation split into start, completion poll and end; the poll is const, so an
 * implementation cannot change plain members there.
 */
#pragma once

#include "x2identifiers.h"

#define ParkInterface_Name X2_IDENTIFIER(ParkInterface)

class ParkInterface
{
public:
    virtual ~ParkInterface() {}

    virtual bool isParked() = 0;
    virtual int startPark(const double& dAz, const double& dAlt) = 0;
    virtual int isCompletePark(bool& bComplete) const = 0;
    virtual int endPark() = 0;
};
