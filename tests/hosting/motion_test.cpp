// The shared motion state against the built plug-in on the controller
// simulator (paced as a real line): what may run beside what, how pulses on
// two axes take turns, what a stop ends, and an unpark done at once.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "failures.h"
#include "motion.h"
#include "mount_on_simulator.h"
#include "mountpoll.h"

namespace {

using tarvion::MountMotion;
using tarvion::MountPoll;
using Refusal = MountMotion::Refusal;

const int N = MountDriverInterface::MD_NORTH;
const int S = MountDriverInterface::MD_SOUTH;
const int E = MountDriverInterface::MD_EAST;

class MotionTest : public ::testing::Test
{
protected:
    void start(bool bParked = false, bool bPulseNeedsTracking = false)
    {
        tarvion::SimOptions options = hardwareLikeOptions();
        options.startParked = bParked;
        std::string error;
        ASSERT_TRUE(mount.start(options, error)) << error;
        ASSERT_EQ(mount.driver->establishLink(), 0);
        ifs = tarvion::PluginInterfaces::of(mount.driver);
        ASSERT_EQ(ifs.missing(), nullptr);
        poll = std::make_unique<MountPoll>(MountPoll::Interfaces::of(mount.driver, nullptr));
        report = tarvion::CallReport(mount.serial);
        MountMotion::Policy policy;
        policy.bPulseNeedsTracking = bPulseNeedsTracking;
        motion = std::make_unique<MountMotion>(ifs, *poll, report, policy);
    }

    MountOnSimulator mount;
    tarvion::PluginInterfaces ifs;
    std::unique_ptr<MountPoll> poll;
    tarvion::CallReport report;
    std::unique_ptr<MountMotion> motion;
};

TEST_F(MotionTest, AnUnparkDoneAtOnceLetsAGotoFollowRightAway)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    ASSERT_TRUE(ifs.pPark->isParked());
    bool done = false;
    ASSERT_EQ(motion->startUnpark(done), 0) << motion->failedCall();
    EXPECT_TRUE(done);
    EXPECT_EQ(motion->slew(), MountMotion::Slew::NONE);
    EXPECT_EQ(motion->mayPulse(false, false), Refusal::NONE);
    // As a planetarium program sends them: the goto right behind the unpark.
    double ra = 0.0;
    double dec = 0.0;
    ASSERT_EQ(mount.driver->raDec(ra, dec, true), 0);
    EXPECT_EQ(motion->startGoto(ra < 23.0 ? ra + 0.5 : ra - 0.5, 10.0), 0) << motion->failedCall();
    EXPECT_EQ(motion->slew(), MountMotion::Slew::GOTO);
    EXPECT_EQ(motion->abort(), 0);
    EXPECT_EQ(motion->slew(), MountMotion::Slew::NONE);
}

TEST_F(MotionTest, PulsesOnTwoAxesTakeTurnsAndNoneIsCutShort)
{
    ASSERT_NO_FATAL_FAILURE(start());
    bool queued = true;
    ASSERT_EQ(motion->guide(N, 300, queued), 0);
    EXPECT_FALSE(queued);
    const auto firstEnd = motion->pulse().end;
    // The other axis waits; a newer pulse for it replaces the waiting one.
    ASSERT_EQ(motion->guide(E, 100, queued), 0);
    EXPECT_TRUE(queued);
    ASSERT_EQ(motion->guide(E, 200, queued), 0);
    EXPECT_TRUE(queued);
    EXPECT_EQ(motion->pulse().nDirection, N);
    EXPECT_EQ(motion->pulse().end, firstEnd);
    EXPECT_EQ(motion->queuedPulse().nMs, 200);
    // No manual move beside a pulse, running or waiting.
    EXPECT_EQ(motion->mayMove(S), Refusal::PULSE_RUNS);

    int ended = -1;
    int started = -1;
    ASSERT_EQ(motion->endPulse(ended, started), 0);
    EXPECT_EQ(ended, N);
    EXPECT_EQ(started, E);
    EXPECT_EQ(motion->pulse().nDirection, E);
    EXPECT_FALSE(motion->queuedPulse().bActive);
    ASSERT_EQ(motion->endPulse(ended, started), 0);
    EXPECT_EQ(ended, E);
    EXPECT_EQ(started, -1);
    EXPECT_FALSE(motion->pulse().bActive);
    EXPECT_EQ(motion->mayMove(S), Refusal::NONE);
}

