/*
 * Interface to set and read tracking, with rates in arcseconds per second on both axes and
 * shortcuts for stopping and for the sidereal rate.
 */
#pragma once

#include "x2identifiers.h"

#define TrackingRatesInterface_Name X2_IDENTIFIER(TrackingRatesInterface)

class TrackingRatesInterface
{
public:
    virtual ~TrackingRatesInterface() {}

    virtual int setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates,
                                 const double& dRaRateArcSecPerSec, const double& dDecRateArcSecPerSec) = 0;
    virtual int trackingOff() = 0;
    virtual int siderealTrackingOn() = 0;
    virtual int trackingRates(bool& bTrackingOn, double& dRaRateArcSecPerSec, double& dDecRateArcSecPerSec) = 0;
};
