/*
 * Converts between tracking modes and right-ascension rate offsets, in both directions.
 */
#include "trackingrates.h"

#include <cmath>

namespace tarvion {

namespace {

// Offsets from sidereal, arcseconds per second.
const double LUNAR_OFFSET = 0.5490149;
const double SOLAR_OFFSET = 0.0410681;

} // namespace

double raRateOffset(TrackMode mode)
{
    switch (mode) {
    case TrackMode::Lunar: return LUNAR_OFFSET;
    case TrackMode::Solar: return SOLAR_OFFSET;
    // Off and Sidereal both give 0, so the offset alone cannot tell them apart.
    default: return 0.0;
    }
}

TrackMode trackModeFromRates(bool bTrackingOn, double dRaRateOffset)
{
    if (bTrackingOn)
        return TrackMode::Sidereal;
    // A tolerance, since the reported rate may not match to the last bit.
    if (std::fabs(dRaRateOffset - LUNAR_OFFSET) < 1e-6)
        return TrackMode::Lunar;
    if (std::fabs(dRaRateOffset - SOLAR_OFFSET) < 1e-6)
        return TrackMode::Solar;
    return TrackMode::Off;
}

} // namespace tarvion
