// Coordinate texts through the host's operations: the controller's position
// replies as raDec (and the park-position button) read them, and the target
// texts that startSlewTo puts on the wire.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin_test_util.h"

namespace {

// Checks coordinate texts in both directions on a driver linked to a scripted serial port. The
// reply tests script the controller's answers, call raDec or press the park-position button, and
// compare the parsed numbers or the text sent back; the target tests call startSlewTo and compare
// the commands on the wire. The fixtures build on each other: the base prepares the rig, Linked
// links it, and SlewTarget adds the replies a slew needs. Replies must be scripted before the
// operation runs, and most expected command lists are complete and ordered, so an extra or
// reordered exchange fails the test.
class Linked : public DriverTest
{
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because link() works on the rig it prepares.
        DriverTest::SetUp();
        link();
    }
};

// ---------------------------------------------------------- right ascension

struct ParseCase
{
    const char* reply;
    double value;
};

// GoogleTest finds this operator by argument-dependent lookup when it prints a parameter; without
// it a failing case would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const ParseCase& c)
{
    return out << '"' << c.reply << "\" -> " << c.value;
}

class RightAscensionReply : public Linked, public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(RightAscensionReply, IsReadAsHours)
{
    // The '#' ends a reply on the wire, so the cases hold just the text in front of it.
    rig->serial->on(":GR#", Reply::text(std::string(GetParam().reply) + "#"));
    rig->serial->on(":GD#", Reply::text("+10*00:00#"));
    // No case expects -100, so an output that raDec left unwritten fails the comparison.
    double ra = -100, dec = -100;
    ASSERT_EQ(x->mount->raDec(ra, dec, false), 0);
    // 5e-7 hours is 0.0018 seconds of time, far below the one-second step of the long form.
    EXPECT_NEAR(ra, GetParam().value, 5e-7);
    EXPECT_DOUBLE_EQ(dec, 10.0);
    EXPECT_EQ(commands(), (Lines{":GR#", ":GD#", "#:YGS#"}));
}

// A value above 24 loses 24 once: 99 becomes 75, not 3. A negative one gains 24: in "-1:30:00" the
// minutes are added to the signed hour, -1 + 0.5 = -0.5, which gives 23.5.
INSTANTIATE_TEST_SUITE_P(
    Examples, RightAscensionReply,
    ::testing::Values(ParseCase{"12:34:56", 12.0 + 34.0 / 60 + 56.0 / 3600}, ParseCase{"00:00:00", 0.0},
                      ParseCase{"23:59:59", 23.0 + 59.0 / 60 + 59.0 / 3600}, ParseCase{"24:00:00", 24.0}, // not wrapped
                      ParseCase{"24:00:01", 1.0 / 3600},                       // wrapped once
                      ParseCase{"25:00:00", 1.0}, ParseCase{"99:00:00", 75.0}, // one correction only
                      ParseCase{"-1:30:00", 23.5},
                      // Short form: tenths of a minute.
                      ParseCase{"12:34.5", 12.0 + 34.5 / 60}, ParseCase{"00:00.6", 0.01},
                      ParseCase{"23:59.9", 23.0 + 59.9 / 60}));

TEST_F(Linked, AnExactTwentyFourIsKeptExactly)
{
    rig->serial->on(":GR#", Reply::text("24:00:00#"));
    rig->serial->on(":GD#", Reply::text("+10*00:00#"));
    double ra = 0, dec = 0;
    ASSERT_EQ(x->mount->raDec(ra, dec, false), 0);
    // Compared exactly: a correction made at 24 as well as above it would give 0 here.
    EXPECT_EQ(ra, 24.0);
}

// ------------------------------------------------------------- declination

class DeclinationReply : public Linked, public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(DeclinationReply, IsReadAsSignedDegrees)
{
    rig->serial->on(":GR#", Reply::text("01:00:00#"));
    rig->serial->on(":GD#", Reply::text(std::string(GetParam().reply) + "#"));
    double ra = -100, dec = -100;
    ASSERT_EQ(x->mount->raDec(ra, dec, false), 0);
    EXPECT_NEAR(dec, GetParam().value, 5e-7);
    EXPECT_DOUBLE_EQ(ra, 1.0);
    // Long-form replies: no format switch.
    EXPECT_EQ(commands(), (Lines{":GR#", ":GD#", "#:YGS#"}));
}

