/*
 * Checks sidereal time, hour angle, the wrapping of hours and the sky clock against known values.
 * The astronomy tests pass Unix times straight to pure functions, so they do not depend on when
 * they run; two of them are tables whose rows become separately named tests. The wrap test pins
 * the half-open ranges that those tables rely on. The clock tests go from a frozen clock to
 * running ones, which are compared with real time within a tolerance, and end with the text form
 * of a clock's speed and epoch.
 */
#include "sky_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace {

using tarvion::hourAngleHours;
using tarvion::localSiderealHours;

constexpr double kJ2000Unix = 946728000.0; // 2000-01-01 12:00:00 UTC
constexpr double kSiderealDaySeconds = 86164.0905;

// The tolerance of 2e-4 h is 0.72 s, which leaves room for the 0.36 s (1e-4 h) that comes from
// feeding UTC where UT1 is meant.
TEST(SiderealTime, MatchesTheAlmanacAtJ2000)
{
    // Greenwich mean sidereal time at J2000.0 is 18h 41m 50.548s; UT1 - UTC was 0.36 s then.
    EXPECT_NEAR(localSiderealHours(kJ2000Unix, 0.0), 18.697374558, 2e-4);
}

struct LstCase
{
    const char* pszName;
    double dUnix, dLonA, dLonB, dDeltaSeconds;
    double dExpectedShiftHours; // LST(t + delta, lonB) - LST(t, lonA), wrapped to [-12, 12)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would show the row as raw bytes.
void PrintTo(const LstCase& c, std::ostream* os)
{
    *os << c.pszName;
}

class SiderealTimeShift : public ::testing::TestWithParam<LstCase>
{
};

TEST_P(SiderealTimeShift, AdvancesWithLongitudeAndTime)
{
    const LstCase& c = GetParam();
    // Each sidereal time lies in [0, 24), so the plain difference can be a whole day off: from
    // 23.5 h to 0.5 h it is -23, which wraps to the true +1.
    const double dShift = tarvion::wrapHours12(localSiderealHours(c.dUnix + c.dDeltaSeconds, c.dLonB) -
                                               localSiderealHours(c.dUnix, c.dLonA));
    EXPECT_NEAR(dShift, c.dExpectedShiftHours, 2e-6);
}

// Fifteen degrees make one hour, so going from 11 to -79 degrees is -90 / 15 = -6 h. A solar day
// is 86400 / 86164.0905 * 24 = 24.0657098 sidereal hours, of which the wrap leaves 0.0657098.
INSTANTIATE_TEST_SUITE_P(
    Table, SiderealTimeShift,
    ::testing::Values(LstCase{"FifteenDegreesEastIsOneHourLater", kJ2000Unix, 0.0, 15.0, 0.0, 1.0},
                      LstCase{"WestIsEarlier", kJ2000Unix, 11.0, -79.0, 0.0, -6.0},
                      LstCase{"OneSiderealDay", 1709672863.0, 11.0, 11.0, kSiderealDaySeconds, 0.0},
                      LstCase{"SolarDayGains3m56s", 1709672863.0, 11.0, 11.0, 86400.0, 0.0657098}, // 3m 56.555s
                      LstCase{"OneSolarHour", 1709672863.0, 11.0, 11.0, 3600.0, 1.0027379}),
    [](const ::testing::TestParamInfo<LstCase>& info) { return std::string(info.param.pszName); });

TEST(SiderealTime, StaysInRange)
{
    // The 177 steps of 977 s span almost two days, so the result passes 24 h at each longitude.
    for (int i = 0; i < 177; ++i) {
        const double t = kJ2000Unix + 977.0 * i;
        for (double lon : {-180.0, -11.5, 0.0, 11.0, 179.9, 359.0}) {
            const double d = localSiderealHours(t, lon);
            ASSERT_GE(d, 0.0);
            ASSERT_LT(d, 24.0);
        }
    }
}

struct HaCase
{
    double dLstOffsetHours; // RA = LST - offset
    double dExpectedHa;
};

void PrintTo(const HaCase& c, std::ostream* os)
{
    *os << "LST - " << c.dLstOffsetHours << " h -> HA " << c.dExpectedHa << " h";
}

class HourAngle : public ::testing::TestWithParam<HaCase>
{
};

TEST_P(HourAngle, IsPositiveWestAndWrapped)
{
    const double t = 1709672863.0, lon = 11.0;
    const double ra = tarvion::wrapHours24(localSiderealHours(t, lon) - GetParam().dLstOffsetHours);
    EXPECT_NEAR(hourAngleHours(t, lon, ra), GetParam().dExpectedHa, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Table, HourAngle,
                         ::testing::Values(HaCase{0.0, 0.0}, HaCase{1.5, 1.5}, HaCase{-2.0, -2.0}, HaCase{11.75, 11.75},
                                           HaCase{12.0, -12.0}, HaCase{13.0, -11.0}, HaCase{-13.0, 11.0}),
                         // RaBehindLst_minus2h: RA two hours ahead of the sidereal time.
                         [](const ::testing::TestParamInfo<HaCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique: 11.75 becomes RaBehindLst_11p75h.
                             std::ostringstream text;
                             text << info.param.dLstOffsetHours;
                             std::string name = "RaBehindLst_";
                             for (char c : text.str())
                                 name += c == '-'   ? std::string("minus")
                                         : c == '.' ? std::string("p")
                                                    : std::string(1, c);
                             return name + "h";
                         });

TEST(Wrap, CoversTheEdges)
{
    EXPECT_DOUBLE_EQ(tarvion::wrapHours24(24.0), 0.0);
    // Adding 24 to so small a negative number rounds to exactly 24.0, which is outside [0, 24) and
    // has to come back as 0.
    EXPECT_DOUBLE_EQ(tarvion::wrapHours24(-1e-17), 0.0);
    EXPECT_DOUBLE_EQ(tarvion::wrapHours24(-0.5), 23.5);
    EXPECT_DOUBLE_EQ(tarvion::wrapHours12(12.0), -12.0);
    EXPECT_DOUBLE_EQ(tarvion::wrapHours12(-12.0), -12.0);
    EXPECT_DOUBLE_EQ(tarvion::wrapHours12(23.0), -1.0);
}

TEST(SkyClockTest, FrozenClockMovesOnlyByAdvance)
{
    tarvion::SkyClock clock(0.0, 1000.0);
    EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_DOUBLE_EQ(clock.now(), 1000.0);
    clock.advance(12.5);
    clock.advance(-2.5);
    EXPECT_DOUBLE_EQ(clock.now(), 1010.0);
    EXPECT_DOUBLE_EQ(clock.speed(), 0.0);
}

TEST(SkyClockTest, RunsAtItsSpeedFromTheRealTime)
{
    const double dReal = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    tarvion::SkyClock normal;
    EXPECT_NEAR(normal.now(), dReal, 1.0);

    tarvion::SkyClock fast(200.0, 0.0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double dRealElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The sleep may overrun, so the measured time is used; the margin of 4 sky seconds allows 20
    // ms of real delay.
    EXPECT_NEAR(fast.now(), 200.0 * dRealElapsed, 200.0 * 0.02);
}

// A test's clock from the command line or the environment: taken only whole.
TEST(SkyClockText, SpeedAndEpochOrNothing)
{
    const struct
    {
        const char* pszText;
        bool bOk;
        double dSpeed;
        double dEpoch;
    } cases[] = {
        {"60,1700000000", true, 60.0, 1700000000.0},
        {"1,0", true, 1.0, 0.0},
        {"0.5,-12.5", true, 0.5, -12.5},
        {"0,1700000000", false, 0, 0},
        {"-2,1700000000", false, 0, 0},
        {"2000000,1", false, 0, 0},
        {"nan,1", false, 0, 0},
        {"60", false, 0, 0},
        {"60,", false, 0, 0},
        {"60,17x", false, 0, 0},
        {",1", false, 0, 0},
    };
    for (const auto& c : cases) {
        // No accepted speed is negative, so -1 still being there shows that a refused text left
        // the speed untouched.
        double dSpeed = -1.0;
        double dEpoch = -1.0;
        EXPECT_EQ(tarvion::parseSkyClock(c.pszText, dSpeed, dEpoch), c.bOk) << c.pszText;
        if (c.bOk) {
            EXPECT_EQ(dSpeed, c.dSpeed) << c.pszText;
            EXPECT_EQ(dEpoch, c.dEpoch) << c.pszText;
        } else {
            EXPECT_EQ(dSpeed, -1.0) << c.pszText;
        }
    }
    // Started at EPOCH and SPEED times faster: that far on now.
    const double dRealNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The epoch lies 100 s back, so at speed 10 the clock has covered 1000 s and reads 900 s ahead
    // of real time.
    const auto clock = tarvion::skyClockSince(10.0, dRealNow - 100.0);
    EXPECT_NEAR(clock->now(), dRealNow - 100.0 + 1000.0, 5.0);
}

} // namespace
