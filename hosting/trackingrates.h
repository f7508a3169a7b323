#pragma once

namespace tarvion {

// Tracking as a host asks the plug-in for it.
enum class TrackMode { Off = 0, Sidereal = 1, Lunar = 2, Solar = 3 };

// The right-ascension rate, in arcseconds per second away from sidereal, that
// asks for a mode through setTrackingRates (declination rate 0).
double raRateOffset(TrackMode mode);

// The mode a trackingRates answer stands for. The plug-in reports sidereal as
// "on" and the others as "off" with their offset.
TrackMode trackModeFromRates(bool bTrackingOn, double dRaRateOffset);

} // namespace tarvion