// The sign applies to the whole value, unlike the right ascension: "-05*07:30" is -(5 + 7/60 +
// 30/3600) = -5.125.
INSTANTIATE_TEST_SUITE_P(Examples, DeclinationReply,
                         ::testing::Values(ParseCase{"+45*30:15", 45.0 + 30.0 / 60 + 15.0 / 3600},
                                           ParseCase{"-05*07:30", -5.125}, ParseCase{"-00*30:00", -0.5},
                                           ParseCase{"+90*00:00", 90.0}, ParseCase{"-90*00:00", -90.0},
                                           // Any first character other than '-' is a plus sign.
                                           ParseCase{" 45*30:15", 45.0 + 30.0 / 60 + 15.0 / 3600},
                                           ParseCase{"x12*00:00", 12.0},
                                           // Separators are skipped by count, never examined.
                                           ParseCase{"+12d34m56", 12.0 + 34.0 / 60 + 56.0 / 3600}));

// The sign of a negative zero-degree reply survives.
TEST_F(Linked, MinusZeroDegreesStaysNegative)
{
    rig->serial->on(":GR#", Reply::text("01:00:00#"));
    rig->serial->on(":GD#", Reply::text("-00*00:01#"));
    double ra = 0, dec = 0;
    ASSERT_EQ(x->mount->raDec(ra, dec, false), 0);
    // The number -00 is plain 0, so the sign has to come from the character and be applied after
    // the seconds are added.
    EXPECT_LT(dec, 0.0);
    EXPECT_NEAR(dec, -1.0 / 3600, 1e-12);
}

// -------------------------------------------------- altitude and azimuth
// The park-position button reads both and sends them back in decimals.

struct HorizontalCase
{
    const char* altitude;
    const char* azimuth;
    // Altitude with its sign and two-digit degrees, then azimuth padded with blanks to eight
    // characters, both with four decimals.
    const char* command;
};

std::ostream& operator<<(std::ostream& out, const HorizontalCase& c)
{
    return out << c.altitude << " " << c.azimuth;
}

class HorizontalReply : public Linked, public ::testing::WithParamInterface<HorizontalCase>
{
};

TEST_P(HorizontalReply, ComesBackAsTheParkPositionText)
{
    rig->serial->on(":GA#", Reply::text(std::string(GetParam().altitude) + "#"));
    rig->serial->on(":GZ#", Reply::text(std::string(GetParam().azimuth) + "#"));
    // Any reply byte counts as success.
    rig->serial->onPrefix("#:YSX", Reply::text("0"));
    FakeExchange widgets;
    // One press runs the whole path: read altitude, read azimuth, convert both to decimal degrees
    // and send them as the park position.
    x->events->uiEvent(&widgets, "on_pushButton_5_clicked");
    EXPECT_EQ(commands(), (Lines{":GA#", ":GZ#", GetParam().command}));
    EXPECT_TRUE(widgets.messageBoxes().empty());
}

// The fourth decimal is rounded: 45*30:15 is 45.504167 and goes out as 45.5042, while 359*59:59 is
// 359.99972 and stays below 360 as 359.9997.
INSTANTIATE_TEST_SUITE_P(Examples, HorizontalReply,
                         ::testing::Values(HorizontalCase{"+45*30:00", "180*15:00", "#:YSX+45.5000,180.2500#"},
                                           HorizontalCase{"-05*15:00", "005*00:00", "#:YSX-05.2500,  5.0000#"},
                                           HorizontalCase{"+45*30:15", "123*45:36", "#:YSX+45.5042,123.7600#"},
                                           HorizontalCase{"-05*07:30", "359*59:59", "#:YSX-05.1250,359.9997#"},
                                           HorizontalCase{"-00*30:00", "000*00:00", "#:YSX-00.5000,  0.0000#"},
                                           HorizontalCase{"+90*00:00", "090*00:00", "#:YSX+90.0000, 90.0000#"}));

// ------------------------------------------------------------ target texts

struct TargetCase
{
    // Hours in the right ascension table, degrees in the declination table.
    double value;
    const char* text;
};

std::ostream& operator<<(std::ostream& out, const TargetCase& c)
{
    return out << c.value << " -> " << c.text;
}

class SlewTarget : public Linked
{
protected:
    void SetUp() override
    {
        Linked::SetUp();
        // '0' means the mount is idle; startSlewTo asks this first and sends no target to a mount
        // that is slewing.
        rig->serial->on("#:YGi#", Reply::text("0#"));
        rig->serial->onPrefix("#:Sr", Reply::text("1"));
        rig->serial->onPrefix("#:Sd", Reply::text("1"));
        // Here '0' is the accepting answer, while the two target commands above are accepted with
        // '1'.
        rig->serial->on(":MS#", Reply::text("0#"));
    }
};

