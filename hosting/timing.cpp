/*
 * Keeps the time slot of the next poll, stretches the gap after failures and holds polls back near
 * a pulse's end. Call record before advance, so that the latest outcome counts in the next gap.
 */
#include "timing.h"

#include <algorithm>

namespace tarvion {

PollTiming::PollTiming(Clock::duration period) : dPeriod(period), atSlot(Clock::now())
{}

PollTiming::Clock::duration PollTiming::currentPeriod() const
{
    Clock::duration d = dPeriod;
    if (nFailed == 0)
        return d;
    // Fewer probes while the controller is silent, never fewer than the period asks.
    const Clock::duration longest = std::max(dPeriod, MAX_PROBE_GAP);
    // From 1 s, three failures give 2, 4, then 8 s. Stopping at the longest gap also keeps a long
    // run of failures from overflowing the duration.
    for (int i = 0; i < nFailed && d < longest; i++)
        d *= 2;
    return std::min(d, longest);
}

void PollTiming::restart(Clock::time_point now)
{
    atSlot = now;
    nFailed = 0;
}

void PollTiming::advance(Clock::time_point now)
{
    atSlot += currentPeriod();
    if (atSlot < now)
        atSlot = now;
}

void PollTiming::pollSoon(Clock::time_point now)
{
    atSlot = std::min(atSlot, now);
}

void PollTiming::record(Clock::duration took, bool bAnswered)
{
    // A ring: the ninth time overwrites the first.
    recent[nRecent++ % RECENT_POLLS] = took;
    nFailed = bAnswered ? 0 : nFailed + 1;
}

PollTiming::Clock::duration PollTiming::estimate() const
{
    if (nRecent == 0)
        return FIRST_POLL_ESTIMATE;
    Clock::duration longest{0};
    for (size_t i = 0; i < nRecent && i < RECENT_POLLS; i++)
        longest = std::max(longest, recent[i]);
    return longest;
}

bool PollTiming::mayPoll(Clock::time_point now, bool bPulse, Clock::time_point pulseEnd,
                         Clock::time_point& retryAt) const
{
    // With an estimate of 150 ms, a poll needs at least 155 ms left before the pulse ends.
    if (!bPulse || now + estimate() + PULSE_GUARD <= pulseEnd)
        return true;
    retryAt = pulseEnd + PULSE_GUARD;
    return false;
}

} // namespace tarvion
