// Linking: refraction off, the host's date, time and site when the settings
// ask for them, and the controller's rates read back into the settings.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_rig.h"
#include "lines.h"
#include "settings_record.h"

namespace {

// Settings section under which the tests store the flags and rates. It has to match the section
// the driver reads, or the stored values would have no effect on the link.
const char* const kSection = "TarvionX2";

// A controller that accepts every set-up command.
void scriptSetup(ScriptedSerial& serial)
{
    // Matched by prefix because the value after the command changes from case to case. The
    // refraction command and the rate reads are not scripted here; a test that cares about those
    // replies sets them itself.
    serial.onPrefix("#:SC ", Reply::text("1"));
    serial.onPrefix("#:SL ", Reply::text("1"));
    serial.onPrefix("#:Sg ", Reply::text("1"));
    serial.onPrefix("#:St ", Reply::text("1"));
}

// Has to run before createAndLink(), since the flags decide which set-up commands that link sends.
// Each flag is stored as the integer 1 or 0.
void setFlags(DriverRig& rig, bool bTime, bool bLocation)
{
    rig.settings->setInt(kSection, "SYNC_TIME", bTime ? 1 : 0);
    rig.settings->setInt(kSection, "SYNC_LOCATION", bLocation ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The commands of a good link, in order.

struct SequenceCase
{
    // Becomes the last part of the test's name through the lambda at the instantiation, so
    // GoogleTest needs it unique within the suite and made of letters, digits or underscores.
    std::string name;
    bool syncTime;
    bool syncLocation;
    // The complete traffic of the link, version query and rate reads included, not just the set-up
    // commands.
    std::vector<std::string> commands;
};

// GoogleTest prints a parameter through this operator when a test is listed or fails; without it
// the struct would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const SequenceCase& c)
{
    return os << c.name;
}

class ConnectSequence : public ::testing::TestWithParam<SequenceCase>
{
protected:
    // GoogleTest builds a new fixture for each case, so scripted replies, stored settings and call
    // counts do not carry over from one case to the next.
    DriverRig rig;
};

TEST_P(ConnectSequence, CommandsInOrder)
{
    const SequenceCase& c = GetParam();
    setFlags(rig, c.syncTime, c.syncLocation);
    // The site is set even when SYNC_LOCATION is off, so the zero call counts further down come
    // from the flag and not from a facade with nothing to give.
    rig.facade->setLongitude(-75.5);
    rig.facade->setLatitude(-33.5);
    scriptSetup(*rig.serial);

    // Fatal on failure, because the command list and call counts below mean little if the link was
    // not made.
    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    // Comparing the whole list catches a wrong order, a missing command and an extra one alike.
    EXPECT_EQ(c.commands, rig.serial->commands());
    // Fatal as well, since the next line indexes the first element of this list.
    ASSERT_EQ(1u, rig.serial->opens().size());
    EXPECT_EQ(38400u, rig.serial->opens()[0].baud);
    EXPECT_EQ(1, rig.serial->openPorts());

    // The facade is asked only for what is sent.
    EXPECT_EQ(c.syncTime ? 1 : 0, rig.facade->dateTimeCalls());
    if (c.syncTime) {
        // Comparing with a one-element list checks two things: a single size was recorded, and it
        // was 40.
        EXPECT_EQ(std::vector<int>{40}, rig.facade->dateTimeSizes());
    }
    EXPECT_EQ(c.syncLocation ? 1 : 0, rig.facade->longitudeCalls());
    EXPECT_EQ(c.syncLocation ? 1 : 0, rig.facade->latitudeCalls());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

// Reads that close every successful link, in this order: guide, centre, find, slew. They are sent
// whatever the two flags say.
const std::vector<std::string> kRateReads = {"#:YGA#", "#:YGB#", "#:YGC#", "#:YGD#"};

// Builds the full expected traffic from the part that varies. The version query and the refraction
// command come first, then the given commands, then the four rate reads. An empty list gives the
// six commands of a link with both flags off; the four date, time and site commands bring it to
// ten.
std::vector<std::string> sequence(std::initializer_list<std::string> middle)
{
    return cat({{"#:YV#", "#:YSR0,0#"}, Lines(middle), kRateReads});
}

// Covers the four combinations of the flags; with both on, date and time go out before longitude
// and latitude. The test sets no date, so the expected 03/05/24 and 21:07:43 depend on the date
// the rig's facade starts with. The site is the one set in the test: longitude -75.5 is sent as
// 360 - 75.5 = 284.5, that is 284*30:00, and latitude -33.5 as -33*30:00.
INSTANTIATE_TEST_SUITE_P(
    Flags, ConnectSequence,
    ::testing::Values(SequenceCase{"neither", false, false, sequence({})},
                      SequenceCase{"timeOnly", true, false, sequence({"#:SC 03/05/24#", "#:SL 21:07:43#"})},
                      SequenceCase{"locationOnly", false, true, sequence({"#:Sg 284*30:00#", "#:St -33*30:00#"})},
                      SequenceCase{
                          "both", true, true,
                          sequence({"#:SC 03/05/24#", "#:SL 21:07:43#", "#:Sg 284*30:00#", "#:St -33*30:00#"})}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The site and date texts.

struct SiteCase
{
    std::string name;
    double longitude;
    double latitude;
    // Whole command with its prefix and closing '#', as it must appear in the traffic.
    std::string longitudeCommand;
    std::string latitudeCommand;
};

std::ostream& operator<<(std::ostream& os, const SiteCase& c)
{
    return os << c.name;
}

class SiteTexts : public ::testing::TestWithParam<SiteCase>
{
protected:
    DriverRig rig;
};

TEST_P(SiteTexts, LongitudeAndLatitudeCommands)
{
    const SiteCase& c = GetParam();
    // With the time flag off, the two site commands are the whole middle part of the sequence.
    setFlags(rig, false, true);
    rig.facade->setLongitude(c.longitude);
    rig.facade->setLatitude(c.latitude);
    scriptSetup(*rig.serial);

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(sequence({c.longitudeCommand, c.latitudeCommand}), rig.serial->commands());
}

// Longitude is sent as 0 to 360 degrees padded to three digits: 370.25 wraps to 010*15:00, yet
// exactly 360 is left as 360*00:00. Latitude carries a sign even when positive and its degrees are
// not padded, so 5.5 gives +5*30:00. For -0.5 the whole degrees are zero and the minus must still
// be sent, or the site would move north of the equator. Seconds are cut: 359.9999 is 359 degrees,
// 59 minutes and 59.64 seconds, which rounding would carry up to a full turn.
INSTANTIATE_TEST_SUITE_P(
    Examples, SiteTexts,
    ::testing::Values(SiteCase{"westSouth", -75.5, -33.5, "#:Sg 284*30:00#", "#:St -33*30:00#"},
                      SiteCase{"zeroNorthOneDigit", 0.0, 5.5, "#:Sg 000*00:00#", "#:St +5*30:00#"},
                      SiteCase{"eastNorth", 5.5, 48.25, "#:Sg 005*30:00#", "#:St +48*15:00#"},
                      SiteCase{"justSouthOfEquator", 12.0, -0.5, "#:Sg 012*00:00#", "#:St -0*30:00#"},
                      SiteCase{"secondsCutNotRounded", 359.9999, 10.0 + 59.0 / 60.0 + 59.9 / 3600.0, "#:Sg 359*59:59#",
                               "#:St +10*59:59#"},
                      SiteCase{"fullTurnStays", 360.0, 0.0, "#:Sg 360*00:00#", "#:St +0*00:00#"},
                      SiteCase{"beyondFullTurn", 370.25, 90.0, "#:Sg 010*15:00#", "#:St +90*00:00#"}),
    [](const ::testing::TestParamInfo<SiteCase>& info) { return info.param.name; });

struct DateCase
{
    std::string name;
    // What the host hands over: year, month, day, then the time, each field at a fixed position.
    std::string facadeText;
    std::string dateCommand;
    std::string timeCommand;
};

std::ostream& operator<<(std::ostream& os, const DateCase& c)
{
    return os << c.name;
}

class DateTexts : public ::testing::TestWithParam<DateCase>
{
protected:
    DriverRig rig;
};

TEST_P(DateTexts, DateAndTimeCommands)
{
    const DateCase& c = GetParam();
    setFlags(rig, true, false);
    // Replaces the facade's starting date and must come before the link, which is when the driver
    // asks for it.
    rig.facade->setDateTime(c.facadeText);
    scriptSetup(*rig.serial);

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(sequence({c.dateCommand, c.timeCommand}), rig.serial->commands());
}

// The date is reordered to month/day/year and the year keeps its last two digits, so 1999-12-31
// becomes 12/31/99 and 2000 becomes 00. The time is passed on unchanged, leading zeros included.
INSTANTIATE_TEST_SUITE_P(
    Examples, DateTexts,
    ::testing::Values(DateCase{"march", "2024-03-05 21:07:43", "#:SC 03/05/24#", "#:SL 21:07:43#"},
                      DateCase{"yearEnd", "1999-12-31 23:59:59", "#:SC 12/31/99#", "#:SL 23:59:59#"},
                      DateCase{"midnight", "2000-01-01 00:00:00", "#:SC 01/01/00#", "#:SL 00:00:00#"},
                      // Cut by position; the separators are never looked at.
                      DateCase{"otherSeparators", "2024/03/05T21:07:43", "#:SC 03/05/24#", "#:SL 21:07:43#"}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// A set-up step that fails fails the link and gives the port back; the next
// link opens it exactly once.

struct FailureCase
{
    std::string name;
    // Full text of the step that fails. For date, time and site it must hold the exact value the
    // driver sends for this test's fixed input, otherwise the failure is never triggered and the
    // link succeeds.
    std::string command;
    std::optional<Reply> reply; // the failing reply, or
    // Used only when reply is empty; cases that have a reply leave it at 0.
    int writeError;             // a failing write
    // Code that the first createAndLink() must return to the host.
    int result;
    // Exact diagnostic lines of the failed attempt, in the order they are written.
    Lines lines;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c)
{
    return os << c.name;
}

class SetupFailure : public ::testing::TestWithParam<FailureCase>
{
protected:
    DriverRig rig;
};

TEST_P(SetupFailure, LinkFailsAndHoldsNoPort)
{
    const FailureCase& c = GetParam();
    // Both flags are on so that each set-up step is sent and can be made to fail.
    setFlags(rig, true, true);
    rig.facade->setLongitude(-75.5);
    rig.facade->setLatitude(-33.5);
    scriptSetup(*rig.serial);
    // The exact command is scripted on top of the prefix replies from scriptSetup(), and the test
    // relies on it taking precedence for that one step while the others still succeed.
    if (c.reply)
        rig.serial->on(c.command, *c.reply);
    else
        rig.serial->failWriteOf(c.command, c.writeError);

    EXPECT_EQ(c.result, rig.createAndLink());
    EXPECT_FALSE(rig.driver->isLinked());
    // Holds for the write failures too, so the scripted port lists a command even when writing it
    // fails.
    EXPECT_EQ(c.command, rig.serial->commands().back()) << "nothing is sent after the failing step";
    // One open matched by one close shows that the failed link gave back the port it had opened; a
    // port left open here would get in the way of the retry below.
    EXPECT_EQ(1, rig.serial->openCalls());
    EXPECT_EQ(1, rig.serial->closeCalls());
    EXPECT_EQ(0, rig.serial->openPorts());
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());
    // The failed link is not a link: the host has nothing to terminate.
    EXPECT_EQ(215, rig.driver->terminateLink());

    // The controller answers now; the host tries again.
    rig.serial->failWriteOf(c.command, 0);
    // Replaces the failing reply, so the same step now passes. The write error was reset to 0 just
    // before, which changes nothing for the cases that failed through a reply.
    rig.serial->on(c.command, Reply::text("1"));
    // Links again on the same driver object, which shows that a failed attempt leaves no state
    // behind that blocks the next one.
    EXPECT_EQ(0, rig.driver->establishLink());
    EXPECT_TRUE(rig.driver->isLinked());
    // The count covers both attempts: one open for the failed link and one for this one.
    EXPECT_EQ(2, rig.serial->openCalls());
    EXPECT_EQ(0, rig.serial->openWhileOpen());
    EXPECT_EQ(1, rig.serial->openPorts());
}

// Error numbers raised by the port come back to the host unchanged: a write error of 17 returns
// 17, a read error of 4 returns 4. Silence returns 209 and a refused refraction 206. Diagnostics
// run from the innermost layer outwards: the serial lines if the read failed, then the set-up
// step, then Connect. A failed write adds no serial lines. Only refraction has a refused case,
// because a '0' for the date, time or site does not fail the link, as the SetupReplyAccepted cases
// show.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{"refractionRefused",
                    "#:YSR0,0#",
                    Reply::text("0"),
                    0,
                    206,
                    {"[CTarvionController::setRefractionCorrection] ERR_CMDFAILED: szResp[0] = 0: Err = 206",
                     "[CTarvionController::Connect] Error setting refraction correction"}},
        FailureCase{"refractionSilent", "#:YSR0,0#", Reply::silence(), 0, 209,
                    cat({silenceLines(),
                         {"[CTarvionController::setRefractionCorrection] Error setting correction: ",
                          "[CTarvionController::Connect] Error setting refraction correction"}})},
        FailureCase{
            "refractionReadError", "#:YSR0,0#", Reply::failingAfter("", 4), 0, 4,
            cat({readErrorLines("", 0),
                 {transportLine(4, ""), "[CTarvionController::setRefractionCorrection] Error setting correction: ",
                  "[CTarvionController::Connect] Error setting refraction correction"}})},
        FailureCase{"refractionWriteFails",
                    "#:YSR0,0#",
                    std::nullopt,
                    17,
                    17,
                    {"[CTarvionController::setRefractionCorrection] Error setting correction: ",
                     "[CTarvionController::Connect] Error setting refraction correction"}},
        FailureCase{"dateSilent", "#:SC 03/05/24#", Reply::silence(), 0, 209,
                    cat({silenceLines(),
                         {"[CTarvionController::setDateAndTime] Error: Set date to 03/05/24 : ",
                          "[CTarvionController::Connect] Error setting date and time"}})},
        FailureCase{"timeSilent", "#:SL 21:07:43#", Reply::silence(), 0, 209,
                    cat({silenceLines(),
                         {"[CTarvionController::setDateAndTime] Error: Set time to 21:07:43 : ",
                          "[CTarvionController::Connect] Error setting date and time"}})},
        FailureCase{"timeWriteFails",
                    "#:SL 21:07:43#",
                    std::nullopt,
                    17,
                    17,
                    {"[CTarvionController::setDateAndTime] Error: Set time to 21:07:43 : ",
                     "[CTarvionController::Connect] Error setting date and time"}},
        FailureCase{"timeReadFails", "#:SL 21:07:43#", Reply::failingAfter("", 5), 0, 5,
                    cat({readErrorLines("", 0),
                         {transportLine(5, ""), "[CTarvionController::setDateAndTime] Error: Set time to 21:07:43 : ",
                          "[CTarvionController::Connect] Error setting date and time"}})},
        FailureCase{"longitudeSilent", "#:Sg 284*30:00#", Reply::silence(), 0, 209,
                    cat({silenceLines(),
                         {"[CTarvionController::setLocation] Error: Set longitude to 284*30:00 : ",
                          "[CTarvionController::Connect] Error setting location"}})},
        FailureCase{"latitudeSilent", "#:St -33*30:00#", Reply::silence(), 0, 209,
                    cat({silenceLines(),
                         {"[CTarvionController::setLocation] Error: Set latitude to -33*30:00 : ",
                          "[CTarvionController::Connect] Error setting location"}})}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Replies that are not judged, or judged only for a refusal '0'.
struct AcceptedCase
{
    std::string name;
    std::string command;
    // Raw reply bytes, sent with no closing '#'.
    std::string reply;
};

std::ostream& operator<<(std::ostream& os, const AcceptedCase& c)
{
    return os << c.name;
}

class SetupReplyAccepted : public ::testing::TestWithParam<AcceptedCase>
{
protected:
    DriverRig rig;
};

TEST_P(SetupReplyAccepted, LinkSucceeds)
{
    const AcceptedCase& c = GetParam();
    setFlags(rig, true, true);
    rig.facade->setLongitude(-75.5);
    rig.facade->setLatitude(-33.5);
    scriptSetup(*rig.serial);
    // Overrides the "1" from scriptSetup() for this one command; the other steps keep their normal
    // reply.
    rig.serial->on(c.command, Reply::text(c.reply));

    EXPECT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    // The full sequence is expected, so an odd or refusing reply must not cut short or skip the
    // steps after it.
    EXPECT_EQ(sequence({"#:SC 03/05/24#", "#:SL 21:07:43#", "#:Sg 284*30:00#", "#:St -33*30:00#"}),
              rig.serial->commands());
    EXPECT_EQ(1, rig.serial->openPorts());
    // The ignored reply leaves no trace in the diagnostics either.
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

// Refraction fails on a first byte of '0' and on nothing else that arrives, so 'X' passes. So does
// the NAK byte \x15, although the same byte in answer to a rate read is reported as error 21 (see
// centreNak below). For date, time and site any reply will do, even '0'; only silence or a port
// error fails those steps.
INSTANTIATE_TEST_SUITE_P(Replies, SetupReplyAccepted,
                         ::testing::Values(AcceptedCase{"refractionNakByte", "#:YSR0,0#", "\x15"},
                                           AcceptedCase{"refractionOtherByte", "#:YSR0,0#", "X"},
                                           // Only the first byte is read; the rest is purged.
                                           AcceptedCase{"refractionOneThenZero", "#:YSR0,0#", "10"},
                                           AcceptedCase{"dateRefused", "#:SC 03/05/24#", "0"},
                                           AcceptedCase{"timeRefused", "#:SL 21:07:43#", "0"},
                                           AcceptedCase{"longitudeRefused", "#:Sg 284*30:00#", "0"},
                                           AcceptedCase{"latitudeRefused", "#:St -33*30:00#", "0"}),
                         [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

// A host that gives no facade: nothing to take the date or site from.
TEST(SetupWithoutFacade, DateTimeAndSiteAreSkipped)
{
    RigOptions options;
    // Has to be set before the rig is built, as the rig takes its options at construction.
    options.withFacade = false;
    DriverRig rig(options);
    // Both flags are on, so it is the absent facade and not the settings that keeps the date and
    // site commands out of the traffic.
    setFlags(rig, true, true);
    scriptSetup(*rig.serial);

    EXPECT_EQ(0, rig.createAndLink());
    // The link still succeeds with the plain connect commands, and the absent facade is not
    // reported as an error.
    EXPECT_EQ(typicalConnectCommands(), rig.serial->commands());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

// ---------------------------------------------------------------------------
// Rates read back at connect.

// The guide pair is replaced only when a tenth differs, and then both at once.
struct GuideCase
{
    std::string name;
    // Reply to the version query, from which the driver tells old firmware from new.
    const char* banner;
    double storedRA, storedDec;
    // Answer to the guide read, RA then Dec in whole tenths: "5,3#" means 0.5 and 0.3.
    std::string reply;
    double expectedRA, expectedDec;
    Lines lines;
};

std::ostream& operator<<(std::ostream& os, const GuideCase& c)
{
    return os << c.name;
}

class GuideReadBack : public ::testing::TestWithParam<GuideCase>
{
protected:
    DriverRig rig;
};

TEST_P(GuideReadBack, RecordHoldsTheControllersTenthsOnlyWhenTheyDiffer)
{
    const GuideCase& c = GetParam();
    // Stored before the link, so the driver starts with these rates and has something to compare
    // the controller's answer with.
    rig.settings->setDouble(kSection, "GUIDE_RA", c.storedRA);
    rig.settings->setDouble(kSection, "GUIDE_DEC", c.storedDec);
    rig.serial->on("#:YV#", Reply::text(c.banner));
    rig.serial->on("#:YGA#", Reply::text(c.reply));

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());
    // The dialog shows the record the driver holds after the link, which is where the read-back
    // ends up; looking in the settings store would not show it.
    const std::optional<SettingsRecord> shown = readRecordThroughDialog(rig.driver, rig.facade);
    // Stops here if no record came back, because the lines below dereference it.
    ASSERT_TRUE(shown.has_value());
    EXPECT_DOUBLE_EQ(c.expectedRA, shown->guideRA);
    EXPECT_DOUBLE_EQ(c.expectedDec, shown->guideDec);
}

// The stored rate is cut to tenths for the comparison: 0.35 counts as 3, so a reply of "3,3#"
// keeps 0.35, where rounding would have given 4 and replaced it. One differing field replaces
// both: stored 0.35 and 0.3 with a reply of "3,4#" become 0.3 and 0.4, so RA loses its hundredths
// although its tenth matched. The division by ten for old firmware does not apply to this pair. An
// unusable reply keeps both stored values and adds diagnostics, but the link still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Rule, GuideReadBack,
    ::testing::Values(GuideCase{"sameTenthsKept", kBannerV5, 0.3, 0.3, "3,3#", 0.3, 0.3, {}},
                      GuideCase{"raDiffersBothSet", kBannerV5, 0.3, 0.3, "5,3#", 0.5, 0.3, {}},
                      GuideCase{"hundredthsKeptWhenTenthsMatch", kBannerV5, 0.35, 0.35, "3,3#", 0.35, 0.35, {}},
                      GuideCase{"decDiffersBothReplaced", kBannerV5, 0.35, 0.3, "3,4#", 0.3, 0.4, {}},
                      GuideCase{"neverScaledOnOldFirmware", kBannerV4, 0.3, 0.3, "5,3#", 0.5, 0.3, {}},
                      GuideCase{"noCommaKeepsStored",
                                kBannerV5,
                                0.35,
                                0.25,
                                "33#",
                                0.35,
                                0.25,
                                {"[CTarvionController::getGuideRates] Error getting Guide Rates. Response : 33",
                                 "[CTarvionController::getGuideRates] ERR_CMDFAILED: nErr = 206"}},
                      GuideCase{
                          "silenceKeepsStored", kBannerV5, 0.35, 0.25, "", 0.35, 0.25,
                          cat({silenceLines(), {"[CTarvionController::getGuideRates] Error getting Guide Rates : "}})}),
    [](const ::testing::TestParamInfo<GuideCase>& info) { return info.param.name; });

// Centre, find and slew: replaced by what the controller reports, divided by
// ten on firmware before 5; a failed read keeps its pair and the link.
struct RatesCase
{
    std::string name;
    const char* banner;
    // Answers to the #:YGB#, #:YGC# and #:YGD# reads, in that order.
    Reply centre, find, slew;
    // Rates expected in the record after the link; where a read fails, these are the stored values
    // set in the test.
    int centreRA, centreDec, findRA, findDec, slewRA, slewDec;
    Lines lines;
};

std::ostream& operator<<(std::ostream& os, const RatesCase& c)
{
    return os << c.name;
}

class RatesReadBack : public ::testing::TestWithParam<RatesCase>
{
protected:
    DriverRig rig;
};

TEST_P(RatesReadBack, RecordHoldsTheControllersRates)
{
    const RatesCase& c = GetParam();
    // Stored values that no reply below gives, to tell "kept" from "read".
    rig.settings->setInt(kSection, "CENTRE_RA", 21);
    rig.settings->setInt(kSection, "CENTRE_DEC", 22);
    rig.settings->setInt(kSection, "FIND_RA", 101);
    rig.settings->setInt(kSection, "FIND_DEC", 102);
    rig.settings->setInt(kSection, "SLEW_RA", 801);
    rig.settings->setInt(kSection, "SLEW_DEC", 802);
    rig.serial->on("#:YV#", Reply::text(c.banner));
    rig.serial->on("#:YGB#", c.centre);
    rig.serial->on("#:YGC#", c.find);
    rig.serial->on("#:YGD#", c.slew);

    // Expected to be 0 in the failing cases as well: a rate that cannot be read is reported but
    // does not undo the link.
    EXPECT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    // A failed centre read must not stop the find and slew reads that follow it.
    EXPECT_EQ(typicalConnectCommands(), rig.serial->commands()) << "every read runs";
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());

    const std::optional<SettingsRecord> shown = readRecordThroughDialog(rig.driver, rig.facade);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(c.centreRA, shown->centreRA);
    EXPECT_EQ(c.centreDec, shown->centreDec);
    EXPECT_EQ(c.findRA, shown->findRA);
    EXPECT_EQ(c.findDec, shown->findDec);
    EXPECT_EQ(c.slewRA, shown->slewRA);
    EXPECT_EQ(c.slewDec, shown->slewDec);
    // Read-back changes the record, never the store.
    EXPECT_EQ(21, rig.settings->storedInt(kSection, "CENTRE_RA").value_or(-1));
}

// Well-formed replies for the reads a case is not about. Their numbers differ from the stored ones
// even after the division for old firmware, where 150,160 becomes 15 and 16.
const Reply kGoodCentre = Reply::text("25,47#");
const Reply kGoodFind = Reply::text("150,160#");
const Reply kGoodSlew = Reply::text("900,950#");

// On old firmware the division is on integers and drops the remainder towards zero: 47 gives 4,
// -25 gives -2, and both 9 and -9 give 0. Parsing takes the leading number of each field, so
// "7x,8y#" reads as 7 and 8, and a third field is ignored. In "12,#" the first number is valid,
// yet the whole pair stays as stored. Kept values are not divided: centreNak keeps 21 and 22 while
// find and slew are scaled. An ACK reaches the parser as a reply without a comma and gives 206,
// whereas a NAK is already an error, 21, when the read returns.
INSTANTIATE_TEST_SUITE_P(
    Replies, RatesReadBack,
    ::testing::Values(
        RatesCase{"firmware5AsSent", kBannerV5, kGoodCentre, kGoodFind, kGoodSlew, 25, 47, 150, 160, 900, 950, {}},
        RatesCase{"firmware4DividedByTen",
                  kBannerV4,
                  Reply::text("250,470#"),
                  Reply::text("1500,1600#"),
                  Reply::text("9000,9500#"),
                  25,
                  47,
                  150,
                  160,
                  900,
                  950,
                  {}},
        RatesCase{"firmware4RemainderDropped",
                  kBannerV4,
                  kGoodCentre,
                  Reply::text("-25,159#"),
                  Reply::text("9,-9#"),
                  2,
                  4,
                  -2,
                  15,
                  0,
                  0,
                  {}},
        // A field without a number leaves the pair as stored, as a missing comma does.
        RatesCase{"fieldsAsIntegers",
                  kBannerV5,
                  Reply::text("12,34,56#"),
                  Reply::text(",7#"),
                  Reply::text("12,#"),
                  12,
                  34,
                  101,
                  102,
                  801,
                  802,
                  {"[CTarvionController::getFindRates] Error getting Find Rates. Response : ,7",
                   "[CTarvionController::getFindRates] ERR_CMDFAILED: nErr = 206",
                   "[CTarvionController::getSlewRates] Error getting Slew Rates. Response : 12,",
                   "[CTarvionController::getSlewRates] ERR_CMDFAILED: nErr = 206"}},
        RatesCase{"blanksAndSigns",
                  kBannerV5,
                  Reply::text(" +5, -6#"),
                  Reply::text("7x,8y#"),
                  kGoodSlew,
                  5,
                  -6,
                  7,
                  8,
                  900,
                  950,
                  {}},
        RatesCase{"centreWithoutComma",
                  kBannerV5,
                  Reply::text("25#"),
                  kGoodFind,
                  kGoodSlew,
                  21,
                  22,
                  150,
                  160,
                  900,
                  950,
                  {"[CTarvionController::getCentreRates] Error getting Centre Rates. Response : 25",
                   "[CTarvionController::getCentreRates] ERR_CMDFAILED: nErr = 206"}},
        RatesCase{"findSilent", kBannerV5, kGoodCentre, Reply::silence(), kGoodSlew, 25, 47, 101, 102, 900, 950,
                  cat({silenceLines(), {"[CTarvionController::getFindRates] Error getting Find Rates : "}})},
        RatesCase{"slewAckOnly",
                  kBannerV5,
                  kGoodCentre,
                  kGoodFind,
                  Reply::ack(),
                  25,
                  47,
                  150,
                  160,
                  801,
                  802,
                  {"[CTarvionController::getSlewRates] Error getting Slew Rates. Response : \x06",
                   "[CTarvionController::getSlewRates] ERR_CMDFAILED: nErr = 206"}},
        RatesCase{
            "centreNak",
            kBannerV4,
            Reply::nak(),
            kGoodFind,
            kGoodSlew,
            21,
            22,
            15,
            16,
            90,
            95,
            {transportLine(21, "\x15"), "[CTarvionController::getCentreRates] Error getting Centre Rates : \x15"}}),
    [](const ::testing::TestParamInfo<RatesCase>& info) { return info.param.name; });

} // namespace
