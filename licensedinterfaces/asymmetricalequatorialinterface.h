/*
 * Answers which side of the pole a mount is on and its hour-angle limits, through reference
 * parameters beside an int return.
 */
#pragma once

#include "x2identifiers.h"

#define AsymmetricalEquatorialInterface_Name X2_IDENTIFIER(AsymmetricalEquatorialInterface)

class AsymmetricalEquatorialInterface
{
public:
    virtual ~AsymmetricalEquatorialInterface() {}

    virtual bool knowsBeyondThePole() = 0;
    virtual int beyondThePole(bool& bYes) = 0;
    virtual double flipHourAngle() = 0;
    virtual int gemLimits(double& dHoursEast, double& dHoursWest) = 0;
};
