#pragma once

#include <atomic>
#include <chrono>

namespace tarvion {

// One clock shared by the simulator and the host's facade; speed > 1 runs it faster.
// Speed 0 freezes it: then only advance() moves it, which makes time-dependent tests exact.
class SkyClock
{
public:
    explicit SkyClock(double dSpeed = 1.0); // starts at the real current time
    SkyClock(double dSpeed, double dStartUnixSeconds);
    double now() const; // simulated UNIX time, seconds (thread-safe)
    double speed() const;
    // Jumps the clock forward (or back, for a negative value); thread-safe.
    void advance(double dSeconds);

private:
    double m_speed;
    double m_startUnix;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<double> m_offset{0.0};
};

// Local apparent (or mean) sidereal time in hours [0,24) at a UNIX time and an EAST-positive longitude, via ERFA.
double localSiderealHours(double dUnixSeconds, double dLongitudeEastDeg);
// Hour angle of raHours, in hours, normalised to [-12, 12), positive WEST of the meridian (HA = LST - RA).
double hourAngleHours(double dUnixSeconds, double dLongitudeEastDeg, double dRaHours);

// Wraps hours into [-12, 12) and [0, 24).
double wrapHours12(double dHours);
double wrapHours24(double dHours);

} // namespace tarvion