TEST_F(MotionTest, APulseInTheSameDirectionIsLongerTheOppositeStartsAnew)
{
    ASSERT_NO_FATAL_FAILURE(start());
    bool queued = false;
    ASSERT_EQ(motion->guide(N, 100, queued), 0);
    const auto end = motion->pulse().end;
    ASSERT_EQ(motion->guide(N, 5000, queued), 0);
    EXPECT_GT(motion->pulse().end - end, std::chrono::seconds(4));
    ASSERT_EQ(motion->guide(S, 100, queued), 0);
    EXPECT_FALSE(queued);
    EXPECT_EQ(motion->pulse().nDirection, S);
    EXPECT_LT(motion->pulse().end - MountMotion::Clock::now(), std::chrono::milliseconds(200));
    // 0 ms asks nothing: the running pulse goes on.
    ASSERT_EQ(motion->guide(E, 0, queued), 0);
    EXPECT_FALSE(queued);
    EXPECT_EQ(motion->pulse().nDirection, S);
}

TEST_F(MotionTest, AStopEndsThePulseTheWaitingOneAndTheMove)
{
    ASSERT_NO_FATAL_FAILURE(start());
    bool queued = false;
    ASSERT_EQ(motion->guide(N, 5000, queued), 0);
    ASSERT_EQ(motion->guide(E, 5000, queued), 0);
    int dropped = -1;
    ASSERT_EQ(motion->stopManual(dropped), 0);
    EXPECT_EQ(dropped, E);
    EXPECT_FALSE(motion->pulse().bActive);
    EXPECT_FALSE(motion->queuedPulse().bActive);

    ASSERT_EQ(motion->startMove(N, 1), 0) << motion->failedCall();
    EXPECT_EQ(motion->mayMove(E), Refusal::OTHER_AXIS_MOVES);
    // The other direction on the same axis replaces the move.
    ASSERT_EQ(motion->startMove(S, 1), 0);
    EXPECT_EQ(motion->moveDirection(), S);
    // A stop for the other axis leaves this one moving.
    EXPECT_EQ(motion->endMove(E), 0);
    EXPECT_EQ(motion->moveDirection(), S);
    ASSERT_EQ(motion->stopManual(dropped), 0);
    EXPECT_EQ(dropped, -1);
    EXPECT_EQ(motion->moveDirection(), -1);
}

// A stop signal ends manual motion in every host; the goto only where the
// host's policy says so.
class MotionSignalTest : public MotionTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(MotionSignalTest, AbortsTheGotoOnlyWhereThePolicySays)
{
    const bool bAborts = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    MountMotion::Policy policy;
    policy.bSignalAbortsSlew = bAborts;
    MountMotion withPolicy(ifs, *poll, report, policy);
    double ra = 0.0;
    double dec = 0.0;
    ASSERT_EQ(mount.driver->raDec(ra, dec, true), 0);
    ASSERT_EQ(withPolicy.startGoto(ra < 20.0 ? ra + 3.0 : ra - 3.0, 10.0), 0) << withPolicy.failedCall();
    ASSERT_EQ(withPolicy.startMove(N, 1), 0) << withPolicy.failedCall();
    ASSERT_EQ(withPolicy.stopForSignal(), 0) << withPolicy.failedCall();
    EXPECT_EQ(withPolicy.moveDirection(), -1);
    EXPECT_EQ(withPolicy.slew(), bAborts ? MountMotion::Slew::NONE : MountMotion::Slew::GOTO);
    // The abort may still be on its way to the controller.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bAborts && mount.sim->state().slewing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(mount.sim->state().slewing, !bAborts);
    EXPECT_EQ(withPolicy.abort(), 0);
}

INSTANTIATE_TEST_SUITE_P(Policy, MotionSignalTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Aborts" : "RunsOn");
                         });

TEST_F(MotionTest, WhatAPulseMayRunBeside)
{
    ASSERT_NO_FATAL_FAILURE(start(false, true));
    const struct
    {
        bool parked;
        bool trackingOff;
        Refusal expected;
    } cases[] = {
        {false, false, Refusal::NONE},
        {true, false, Refusal::PARKED},
        // The host's own rule: this one (ASCOM's) needs tracking.
        {false, true, Refusal::TRACKING_OFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(motion->mayPulse(c.parked, c.trackingOff), c.expected) << c.parked << c.trackingOff;

    ASSERT_EQ(motion->startMove(N, 0), 0);
    EXPECT_EQ(motion->mayPulse(false, false), Refusal::MOVE_RUNS);
    ASSERT_EQ(motion->endMove(), 0);
    // A slew seen in a poll that nobody here started is followed as a goto.
    MountPoll::Result polled;
    polled.abAsked[MountPoll::SLEWING] = true;
    polled.bSlewing = true;
    EXPECT_TRUE(motion->follow(polled).bSlewFromElsewhere);
    EXPECT_EQ(motion->slew(), MountMotion::Slew::GOTO);
    EXPECT_EQ(motion->mayPulse(false, false), Refusal::SLEWING);
    MountPoll::Result ended;
    ended.bSlewEnded = true;
    EXPECT_TRUE(motion->follow(ended).bSlewEnded);
    EXPECT_EQ(motion->slew(), MountMotion::Slew::NONE);
}

} // namespace