class RightAscensionTarget : public SlewTarget, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(RightAscensionTarget, IsSentCutDownToTheSecond)
{
    EXPECT_EQ(x->slew->startSlewTo(GetParam().value, 0.0), 0);
    EXPECT_EQ(commands(), (Lines{"#:YGi#", GetParam().text, "#:Sd +00*00:00#", ":MS#"}));
}

// Each part is cut, not rounded: 12.345 leaves 20.7 minutes, then 42 seconds. 10.1 is stored
// slightly below its decimal value, so it ends at 05:59. A negative value is split from the next
// lower hour: -0.5 is -1 plus 30 minutes.
INSTANTIATE_TEST_SUITE_P(Examples, RightAscensionTarget,
                         ::testing::Values(TargetCase{0.0, "#:Sr 00:00:00#"}, TargetCase{5.5, "#:Sr 05:30:00#"},
                                           TargetCase{12.582222222222223, "#:Sr 12:34:56#"},
                                           TargetCase{12.345, "#:Sr 12:20:42#"}, TargetCase{10.1, "#:Sr 10:05:59#"},
                                           TargetCase{23.999999, "#:Sr 23:59:59#"}, TargetCase{24.0, "#:Sr 24:00:00#"},
                                           TargetCase{100.25, "#:Sr 100:15:00#"}, TargetCase{-0.5, "#:Sr -1:30:00#"},
                                           // Beyond a 32-bit whole part, and not a number.
                                           TargetCase{1e10, "#:Sr 10000000000:00:00#"},
                                           TargetCase{std::numeric_limits<double>::quiet_NaN(), "#:Sr nan:nan:nan#"}));

class DeclinationTarget : public SlewTarget, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P(DeclinationTarget, IsSentWithItsSignAndCutDown)
{
    EXPECT_EQ(x->slew->startSlewTo(0.0, GetParam().value), 0);
    EXPECT_EQ(commands(), (Lines{"#:YGi#", "#:Sr 00:00:00#", GetParam().text, ":MS#"}));
}

// The sign is split off before the parts are cut, so -0.0001 (0.36 seconds of arc) keeps its minus
// with all parts zero, while -0.0 is not below zero and gets a plus.
INSTANTIATE_TEST_SUITE_P(Examples, DeclinationTarget,
                         ::testing::Values(TargetCase{0.0, "#:Sd +00*00:00#"}, TargetCase{-0.0, "#:Sd +00*00:00#"},
                                           TargetCase{-0.0001, "#:Sd -00*00:00#"}, TargetCase{-0.5, "#:Sd -00*30:00#"},
                                           TargetCase{-5.125, "#:Sd -05*07:30#"}, TargetCase{-12.25, "#:Sd -12*15:00#"},
                                           TargetCase{33.3, "#:Sd +33*17:59#"}, TargetCase{89.99999, "#:Sd +89*59:59#"},
                                           TargetCase{90.0, "#:Sd +90*00:00#"}, TargetCase{91.5, "#:Sd +91*30:00#"},
                                           TargetCase{1e10, "#:Sd +10000000000*00:00#"},
                                           TargetCase{-1e10, "#:Sd -10000000000*00:00#"},
                                           TargetCase{std::numeric_limits<double>::quiet_NaN(), "#:Sd +nan*nan:nan#"}));

// Values far beyond any integer still make a bounded command of at most 63
// characters, and the slew goes on as the controller answers.
class HugeTarget : public SlewTarget, public ::testing::WithParamInterface<double>
{
};

TEST_P(HugeTarget, CommandStaysInsideItsBuffer)
{
    EXPECT_EQ(x->slew->startSlewTo(GetParam(), GetParam()), 0);
    const Lines wire = commands();
    // An assertion rather than an expectation, because the lines below index up to wire[3].
    ASSERT_EQ(wire.size(), 4u);
    // rfind with position 0 matches at the start alone, so this is a starts-with test.
    EXPECT_EQ(wire[1].rfind("#:Sr ", 0), 0u) << wire[1];
    EXPECT_EQ(wire[2].rfind("#:Sd ", 0), 0u) << wire[2];
    EXPECT_LE(wire[1].size(), 63u);
    EXPECT_LE(wire[2].size(), 63u);
    EXPECT_EQ(wire[3], ":MS#");
}

// 1e60 written out has 61 digits; with the five characters of "#:Sr " that is already over 63, so
// the text has to be cut.
INSTANTIATE_TEST_SUITE_P(Values, HugeTarget,
                         ::testing::Values(1e60, -1e60, 1e300, std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

} // namespace
