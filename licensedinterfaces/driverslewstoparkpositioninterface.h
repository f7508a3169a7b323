#pragma once

#include "x2identifiers.h"

#define DriverSlewsToParkPositionInterface_Name X2_IDENTIFIER(DriverSlewsToParkPositionInterface)

// Marker: the driver slews to its own park position.
class DriverSlewsToParkPositionInterface
{
public:
    virtual ~DriverSlewsToParkPositionInterface() {}
};
