// Linking: refraction off, the host's date, time and site when the settings
// ask for them, and the controller's rates read back into the settings; and
// the dialog's rate buttons that write them, scaled for old firmware.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_session.h"
#include "driver_rig.h"

namespace {

const char* const kSection = "TarvionX2";
const char* const kV5 = "TARVIO V5.74a#";
const char* const kV4 = "TARVIO V4.10b#";

using Lines = std::vector<std::string>;

Lines silenceLines()
{
    return {"[CTarvionController::readResponse] Timeout while waiting for response from controller",
            "[CTarvionController::readResponse] szRespBuffer = ",
            "[CTarvionController::readResponse] ulTotalBytesRead = 0",
            "[CTarvionController::sendCommand] ***** ERROR READING RESPONSE **** error = 209 , response : "};
}

Lines join(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A controller that accepts every set-up command.
void scriptSetup(ScriptedSerial& serial)
{
    serial.onPrefix("#:SC ", Reply::text("1"));
    serial.onPrefix("#:SL ", Reply::text("1"));
    serial.onPrefix("#:Sg ", Reply::text("1"));
    serial.onPrefix("#:St ", Reply::text("1"));
}

void setFlags(DriverRig& rig, bool bTime, bool bLocation)
{
    rig.settings->setInt(kSection, "SYNC_TIME", bTime ? 1 : 0);
    rig.settings->setInt(kSection, "SYNC_LOCATION", bLocation ? 1 : 0);
}

// The settings record as the driver shows it in its dialog (not accepted).
struct Rates
{
    double guideRA, guideDec;
    int centreRA, centreDec, findRA, findDec, slewRA, slewDec;
};

std::optional<Rates> ratesShown(DriverRig& rig)
{
    DialogSession dialog(rig);
    if (dialog.run(false) != 0)
        return std::nullopt;
    return Rates{dialog.doubleOf("doubleSpinBox_GuideRA"), dialog.doubleOf("doubleSpinBox_GuideDec"),
                 dialog.intOf("spinBox_CentreRA"),         dialog.intOf("spinBox_CentreDec"),
                 dialog.intOf("spinBox_FindRA"),           dialog.intOf("spinBox_FindDec"),
                 dialog.intOf("spinBox_SlewRA"),           dialog.intOf("spinBox_SlewDec")};
}

// ---------------------------------------------------------------------------
// The commands of a good link, in order.

struct SequenceCase
{
    std::string name;
    bool syncTime;
    bool syncLocation;
    std::vector<std::string> commands;
};

std::ostream& operator<<(std::ostream& os, const SequenceCase& c)
{
    return os << c.name;
}

class ConnectSequence : public ::testing::TestWithParam<SequenceCase>
{
protected:
    DriverRig rig;
};

TEST_P(ConnectSequence, CommandsInOrder)
{
    const SequenceCase& c = GetParam();
    setFlags(rig, c.syncTime, c.syncLocation);
    rig.facade->setLongitude(-75.5);
    rig.facade->setLatitude(-33.5);
    scriptSetup(*rig.serial);

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(c.commands, rig.serial->commands());
    ASSERT_EQ(1u, rig.serial->opens().size());
    EXPECT_EQ(38400u, rig.serial->opens()[0].baud);
    EXPECT_EQ(1, rig.serial->openPorts());

    // The facade is asked only for what is sent.
    EXPECT_EQ(c.syncTime ? 1 : 0, rig.facade->dateTimeCalls());
    if (c.syncTime) {
        EXPECT_EQ(std::vector<int>{40}, rig.facade->dateTimeSizes());
    }
    EXPECT_EQ(c.syncLocation ? 1 : 0, rig.facade->longitudeCalls());
    EXPECT_EQ(c.syncLocation ? 1 : 0, rig.facade->latitudeCalls());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

const std::vector<std::string> kRateReads = {"#:YGA#", "#:YGB#", "#:YGC#", "#:YGD#"};

std::vector<std::string> sequence(std::initializer_list<std::string> middle)
{
    std::vector<std::string> out = {"#:YV#", "#:YSR0,0#"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), kRateReads.begin(), kRateReads.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ConnectSequence,
    ::testing::Values(SequenceCase{"neither", false, false, sequence({})},
                      SequenceCase{"timeOnly", true, false, sequence({"#:SC 03/05/24#", "#:SL 21:07:43#"})},
                      SequenceCase{"locationOnly", false, true, sequence({"#:Sg 284*30:00#", "#:St -33*30:00#"})},
                      SequenceCase{"both", true, true,
                                   sequence({"#:SC 03/05/24#", "#:SL 21:07:43#", "#:Sg 284*30:00#",
                                             "#:St -33*30:00#"})}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The site and date texts.

struct SiteCase
{
    std::string name;
    double longitude;
    double latitude;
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
    setFlags(rig, false, true);
    rig.facade->setLongitude(c.longitude);
    rig.facade->setLatitude(c.latitude);
    scriptSetup(*rig.serial);

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(sequence({c.longitudeCommand, c.latitudeCommand}), rig.serial->commands());
}

INSTANTIATE_TEST_SUITE_P(
    Examples, SiteTexts,
    ::testing::Values(SiteCase{"westSouth", -75.5, -33.5, "#:Sg 284*30:00#", "#:St -33*30:00#"},
                      SiteCase{"zeroNorthOneDigit", 0.0, 5.5, "#:Sg 000*00:00#", "#:St +5*30:00#"},
                      SiteCase{"eastNorth", 5.5, 48.25, "#:Sg 005*30:00#", "#:St +48*15:00#"},
                      SiteCase{"justSouthOfEquator", 12.0, -0.5, "#:Sg 012*00:00#", "#:St -0*30:00#"},
                      SiteCase{"secondsCutNotRounded", 359.9999, 10.0 + 59.0 / 60.0 + 59.9 / 3600.0,
                               "#:Sg 359*59:59#", "#:St +10*59:59#"},
                      SiteCase{"fullTurnStays", 360.0, 0.0, "#:Sg 360*00:00#", "#:St +0*00:00#"},
                      SiteCase{"beyondFullTurn", 370.25, 90.0, "#:Sg 010*15:00#", "#:St +90*00:00#"}),
    [](const ::testing::TestParamInfo<SiteCase>& info) { return info.param.name; });

struct DateCase
{
    std::string name;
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
    rig.facade->setDateTime(c.facadeText);
    scriptSetup(*rig.serial);

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(sequence({c.dateCommand, c.timeCommand}), rig.serial->commands());
}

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
    std::string command;
    std::optional<Reply> reply;  // the failing reply, or
    int writeError;              // a failing write
    int result;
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
    setFlags(rig, true, true);
    rig.facade->setLongitude(-75.5);
    rig.facade->setLatitude(-33.5);
    scriptSetup(*rig.serial);
    if (c.reply)
        rig.serial->on(c.command, *c.reply);
    else
        rig.serial->failWriteOf(c.command, c.writeError);

    EXPECT_EQ(c.result, rig.createAndLink());
    EXPECT_FALSE(rig.driver->isLinked());
    EXPECT_EQ(c.command, rig.serial->commands().back()) << "nothing is sent after the failing step";
    EXPECT_EQ(1, rig.serial->openCalls());
    EXPECT_EQ(1, rig.serial->closeCalls());
    EXPECT_EQ(0, rig.serial->openPorts());
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());
    // The failed link is not a link: the host has nothing to terminate.
    EXPECT_EQ(215, rig.driver->terminateLink());

    // The controller answers now; the host tries again.
    rig.serial->failWriteOf(c.command, 0);
    rig.serial->on(c.command, Reply::text("1"));
    EXPECT_EQ(0, rig.driver->establishLink());
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(2, rig.serial->openCalls());
    EXPECT_EQ(0, rig.serial->openWhileOpen());
    EXPECT_EQ(1, rig.serial->openPorts());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupFailure,
    ::testing::Values(
        FailureCase{"refractionRefused", "#:YSR0,0#", Reply::text("0"), 0, 206,
                    {"[CTarvionController::setRefractionCorrection] ERR_CMDFAILED: szResp[0] = 0: Err = 206",
                     "[CTarvionController::Connect] Error setting refraction correction"}},
        FailureCase{"refractionSilent", "#:YSR0,0#", Reply::silence(), 0, 209,
                    join({silenceLines(),
                          {"[CTarvionController::setRefractionCorrection] Error setting correction: ",
                           "[CTarvionController::Connect] Error setting refraction correction"}})},
        FailureCase{"refractionWriteFails", "#:YSR0,0#", std::nullopt, 17, 17,
                    {"[CTarvionController::setRefractionCorrection] Error setting correction: ",
                     "[CTarvionController::Connect] Error setting refraction correction"}},
        FailureCase{"dateSilent", "#:SC 03/05/24#", Reply::silence(), 0, 209,
                    join({silenceLines(),
                          {"[CTarvionController::setDateAndTime] Error: Set date to 03/05/24 : ",
                           "[CTarvionController::Connect] Error setting date and time"}})},
        FailureCase{"timeWriteFails", "#:SL 21:07:43#", std::nullopt, 17, 17,
                    {"[CTarvionController::setDateAndTime] Error: Set time to 21:07:43 : ",
                     "[CTarvionController::Connect] Error setting date and time"}},
        FailureCase{"timeReadFails", "#:SL 21:07:43#", Reply::failingAfter("", 5), 0, 5,
                    {"[CTarvionController::readResponse] readFile error",
                     "[CTarvionController::readResponse] szRespBuffer = ",
                     "[CTarvionController::readResponse] ulTotalBytesRead = 0",
                     "[CTarvionController::sendCommand] ***** ERROR READING RESPONSE **** error = 5 , response : ",
                     "[CTarvionController::setDateAndTime] Error: Set time to 21:07:43 : ",
                     "[CTarvionController::Connect] Error setting date and time"}},
        FailureCase{"longitudeSilent", "#:Sg 284*30:00#", Reply::silence(), 0, 209,
                    join({silenceLines(),
                          {"[CTarvionController::setLocation] Error: Set longitude to 284*30:00 : ",
                           "[CTarvionController::Connect] Error setting location"}})},
        FailureCase{"latitudeSilent", "#:St -33*30:00#", Reply::silence(), 0, 209,
                    join({silenceLines(),
                          {"[CTarvionController::setLocation] Error: Set latitude to -33*30:00 : ",
                           "[CTarvionController::Connect] Error setting location"}})}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Replies that are not judged, or judged only for a refusal '0'.
struct AcceptedCase
{
    std::string name;
    std::string command;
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
    rig.serial->on(c.command, Reply::text(c.reply));

    EXPECT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(sequence({"#:SC 03/05/24#", "#:SL 21:07:43#", "#:Sg 284*30:00#", "#:St -33*30:00#"}),
              rig.serial->commands());
    EXPECT_EQ(1, rig.serial->openPorts());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SetupReplyAccepted,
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
    options.withFacade = false;
    DriverRig rig(options);
    setFlags(rig, true, true);
    scriptSetup(*rig.serial);

    EXPECT_EQ(0, rig.createAndLink());
    EXPECT_EQ(typicalConnectCommands(), rig.serial->commands());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

// ---------------------------------------------------------------------------
// Rates read back at connect.

// The guide pair is replaced only when a tenth differs, and then both at once.
struct GuideCase
{
    std::string name;
    const char* banner;
    double storedRA, storedDec;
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
    rig.settings->setDouble(kSection, "GUIDE_RA", c.storedRA);
    rig.settings->setDouble(kSection, "GUIDE_DEC", c.storedDec);
    rig.serial->on("#:YV#", Reply::text(c.banner));
    rig.serial->on("#:YGA#", Reply::text(c.reply));

    ASSERT_EQ(0, rig.createAndLink());
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());
    const std::optional<Rates> shown = ratesShown(rig);
    ASSERT_TRUE(shown.has_value());
    EXPECT_DOUBLE_EQ(c.expectedRA, shown->guideRA);
    EXPECT_DOUBLE_EQ(c.expectedDec, shown->guideDec);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, GuideReadBack,
    ::testing::Values(
        GuideCase{"sameTenthsKept", kV5, 0.3, 0.3, "3,3#", 0.3, 0.3, {}},
        GuideCase{"raDiffersBothSet", kV5, 0.3, 0.3, "5,3#", 0.5, 0.3, {}},
        GuideCase{"hundredthsKeptWhenTenthsMatch", kV5, 0.35, 0.35, "3,3#", 0.35, 0.35, {}},
        GuideCase{"decDiffersBothReplaced", kV5, 0.35, 0.3, "3,4#", 0.3, 0.4, {}},
        GuideCase{"neverScaledOnOldFirmware", kV4, 0.3, 0.3, "5,3#", 0.5, 0.3, {}},
        GuideCase{"noCommaKeepsStored", kV5, 0.35, 0.25, "33#", 0.35, 0.25,
                  {"[CTarvionController::getGuideRates] Error getting Guide Rates. Response : 33",
                   "[CTarvionController::getGuideRates] ERR_CMDFAILED: nErr = 206"}},
        GuideCase{"silenceKeepsStored", kV5, 0.35, 0.25, "", 0.35, 0.25,
                  join({silenceLines(), {"[CTarvionController::getGuideRates] Error getting Guide Rates : "}})}),
    [](const ::testing::TestParamInfo<GuideCase>& info) { return info.param.name; });

// Centre, find and slew: replaced by what the controller reports, divided by
// ten on firmware before 5; a failed read keeps its pair and the link.
struct RatesCase
{
    std::string name;
    const char* banner;
    Reply centre, find, slew;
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

    EXPECT_EQ(0, rig.createAndLink());
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(typicalConnectCommands(), rig.serial->commands()) << "every read runs";
    EXPECT_EQ(c.lines, rig.diagnosticLines()) << joinLines(rig.diagnosticLines());

    const std::optional<Rates> shown = ratesShown(rig);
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

const Reply kGoodCentre = Reply::text("25,47#");
const Reply kGoodFind = Reply::text("150,160#");
const Reply kGoodSlew = Reply::text("900,950#");

INSTANTIATE_TEST_SUITE_P(
    Replies, RatesReadBack,
    ::testing::Values(
        RatesCase{"firmware5AsSent", kV5, kGoodCentre, kGoodFind, kGoodSlew, 25, 47, 150, 160, 900, 950, {}},
        RatesCase{"firmware4DividedByTen", kV4, Reply::text("250,470#"), Reply::text("1500,1600#"),
                  Reply::text("9000,9500#"), 25, 47, 150, 160, 900, 950, {}},
        RatesCase{"firmware4RemainderDropped", kV4, kGoodCentre, Reply::text("-25,159#"), Reply::text("9,-9#"), 2, 4,
                  -2, 15, 0, 0, {}},
        RatesCase{"fieldsAsIntegers", kV5, Reply::text("12,34,56#"), Reply::text(",7#"), Reply::text("12,#"), 12, 34, 0,
                  7, 12, 0, {}},
        RatesCase{"blanksAndSigns", kV5, Reply::text(" +5, -6#"), Reply::text("7x,8y#"), kGoodSlew, 5, -6, 7, 8, 900,
                  950, {}},
        RatesCase{"centreWithoutComma", kV5, Reply::text("25#"), kGoodFind, kGoodSlew, 21, 22, 150, 160, 900, 950,
                  {"[CTarvionController::getCentreRates] Error getting Centre Rates. Response : 25",
                   "[CTarvionController::getCentreRates] ERR_CMDFAILED: nErr = 206"}},
        RatesCase{"findSilent", kV5, kGoodCentre, Reply::silence(), kGoodSlew, 25, 47, 101, 102, 900, 950,
                  join({silenceLines(), {"[CTarvionController::getFindRates] Error getting Find Rates : "}})},
        RatesCase{"slewAckOnly", kV5, kGoodCentre, kGoodFind, Reply::ack(), 25, 47, 150, 160, 801, 802,
                  {"[CTarvionController::getSlewRates] Error getting Slew Rates. Response : \x06",
                   "[CTarvionController::getSlewRates] ERR_CMDFAILED: nErr = 206"}},
        RatesCase{"centreNak", kV4, Reply::nak(), kGoodFind, kGoodSlew, 21, 22, 15, 16, 90, 95,
                  {"[CTarvionController::sendCommand] ***** ERROR READING RESPONSE **** error = 21 , response : \x15",
                   "[CTarvionController::getCentreRates] Error getting Centre Rates : \x15"}}),
    [](const ::testing::TestParamInfo<RatesCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The dialog's rate buttons: what goes on the wire, what is kept.

struct ButtonCase
{
    std::string name;
    const char* banner;
    std::string event;
    std::string raWidget, decWidget;
    double ra, dec;         // the values the user typed
    std::string reply;      // the controller's byte, empty for silence
    std::string command;
    std::string message;    // the message box text, empty for none
    bool stored;
    Lines lines;
};

std::ostream& operator<<(std::ostream& os, const ButtonCase& c)
{
    return os << c.name;
}

class RateButtons : public ::testing::TestWithParam<ButtonCase>
{
protected:
    DriverRig rig;
};

bool isGuide(const ButtonCase& c)
{
    return c.event == "on_pushButton_clicked";
}

TEST_P(RateButtons, SendTheTypedPairScaledForTheFirmware)
{
    const ButtonCase& c = GetParam();
    rig.serial->on("#:YV#", Reply::text(c.banner));
    rig.serial->on("#:YGA#", Reply::text("1,2#"));
    rig.serial->on("#:YGB#", Reply::text("310,320#"));
    rig.serial->on("#:YGC#", Reply::text("3300,3400#"));
    rig.serial->on("#:YGD#", Reply::text("5500,5600#"));
    rig.serial->on(c.command, c.reply.empty() ? Reply::silence() : Reply::text(c.reply));
    ASSERT_EQ(0, rig.createAndLink());

    double dBeforeRA = 0;
    double dBeforeDec = 0;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> sent;
    std::size_t nLinesBefore = 0;
    {
        DialogSession dialog(rig);
        ASSERT_EQ(0, dialog.run(false, [&](FakeExchange& widgets, X2GUIEventInterface& events) {
            if (isGuide(c)) {
                dBeforeRA = dialog.doubleOf(c.raWidget.c_str());
                dBeforeDec = dialog.doubleOf(c.decWidget.c_str());
                widgets.putDouble(c.raWidget, c.ra);
                widgets.putDouble(c.decWidget, c.dec);
            } else {
                dBeforeRA = dialog.intOf(c.raWidget.c_str());
                dBeforeDec = dialog.intOf(c.decWidget.c_str());
                widgets.putInt(c.raWidget, static_cast<int>(c.ra));
                widgets.putInt(c.decWidget, static_cast<int>(c.dec));
            }
            nLinesBefore = rig.diagnosticLines().size();
            rig.serial->clearRecords();
            events.uiEvent(&widgets, c.event.c_str());
            sent = rig.serial->commands();
        }));
        messages = dialog.widgets().messageBoxes();
    }

    EXPECT_EQ(std::vector<std::string>{c.command}, sent);
    if (c.message.empty()) {
        EXPECT_TRUE(messages.empty());
    } else {
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ("Error", messages[0].first);
        EXPECT_EQ(c.message, messages[0].second);
    }
    const Lines all = rig.diagnosticLines();
    EXPECT_EQ(c.lines, Lines(all.begin() + static_cast<long>(nLinesBefore), all.end())) << joinLines(all);

    // The dialog was cancelled: only the button can have changed the record.
    DialogSession again(rig);
    ASSERT_EQ(0, again.run(false));
    const double dAfterRA = isGuide(c) ? again.doubleOf(c.raWidget.c_str()) : again.intOf(c.raWidget.c_str());
    const double dAfterDec = isGuide(c) ? again.doubleOf(c.decWidget.c_str()) : again.intOf(c.decWidget.c_str());
    EXPECT_DOUBLE_EQ(c.stored ? c.ra : dBeforeRA, dAfterRA);
    EXPECT_DOUBLE_EQ(c.stored ? c.dec : dBeforeDec, dAfterDec);
}

const char* const kGuide = "on_pushButton_clicked";
const char* const kCentre = "on_pushButton_2_clicked";
const char* const kFind = "on_pushButton_3_clicked";
const char* const kSlew = "on_pushButton_4_clicked";

INSTANTIATE_TEST_SUITE_P(
    Buttons, RateButtons,
    ::testing::Values(
        ButtonCase{"centreV4", kV4, kCentre, "spinBox_CentreRA", "spinBox_CentreDec", 20, 20, "1", "#:YSB200,200#", "",
                   true, {}},
        ButtonCase{"centreV5", kV5, kCentre, "spinBox_CentreRA", "spinBox_CentreDec", 20, 20, "1", "#:YSB20,20#", "",
                   true, {}},
        ButtonCase{"findV4", kV4, kFind, "spinBox_FindRA", "spinBox_FindDec", 120, 130, "1", "#:YSC1200,1300#", "",
                   true, {}},
        ButtonCase{"findV5", kV5, kFind, "spinBox_FindRA", "spinBox_FindDec", 120, 130, "1", "#:YSC120,130#", "", true,
                   {}},
        ButtonCase{"slewV4Negative", kV4, kSlew, "spinBox_SlewRA", "spinBox_SlewDec", -700, 750, "1",
                   "#:YSD-7000,7500#", "", true, {}},
        ButtonCase{"slewV5", kV5, kSlew, "spinBox_SlewRA", "spinBox_SlewDec", 700, 750, "1", "#:YSD700,750#", "", true,
                   {}},
        ButtonCase{"guideV4NotScaled", kV4, kGuide, "doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", 0.5, 0.7, "1",
                   "#:YSA5,7#", "", true, {}},
        ButtonCase{"guideV5TenthsCut", kV5, kGuide, "doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", 0.35, 0.3, "1",
                   "#:YSA3,3#", "", true, {}},
        ButtonCase{"centreV4Refused", kV4, kCentre, "spinBox_CentreRA", "spinBox_CentreDec", 20, 20, "0",
                   "#:YSB200,200#", "Error setting centre rates to 20 : 20", false,
                   {"[CTarvionController::setCentreRates] Error setting Centre Rates to 200, 200 : 0",
                    "[CTarvionController::setCentreRates] ERR_CMDFAILED: nErr = 206"}},
        ButtonCase{"findV4Silent", kV4, kFind, "spinBox_FindRA", "spinBox_FindDec", 100, 100, "", "#:YSC1000,1000#",
                   "Error setting find rates to 100 : 100", false,
                   join({silenceLines(),
                         {"[CTarvionController::setFindRates] Error setting Find Rates to 1000, 1000 : "}})},
        ButtonCase{"slewV5Refused", kV5, kSlew, "spinBox_SlewRA", "spinBox_SlewDec", 700, 750, "X", "#:YSD700,750#",
                   "Error setting slew rate to 700 : 750", false,
                   {"[CTarvionController::setSlewRates] Error setting Slew Rates to 700, 750 : X",
                    "[CTarvionController::setSlewRates] ERR_CMDFAILED: nErr = 206"}},
        ButtonCase{"guideRefused", kV4, kGuide, "doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", 0.5, 0.7, "0",
                   "#:YSA5,7#", "Error setting guide rates to 0.5 : 0.7", false,
                   {"[CTarvionController::setGuideRates] Error setting Guide Rates to 5, 7 : 0",
                    "[CTarvionController::setGuideRates] ERR_CMDFAILED: nErr = 206"}}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return info.param.name; });

} // namespace
