// The mount over time: slews, pier side, park, tracking drift, moves and rates.
#include "sim_fixture.h"

#include <erfa.h>
#include <erfam.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace simtest;
using tarvion::SimOptions;
using tarvion::SimState;
using tarvion::wrapHours12;

// Drives a simulated mount through its command line and checks where it points, and what it
// reports, as sky time passes. A test fills in SimOptions, calls startSim, sends commands through
// client or the fixture's helpers, then compares the replies and sim->state() with worked-out
// positions. Sky time normally moves by clock->advance, so timings can be checked to fractions of
// a second without waiting; two tests instead give startSim a speed and let the clock run. The
// parameter tables hold the expected numbers, so a changed axis speed, site latitude or sidereal
// rate means reworking them.
constexpr double kSiderealDegPerSec = 15.0410681 / 3600.0;

// The options must be complete before startSim takes them, so tests that need more settings change
// the returned copy first.
SimOptions startingAt(double dHa, double dDec)
{
    SimOptions o = fastOptions();
    o.startHaHours = dHa;
    o.startDecDeg = dDec;
    return o;
}

// ---------------------------------------------------------------- slews

struct SlewCase
{
    const char* name;
    double dStartHa, dStartDec, dTargetHa, dTargetDec;
    // The axis with the longer way to go sets this time, since both turn at once.
    double dMotionSeconds; // at 4 degrees a second, before the settle second
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as its type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const SlewCase& c, std::ostream* os)
{
    *os << c.name;
}

class SlewTiming : public SimFixture, public ::testing::WithParamInterface<SlewCase>
{
};

// Brackets the end of the slew: still moving 0.3 s before the expected time, finished 0.3 s after
// it. For EastSameSide that is 7.5 + 1 = 8.5 s, so the checks fall at 8.2 and 8.8 s.
TEST_P(SlewTiming, TakesItsTimeThenPointsAtTheTarget)
{
    const SlewCase& c = GetParam();
    startSim(startingAt(c.dStartHa, c.dStartDec));
    // The right ascension is fixed here, before the slew. The hour angle goes on growing while the
    // mount moves, so the end position is checked in RA, not HA.
    const double ra = raAtHa(c.dTargetHa);
    ASSERT_EQ(slewTo(ra, c.dTargetDec), "0#");
    EXPECT_TRUE(slewing());
    const double dTotal = c.dMotionSeconds + 1.0;
    clock->advance(dTotal - 0.3);
    EXPECT_TRUE(slewing()) << "ended early";
    EXPECT_TRUE(sim->state().slewing);
    clock->advance(0.6);
    EXPECT_FALSE(slewing()) << "still slewing";

    const SimState s = sim->state();
    // The target goes out in whole seconds of RA with the fraction cut off, hence the floor. The
    // wrap keeps a difference across 0 h small: 23.9999 against 0.0001 is 0.0002 h, not almost 24.
    EXPECT_NEAR(wrapHours12(s.raHours - std::floor(ra * 3600.0) / 3600.0), 0.0, 1e-6);
    EXPECT_NEAR(s.decDeg, c.dTargetDec, 1e-6);
    // A slew chooses the pier side for where the target is: never beyond the pole.
    EXPECT_EQ(client->ask("#:YGN#"), "0#");
}

// EastSameSide turns RA by 2 h, or 30 degrees, in 7.5 s, while Dec needs only 5 s for 20 degrees.
// EastToWest turns the RA axis 180 - 30 = 150 degrees in 37.5 s, and Dec goes 70 degrees up to the
// pole and 70 down, 140 degrees in 35 s, so RA decides. The lambda's names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SlewTiming,
    ::testing::Values(SlewCase{"EastSameSide", -3.0, 10.0, -1.0, 30.0, 7.5},
                      SlewCase{"DeclinationAxisLongest", -1.0, 0.0, -1.5, 60.0, 15.0},
                      SlewCase{"WestSameSide", 2.0, 10.0, 4.0, 10.0, 7.5},
                      // Changing sides turns the RA axis half round and the Dec axis over the pole.
                      SlewCase{"EastToWest", -1.0, 20.0, 1.0, 20.0, 37.5},
                      SlewCase{"WestToEast", 1.0, 20.0, -1.0, 20.0, 37.5}),
    [](const ::testing::TestParamInfo<SlewCase>& i) { return std::string(i.param.name); });

