// Poll timing for every host: start to start, fewer probes of a silent
// controller, and no poll over a guide pulse's stop. Judged on given times,
// never on the machine's clock.

#include <chrono>

#include <gtest/gtest.h>

#include "timing.h"

namespace {

using tarvion::PollTiming;
using Clock = PollTiming::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

TEST(PollTiming, SlotsKeepThePeriodFromStartToStart)
{
    PollTiming timing(milliseconds(250));
    timing.restart(T0);
    EXPECT_EQ(timing.due(), T0);
    // Polls that take 40 ms each push nothing.
    for (int i = 1; i <= 4; i++) {
        timing.record(milliseconds(40), true);
        timing.advance(T0 + milliseconds(250 * (i - 1) + 40));
        EXPECT_EQ(timing.due(), T0 + milliseconds(250 * i)) << i;
    }
    // A poll that ran past its successor's slot starts the rhythm afresh.
    timing.advance(T0 + seconds(5));
    EXPECT_EQ(timing.due(), T0 + seconds(5));
    // A command brings the next poll forward, never back.
    timing.pollSoon(T0 + seconds(4));
    EXPECT_EQ(timing.due(), T0 + seconds(4));
    timing.pollSoon(T0 + seconds(9));
    EXPECT_EQ(timing.due(), T0 + seconds(4));
}

TEST(PollTiming, ASilentControllerIsProbedLessOftenUntilItAnswers)
{
    const struct
    {
        int periodMs;
        int expectedMs[6]; // the pause after 0 .. 5 failed polls in a row
    } cases[] = {
        {1000, {1000, 2000, 4000, 8000, 8000, 8000}},
        {250, {250, 500, 1000, 2000, 4000, 8000}},
        // A period longer than the longest probe gap is kept.
        {10000, {10000, 10000, 10000, 10000, 10000, 10000}},
    };
    for (const auto& c : cases) {
        PollTiming timing(milliseconds(c.periodMs));
        timing.restart(T0);
        for (int failed = 0; failed < 6; failed++) {
            EXPECT_EQ(timing.currentPeriod(), milliseconds(c.expectedMs[failed])) << c.periodMs << " " << failed;
            timing.record(milliseconds(10), false);
        }
        // The first answer brings the period back, and so does a new link.
        timing.record(milliseconds(10), true);
        EXPECT_EQ(timing.currentPeriod(), milliseconds(c.periodMs));
        timing.record(milliseconds(10), false);
        timing.restart(T0);
        EXPECT_EQ(timing.failedPolls(), 0);
    }
}

TEST(PollTiming, NoPollStartsThatWouldStillRunAtAPulsesStop)
{
    PollTiming timing;
    timing.restart(T0);
    Clock::time_point retry;
    // Before any poll ran, one is taken to last as long as behind a slow adapter.
    EXPECT_FALSE(timing.mayPoll(T0, true, T0 + milliseconds(100), retry));
    EXPECT_EQ(retry, T0 + milliseconds(100) + PollTiming::PULSE_GUARD);
    // Then the longest of the recent polls counts.
    timing.record(milliseconds(30), true);
    timing.record(milliseconds(15), true);
    EXPECT_TRUE(timing.mayPoll(T0, true, T0 + milliseconds(35), retry));
    EXPECT_FALSE(timing.mayPoll(T0, true, T0 + milliseconds(34), retry));
    EXPECT_TRUE(timing.mayPoll(T0, false, T0, retry));
    // A long poll ages out after the recent ones.
    for (size_t i = 0; i < PollTiming::RECENT_POLLS; i++)
        timing.record(milliseconds(15), true);
    EXPECT_EQ(timing.estimate(), milliseconds(15));
}

} // namespace
