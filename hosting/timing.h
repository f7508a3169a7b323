#pragma once

#include <chrono>
#include <cstddef>

namespace tarvion {

// When a host polls the plug-in, for every host alike. Polls keep their
// period from start to start, so the time a poll takes does not push the next
// one. While the controller is silent the period doubles at each failed poll,
// up to MAX_PROBE_GAP, so that probes of a silent controller do not keep the
// line (and every client waiting behind it) busy; the first poll that gets an
// answer brings the period back. No poll starts that would still be on the
// line when a guide pulse's stop is due: the stop would wait behind its
// replies.
class PollTiming
{
public:
    using Clock = std::chrono::steady_clock;

    // How far from a pulse's end a poll keeps, and how early a pulse's stop may go.
    static constexpr Clock::duration PULSE_GUARD = std::chrono::milliseconds(5);
    // Until the first poll has run: a poll behind a slow USB adapter.
    static constexpr Clock::duration FIRST_POLL_ESTIMATE = std::chrono::milliseconds(150);
    // The longest pause between probes of a silent controller.
    static constexpr Clock::duration MAX_PROBE_GAP = std::chrono::seconds(8);
    // The polls whose longest time is taken for the next one's.
    static constexpr size_t RECENT_POLLS = 8;

    explicit PollTiming(Clock::duration period = std::chrono::seconds(1));

    void setPeriod(Clock::duration period) { dPeriod = period; }
    Clock::duration period() const { return dPeriod; }
    // The pause to the next poll: the period, doubled per failed poll in a row.
    Clock::duration currentPeriod() const;

    // A new link: the next poll is due at once and earlier failures are forgotten.
    void restart(Clock::time_point now);
    // When the next poll is due.
    Clock::time_point due() const { return atSlot; }
    // After a poll that started in its slot: the next slot, a period on. A
    // poll that ran past it, or a suspended machine, starts the rhythm afresh.
    void advance(Clock::time_point now);
    // A command changed what the poll reads: the next poll is due now.
    void pollSoon(Clock::time_point now);

    // A poll took this long and got an answer, or did not.
    void record(Clock::duration took, bool bAnswered);
    int failedPolls() const { return nFailed; }
    // How long the next poll will take: the longest of the recent ones.
    Clock::duration estimate() const;

    // Whether a poll may start now beside a running pulse ending at pulseEnd;
    // otherwise retryAt says when (just after the pulse's stop).
    bool mayPoll(Clock::time_point now, bool bPulse, Clock::time_point pulseEnd, Clock::time_point& retryAt) const;

private:
    Clock::duration dPeriod;
    Clock::time_point atSlot;
    int nFailed = 0;
    Clock::duration recent[RECENT_POLLS]{};
    size_t nRecent = 0;
};

} // namespace tarvion
