// Meridian supervision as the host sees it: every position read, after the
// position itself, may stop tracking or start one automatic flip.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_session.h"
#include "driver_rig.h"
#include "lines.h"
#include "slewtointerface.h"
#include "unparkinterface.h"

namespace {

// The section the rig's settings are written to; it must be the one the driver reads, or the test
// values have no effect.
const char* const kSection = "TarvionX2";

// The position the scripted mount reports, and its target texts for a flip.
const char* const kRaReply = "05:30:00#";
// The sign belongs to the whole angle: -12*30:00 is -(12 + 30/60) = -12.5 degrees, the value of
// kDec. In the same way 05:30:00 is 5.5 hours.
const char* const kDecReply = "-12*30:00#";
const double kRa = 5.5;
const double kDec = -12.5;

const std::string kTracking = "#:YGS#";
const std::string kParking = "#:YGj#";
const std::string kSlewing = "#:YGi#";
const std::string kPier = "#:YGN#";
const std::string kStopTracking = "#:YSS0,0#";
// A flip is a go-to to the position just read, so both targets repeat the texts of the position
// replies.
const std::string kRaTarget = "#:Sr 05:30:00#";
const std::string kDecTarget = "#:Sd -12*30:00#";
const std::string kGoTo = ":MS#";

using Commands = Lines;
// These lists copy the strings above when the program starts, so they have to stay below them in
// the file.
const Commands kRead = {":GR#", ":GD#"};
// In the order the check asks. Each answer can end it, so a shorter list shows at which query it
// stopped.
const Commands kQueries = {kTracking, kParking, kSlewing, kPier};
const Commands kStop = {kStopTracking};
const Commands kFlip = {kRaTarget, kDecTarget, kGoTo};

// The queries sent when the check ends at the nth one: 3 gives tracking, parking and slewing,
// without pier side. n must not exceed the four queries there are.
Commands firstQueries(std::size_t n)
{
    return Commands(kQueries.begin(), kQueries.begin() + static_cast<long>(n));
}

// A reply that differs from the normal mount, to bring in one fault or state at a time.
struct Override
{
    std::string command;
    Reply reply;
};

// A mount that tracks sidereal, is neither parking nor slewing, stands on
// pier side 1 and accepts every command the check may send.
void scriptTrackingMount(ScriptedSerial& serial)
{
    // Tests also call this a second time to put the normal replies back after a fault.
    serial.on(":GR#", Reply::text(kRaReply));
    serial.on(":GD#", Reply::text(kDecReply));
    serial.on(kTracking, Reply::text("1#"));
    serial.on(kParking, Reply::text("0#"));
    serial.on(kSlewing, Reply::text("0#"));
    serial.on(kPier, Reply::text("1#"));
    serial.on(kStopTracking, Reply::text("1"));
    // Targets are matched by their beginning because tests also slew to places other than the
    // mount's own position.
    serial.onPrefix("#:Sr ", Reply::text("1"));
    serial.onPrefix("#:Sd ", Reply::text("1"));
    serial.on(kGoTo, Reply::text("0#"));
    serial.on("#:YL#", Reply::text("1#"));
}

// Has to come after scriptTrackingMount, whose replies for the same commands it overrides; the
// other way round the faults would be lost.
void apply(ScriptedSerial& serial, const std::vector<Override>& overrides)
{
    for (const auto& o : overrides)
        serial.on(o.command, o.reply);
}

struct Limits
{
    double east, west, flip;
};
// The three values differ from each other, so a comparison with the wrong limit changes the result
// of some row.
const Limits kLimits{2.0, 1.5, 0.5};

// A linked driver, by default with the limits east 2.0 h, west 1.5 h, flip 0.5 h.
void buildLinked(DriverRig& rig, int mode, const Limits& limits = kLimits)
{
    // The settings are written before the driver is created and linked, so that it starts with
    // them.
    rig.settings->setDouble(kSection, "HOURSEAST", limits.east);
    rig.settings->setDouble(kSection, "HOURSWEST", limits.west);
    rig.settings->setDouble(kSection, "FLIPHOUR", limits.flip);
    rig.settings->setInt(kSection, "MERIDIAN", mode);
    scriptTrackingMount(*rig.serial);
    // A failure here returns from this helper alone, so callers test rig.alive() before they go
    // on.
    ASSERT_EQ(0, rig.createAndLink());
}

// Asks for a position that is not cached, so the driver queries the mount on every call. The
// meridian check runs within this same call, and its error becomes the result although both
// coordinates are filled in.
int readPosition(DriverRig& rig, double& dRa, double& dDec)
{
    const bool bCached = false;
    return rig.driver->raDec(dRa, dDec, bCached);
}

// Brings the driver into the state after its automatic flip: a read that
// flips. Modes without a flip get Flip for that read and their own back.
void flipOnce(DriverRig& rig, int mode)
{
    // Modes 1 and 3 can flip by themselves. For the others the mode is switched to 1 for one read,
    // the only way to have the flip done before a stop mode is tested.
    const bool bFlipMode = mode == 1 || mode == 3;
    if (!bFlipMode) {
        // The inner block ends the dialog session before the position is read.
        DialogSession dialog(rig);
        ASSERT_EQ(0, dialog.acceptMeridianMode(1));
    }
    // 1.0 h is past the meridian, where mode 1 flips, and past the flip hour of 0.5 h, where mode
    // 3 does.
    rig.facade->setHourAngle(1.0); // past every flip limit in the window
    rig.serial->clearRecords();
    double dRa = 0;
    double dDec = 0;
    ASSERT_EQ(0, readPosition(rig, dRa, dDec));
    // Proves the precondition. If the flip had not been sent, a later row that expects no second
    // flip would pass for the wrong reason.
    ASSERT_EQ(cat({kRead, kQueries, kFlip}), rig.serial->commands()) << "the first read should flip";
    if (!bFlipMode) {
        DialogSession dialog(rig);
        // The change of mode must not clear the record of the flip, as the rows with an earlier
        // flip rely on it.
        ASSERT_EQ(0, dialog.acceptMeridianMode(mode));
    }
}

// ---------------------------------------------------------------------------
// The decision table, its worked examples, bounds and failing steps.

struct MeridianCase
{
    std::string name;
    int mode;
    double hourAngle;
    bool flipDone;                // an earlier read has flipped
    std::vector<Override> script; // replies that differ from scriptTrackingMount
    Commands sent;                // after ":GR#" and ":GD#"
    int result;
    // False when the check ends before it needs the hour angle, for instance at a mount that is
    // parking or at a failed query.
    bool hourAngleAsked;
    std::vector<std::string> lines; // diagnostic lines the read adds
};

std::ostream& operator<<(std::ostream& os, const MeridianCase& c)
{
    return os << c.name;
}

// Silence at the very first query, so nothing of the check follows it.
const Override kTrackingSilent{kTracking, Reply::silence()};

// The rows pin down one window: from -6 h, included, to 6 h, excluded. Inside it the hour angle is
// compared as it is. Below it 12 h are added first: -10.4 becomes 1.6, short of the east limit of
// 2.0, so nothing is sent, while -10.0 becomes 2.0 and stops tracking. From 6 h on no mode acts.
// At -6.0 itself nothing happens; shifted to 6.0 it would have passed the limits, which shows that
// the lower bound is not shifted.
std::vector<MeridianCase> meridianCases()
{
    // All four queries and no command: the check ran to its end and found nothing to do.
    const Commands all = kQueries;
    // The stop is one command after the queries; the flip below is three, with both targets ahead
    // of the go-to.
    const Commands stop = cat({kQueries, kStop});
    const Commands flip = cat({kQueries, kFlip});
    // Results follow the kind of fault: 209 for silence, 21 for a refusal character, 206 for a
    // reply that is refused or not understood, and 229 for a refused go-to. A failing row also
    // lists its diagnostic lines in full, from the innermost step outwards, so a changed wording
    // or an extra line fails it.
    return {
        // Stop: acts from the meridian on, and at once below the window.
        {"Stop_justEast", 0, -0.25, false, {}, all, 0, true, {}},
        {"Stop_atMeridian", 0, 0.0, false, {}, stop, 0, true, {}},
        {"Stop_belowWindow", 0, -8.0, false, {}, stop, 0, true, {}},
        {"Stop_lowerBoundInWindow", 0, -6.0, false, {}, all, 0, true, {}},
        {"Stop_justBelowWindow", 0, -6.01, false, {}, stop, 0, true, {}},
        {"Stop_fullTurnEast", 0, -12.0, false, {}, stop, 0, true, {}},
        {"Stop_justInsideUpperBound", 0, 5.99, false, {}, stop, 0, true, {}},
        {"Stop_upperBoundOutside", 0, 6.0, false, {}, all, 0, true, {}},
        {"Stop_farWest", 0, 11.0, false, {}, all, 0, true, {}},
        // Flip.
        {"Flip_pastMeridian", 1, 0.1, false, {}, flip, 0, true, {}},
        {"Flip_atMeridian", 1, 0.0, false, {}, flip, 0, true, {}},
        {"Flip_justEast", 1, -0.25, false, {}, all, 0, true, {}},
        {"Flip_belowWindow", 1, -8.0, false, {}, flip, 0, true, {}},
        {"Flip_lowerBoundInWindow", 1, -6.0, false, {}, all, 0, true, {}},
        {"Flip_justBelowWindow", 1, -6.01, false, {}, flip, 0, true, {}},
        {"Flip_upperBoundOutside", 1, 6.0, false, {}, all, 0, true, {}},
        // ContinueStop: the west limit in the window, the east limit shifted.
        {"ContinueStop_beforeWestLimit", 2, 1.4, false, {}, all, 0, true, {}},
        {"ContinueStop_atWestLimit", 2, 1.5, false, {}, stop, 0, true, {}},
        {"ContinueStop_atMeridian", 2, 0.0, false, {}, all, 0, true, {}},
        {"ContinueStop_shiftedPastEastLimit", 2, -9.0, false, {}, stop, 0, true, {}},
        {"ContinueStop_shiftedAtEastLimit", 2, -10.0, false, {}, stop, 0, true, {}},
        {"ContinueStop_shiftedBeforeEastLimit", 2, -11.0, false, {}, all, 0, true, {}},
        // Shifted 1.6 passes the west limit 1.5 but not the east limit 2.0.
        {"ContinueStop_shiftedComparesWithEastLimit", 2, -10.4, false, {}, all, 0, true, {}},
        {"ContinueStop_lowerBoundInWindow", 2, -6.0, false, {}, all, 0, true, {}},
        {"ContinueStop_upperBoundOutside", 2, 6.0, false, {}, all, 0, true, {}},
        // ContinueFlip: the flip hour in the window and shifted.
        {"ContinueFlip_atFlipHour", 3, 0.5, false, {}, flip, 0, true, {}},
        {"ContinueFlip_beforeFlipHour", 3, 0.49, false, {}, all, 0, true, {}},
        {"ContinueFlip_shiftedBeforeFlipHour", 3, -11.6, false, {}, all, 0, true, {}},
        {"ContinueFlip_shiftedAtFlipHour", 3, -11.5, false, {}, flip, 0, true, {}},
        {"ContinueFlip_justBelowWindow", 3, -6.01, false, {}, flip, 0, true, {}},
        {"ContinueFlip_lowerBoundInWindow", 3, -6.0, false, {}, all, 0, true, {}},
        {"ContinueFlip_upperBoundOutside", 3, 6.0, false, {}, all, 0, true, {}},
        // Modes outside the table: every query and the hour angle, then nothing.
        {"Mode4_atMeridian", 4, 0.0, false, {}, all, 0, true, {}},
        {"Mode4_belowWindow", 4, -8.0, false, {}, all, 0, true, {}},
        {"ModeMinus1_atMeridian", -1, 0.0, false, {}, all, 0, true, {}},
        {"ModeMinus1_belowWindow", -1, -8.0, false, {}, all, 0, true, {}},
        // Tracking: only Stopped ends the check, and then after one query.
        {"TrackingStopped", 0, 0.0, false, {{kTracking, Reply::text("0#")}}, firstQueries(1), 0, false, {}},
        // No number is no mode: the position read fails, and nothing is commanded.
        {"TrackingNotANumber",
         1,
         0.1,
         false,
         {{kTracking, Reply::text("off#")}},
         firstQueries(1),
         206,
         false,
         {"[CTarvionController::getTracking] ERR_CMDFAILED: reply not understood : off",
          "[CTarvionController::handleMeridian] Error getting tracking rate: 206"}},
        {"TrackingLunar", 0, 0.0, false, {{kTracking, Reply::text("2#")}}, stop, 0, true, {}},
        {"TrackingSolar", 1, 0.1, false, {{kTracking, Reply::text("3#")}}, flip, 0, true, {}},
        {"TrackingUnknownMode", 0, 0.0, false, {{kTracking, Reply::text("7#")}}, stop, 0, true, {}},
        // Parking, slewing and pier side end the check before the hour angle.
        {"Parking", 0, 0.0, false, {{kParking, Reply::text("1#")}}, firstQueries(2), 0, false, {}},
        {"Slewing", 0, 0.0, false, {{kSlewing, Reply::text("1#")}}, firstQueries(3), 0, false, {}},
        {"PierSide0", 0, 3.0, false, {{kPier, Reply::text("0#")}}, all, 0, false, {}},
        {"PierSide0_Flip", 1, 3.0, false, {{kPier, Reply::text("0#")}}, all, 0, false, {}},
        // After the automatic flip: no second flip, stops still act.
        {"FlipDone_Flip", 1, 0.2, true, {}, all, 0, true, {}},
        {"FlipDone_FlipBelowWindow", 1, -8.0, true, {}, all, 0, true, {}},
        {"FlipDone_ContinueFlip", 3, -11.5, true, {}, all, 0, true, {}},
        {"FlipDone_Stop", 0, 0.0, true, {}, stop, 0, true, {}},
        {"FlipDone_ContinueStop", 2, 1.5, true, {}, stop, 0, true, {}},
        // A read while the flip slew still runs ends at the slew query.
        {"FlipRunning", 1, 0.2, true, {{kSlewing, Reply::text("1#")}}, firstQueries(3), 0, false, {}},
        // Failing steps: their code, their lines, the position still delivered.
        {"Fail_trackingSilent",
         0,
         0.0,
         false,
         {kTrackingSilent},
         firstQueries(1),
         209,
         false,
         cat({silenceLines(),
              {"[CTarvionController::getTracking] Error getting tracking rate 209 : ",
               "[CTarvionController::handleMeridian] Error getting tracking rate: 209"}})},
        {"Fail_trackingNak",
         0,
         0.0,
         false,
         {{kTracking, Reply::nak()}},
         firstQueries(1),
         21,
         false,
         {transportLine(21, "\x15"), "[CTarvionController::getTracking] Error getting tracking rate 21 : \x15",
          "[CTarvionController::handleMeridian] Error getting tracking rate: 21"}},
        {"Fail_parkingSilent",
         0,
         0.0,
         false,
         {{kParking, Reply::silence()}},
         firstQueries(2),
         209,
         false,
         cat({silenceLines(), {"[CTarvionController::parkIsParking] Error determining IsParking : "}})},
        {"Fail_slewingSilent",
         0,
         0.0,
         false,
         {{kSlewing, Reply::silence()}},
         firstQueries(3),
         209,
         false,
         cat({silenceLines(), {"[CTarvionController::slewStatus] Error 209 getting slew status : "}})},
        {"Fail_pierSideUnreadable",
         0,
         0.0,
         false,
         {{kPier, Reply::text("2#")}},
         all,
         206,
         false,
         {"[CTarvionController::handleMeridian] Error getting pier side: 206"}},
        {"Fail_pierSideSilent",
         0,
         0.0,
         false,
         {{kPier, Reply::silence()}},
         all,
         209,
         false,
         cat({silenceLines(), {"[CTarvionController::handleMeridian] Error getting pier side: 209"}})},
        {"Fail_stopRefused",
         0,
         0.0,
         false,
         {{kStopTracking, Reply::text("0")}},
         stop,
         206,
         true,
         {"[CTarvionController::setTrackingRate] Error setting tracking to 0 : 0",
          "[CTarvionController::setTrackingRate] ERR_CMDFAILED: nErr = 206",
          "[CTarvionController::handleMeridian] Error stopping tracking: 206"}},
        {"Fail_stopSilent",
         2,
         1.5,
         false,
         {{kStopTracking, Reply::silence()}},
         stop,
         209,
         true,
         cat({silenceLines(),
              {"[CTarvionController::setTrackingRate] Error setting tracking to 0 : ",
               "[CTarvionController::handleMeridian] Error stopping tracking: 209"}})},
        {"Fail_flipRefused",
         1,
         0.1,
         false,
         {{kGoTo, Reply::text("1#")}},
         flip,
         229,
         true,
         {"[CTarvionController::handleMeridian] Error swapping tube: 229"}},
        {"Fail_flipTargetRefused",
         1,
         0.1,
         false,
         {{kRaTarget, Reply::text("0")}},
         cat({kQueries, {kRaTarget}}),
         206,
         true,
         {"[CTarvionController::setRAdec] Error setRAdec to Ra = 5.50 : 0",
          "[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = 206",
          "[CTarvionController::startSlew] Error 206 setting destination to 5.50 ; -12.50 : ",
          "[CTarvionController::handleMeridian] Error swapping tube: 206"}},
        {"Fail_flipGoToSilent",
         3,
         0.5,
         false,
         {{kGoTo, Reply::silence()}},
         flip,
         209,
         true,
         cat({silenceLines(),
              {"[CTarvionController::startSlew] Error 209 in startSlew to 5.50 ; -12.50 : ",
               "[CTarvionController::handleMeridian] Error swapping tube: 209"}})},
    };
}

// The rig is a member, so each row starts with a new driver, new settings and no flip done.
class MeridianDecision : public ::testing::TestWithParam<MeridianCase>
{
protected:
    DriverRig rig;
};

// Runs one row: link, flip once if the row asks for it, apply the row's replies, read the
// position, then compare result, coordinates, commands, hour angle requests and diagnostic lines.
TEST_P(MeridianDecision, PositionReadActsAsTheSettingsSay)
{
    const MeridianCase& c = GetParam();
    buildLinked(rig, c.mode);
    // An assertion that fails inside buildLinked does not end this test, so the rig is checked
    // before it is used.
    ASSERT_TRUE(rig.alive());
    if (c.flipDone)
        flipOnce(rig, c.mode);
    // flipOnce returns early when one of its assertions fails; without this the row would be
    // judged on a mount in the wrong state.
    if (HasFatalFailure())
        return;

    // Applied after flipOnce, whose read needs the normal replies. With the row's "slewing" reply
    // already in place, for example, that read would end at the third query and never flip.
    apply(*rig.serial, c.script);
    rig.facade->setHourAngle(c.hourAngle);
    // Linking and the earlier flip may have left lines and requests behind, so only what this read
    // adds is compared.
    const std::size_t nLinesBefore = rig.diagnosticLines().size();
    const std::size_t nAskedBefore = rig.facade->hourAngleRequests().size();
    rig.serial->clearRecords();

    // Start values that no correct read gives, so coordinates left untouched are noticed.
    double dRa = -1.0;
    double dDec = -1.0;
    EXPECT_EQ(c.result, readPosition(rig, dRa, dDec));

    // Checked for failing rows as well: an error in the check must not cost the host its position.
    EXPECT_DOUBLE_EQ(kRa, dRa);
    EXPECT_DOUBLE_EQ(kDec, dDec);
    // Compares the complete list in order, so a repeated query or a command after a failed step
    // also fails the row.
    EXPECT_EQ(cat({kRead, c.sent}), rig.serial->commands());

    const std::vector<double> asked = rig.facade->hourAngleRequests();
    // Exactly one request or none: asking twice would fail as much as not asking. It is an
    // assertion that ends the test, because asked.back() below needs an element.
    ASSERT_EQ(nAskedBefore + (c.hourAngleAsked ? 1u : 0u), asked.size());
    if (c.hourAngleAsked) {
        EXPECT_DOUBLE_EQ(kRa, asked.back()) << "the hour angle is asked for the right ascension just read";
    }

    const std::vector<std::string> all = rig.diagnosticLines();
    // Cuts off the lines that were there before and keeps the new ones.
    const std::vector<std::string> added(all.begin() + static_cast<long>(nLinesBefore), all.end());
    EXPECT_EQ(c.lines, added) << joinLines(added);
    EXPECT_TRUE(rig.home.everyLineStamped());
}

// Names may hold only letters, digits and underscores, hence ModeMinus1 for mode -1. They must
// also be unique within the table.
INSTANTIATE_TEST_SUITE_P(Table, MeridianDecision, ::testing::ValuesIn(meridianCases()),
                         [](const ::testing::TestParamInfo<MeridianCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The limits are used as stored: negative ones act on negative hour angles,
// down to the window's lower bound, which belongs to the window.

struct LimitCase
{
    std::string name;
    int mode;
    // In the order east, west, flip. A row varies the one its mode compares with; the others stay
    // at ordinary values.
    Limits limits;
    double hourAngle;
    Commands sent;
};

std::ostream& operator<<(std::ostream& os, const LimitCase& c)
{
    return os << c.name;
}

class MeridianLimitsAsStored : public ::testing::TestWithParam<LimitCase>
{
protected:
    DriverRig rig;
};

// Limits that are negative or lie outside the window are stored and compared without being clipped
// or replaced by a default.
TEST_P(MeridianLimitsAsStored, ComparedWithoutRangeTest)
{
    const LimitCase& c = GetParam();
    buildLinked(rig, c.mode, c.limits);
    ASSERT_TRUE(rig.alive());
    // Set after linking, so it is the value the next position read gets when it asks for the hour
    // angle.
    rig.facade->setHourAngle(c.hourAngle);
    rig.serial->clearRecords();
    double dRa = 0;
    double dDec = 0;
    EXPECT_EQ(0, readPosition(rig, dRa, dDec));
    EXPECT_EQ(cat({kRead, c.sent}), rig.serial->commands());
}

// Worked through: -0.5 is at or past a west limit of -1.0, so tracking stops. -12.5 shifts to
// -0.5, past an east limit of -1.0, and stops as well. -6.01 shifts to 5.99 and misses an east
// limit of 6.5, which no shifted value can reach since they all stay below 6. -20.0 shifts once to
// -8.0, still short of the flip hour of 0.5, so no flip follows.
INSTANTIATE_TEST_SUITE_P(
    Table, MeridianLimitsAsStored,
    ::testing::Values(LimitCase{"ContinueStop_negativeWestLimit", 2, {2.0, -1.0, 0.5}, -0.5, cat({kQueries, kStop})},
                      LimitCase{"ContinueStop_lowerBoundInWindow", 2, {2.0, -7.0, 0.5}, -6.0, cat({kQueries, kStop})},
                      LimitCase{
                          "ContinueStop_negativeEastLimitShifted", 2, {-1.0, 1.5, 0.5}, -12.5, cat({kQueries, kStop})},
                      LimitCase{"ContinueStop_eastLimitBeyondWindow", 2, {6.5, 1.5, 0.5}, -6.01, kQueries},
                      LimitCase{"ContinueFlip_negativeFlipHour", 3, {2.0, 1.5, -2.0}, -1.0, cat({kQueries, kFlip})},
                      LimitCase{"ContinueFlip_lowerBoundInWindow", 3, {2.0, 1.5, -7.0}, -6.0, cat({kQueries, kFlip})},
                      LimitCase{"ContinueFlip_farBelowWindow", 3, {2.0, 1.5, 0.5}, -20.0, kQueries}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The flag that allows one automatic flip: set by the flip, kept by a failed
// one, cleared by an accepted slew or unpark, not by a new link.

struct FlipCycleCase
{
    // A row is a first read that tries to flip, something done in between, and whether the next
    // read flips again.
    std::string name;
    std::vector<Override> firstRead; // faults of the read that tries to flip
    int firstResult;
    // Must hold a callable, since it is called without a test; calling an empty std::function
    // throws. Rows with nothing to do name the function nothing.
    std::function<void(DriverRig&)> between;
    bool flipsAgain;
};

std::ostream& operator<<(std::ostream& os, const FlipCycleCase& c)
{
    return os << c.name;
}

void nothing(DriverRig&)
{}

// A slew the host asks for. Its target differs from the mount's position, which the prefix replies
// for the targets accept.
void slewAccepted(DriverRig& rig)
{
    auto* slew = rig.as<SlewToInterface>(SlewToInterface_Name);
    ASSERT_NE(nullptr, slew);
    EXPECT_EQ(0, slew->startSlewTo(3.0, 10.0));
}

void slewRefused(DriverRig& rig)
{
    auto* slew = rig.as<SlewToInterface>(SlewToInterface_Name);
    ASSERT_NE(nullptr, slew);
    // The targets are still accepted and the go-to alone is refused, so the slew fails at its last
    // step.
    rig.serial->on(kGoTo, Reply::text("1#"));
    EXPECT_EQ(229, slew->startSlewTo(3.0, 10.0));
    // Put back at once, so that the next read could flip if the refused slew had cleared the flag.
    rig.serial->on(kGoTo, Reply::text("0#"));
}

// Relies on scriptTrackingMount having the mount accept "#:YL#".
void unparkAccepted(DriverRig& rig)
{
    auto* unpark = rig.as<UnparkInterface>(UnparkInterface_Name);
    ASSERT_NE(nullptr, unpark);
    EXPECT_EQ(0, unpark->startUnpark());
}

void unparkRefused(DriverRig& rig)
{
    auto* unpark = rig.as<UnparkInterface>(UnparkInterface_Name);
    ASSERT_NE(nullptr, unpark);
    // This reply can stay, as a position read does not send the command.
    rig.serial->on("#:YL#", Reply::text("0#"));
    EXPECT_EQ(206, unpark->startUnpark());
}

// Ends and sets up the link on the same driver object, so the flag has to outlive the link itself.
void linkAgain(DriverRig& rig)
{
    EXPECT_EQ(0, rig.driver->terminateLink());
    EXPECT_EQ(0, rig.driver->establishLink());
}

// The failed flips each break a different step: the go-to refused, the declination target refused,
// the go-to unanswered. In all three the flag must stay unset so that the next read tries again.
// The remaining rows start from a flip that succeeded and differ in what happens before the next
// read.
std::vector<FlipCycleCase> flipCycleCases()
{
    return {
        {"FlipStarted_noSecondFlip", {}, 0, nothing, false},
        {"FlipRefused_triesAgain", {{kGoTo, Reply::text("1#")}}, 229, nothing, true},
        {"FlipTargetRefused_triesAgain", {{kDecTarget, Reply::text("0")}}, 206, nothing, true},
        {"FlipGoToSilent_triesAgain", {{kGoTo, Reply::silence()}}, 209, nothing, true},
        {"SlewAccepted_clears", {}, 0, slewAccepted, true},
        {"SlewRefused_keeps", {}, 0, slewRefused, false},
        {"UnparkAccepted_clears", {}, 0, unparkAccepted, true},
        {"UnparkRefused_keeps", {}, 0, unparkRefused, false},
        {"NewLink_keeps", {}, 0, linkAgain, false},
    };
}

class FlipCycle : public ::testing::TestWithParam<FlipCycleCase>
{
protected:
    DriverRig rig;
};

// The hour angle stays at 0.1 h and the mount keeps reporting pier side 1 for both reads, so
// nothing but the flag decides whether the second one flips.
TEST_P(FlipCycle, OneAutomaticFlipUntilTheHostMovesTheMount)
{
    const FlipCycleCase& c = GetParam();
    buildLinked(rig, 1);
    ASSERT_TRUE(rig.alive());
    rig.facade->setHourAngle(0.1);

    // The faults come after linking, so they hit the read that tries to flip.
    apply(*rig.serial, c.firstRead);
    double dRa = 0;
    double dDec = 0;
    EXPECT_EQ(c.firstResult, readPosition(rig, dRa, dDec));
    // Scripting the normal mount again is not enough by itself: it sets the declination target by
    // prefix, and the fault was set for the exact command. Left in place, it could refuse the
    // second flip too.
    for (const auto& o : c.firstRead)
        rig.serial->forget(o.command);
    // Gives the forgotten commands, such as the go-to, their normal replies again.
    scriptTrackingMount(*rig.serial);

    c.between(rig);
    // The functions in between make assertions of their own, which return just from them.
    if (HasFatalFailure())
        return;

    // Drops the commands of the first read and of the step in between, so the comparison covers
    // the second read alone.
    rig.serial->clearRecords();
    EXPECT_EQ(0, readPosition(rig, dRa, dDec));
    // An empty list adds nothing, so without a flip the expected commands end after the four
    // queries.
    EXPECT_EQ(cat({kRead, kQueries, c.flipsAgain ? kFlip : Commands()}), rig.serial->commands());
}

INSTANTIATE_TEST_SUITE_P(Table, FlipCycle, ::testing::ValuesIn(flipCycleCases()),
                         [](const ::testing::TestParamInfo<FlipCycleCase>& info) { return info.param.name; });

// The whole flip as a host polling the position sees it: the flip, reads
// while the slew runs, then the mount on the other side.
TEST(MeridianFlip, PollingThroughTheFlip)
{
    DriverRig rig;
    buildLinked(rig, 1);
    ASSERT_TRUE(rig.alive());
    // Past the meridian throughout the test. The hour angle never excuses the later reads from
    // flipping; the slew query and then the pier side have to end the check.
    rig.facade->setHourAngle(0.3);
    double dRa = 0;
    double dDec = 0;

    rig.serial->clearRecords();
    ASSERT_EQ(0, readPosition(rig, dRa, dDec));
    EXPECT_EQ(cat({kRead, kQueries, kFlip}), rig.serial->commands());

    // From here the mount reports the slew as running.
    rig.serial->on(kSlewing, Reply::text("1#"));
    for (int i = 0; i < 3; i++) {
        // Cleared on each pass, so every poll is held to the same five commands: two for the
        // position and three queries.
        rig.serial->clearRecords();
        ASSERT_EQ(0, readPosition(rig, dRa, dDec));
        EXPECT_EQ(cat({kRead, firstQueries(3)}), rig.serial->commands()) << "poll " << i;
    }

    // Slew over, now on pier side 0: the check ends at the pier side.
    rig.serial->on(kSlewing, Reply::text("0#"));
    // The side changes together with the end of the slew, as after a finished flip.
    rig.serial->on(kPier, Reply::text("0#"));
    rig.serial->clearRecords();
    ASSERT_EQ(0, readPosition(rig, dRa, dDec));
    // Pier side is the last query, so the list is complete even though the check ends there and
    // sends no command.
    EXPECT_EQ(cat({kRead, kQueries}), rig.serial->commands());
    // Covers the whole run: a normal flip and the polls during it must leave no diagnostic lines.
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

// ---------------------------------------------------------------------------
// A host that gives no facade: no hour angle, so no meridian check at all.

TEST(MeridianWithoutFacade, PositionReadSendsOnlyThePositionQueries)
{
    RigOptions options;
    // Has to be set before the rig is built, since the rig takes its options in the constructor.
    options.withFacade = false;
    DriverRig rig(options);
    // Mode 0 would stop tracking from the meridian on if an hour angle were to be had.
    rig.settings->setInt(kSection, "MERIDIAN", 0);
    scriptTrackingMount(*rig.serial);
    ASSERT_EQ(0, rig.createAndLink());

    rig.serial->clearRecords();
    double dRa = 0;
    double dDec = 0;
    EXPECT_EQ(0, readPosition(rig, dRa, dDec));
    EXPECT_DOUBLE_EQ(kRa, dRa);
    EXPECT_DOUBLE_EQ(kDec, dDec);
    // Not even the tracking query goes out: without an hour angle its answer could lead to
    // nothing, so the check is left out as a whole and the read still succeeds.
    EXPECT_EQ(kRead, rig.serial->commands());
    EXPECT_TRUE(rig.diagnosticLines().empty()) << joinLines(rig.diagnosticLines());
}

} // namespace
