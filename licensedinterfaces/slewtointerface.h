/*
 * Slew operation split into start, completion poll and end, with the target passed as right
 * ascension and declination.
 */
#pragma once

#include "x2identifiers.h"

#define SlewToInterface_Name X2_IDENTIFIER(SlewToInterface)

class SlewToInterface
{
public:
    virtual ~SlewToInterface() {}

    virtual int startSlewTo(const double& dRa, const double& dDec) = 0;
    virtual int isCompleteSlewTo(bool& bComplete) const = 0;
    virtual int endSlewTo() = 0;
};