TEST_F(SimFixture, SlewOnARunningClock)
{
    startSim(startingAt(-3.0, 10.0), 10.0); // 10 sky seconds a real second
    ASSERT_EQ(slewTo(raAtHa(-1.0), 30.0), "0#");
    const auto t0 = std::chrono::steady_clock::now();
    // The limit of 3 real seconds is 30 sky seconds, so a slew that never ends fails the check
    // below instead of hanging the run.
    while (slewing() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double dSky = 10.0 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The EastSameSide move again, 7.5 s plus the settle second, which is about 0.85 s of real
    // time. The 1.5 sky seconds of slack are 0.15 s real, for polling and thread scheduling.
    EXPECT_NEAR(dSky, 8.5, 1.5);
}

TEST_F(SimFixture, PositionMovesDuringASlewAndStopHoldsIt)
{
    startSim(startingAt(-1.0, 0.0));
    ASSERT_EQ(slewTo(raAtHa(-1.5), 60.0), "0#");
    clock->advance(7.5); // half of the Dec axis's 15 s
    EXPECT_NEAR(sim->state().decDeg, 30.0, 0.01);
    quiet(":Q#");
    EXPECT_FALSE(slewing());
    const SimState held = sim->state();
    // Far longer than the rest of the slew would take, so one that was only paused, or that
    // carried on unseen, would show in the position.
    clock->advance(600.0);
    const SimState later = sim->state();
    EXPECT_NEAR(later.decDeg, held.decDeg, 1e-9);
    EXPECT_NEAR(later.raHours, held.raHours, 1e-9); // tracking keeps RA
}

struct RefusedSlewCase
{
    const char* name;
    bool bSetTarget;
    // Not read when bSetTarget is false.
    double dHa, dDec;
    const char* expected;
};

void PrintTo(const RefusedSlewCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedSlew : public SimFixture, public ::testing::WithParamInterface<RefusedSlewCase>
{
};

TEST_P(RefusedSlew, DoesNotMove)
{
    startSim();
    const RefusedSlewCase& c = GetParam();
    if (c.bSetTarget) {
        ASSERT_TRUE(target(raAtHa(c.dHa), c.dDec));
    }
    // Taken after the target is set, so the comparison covers only what the refused slew command
    // does.
    const SimState before = sim->state();
    EXPECT_EQ(client->ask(":MS#"), c.expected);
    EXPECT_FALSE(slewing());
    clock->advance(30.0);
    EXPECT_NEAR(sim->state().decDeg, before.decDeg, 1e-9);
}

// At latitude 48 a star on the meridian at Dec -50 stands at 90 - 48 - 50 = -8 degrees. Near HA 12
// a star at Dec 30 passes under the pole at about 30 - 42 = -12 degrees, so the northern case is
// below the horizon too.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSlew,
    ::testing::Values(RefusedSlewCase{"BelowHorizonSouth", true, 0.0, -50.0, "1Object below horizon#"},
                      RefusedSlewCase{"BelowHorizonNorth", true, 11.5, 30.0, "1Object below horizon#"},
                      RefusedSlewCase{"NoTarget", false, 0.0, 0.0, "2No object selected#"}),
    [](const ::testing::TestParamInfo<RefusedSlewCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- pier side

struct PierCase
{
    const char* name;
    double dTargetHa;
    double dHoursTracked; // after the slew
    const char* expected;
};

void PrintTo(const PierCase& c, std::ostream* os)
{
    *os << c.name;
}

class PierSide : public SimFixture, public ::testing::WithParamInterface<PierCase>
{
};

// The slew picks the side and tracking never changes it; only the reply changes, once the tube has
// been carried over the meridian. "1#" therefore means an east-side slew now pointing west, and a
// slew made to the west stays "0#" however long it tracks.
TEST_P(PierSide, FollowsTheSideOfTheLastSlew)
{
    const PierCase& c = GetParam();
    startSim();
    ASSERT_EQ(slewTo(raAtHa(c.dTargetHa), 20.0), "0#");
    clock->advance(60.0);
    ASSERT_FALSE(slewing());
    // Tracking holds RA, so HA grows with the clock, and the minute waited above adds about 0.017
    // h. From -0.5, 0.45 h ends near -0.03, still east, and 0.55 h near +0.07, just across.
    clock->advance(c.dHoursTracked * 3600.0);
    EXPECT_EQ(client->ask("#:YGN#"), c.expected) << "at HA " << sim->state().hourAngleHours;
    // The state holds a number and the reply a digit with '#', so "1#" is compared as 1.
    EXPECT_EQ(sim->state().pierSide, c.expected[0] - '0');
}

INSTANTIATE_TEST_SUITE_P(
    Table, PierSide,
    ::testing::Values(PierCase{"EastJustArrived", -0.5, 0.0, "0#"}, PierCase{"EastNotYetAcross", -0.5, 0.45, "0#"},
                      PierCase{"EastTrackedAcross", -0.5, 0.55, "1#"}, PierCase{"EastFarAcross", -0.5, 5.0, "1#"},
                      PierCase{"WestJustArrived", 0.5, 0.0, "0#"}, PierCase{"WestTrackedOn", 0.5, 5.0, "0#"}),
    [](const ::testing::TestParamInfo<PierCase>& i) { return std::string(i.param.name); });

// Tracking past the meridian and then slewing to the same coordinates: the flip a mount makes.
class Flip : public SimFixture, public ::testing::WithParamInterface<const char*>
{
};

// Both commands must bring the tube back to the normal side without changing the coordinates. The
// hour and a half turn of setup puts the target at about HA +0.3 while the mount is still on its
// east-slew side.
TEST_P(Flip, ReturnsToTheNormalSide)
{
    startSim();
    const double ra = raAtHa(-0.2);
    ASSERT_EQ(slewTo(ra, 20.0), "0#");
    clock->advance(60.0);
    clock->advance(0.5 * 3600.0);
    ASSERT_EQ(client->ask("#:YGN#"), "1#");
    // Switches to the long replies, so the before and after positions are compared to the second
    // instead of the coarser short form.
    quiet("#:U#");
    const std::string raBefore = client->ask(":GR#");
    const std::string decBefore = client->ask(":GD#");

    // Copied into a std::string so that == below compares the text, not the pointers.
    const std::string command = GetParam();
    if (command == "#:YW#")
        EXPECT_EQ(client->ask(command), "1#");
    else
        EXPECT_EQ(client->ask(command), "0#"); // the target is still set
    // With the coordinates unchanged the RA axis makes a full half turn: 180 degrees at 4 a second
    // is 45 s, plus the settle second. The checks at 20 and 50 s fall on either side of that.
    clock->advance(20.0);
    EXPECT_TRUE(slewing()) << "a flip turns both axes a long way";
    clock->advance(30.0);
    ASSERT_FALSE(slewing());
    EXPECT_EQ(client->ask("#:YGN#"), "0#");
    EXPECT_EQ(client->ask(":GR#"), raBefore);
    EXPECT_EQ(client->ask(":GD#"), decBefore);
    // By now the target is past HA +3, yet still on its proper side, because the flip was a slew
    // to the west.
    clock->advance(3.0 * 3600.0);
    EXPECT_EQ(client->ask("#:YGN#"), "0#");
}

INSTANTIATE_TEST_SUITE_P(SlewOrTubeSwap, Flip, ::testing::Values(":MS#", "#:YW#"));

TEST_F(SimFixture, SyncKeepsThePierConfiguration)
{
    startSim(startingAt(-1.0, 20.0));
    ASSERT_TRUE(target(raAtHa(0.5), 20.0));
    // Sync answers with two strings, each ending in '#', so both have to be read or the second
    // would be taken for the next command's reply.
    client->ask("#:CM#", 2);
    // Not moved, so still on the east-slew side, now pointing west of the meridian.
    EXPECT_EQ(client->ask("#:YGN#"), "1#");
    // The tolerance of 0.001 h is 3.6 s, which leaves room for the target's RA being sent in whole
    // seconds.
    EXPECT_NEAR(sim->state().hourAngleHours, 0.5, 1e-3);
}

// ---------------------------------------------------------------- park

// Alt/az that HA -1 h, Dec 60 has at the default site: 10 s of Dec-axis travel from the start.
void parkAltAz(double& alt, double& az)
{
    double dAz = 0.0, dEl = 0.0;
    // ERFA works in radians and takes hour angle, declination and latitude in that order. It gives
    // azimuth before elevation, the reverse of this function's outputs. HA -1 h is -15 degrees,
    // and 48 is the site latitude.
    eraHd2ae(-15.0 * ERFA_DD2R, 60.0 * ERFA_DD2R, 48.0 * ERFA_DD2R, &dAz, &dEl);
    alt = dEl * ERFA_DR2D;
    az = dAz * ERFA_DR2D;
}

struct ParkPoint
{
    // Measured from the park command, not from the row before, so the rows must be in rising
    // order.
    double dAt; // sky seconds after "#:YH#"
    const char *parking, *parked, *slewingReply, *tracking;
};

TEST_F(SimFixture, ParkRunsThenHolds)
{
    SimOptions o = startingAt(-1.0, 20.0);
    parkAltAz(o.parkAltDeg, o.parkAzDeg);
    startSim(o);
    EXPECT_EQ(client->ask("#:YGh#"), "1#");
    EXPECT_EQ(client->ask("#:YGk#"), "0#");
    ASSERT_EQ(client->ask("#:YH#"), "1#");

    // The Dec axis goes from 20 to 60 degrees in 10 s, and the settle second ends the park at 11
    // s; 10.8 and 11.2 bracket that. Tracking is still reported as on until the mount is parked,
    // and the last row shows that nothing changes an hour later.
    const ParkPoint points[] = {
        {0.0, "1#", "0#", "1#", "1#"},  {5.0, "1#", "0#", "1#", "1#"},    {10.8, "1#", "0#", "1#", "1#"},
        {11.2, "0#", "1#", "0#", "0#"}, {3600.0, "0#", "1#", "0#", "0#"},
    };
    double dNow = 0.0;
    for (const ParkPoint& p : points) {
        // advance takes a step, so the time already passed is taken off: from 5.0 to 10.8 it moves
        // 5.8 s.
        clock->advance(p.dAt - dNow);
        dNow = p.dAt;
        SCOPED_TRACE(testing::Message() << "at " << p.dAt << " s");
        EXPECT_EQ(client->ask("#:YGj#"), p.parking);
        EXPECT_EQ(client->ask("#:YGk#"), p.parked);
        EXPECT_EQ(client->ask("#:YGi#"), p.slewingReply);
        EXPECT_EQ(client->ask("#:YGS#"), p.tracking);
    }
    // Parked means still: alt/az stay at the park position while the sky turns.
    const SimState s = sim->state();
    EXPECT_NEAR(s.altitudeDeg, o.parkAltDeg, 1e-6);
    EXPECT_NEAR(s.azimuthDeg, o.parkAzDeg, 1e-6);
    EXPECT_NEAR(s.hourAngleHours, -1.0, 1e-6);

    // Parked, the mount refuses to move.
    EXPECT_EQ(client->ask(":MS#")[0], '2');
    EXPECT_EQ(client->askByte("#:YSS1,0#"), "0");
    // A move command gets no reply, so a refusal can only be seen in the unchanged declination
    // below.
    quiet(":Mn#");
    clock->advance(10.0);
    EXPECT_NEAR(sim->state().decDeg, 60.0, 1e-6);

    ASSERT_EQ(client->ask("#:YL#"), "1#");
    EXPECT_EQ(client->ask("#:YGk#"), "0#");
    EXPECT_EQ(client->ask("#:YGS#"), "1#") << "unpark resumes the tracking it had";
}

TEST_F(SimFixture, ParkNeedsAPosition)
{
    SimOptions o = fastOptions();
    // Without a position the park command must answer "0#" and start nothing; setting one over the
    // wire is enough to make it work.
    o.parkDefined = false;
    startSim(o);
    EXPECT_EQ(client->ask("#:YGh#"), "0#");
    EXPECT_EQ(client->ask("#:YH#"), "0#");
    EXPECT_EQ(client->ask("#:YGj#"), "0#");

    ASSERT_EQ(client->askByte("#:YSX+30.0000,180.0000#"), "1");
    EXPECT_EQ(client->ask("#:YGh#"), "1#");
    ASSERT_EQ(client->ask("#:YH#"), "1#");
    clock->advance(120.0);
    EXPECT_EQ(client->ask("#:YGk#"), "1#");
    EXPECT_EQ(client->ask(":GA#"), "+30*00:00#");
    EXPECT_EQ(client->ask(":GZ#"), "180*00:00#");
}

TEST_F(SimFixture, StopDuringParkLeavesItUnparked)
{
    startSim();
    ASSERT_EQ(client->ask("#:YH#"), "1#");
    clock->advance(2.0);
    quiet(":Q#");
    // Longer than any full park takes, so the park must have been dropped, not merely delayed.
    clock->advance(120.0);
    EXPECT_EQ(client->ask("#:YGj#"), "0#");
    EXPECT_EQ(client->ask("#:YGk#"), "0#");
}

TEST_F(SimFixture, DefaultParkIsThePole)
{
    SimOptions o = fastOptions();
    o.startParked = true;
    startSim(o);
    EXPECT_EQ(client->ask("#:YGk#"), "1#");
    EXPECT_EQ(client->ask("#:YGS#"), "0#");
    EXPECT_NEAR(sim->state().decDeg, 90.0, 1e-6);
    ASSERT_EQ(client->ask("#:YL#"), "1#");
    EXPECT_EQ(client->ask("#:YGS#"), "1#");
}

// ---------------------------------------------------------------- tracking

struct DriftCase
{
    const char* command;
    double dRaHoursPerHour;
};

void PrintTo(const DriftCase& c, std::ostream* os)
{
    *os << c.command;
}

class TrackingDrift : public SimFixture, public ::testing::WithParamInterface<DriftCase>
{
};

// Over one hour the RA drift is the gap between the sidereal rate and the mode's own rate, while
// Dec must not move at all.
TEST_P(TrackingDrift, RaMovesAtTheModesRate)
{
    startSim();
    ASSERT_EQ(client->askByte(GetParam().command), "1");
    const SimState before = sim->state();
    clock->advance(3600.0);
    const SimState after = sim->state();
    EXPECT_NEAR(wrapHours12(after.raHours - before.raHours), GetParam().dRaHoursPerHour, 1e-6);
    EXPECT_NEAR(after.decDeg, before.decDeg, 1e-12);
}

// The rates are arcseconds a second, which over 3600 s become the same number of degrees, and
// dividing by 15 gives hours. Mode 3 lags the sky by 15.0410681 - 15 = 0.0410681, so RA gains
// 0.0410681 / 15, about 0.0027 h. With tracking off RA gains the whole sidereal hour.
INSTANTIATE_TEST_SUITE_P(Table, TrackingDrift,
                         ::testing::Values(DriftCase{"#:YSS0,0#", 1.0027379}, // stopped: HA held, RA runs
                                           DriftCase{"#:YSS1,0#", 0.0}, DriftCase{"#:YSS2,0#", 0.5490149 / 15.0},
                                           DriftCase{"#:YSS3,0#", 0.0410681 / 15.0}));

// While tracking, the mount holds RA, so a new longitude changes its hour angle; when stopped, it
// holds HA and the RA changes instead. Longitude is sent west-positive, so 345 means 15 E, where
// sidereal time is one hour ahead of longitude 0.
TEST_F(SimFixture, SiteChangeKeepsWhatTheMountHolds)
{
    startSim();
    const SimState tracking = sim->state();
    ASSERT_EQ(client->askByte("#:Sg 000*00:00#"), "1"); // 11 E to 0
    EXPECT_NEAR(sim->state().raHours, tracking.raHours, 1e-9);

    ASSERT_EQ(client->askByte("#:YSS0,0#"), "1");
    const SimState stopped = sim->state();
    ASSERT_EQ(client->askByte("#:Sg 345*00:00#"), "1"); // 15 E: one hour later
    EXPECT_NEAR(sim->state().hourAngleHours, stopped.hourAngleHours, 1e-9);
    EXPECT_NEAR(wrapHours12(sim->state().raHours - stopped.raHours), 1.0, 1e-9);
}

// ---------------------------------------------------------------- rates and moves

struct WireRateCase
{
    const char* firmware;
    const char* command;
    const char* expected;
};

void PrintTo(const WireRateCase& c, std::ostream* os)
{
    *os << c.firmware << " " << c.command;
}

class WireRates : public SimFixture, public ::testing::WithParamInterface<WireRateCase>
{
};

TEST_P(WireRates, UseTheFirmwaresUnits)
{
    SimOptions o = fastOptions();
    o.firmware = GetParam().firmware;
    startSim(o);
    EXPECT_EQ(client->ask(GetParam().command), GetParam().expected);
}

// V4 firmware sends the B to E rates in tenths of sidereal and later ones in whole multiples, so 8
// times is "80,80#" or "8,8#". The A rate is in tenths for both: "3,3#" is 0.3.
INSTANTIATE_TEST_SUITE_P(
    Table, WireRates,
    ::testing::Values(WireRateCase{"V5.74a", "#:YGA#", "3,3#"}, WireRateCase{"V4.20b", "#:YGA#", "3,3#"},
                      WireRateCase{"V5.74a", "#:YGB#", "8,8#"}, WireRateCase{"V4.20b", "#:YGB#", "80,80#"},
                      WireRateCase{"V5.74a", "#:YGC#", "64,64#"}, WireRateCase{"V4.20b", "#:YGC#", "640,640#"},
                      WireRateCase{"V5.74a", "#:YGD#", "600,600#"}, WireRateCase{"V4.20b", "#:YGD#", "6000,6000#"},
                      WireRateCase{"V5.74a", "#:YGE#", "900,900#"}, WireRateCase{"V4.20b", "#:YGE#", "9000,9000#"},
                      WireRateCase{"V6.01", "#:YGB#", "8,8#"}));

struct MoveCase
{
    const char* firmware;
    const char* select;
    const char* setRates; // nullptr: the defaults
    double dTimesSidereal;
};

void PrintTo(const MoveCase& c, std::ostream* os)
{
    *os << c.firmware << " " << c.select << (c.setRates ? c.setRates : "");
}

class MoveRate : public SimFixture, public ::testing::WithParamInterface<MoveCase>
{
};

TEST_P(MoveRate, MovesAtTheSelectedSpeedUntilStopped)
{
    const MoveCase& c = GetParam();
    SimOptions o = fastOptions();
    o.firmware = c.firmware;
    startSim(o);
    // Custom rates are in the firmware's own units: 200 on V4.20b and 20 on V5.74a must both move
    // at 20 times sidereal.
    if (c.setRates) {
        ASSERT_EQ(client->askByte(c.setRates), "1");
    }
    quiet(c.select);
    const SimState before = sim->state();
    quiet(":Mn#");
    quiet(":Mw#");
    clock->advance(10.0);
    quiet(":Qn#");
    quiet(":Qw#");
    const SimState moved = sim->state();
    // At 8 times sidereal, 10 s gives 8 * 0.004178 * 10, about 0.334 degrees on each axis, or
    // 0.0223 h of RA.
    const double dDeg = c.dTimesSidereal * kSiderealDegPerSec * 10.0;
    EXPECT_NEAR(moved.decDeg - before.decDeg, dDeg, 1e-6);
    EXPECT_NEAR(wrapHours12(before.raHours - moved.raHours), dDeg / 15.0, 1e-6); // west: RA falls
    // A second wait with no move running: Dec must stay put, and RA must hold because tracking
    // takes over again.
    clock->advance(10.0);
    EXPECT_NEAR(sim->state().decDeg, moved.decDeg, 1e-9);
    EXPECT_NEAR(sim->state().raHours, moved.raHours, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MoveRate,
    ::testing::Values(MoveCase{"V5.74a", "#:RG#", nullptr, 0.3}, MoveCase{"V4.20b", "#:RG#", nullptr, 0.3},
                      MoveCase{"V5.74a", "#:RC#", nullptr, 8.0}, MoveCase{"V4.20b", "#:RC#", nullptr, 8.0},
                      MoveCase{"V5.74a", "#:RM#", nullptr, 64.0}, MoveCase{"V4.20b", "#:RM#", nullptr, 64.0},
                      MoveCase{"V5.74a", "#:RS#", nullptr, 600.0}, MoveCase{"V4.20b", "#:RS#", nullptr, 600.0},
                      MoveCase{"V5.74a", "#:RC#", "#:YSB20,20#", 20.0},
                      MoveCase{"V4.20b", "#:RC#", "#:YSB200,200#", 20.0},
                      MoveCase{"V5.74a", "#:RG#", "#:YSA5,5#", 0.5}));

// Stopping south and west must leave the north and east moves running; only the matching stops end
// them. In the state, north is +1 on Dec and east is -1 on RA.
TEST_F(SimFixture, StopEndsOnlyItsOwnDirection)
{
    startSim();
    quiet("#:RS#");
    quiet(":Mn#");
    quiet(":Me#");
    quiet(":Qs#");
    quiet(":Qw#");
    SimState s = sim->state();
    EXPECT_EQ(s.moveDec, 1);
    EXPECT_EQ(s.moveRa, -1);
    const double dDec = s.decDeg;
    clock->advance(1.0);
    EXPECT_GT(sim->state().decDeg, dDec);
    quiet(":Qn#");
    quiet(":Qe#");
    s = sim->state();
    EXPECT_EQ(s.moveDec, 0);
    EXPECT_EQ(s.moveRa, 0);
}

// ---------------------------------------------------------------- concurrency

TEST_F(SimFixture, StateReadsWhileServing)
{
    // At 50 sky seconds a second, the 40 degree slew and its settle second, 11 s in all, last
    // about 0.22 s real, time enough for the reader to overlap it.
    startSim(startingAt(-1.0, 0.0), 50.0);
    std::atomic<bool> bDone{false};
    std::atomic<int> nBackwards{0}, nReads{0};
    std::thread reader([&] {
        // Below any real declination, so the first read cannot count as a step back.
        double dLast = -91.0;
        while (!bDone.load()) {
            const SimState s = sim->state();
            // Dec only rises in this slew, so a lower value than the last would mean a read caught
            // the state half updated or out of order.
            if (s.decDeg < dLast - 1e-9)
                nBackwards.fetch_add(1);
            dLast = s.decDeg;
            nReads.fetch_add(1);
        }
    });
    ASSERT_EQ(slewTo(raAtHa(-1.0), 40.0), "0#");
    while (slewing())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Must come before join, since the reader loops until it sees this flag.
    bDone.store(true);
    reader.join();
    // Shows that the reader really ran during the slew; with no reads, the check for backward
    // steps would pass without testing anything.
    EXPECT_GT(nReads.load(), 10);
    EXPECT_EQ(nBackwards.load(), 0) << "a one-way slew went backwards";
    EXPECT_NEAR(sim->state().decDeg, 40.0, 1e-6);
}

} // namespace
