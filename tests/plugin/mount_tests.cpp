// The command set, reply modes and reply forms: docs/protocol.md.
// The host's mount operations against the scripted controller: position,
// sync, slew, abort, manual moves, tracking, pier side and GEM limits, park
// and unpark; for each its main path, its failures, its lock and its
// host-log messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_test_util.h"

namespace {

// Runs the host's mount operations against a scripted controller and compares returned codes,
// outputs, commands on the wire and log lines. Mount scripts a controller that accepts everything
// and links to it; a test then replaces single replies or makes a write fail, calls the operation
// and checks how far the exchange got. Two tables first run the operations without and with a link
// to pin down the lock rule, and later sections take each operation through its failures. Some
// state outlives a call, such as the last move's direction and rate and the flip already done, so
// the order of calls matters in those tests.
const std::string kNak(1, '\x15');

// Expected diagnostics of a query that gets no answer at all: the reader's time-out lines for an
// empty buffer, the transport's line with code 209, then the line of the operation that asked.
Lines silentLines(const std::string& operationLine)
{
    return cat({timeoutLines("", 0), {transportLine(209, ""), operationLine}});
}

// A controller that accepts everything the mount operations send.
void scriptHappyMount(ScriptedSerial& s)
{
    s.on(":GR#", Reply::text("01:00:00#"));
    s.on(":GD#", Reply::text("+10*00:00#"));
    // The meaning of the digit depends on the command: '0' is idle here and accepted for :MS#, but
    // the target, tracking, park and unpark commands are accepted with '1'.
    s.on("#:YGi#", Reply::text("0#"));
    // Matched by prefix because the coordinates that follow differ from test to test.
    s.onPrefix("#:Sr", Reply::text("1"));
    s.onPrefix("#:Sd", Reply::text("1"));
    s.on(":MS#", Reply::text("0#"));
    // A sync answers with two terminated texts, right ascension then declination. These match the
    // 1.0 hours and 10.0 degrees that kSyncMount asks for, so its read-back check passes.
    s.on("#:CM#", Reply::text("01:00:00#+10*00:00#"));
    s.on("#:YGN#", Reply::text("0#"));
    s.onPrefix("#:YSS", Reply::text("1"));
    // Not parked, and with the next reply a park position is defined, which startPark needs before
    // it sends the park command.
    s.on("#:YGk#", Reply::text("0#"));
    s.on("#:YGh#", Reply::text("1#"));
    s.on("#:YH#", Reply::text("1#"));
    s.on("#:YL#", Reply::text("1#"));
}

class Mount : public DriverTest
{
protected:
    // Runs as part of the base set-up, so the stored settings and the replies are in place before
    // link() is called.
    void prepare(DriverRig& r) override
    {
        // The three values differ in size, and one in sign, so that a mix-up between east, west
        // and flip hour shows in the results.
        r.settings->setDouble("TarvionX2", "HOURSEAST", 1.25);
        r.settings->setDouble("TarvionX2", "HOURSWEST", -2.5);
        r.settings->setDouble("TarvionX2", "FLIPHOUR", 0.75);
        scriptHappyMount(*r.serial);
    }

    void SetUp() override
    {
        DriverTest::SetUp();
        link();
    }

    ScriptedSerial& serial() { return *rig->serial; }
};

// -------------------------------------------------- not linked, lock, log
// One row per host operation: what it answers without a link, whether it
// takes the lock then, and what it writes to the host log at level 1.

struct Operation
{
    // Also used as the suffix of the generated test name, so it has to be unique within a table
    // and hold only letters, digits or underscores.
    const char* name;
    // Every operation is folded into one int so that a single table can hold them all: codes as
    // they are, booleans as 1 or 0, the flip hour times 100 and texts by their length.
    std::function<int(Interfaces&)> call;
};

struct UnlinkedCase
{
    Operation op;
    int result;
    // Number of lock calls expected; the test requires the same number of unlocks.
    int locks;
    Lines hostLog;
};

// Only the name is printed, since the std::function inside has no readable form.
std::ostream& operator<<(std::ostream& out, const UnlinkedCase& c)
{
    return out << c.op.name;
}

int boolean(bool b)
{
    return b ? 1 : 0;
}

const Operation kRaDec{"raDec", [](Interfaces& i) {
                           double ra = 0, dec = 0;
                           return i.mount->raDec(ra, dec, false);
                       }};
const Operation kAbort{"abort", [](Interfaces& i) { return i.mount->abort(); }};
const Operation kSyncMount{"syncMount", [](Interfaces& i) { return i.sync->syncMount(1.0, 10.0); }};
const Operation kIsSynced{"isSynced", [](Interfaces& i) { return boolean(i.sync->isSynced()); }};
const Operation kStartSlewTo{"startSlewTo", [](Interfaces& i) { return i.slew->startSlewTo(1.0, 10.0); }};
const Operation kIsCompleteSlewTo{"isCompleteSlewTo", [](Interfaces& i) {
                                      bool done = false;
                                      return i.slew->isCompleteSlewTo(done);
                                  }};
const Operation kEndSlewTo{"endSlewTo", [](Interfaces& i) { return i.slew->endSlewTo(); }};
// East at rate index 2; the results of this call are looked at more closely in the OpenLoopMove
// tests.
const Operation kStartMove{"startOpenLoopMove",
                           [](Interfaces& i) { return i.move->startOpenLoopMove(MountDriverInterface::MD_EAST, 2); }};
const Operation kEndMove{"endOpenLoopMove", [](Interfaces& i) { return i.move->endOpenLoopMove(); }};
const Operation kDiagonal{"allowDiagonalMoves", [](Interfaces& i) { return boolean(i.move->allowDiagonalMoves()); }};
const Operation kRateCount{"rateCountOpenLoopMove", [](Interfaces& i) { return i.move->rateCountOpenLoopMove(); }};
const Operation kRateName{"rateNameFromIndexOpenLoopMove", [](Interfaces& i) {
                              char name[32] = {};
                              return i.move->rateNameFromIndexOpenLoopMove(1, name, 32);
                          }};
const Operation kRateIndex{"rateIndexOpenLoopMove", [](Interfaces& i) { return i.move->rateIndexOpenLoopMove(); }};
const Operation kKnowsPole{"knowsBeyondThePole", [](Interfaces& i) { return boolean(i.gem->knowsBeyondThePole()); }};
const Operation kBeyondPole{"beyondThePole", [](Interfaces& i) {
                                bool beyond = false;
                                return i.gem->beyondThePole(beyond);
                            }};
// Scaled by 100 to survive the conversion to int: 0.75 becomes 75, where a plain cast would give
// 0.
const Operation kFlipHour{"flipHourAngle",
                          [](Interfaces& i) { return static_cast<int>(i.gem->flipHourAngle() * 100); }};
const Operation kGemLimits{"gemLimits", [](Interfaces& i) {
                               double east = 0, west = 0;
                               return i.gem->gemLimits(east, west);
                           }};
const Operation kRefraction{"needsRefactionAdjustments",
                            [](Interfaces& i) { return boolean(i.mount->needsRefactionAdjustments()); }};
const Operation kSetRates{"setTrackingRates",
                          [](Interfaces& i) { return i.tracking->setTrackingRates(true, false, 0.0, 0.0); }};
const Operation kTrackingOff{"trackingOff", [](Interfaces& i) { return i.tracking->trackingOff(); }};
const Operation kSidereal{"siderealTrackingOn", [](Interfaces& i) { return i.tracking->siderealTrackingOn(); }};
const Operation kTrackingRates{"trackingRates", [](Interfaces& i) {
                                   bool on = false;
                                   double ra = 0, dec = 0;
                                   return i.tracking->trackingRates(on, ra, dec);
                               }};
const Operation kIsParked{"isParked", [](Interfaces& i) { return boolean(i.park->isParked()); }};
const Operation kStartPark{"startPark", [](Interfaces& i) { return i.park->startPark(10.0, 20.0); }};
const Operation kIsCompletePark{"isCompletePark", [](Interfaces& i) {
                                    bool done = false;
                                    return i.park->isCompletePark(done);
                                }};
const Operation kEndPark{"endPark", [](Interfaces& i) { return i.park->endPark(); }};
const Operation kStartUnpark{"startUnpark", [](Interfaces& i) { return i.unpark->startUnpark(); }};
// The flag starts true and -1 stands for "still true", so the 215 expected without a link also
// proves that the flag was cleared. With a link and an unparked mount the flag is rightly true and
// this gives -1, which LockRule ignores.
const Operation kIsCompleteUnpark{"isCompleteUnpark", [](Interfaces& i) {
                                      bool done = true;
                                      const int code = i.unpark->isCompleteUnpark(done);
                                      // The flag is cleared before the link test.
                                      return done ? -1 : code;
                                  }};
const Operation kEndUnpark{"endUnpark", [](Interfaces& i) { return i.unpark->endUnpark(); }};
// Gives the length of the text. This operation is used in the linked table alone, where the result
// is not examined.
const Operation kFirmware{"deviceInfoFirmwareVersion", [](Interfaces& i) {
                              FakeString s;
                              i.mount->deviceInfoFirmwareVersion(s);
                              return static_cast<int>(s.value().size());
                          }};
const Operation kIsLinked{"isLinked", [](Interfaces& i) { return boolean(i.mount->isLinked()); }};
const Operation kPortName{"portName", [](Interfaces& i) {
                              FakeString s;
                              i.port->portName(s);
                              return static_cast<int>(s.value().size());
                          }};

class NotLinked : public DriverTest, public ::testing::WithParamInterface<UnlinkedCase>
{
    // Scripts the same willing controller as Mount but does not link, so an empty command list
    // comes from the lack of a link and not from a lack of replies.
    void prepare(DriverRig& r) override
    {
        r.settings->setDouble("TarvionX2", "FLIPHOUR", 0.75);
        scriptHappyMount(*r.serial);
    }
};

TEST_P(NotLinked, AnswersWithoutReachingTheController)
{
    // Drops what the set-up recorded, so that the counts and lines below belong to the one call.
    rig->clearRecords();
    EXPECT_EQ(GetParam().op.call(*x), GetParam().result);
    // Holds for every row, including those that take the lock: they find out under the lock that
    // there is no link and write nothing.
    EXPECT_EQ(commands(), Lines{});
    EXPECT_EQ(locks(), GetParam().locks);
    EXPECT_EQ(unlocks(), GetParam().locks);
    EXPECT_EQ(hostLog(), GetParam().hostLog);
}

// Operations that need the controller answer 215, while constants and stored settings answer as
// usual. startPark is the exception: it gives 206, as it does for its other failures. Abort writes
// its host-log line even though it then answers 215.
INSTANTIATE_TEST_SUITE_P(
    Operations, NotLinked,
    ::testing::Values(UnlinkedCase{kRaDec, 215, 0, {}}, UnlinkedCase{kAbort, 215, 0, {"X2Mount::Abort"}},
                      UnlinkedCase{kSyncMount, 215, 0, {}}, UnlinkedCase{kIsSynced, 1, 0, {}},
                      UnlinkedCase{kStartSlewTo, 215, 0, {}}, UnlinkedCase{kIsCompleteSlewTo, 215, 0, {}},
                      UnlinkedCase{kEndSlewTo, 0, 0, {}}, UnlinkedCase{kStartMove, 215, 0, {}},
                      UnlinkedCase{kEndMove, 215, 0, {}}, UnlinkedCase{kDiagonal, 0, 0, {}},
                      UnlinkedCase{kRateCount, 4, 0, {}}, UnlinkedCase{kRateName, 0, 0, {}},
                      UnlinkedCase{kRateIndex, 0, 0, {}}, UnlinkedCase{kKnowsPole, 1, 0, {}},
                      UnlinkedCase{kBeyondPole, 215, 0, {}},
                      // The setting is known without a link; read under the lock all the same.
                      UnlinkedCase{kFlipHour, 75, 1, {}}, UnlinkedCase{kGemLimits, 215, 0, {}},
                      UnlinkedCase{kRefraction, 1, 0, {}}, UnlinkedCase{kSetRates, 215, 0, {}},
                      // No link test of their own: the controller answers 215 under the lock.
                      UnlinkedCase{kTrackingOff, 215, 1, {}}, UnlinkedCase{kSidereal, 215, 1, {}},
                      UnlinkedCase{kTrackingRates, 215, 0, {}},
                      // A mount that cannot be read is not reported free to move.
                      UnlinkedCase{kIsParked, 1, 0, {}}, UnlinkedCase{kStartPark, 206, 1, {}},
                      UnlinkedCase{kIsCompletePark, 215, 0, {}}, UnlinkedCase{kEndPark, 0, 0, {}},
                      UnlinkedCase{kStartUnpark, 215, 0, {}}, UnlinkedCase{kIsCompleteUnpark, 215, 0, {}},
                      UnlinkedCase{kEndUnpark, 0, 0, {}}),
    [](const ::testing::TestParamInfo<UnlinkedCase>& info) { return std::string(info.param.op.name); });

struct LinkedCase
{
    // No result is listed here: this table is about locking and logging, and the codes are checked
    // by the tests of each operation further down.
    Operation op;
    int locks;
    Lines hostLog;
};

std::ostream& operator<<(std::ostream& out, const LinkedCase& c)
{
    return out << c.op.name;
}

class LockRule : public Mount, public ::testing::WithParamInterface<LinkedCase>
{
};

TEST_P(LockRule, HeldForEveryExchangeAndNeverNested)
{
    // The returned value is dropped on purpose, since some operations answer with a flag or a
    // length rather than a code.
    GetParam().op.call(*x);
    EXPECT_EQ(locks(), GetParam().locks);
    EXPECT_EQ(unlocks(), GetParam().locks);
    // A depth of 1 means the lock was never taken again while held; an operation that calls
    // another locking one would show 2.
    EXPECT_EQ(rig->mutex->maxDepth(), GetParam().locks > 0 ? 1 : 0);
    EXPECT_EQ(rig->mutex->unbalancedUnlocks(), 0);
    // Catches a write made before the lock or after the unlock, which equal counts alone would not
    // reveal.
    EXPECT_EQ(rig->serial->writesWithoutMutex(), Lines{});
    // An operation listed with no lock must not talk to the controller either, or its exchange
    // could mix with that of another thread.
    if (GetParam().locks == 0) {
        EXPECT_EQ(commands(), Lines{});
    }
    EXPECT_EQ(hostLog(), GetParam().hostLog);
}

// Zero rows are answers that need no shared state. isSynced, gemLimits and flipHourAngle take the
// lock although they send nothing. In the slew line both numbers are ten characters wide with six
// decimals, so 1.0 is padded with two blanks after the separating one.
INSTANTIATE_TEST_SUITE_P(
    Operations, LockRule,
    ::testing::Values(LinkedCase{kRaDec, 1, {}}, LinkedCase{kAbort, 1, {"X2Mount::Abort"}},
                      LinkedCase{kSyncMount, 1, {}}, LinkedCase{kIsSynced, 1, {}},
                      LinkedCase{kStartSlewTo, 1, {"X2Mount::startSlewTo: RA =   1.000000; Dec =  10.000000"}},
                      LinkedCase{kIsCompleteSlewTo, 1, {}}, LinkedCase{kEndSlewTo, 0, {}},
                      LinkedCase{kStartMove, 1, {}}, LinkedCase{kEndMove, 1, {}}, LinkedCase{kDiagonal, 0, {}},
                      LinkedCase{kRateCount, 0, {}}, LinkedCase{kRateName, 0, {}}, LinkedCase{kRateIndex, 0, {}},
                      LinkedCase{kKnowsPole, 0, {}}, LinkedCase{kBeyondPole, 1, {}}, LinkedCase{kFlipHour, 1, {}},
                      LinkedCase{kGemLimits, 1, {}}, LinkedCase{kRefraction, 1, {}}, LinkedCase{kSetRates, 1, {}},
                      LinkedCase{kTrackingOff, 1, {}}, LinkedCase{kSidereal, 1, {}}, LinkedCase{kTrackingRates, 1, {}},
                      LinkedCase{kIsParked, 1, {}}, LinkedCase{kStartPark, 1, {}}, LinkedCase{kIsCompletePark, 1, {}},
                      LinkedCase{kEndPark, 0, {}}, LinkedCase{kStartUnpark, 1, {}},
                      LinkedCase{kIsCompleteUnpark, 1, {}}, LinkedCase{kEndUnpark, 0, {}}, LinkedCase{kFirmware, 1, {}},
                      LinkedCase{kIsLinked, 0, {}}, LinkedCase{kPortName, 0, {}}),
    [](const ::testing::TestParamInfo<LinkedCase>& info) { return std::string(info.param.op.name); });

// ---------------------------------------------------------------- position

TEST_F(Mount, RaDecReadsBothAndRunsTheMeridianQuery)
{
    serial().on(":GR#", Reply::text("12:34:56#"));
    serial().on(":GD#", Reply::text("-05*07:30#"));
    double ra = 0, dec = 0;
    // The third argument is true here and false in the other position tests; the exchange is the
    // same three commands.
    EXPECT_EQ(x->mount->raDec(ra, dec, true), 0);
    EXPECT_NEAR(ra, 12.582222, 5e-7);
    EXPECT_DOUBLE_EQ(dec, -5.125);
    EXPECT_EQ(commands(), (Lines{":GR#", ":GD#", "#:YGS#"}));
    EXPECT_EQ(diagnostics(), Lines{});
}

TEST_F(Mount, ShortDeclinationSwitchesTheFormatAndReadsAgain)
{
    serial().on(":GR#", Reply::text("12:34.5#"));
    // The first reply has six characters, which is the short form, so the driver sends the format
    // switch and asks again. The sequence lets the second query get the long form: 45 + 30/60 +
    // 15/3600 = 45.504167.
    serial().onSequence(":GD#", {Reply::text("+45*30#"), Reply::text("+45*30:15#")});
    double ra = 0, dec = 0;
    EXPECT_EQ(x->mount->raDec(ra, dec, false), 0);
    // The right ascension is not read again: it comes from the short reply.
    EXPECT_NEAR(ra, 12.575, 1e-9);
    EXPECT_NEAR(dec, 45.504167, 5e-7);
    EXPECT_EQ(commands(), (Lines{":GR#", ":GD#", "#:U#", ":GD#", "#:YGS#"}));
}

struct LengthCase
{
    const char* reply;
    // Whether the first reply is short enough to make the driver send #:U# and repeat the
    // declination query.
    bool switches;
    int code; // a reply without all its digits is no position
};

std::ostream& operator<<(std::ostream& out, const LengthCase& c)
{
    return out << '"' << c.reply << '"';
}

class DeclinationLength : public Mount, public ::testing::WithParamInterface<LengthCase>
{
};

TEST_P(DeclinationLength, SevenCharactersOrFewerSwitchOnce)
{
    // The second reply is not measured again, even when it is short too.
    serial().on(":GD#", Reply::text(std::string(GetParam().reply) + "#"));
    // The start value of -77 shows below whether a refused reply was kept out of the output.
    double ra = 0, dec = -77;
    EXPECT_EQ(x->mount->raDec(ra, dec, false), GetParam().code);
    // After a switch the declination is asked for exactly once more. A second short reply does not
    // lead to another switch, which would otherwise toggle the format back and forth.
    Lines expected = GetParam().switches ? Lines{":GR#", ":GD#", "#:U#", ":GD#"} : Lines{":GR#", ":GD#"};
    // Only a position read runs the meridian check.
    if (GetParam().code == 0) {
        expected.push_back("#:YGS#");
    } else {
        EXPECT_EQ(dec, -77);
    }
    EXPECT_EQ(commands(), expected);
}

// The length is counted without the '#'. "+45*30:" has seven characters and switches; "+45*30:1"
// has eight and does not, but it lacks a digit of the seconds and so is refused with 206 all the
// same.
INSTANTIATE_TEST_SUITE_P(Replies, DeclinationLength,
                         ::testing::Values(LengthCase{"+45*30:15", false, 0}, LengthCase{"+45*30:1", false, 206},
                                           LengthCase{"+45*30:", true, 206}, LengthCase{"+45*30", true, 206},
                                           LengthCase{"+4", true, 206}, LengthCase{"", true, 206}));

struct ReadFailure
{
    const char* name;
    std::function<void(ScriptedSerial&)> script;
    int code;
    // Whether the right ascension had been stored in the host's variable by the time the read
    // failed.
    bool raWritten;
    bool decWritten;
    // The commands up to and including the one that failed; nothing may follow it.
    Lines wire;
};

std::ostream& operator<<(std::ostream& out, const ReadFailure& c)
{
    return out << c.name;
}

class PositionReadFails : public Mount, public ::testing::WithParamInterface<ReadFailure>
{
};

TEST_P(PositionReadFails, PassesTheCodeAndKeepsWhatWasNotRead)
{
    GetParam().script(serial());
    double ra = -77, dec = -77;
    EXPECT_EQ(x->mount->raDec(ra, dec, false), GetParam().code);
    // 1.0 hours and 10.0 degrees are the accepted replies scripted by Mount, and -77 is the value
    // from before the call. The right ascension is handed over as soon as it is read, so a
    // declination failure leaves the host with one new and one old value.
    EXPECT_EQ(ra, GetParam().raWritten ? 1.0 : -77.0);
    EXPECT_EQ(dec, GetParam().decWritten ? 10.0 : -77.0);
    EXPECT_EQ(commands(), GetParam().wire);
    EXPECT_EQ(hostLog(), Lines{});
}

// Codes of the port pass through unchanged: 5 from a read that breaks off after "01", 8 and 9 from
// writes. Silence becomes 209 and a NAK becomes 21. A failing meridian query makes the whole call
// fail although both outputs are already written.
INSTANTIATE_TEST_SUITE_P(
    Failures, PositionReadFails,
    ::testing::Values(
        ReadFailure{"raSilent", [](ScriptedSerial& s) { s.on(":GR#", Reply::silence()); }, 209, false, false, {":GR#"}},
        ReadFailure{"raReadError",
                    [](ScriptedSerial& s) { s.on(":GR#", Reply::failingAfter("01", 5)); },
                    5,
                    false,
                    false,
                    {":GR#"}},
        ReadFailure{"raWriteFails", [](ScriptedSerial& s) { s.failWriteOf(":GR#", 8); }, 8, false, false, {":GR#"}},
        ReadFailure{"decNak", [](ScriptedSerial& s) { s.on(":GD#", Reply::nak()); }, 21, true, false, {":GR#", ":GD#"}},
        ReadFailure{"toggleWriteFails",
                    [](ScriptedSerial& s) {
                        // The short reply is needed to reach the format switch, whose write then
                        // fails.
                        s.on(":GD#", Reply::text("+10*00#"));
                        s.failWriteOf("#:U#", 9);
                    },
                    9,
                    true,
                    false,
                    {":GR#", ":GD#", "#:U#"}},
        ReadFailure{"secondDecSilent",
                    [](ScriptedSerial& s) {
                        // The second query goes unanswered, so the short first reply must not be
                        // used in its place.
                        s.onSequence(":GD#", {Reply::text("+10*00#"), Reply::silence()});
                    },
                    209,
                    true,
                    false,
                    {":GR#", ":GD#", "#:U#", ":GD#"}},
        // The meridian check's own query fails after both values were read.
        ReadFailure{"meridianQuerySilent",
                    [](ScriptedSerial& s) { s.on("#:YGS#", Reply::silence()); },
                    209,
                    true,
                    true,
                    {":GR#", ":GD#", "#:YGS#"}}),
    [](const ::testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- abort

TEST_F(Mount, AbortSendsTheStopAndReadsNothing)
{
    EXPECT_EQ(x->mount->abort(), 0);
    EXPECT_EQ(commands(), Lines{":Q#"});
    // The stop command has no reply, so a read would merely wait for the time-out while the lock
    // is held.
    EXPECT_TRUE(rig->serial->reads().empty());
    EXPECT_EQ(hostLog(), Lines{"X2Mount::Abort"});
}

TEST_F(Mount, AbortWhoseStopNeverLeftReportsTheWriteFailure)
{
    serial().failWriteOf(":Q#", 9);
    // The port's own code is passed on, so the host learns that the stop was not sent.
    EXPECT_EQ(x->mount->abort(), 9);
}

// -------------------------------------------------------------------- sync

struct SyncCase
{
    const char* name;
    // Target in hours and degrees, the units syncMount takes.
    double ra, dec;
    // Applied on top of the replies from Mount, so a row scripts just what differs from a willing
    // controller.
    std::function<void(ScriptedSerial&)> script;
    int code;
    Lines wire;
    Lines diagnostics;
};

std::ostream& operator<<(std::ostream& out, const SyncCase& c)
{
    return out << c.name;
}

class Sync : public Mount, public ::testing::WithParamInterface<SyncCase>
{
};

// syncMount sends both targets, then #:CM#, and compares the two texts that come back with what
// was asked for. A difference of less than five seconds in each is a success; anything else is
// 206, even though the controller did answer.
TEST_P(Sync, ChecksTheReadBackWithinFiveSeconds)
{
    const SyncCase& c = GetParam();
    c.script(serial());
    EXPECT_EQ(x->sync->syncMount(c.ra, c.dec), c.code);
    EXPECT_EQ(commands(), c.wire);
    EXPECT_EQ(diagnostics(), c.diagnostics) << joinLines(diagnostics());
    EXPECT_EQ(hostLog(), Lines{});
}

const char* kSyncRefused = "[CTarvionController::SyncRADec] ERR_CMDFAILED. Calibrate Mount command failed. nErr = 206";
// No slew-status query comes first, unlike in startSlewTo.
const Lines kSyncAtZero = {"#:Sr 00:00:00#", "#:Sd +00*00:00#", "#:CM#"};

// Makes a script step that answers #:CM# with the given text. The lambda keeps just the pointer,
// so the text has to outlive it; the string literals used in the table do.
std::function<void(ScriptedSerial&)> readBack(const char* text)
{
    return [text](ScriptedSerial& s) { s.on("#:CM#", Reply::text(text)); };
}

// The limit itself is excluded: 4 seconds pass and 5 do not, in time as in arc and on either side
// of zero. 24:00:00 against 00:00:00 counts as 24 hours apart. When one or both texts stay away,
// the transport logs 209 but the caller gets 206. A refused right ascension ends the exchange
// before the declination is sent.
INSTANTIATE_TEST_SUITE_P(
    ReadBacks, Sync,
    ::testing::Values(
        SyncCase{"sameAsRequested",
                 12.582222222222223,
                 45.50416666666667,
                 readBack("12:34:56#+45*30:15#"),
                 0,
                 {"#:Sr 12:34:56#", "#:Sd +45*30:15#", "#:CM#"},
                 {}},
        SyncCase{"fourSecondsOfTime", 0, 0, readBack("00:00:04#+00*00:00#"), 0, kSyncAtZero, {}},
        SyncCase{"fiveSecondsOfTime", 0, 0, readBack("00:00:05#+00*00:00#"), 206, kSyncAtZero, {kSyncRefused}},
        SyncCase{"fourSecondsOfArcSouth", 0, 0, readBack("00:00:00#-00*00:04#"), 0, kSyncAtZero, {}},
        SyncCase{"fiveSecondsOfArc", 0, 0, readBack("00:00:00#+00*00:05#"), 206, kSyncAtZero, {kSyncRefused}},
        // No wrap-around at 24 hours.
        SyncCase{"twentyFourReadAsZero",
                 24.0,
                 0,
                 readBack("00:00:00#+00*00:00#"),
                 206,
                 {"#:Sr 24:00:00#", "#:Sd +00*00:00#", "#:CM#"},
                 {kSyncRefused}},
        SyncCase{"oneReplyOnly", 0, 0, readBack("00:00:00#"), 206, kSyncAtZero,
                 cat({timeoutLines("", 0), {transportLine(209, "")}})},
        SyncCase{"noReply", 0, 0, readBack(""), 206, kSyncAtZero, cat({timeoutLines("", 0), {transportLine(209, "")}})},
        SyncCase{"rightAscensionRefused",
                 5.5,
                 -12.25,
                 [](ScriptedSerial& s) { s.onPrefix("#:Sr", Reply::text("0")); },
                 206,
                 {"#:Sr 05:30:00#"},
                 {"[CTarvionController::setRAdec] Error setRAdec to Ra = 5.50 : 0",
                  "[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = 206"}},
        SyncCase{"declinationRefused",
                 5.5,
                 -12.25,
                 [](ScriptedSerial& s) { s.onPrefix("#:Sd", Reply::text("0")); },
                 206,
                 {"#:Sr 05:30:00#", "#:Sd -12*15:00#"},
                 {"[CTarvionController::setRAdec] Error setRAdec to Dec = -12.25 : 0",
                  "[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = 206"}}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, IsSyncedAlwaysAnswersTrue)
{
    // The answer is a constant: no query is sent, so it says nothing about an earlier sync.
    EXPECT_TRUE(x->sync->isSynced());
    EXPECT_EQ(commands(), Lines{});
}

// -------------------------------------------------------------------- slew

struct SlewCase
{
    // Becomes the suffix of the test name.
    const char* name;
    std::function<void(ScriptedSerial&)> script;
    int code;
    // Shows how far the slew got: a failure at one step must keep the later commands off the wire.
    Lines wire;
    Lines diagnostics;
};

std::ostream& operator<<(std::ostream& out, const SlewCase& c)
{
    return out << c.name;
}

class Slew : public Mount, public ::testing::WithParamInterface<SlewCase>
{
};

// startSlewTo asks for the slew status, sends the two targets and then :MS#, and goes on to the
// next step only after the one before was accepted. The target of every row is 5.5 hours, which is
// 05:30:00, and -12.25 degrees, which is -12*15:00.
TEST_P(Slew, StartsOnlyWhenIdleAndAccepted)
{
    const SlewCase& c = GetParam();
    c.script(serial());
    EXPECT_EQ(x->slew->startSlewTo(5.5, -12.25), c.code);
    EXPECT_EQ(commands(), c.wire);
    EXPECT_EQ(diagnostics(), c.diagnostics) << joinLines(diagnostics());
    // Expected in each row, refused ones included, so the host log shows the request whatever
    // became of it.
    EXPECT_EQ(hostLog(), Lines{"X2Mount::startSlewTo: RA =   5.500000; Dec = -12.250000"});
}

// The order matters: the idle test comes first so that a running slew does not get a new target,
// and :MS# comes last because it starts the move to the targets just set.
const Lines kFullSlew = {"#:YGi#", "#:Sr 05:30:00#", "#:Sd -12*15:00#", ":MS#"};
const char* kRaRefusedLine = "[CTarvionController::setRAdec] Error setRAdec to Ra = 5.50 : 0";
const char* kDecRefusedLine = "[CTarvionController::setRAdec] Error setRAdec to Dec = -12.25 : 0";
const char* kTargetRefused = "[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = 206";

// The code tells the stage: 219 when already slewing, 206 for a refused target, 229 when :MS#
// answers with anything that does not begin with '0', a lone '#' included. Silence (209) and NAK
// (21) keep their transport codes. A refused target is logged three times: with the reply, with
// the code and by startSlew.
INSTANTIATE_TEST_SUITE_P(
    Controllers, Slew,
    ::testing::Values(
        SlewCase{"accepted", [](ScriptedSerial&) {}, 0, kFullSlew, {}},
        // A lone '0' is accepted after the reader's time-out.
        SlewCase{"acceptedWithoutTerminator", [](ScriptedSerial& s) { s.on(":MS#", Reply::text("0")); }, 0, kFullSlew,
                 timeoutLines("0", 1)},
        SlewCase{"alreadySlewing", [](ScriptedSerial& s) { s.on("#:YGi#", Reply::text("1#")); }, 219, {"#:YGi#"}, {}},
        SlewCase{"statusSilent",
                 [](ScriptedSerial& s) { s.on("#:YGi#", Reply::silence()); },
                 209,
                 {"#:YGi#"},
                 silentLines("[CTarvionController::slewStatus] Error 209 getting slew status : ")},
        SlewCase{"refused", [](ScriptedSerial& s) { s.on(":MS#", Reply::text("1#")); }, 229, kFullSlew, {}},
        SlewCase{"refusedWithText",
                 [](ScriptedSerial& s) { s.on(":MS#", Reply::text("1Object Below Horizon#")); },
                 229,
                 kFullSlew,
                 {}},
        SlewCase{"loneTerminator", [](ScriptedSerial& s) { s.on(":MS#", Reply::text("#")); }, 229, kFullSlew, {}},
        SlewCase{"rightAscensionRefused",
                 [](ScriptedSerial& s) { s.onPrefix("#:Sr", Reply::text("0")); },
                 206,
                 {"#:YGi#", "#:Sr 05:30:00#"},
                 {kRaRefusedLine, kTargetRefused,
                  "[CTarvionController::startSlew] Error 206 setting destination to 5.50 ; -12.25 : "}},
        SlewCase{"declinationRefused",
                 [](ScriptedSerial& s) { s.onPrefix("#:Sd", Reply::text("0")); },
                 206,
                 {"#:YGi#", "#:Sr 05:30:00#", "#:Sd -12*15:00#"},
                 {kDecRefusedLine, kTargetRefused,
                  "[CTarvionController::startSlew] Error 206 setting destination to 5.50 ; -12.25 : "}},
        SlewCase{"rightAscensionSilent",
                 [](ScriptedSerial& s) { s.onPrefix("#:Sr", Reply::silence()); },
                 209,
                 {"#:YGi#", "#:Sr 05:30:00#"},
                 cat({silentLines("[CTarvionController::setRAdec] Error setRAdec to Ra = 5.50 : "),
                      {"[CTarvionController::startSlew] Error 209 setting destination to 5.50 ; -12.25 : "}})},
        SlewCase{"slewSilent", [](ScriptedSerial& s) { s.on(":MS#", Reply::silence()); }, 209, kFullSlew,
                 silentLines("[CTarvionController::startSlew] Error 209 in startSlew to 5.50 ; -12.25 : ")},
        SlewCase{"slewNak",
                 [](ScriptedSerial& s) { s.on(":MS#", Reply::nak()); },
                 21,
                 kFullSlew,
                 {transportLine(21, kNak),
                  "[CTarvionController::startSlew] Error 21 in startSlew to 5.50 ; -12.25 : " + kNak}}),
    [](const ::testing::TestParamInfo<SlewCase>& info) { return std::string(info.param.name); });

struct StatusCase
{
    const char* name;
    Reply reply;
    int code;
    bool complete; // for a failure: the flag stays as the host left it
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c)
{
    return out << c.name;
}

class SlewComplete : public Mount, public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(SlewComplete, IsTheOppositeOfSlewing)
{
    serial().on("#:YGi#", GetParam().reply);
    // Both start values are tried, because after a failure the flag must keep the host's value,
    // and a single start value could match by chance.
    for (bool before : {false, true}) {
        bool complete = before;
        EXPECT_EQ(x->slew->isCompleteSlewTo(complete), GetParam().code);
        EXPECT_EQ(complete, GetParam().code == 0 ? GetParam().complete : before);
    }
    // Each call asks the controller again; no answer is kept from the first one.
    EXPECT_EQ(commands(), (Lines{"#:YGi#", "#:YGi#"}));
}

// Only a leading '1' counts as slewing. Other texts, "2" and an empty reply among them, are
// successful reads that mean complete.
INSTANTIATE_TEST_SUITE_P(Replies, SlewComplete,
                         ::testing::Values(StatusCase{"idle", Reply::text("0#"), 0, true},
                                           StatusCase{"slewing", Reply::text("1#"), 0, false},
                                           StatusCase{"slewingWithText", Reply::text("1abc#"), 0, false},
                                           StatusCase{"empty", Reply::text("#"), 0, true},
                                           StatusCase{"otherText", Reply::text("2#"), 0, true},
                                           StatusCase{"silent", Reply::silence(), 209, false},
                                           StatusCase{"nak", Reply::nak(), 21, false}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, EndSlewToDoesNothing)
{
    // Succeeds without a command, since the slew has already ended by itself when the host calls
    // this.
    EXPECT_EQ(x->slew->endSlewTo(), 0);
    EXPECT_EQ(commands(), Lines{});
}

// ------------------------------------------------------------ manual moves

struct MoveCase
{
    // Numeric value of the direction: 0 north, 1 south, 2 east, 3 west, as the last letters of the
    // commands show.
    int direction;
    int rate;
    // Rate selection, start and stop, in the order they go out.
    const char* select;
    const char* move;
    const char* stop;
};

std::ostream& operator<<(std::ostream& out, const MoveCase& c)
{
    return out << c.direction << "/" << c.rate;
}

class OpenLoopMove : public Mount, public ::testing::WithParamInterface<MoveCase>
{
};

TEST_P(OpenLoopMove, SelectsTheRateMovesAndStopsThatDirection)
{
    const MoveCase& c = GetParam();
    const auto dir = static_cast<MountDriverInterface::MoveDir>(c.direction);
    EXPECT_EQ(x->move->startOpenLoopMove(dir, c.rate), 0);
    // Reports the index as requested, even one outside the table: after 7 it gives 7, although the
    // guide rate was selected.
    EXPECT_EQ(x->move->rateIndexOpenLoopMove(), c.rate);
    // The stop call takes no direction, so the driver has to remember the one it started.
    EXPECT_EQ(x->move->endOpenLoopMove(), 0);
    EXPECT_EQ(commands(), (Lines{c.select, c.move, c.stop}));
    // These commands read no reply.
    EXPECT_TRUE(rig->serial->reads().empty());
    EXPECT_EQ(diagnostics(), Lines{});
}

// Indices 0 to 3 select G, C, M and S. The first four rows also go once through the four
// directions, and the last three reuse a direction with an index just outside the range or far
// from it.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenLoopMove,
    ::testing::Values(MoveCase{0, 0, "#:RG#", ":Mn#", ":Qn#"}, MoveCase{1, 1, "#:RC#", ":Ms#", ":Qs#"},
                      MoveCase{2, 2, "#:RM#", ":Me#", ":Qe#"}, MoveCase{3, 3, "#:RS#", ":Mw#", ":Qw#"},
                      // Rate indices outside the table select the guide rate.
                      MoveCase{3, 7, "#:RG#", ":Mw#", ":Qw#"}, MoveCase{1, -1, "#:RG#", ":Ms#", ":Qs#"},
                      MoveCase{2, 4, "#:RG#", ":Me#", ":Qe#"}));

TEST_F(Mount, EndWithoutAnyMoveStopsNorth)
{
    // Before any move the remembered direction has its initial value 0, which is north, so a stop
    // still goes out.
    EXPECT_EQ(x->move->endOpenLoopMove(), 0);
    EXPECT_EQ(commands(), Lines{":Qn#"});
}

TEST_F(Mount, EndStopsTheLastDirectionStarted)
{
    ASSERT_EQ(x->move->startOpenLoopMove(MountDriverInterface::MD_EAST, 1), 0);
    ASSERT_EQ(x->move->startOpenLoopMove(MountDriverInterface::MD_WEST, 2), 0);
    EXPECT_EQ(x->move->endOpenLoopMove(), 0);
    // Only the last command is looked at. There is one remembered direction, so the second start
    // overwrites east with west.
    EXPECT_EQ(commands().back(), ":Qw#");
    EXPECT_EQ(x->move->rateIndexOpenLoopMove(), 2);
}

TEST_F(Mount, FailedRateSelectionSendsNoMoveButKeepsTheRequest)
{
    serial().failWriteOf("#:RS#", 9);
    // The port's code 9 is replaced by 206 here, unlike in a failed stop, which passes it through.
    EXPECT_EQ(x->move->startOpenLoopMove(MountDriverInterface::MD_SOUTH, 3), 206);
    EXPECT_EQ(commands(), Lines{"#:RS#"});
    EXPECT_EQ(diagnostics(), Lines{"[CTarvionController::startMove] Error selecting speed : "});
    // Direction and rate are stored before the command goes out, so they survive the failure, and
    // the stop that follows is sent for south.
    EXPECT_EQ(x->move->rateIndexOpenLoopMove(), 3);
    EXPECT_EQ(x->move->endOpenLoopMove(), 0);
    EXPECT_EQ(commands().back(), ":Qs#");
}

TEST_F(Mount, FailedMoveCommandIsReportedAs206)
{
    serial().failWriteOf(":Me#", 9);
    // The rate was selected before the move command failed, so it stays changed in the controller
    // although the call reports a failure.
    EXPECT_EQ(x->move->startOpenLoopMove(MountDriverInterface::MD_EAST, 1), 206);
    EXPECT_EQ(commands(), (Lines{"#:RC#", ":Me#"}));
    EXPECT_EQ(diagnostics(), Lines{"[CTarvionController::startMove] Error commanding move : "});
}

TEST_F(Mount, FailedStopPassesTheWriteCodeThrough)
{
    ASSERT_EQ(x->move->startOpenLoopMove(MountDriverInterface::MD_WEST, 0), 0);
    serial().failWriteOf(":Qw#", 9);
    // The write code comes back as it is, in contrast to the 206 of a failed start.
    EXPECT_EQ(x->move->endOpenLoopMove(), 9);
    EXPECT_EQ(diagnostics(), Lines{"[CTarvionController::stopMove] Error stopping move : "});
}

TEST(OpenLoopMoveUnlinked, RequestRefusedBeforeTheLinkTestIsNotStored)
{
    // A rig of its own, as this test needs a driver that was created but not linked and has stored
    // no rate yet.
    DriverRig rig;
    ASSERT_TRUE(rig.create());
    auto* move = rig.as<OpenLoopMoveInterface>(OpenLoopMoveInterface_Name);
    EXPECT_EQ(move->startOpenLoopMove(MountDriverInterface::MD_EAST, 3), 215);
    // Still the initial 0 and not the requested 3: the link test comes before the request is
    // stored, whereas a write failure comes after it.
    EXPECT_EQ(move->rateIndexOpenLoopMove(), 0);
    EXPECT_FALSE(move->allowDiagonalMoves());
}

struct RateNameCase
{
    const char* name;
    int index;
    // The size told to the driver, which may be smaller than the real buffer and is zero or
    // negative in two rows.
    int size;
    int code;
    const char* text; // null: the buffer is untouched
};

std::ostream& operator<<(std::ostream& out, const RateNameCase& c)
{
    return out << c.name;
}

// Derives from DriverTest and does not link, because the names are constants of the driver.
class RateName : public DriverTest, public ::testing::WithParamInterface<RateNameCase>
{
};

TEST_P(RateName, FillsTheBufferWithinItsSize)
{
    const RateNameCase& c = GetParam();
    char buffer[40];
    // The fill character occurs in none of the names, so an untouched byte can be told from a
    // written one. The buffer is larger than the biggest size in the table, 32, which leaves bytes
    // behind the end to check.
    std::memset(buffer, '~', sizeof buffer);
    EXPECT_EQ(x->move->rateNameFromIndexOpenLoopMove(c.index, buffer, c.size), c.code);
    if (c.text) {
        EXPECT_STREQ(buffer, c.text);
    } else {
        EXPECT_EQ(buffer[0], '~');
    }
    // Nothing is written beyond the size given.
    const int from = c.size > 0 ? c.size : 0;
    for (int i = from; i < static_cast<int>(sizeof buffer); ++i)
        ASSERT_EQ(buffer[i], '~') << "byte " << i;
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(x->move->rateCountOpenLoopMove(), 4);
}

// The size includes the terminating null: "Centre" has six letters and fits in 7, is cut to
// "Centr" in 6 and to "Ce" in 3, and size 1 leaves an empty string. A size of zero or less
// succeeds without writing; an index outside 0 to 3 gives 206 without writing.
INSTANTIATE_TEST_SUITE_P(
    Names, RateName,
    ::testing::Values(RateNameCase{"guide", 0, 32, 0, "Guide"}, RateNameCase{"centre", 1, 32, 0, "Centre"},
                      RateNameCase{"find", 2, 32, 0, "Find"}, RateNameCase{"slew", 3, 32, 0, "Slew"},
                      RateNameCase{"exactFit", 1, 7, 0, "Centre"}, RateNameCase{"oneShort", 1, 6, 0, "Centr"},
                      RateNameCase{"truncated", 1, 3, 0, "Ce"}, RateNameCase{"onlyTerminator", 3, 1, 0, ""},
                      RateNameCase{"sizeZero", 0, 0, 0, nullptr}, RateNameCase{"sizeNegative", 0, -5, 0, nullptr},
                      RateNameCase{"indexFour", 4, 32, 206, nullptr},
                      RateNameCase{"indexMinusOne", -1, 32, 206, nullptr}),
    [](const ::testing::TestParamInfo<RateNameCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- tracking

struct RatesCase
{
    const char* name;
    bool on;
    // When set together with on, the two rates are disregarded and sidereal is chosen.
    bool ignore;
    double ra;
    double dec;
    const char* command; // null: 228 and nothing sent
};

std::ostream& operator<<(std::ostream& out, const RatesCase& c)
{
    return out << c.name;
}

class TrackingWindow : public Mount, public ::testing::WithParamInterface<RatesCase>
{
};

TEST_P(TrackingWindow, MapsTheRatesToAModeOrRefuses)
{
    const RatesCase& c = GetParam();
    // The host passes rates while the controller knows modes, so the driver picks the mode whose
    // window holds both rates and answers 228 if there is none.
    const int code = x->tracking->setTrackingRates(c.on, c.ignore, c.ra, c.dec);
    if (c.command) {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(commands(), Lines{c.command});
    } else {
        EXPECT_EQ(code, 228);
        EXPECT_EQ(commands(), Lines{});
    }
    // Refused requests take the lock once too, although they send nothing.
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(hostLog(), Lines{});
}

// The bounds tried are all excluded. Sidereal needs both rates within 1e-5 of zero; lunar needs a
// right ascension rate between 0.3 and 0.83 with declination within 0.25; solar needs 0.037 to
// 0.043 with declination within 0.017. So 0.2 falls between the windows. Switching off is decided
// before the rates are looked at.
INSTANTIATE_TEST_SUITE_P(Windows, TrackingWindow,
                         ::testing::Values(RatesCase{"sidereal", true, false, 0.0, 0.0, "#:YSS1,0#"},
                                           RatesCase{"siderealInside", true, false, 9e-6, -9e-6, "#:YSS1,0#"},
                                           RatesCase{"siderealRaBound", true, false, 1e-5, 0.0, nullptr},
                                           RatesCase{"siderealRaLowerBound", true, false, -1e-5, 0.0, nullptr},
                                           RatesCase{"siderealDecBound", true, false, 0.0, 1e-5, nullptr},
                                           RatesCase{"lunar", true, false, 0.5490149, 0.0, "#:YSS2,0#"},
                                           RatesCase{"lunarInsideBounds", true, false, 0.8299999, -0.2499999,
                                                     "#:YSS2,0#"},
                                           RatesCase{"lunarRaLowerBound", true, false, 0.3, 0.0, nullptr},
                                           RatesCase{"lunarRaUpperBound", true, false, 0.83, 0.0, nullptr},
                                           RatesCase{"lunarDecBound", true, false, 0.5, 0.25, nullptr},
                                           RatesCase{"lunarDecLowerBound", true, false, 0.5, -0.25, nullptr},
                                           RatesCase{"solar", true, false, 0.0410681, 0.0, "#:YSS3,0#"},
                                           RatesCase{"solarInsideBounds", true, false, 0.0371, 0.0169, "#:YSS3,0#"},
                                           RatesCase{"solarRaLowerBound", true, false, 0.037, 0.0, nullptr},
                                           RatesCase{"solarRaUpperBound", true, false, 0.043, 0.0, nullptr},
                                           RatesCase{"solarDecBound", true, false, 0.04, 0.017, nullptr},
                                           RatesCase{"solarDecLowerBound", true, false, 0.04, -0.017, nullptr},
                                           RatesCase{"betweenWindows", true, false, 0.2, 0.0, nullptr},
                                           RatesCase{"negativeRa", true, false, -0.5, 0.0, nullptr},
                                           // The rate reported for a stopped mount is not a request.
                                           RatesCase{"stoppedRate", true, false, 15.0410681, 0.0, nullptr},
                                           RatesCase{"offWhateverRates", false, false, 0.5490149, 0.0, "#:YSS0,0#"},
                                           RatesCase{"offIgnoringRates", false, true, 7.0, 7.0, "#:YSS0,0#"},
                                           RatesCase{"ignoreRatesMeansSidereal", true, true, 7.0, 7.0, "#:YSS1,0#"}),
                         [](const ::testing::TestParamInfo<RatesCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, TrackingRefusedByTheController)
{
    serial().onPrefix("#:YSS", Reply::text("0"));
    // The rate lies in the lunar window, so the command carries mode 2, and the log line names it.
    // A '0' reply is a refusal and becomes 206.
    EXPECT_EQ(x->tracking->setTrackingRates(true, false, 0.5490149, 0.0), 206);
    EXPECT_EQ(diagnostics(), (Lines{"[CTarvionController::setTrackingRate] Error setting tracking to 2 : 0",
                                    "[CTarvionController::setTrackingRate] ERR_CMDFAILED: nErr = 206"}));
}

TEST_F(Mount, TrackingCommandUnanswered)
{
    serial().onPrefix("#:YSS", Reply::silence());
    EXPECT_EQ(x->tracking->setTrackingRates(true, false, 0.0410681, 0.0), 209);
    // Silence keeps its own code 209 and does not turn into the 206 of a refusal, so the two can
    // be told apart.
    EXPECT_EQ(diagnostics(), silentLines("[CTarvionController::setTrackingRate] Error setting tracking to 3 : "));
}

TEST_F(Mount, TrackingOffAndSiderealSendTheirModes)
{
    EXPECT_EQ(x->tracking->trackingOff(), 0);
    EXPECT_EQ(x->tracking->siderealTrackingOn(), 0);
    EXPECT_EQ(commands(), (Lines{"#:YSS0,0#", "#:YSS1,0#"}));
    // Replaces the accepting reply halfway through, so the same two calls are seen succeeding and
    // then being refused.
    serial().onPrefix("#:YSS", Reply::text("0"));
    EXPECT_EQ(x->tracking->trackingOff(), 206);
    EXPECT_EQ(x->tracking->siderealTrackingOn(), 206);
    EXPECT_EQ(hostLog(), Lines{});
}

TEST_F(Mount, TrackingOffAfterUnlinkGets215FromTheController)
{
    ASSERT_EQ(x->mount->terminateLink(), 0);
    // Removes the records of the link and its ending, so that the empty command list below speaks
    // for the two calls alone.
    rig->clearRecords();
    // The 215 comes from a level below the host operation, which has no link test of its own here.
    EXPECT_EQ(x->tracking->trackingOff(), 215);
    EXPECT_EQ(x->tracking->siderealTrackingOn(), 215);
    EXPECT_EQ(commands(), Lines{});
}

struct ModeCase
{
    const char* name;
    const char* reply;
    bool on;
    // Right ascension rate expected for the mode; the declination rate is 0 for each mode that can
    // be read.
    double ra;
    bool read = true; // a reply without a number is a failed read
};

std::ostream& operator<<(std::ostream& out, const ModeCase& c)
{
    return out << c.name;
}

class ReportedRates : public Mount, public ::testing::WithParamInterface<ModeCase>
{
};

TEST_P(ReportedRates, FollowTheModeRead)
{
    serial().on("#:YGS#", Reply::text(GetParam().reply));
    // Starts as the opposite of the expected flag, so a flag that was not written fails the
    // comparison.
    bool on = !GetParam().on;
    double ra = -1, dec = -1;
    if (!GetParam().read) {
        EXPECT_EQ(x->tracking->trackingRates(on, ra, dec), 206);
        // A reply without a number must leave all three outputs as the host passed them.
        EXPECT_EQ(on, !GetParam().on);
        EXPECT_EQ(ra, -1.0);
        EXPECT_EQ(dec, -1.0);
        // Cuts off the '#', which the log leaves out: "abc#" is logged as "abc". For the empty
        // reply nothing would remain, and there the message shows the "#" itself.
        const std::string text = std::string(GetParam().reply, std::strlen(GetParam().reply) - 1);
        EXPECT_EQ(diagnostics(), Lines{"[CTarvionController::getTracking] ERR_CMDFAILED: reply not understood : " +
                                       (text.empty() ? std::string("#") : text)});
        return;
    }
    EXPECT_EQ(x->tracking->trackingRates(on, ra, dec), 0);
    EXPECT_EQ(on, GetParam().on);
    EXPECT_DOUBLE_EQ(ra, GetParam().ra);
    EXPECT_DOUBLE_EQ(dec, 0.0);
    EXPECT_EQ(commands(), Lines{"#:YGS#"});
    EXPECT_EQ(hostLog(), Lines{});
    EXPECT_EQ(diagnostics(), Lines{});
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "
// 2xyz" is mode 2. A number that is no known mode, such as 9, -1 or one too large to hold, reports
// the same rate as a stopped mount. setTrackingRates refuses that rate when it is handed back.
INSTANTIATE_TEST_SUITE_P(
    Modes, ReportedRates,
    ::testing::Values(ModeCase{"stopped", "0#", false, 15.0410681}, ModeCase{"sidereal", "1#", true, 0.0},
                      ModeCase{"lunar", "2#", false, 0.5490149}, ModeCase{"solar", "3#", false, 0.0410681},
                      ModeCase{"unexpected", "9#", false, 15.0410681}, ModeCase{"negative", "-1#", false, 15.0410681},
                      ModeCase{"notANumber", "abc#", false, 15.0410681, false},
                      ModeCase{"leadingBlanks", "  2xyz#", false, 0.5490149},
                      ModeCase{"overflowing", "99999999999999999999#", false, 15.0410681},
                      ModeCase{"empty", "#", false, 15.0410681, false}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, TrackingRatesQueryFailureLeavesTheOutputs)
{
    serial().on("#:YGS#", Reply::silence());
    bool on = true;
    // Two different start values, so that an exchange of the outputs would show as well as a write
    // to them.
    double ra = -1, dec = -2;
    EXPECT_EQ(x->tracking->trackingRates(on, ra, dec), 209);
    EXPECT_TRUE(on);
    EXPECT_EQ(ra, -1.0);
    EXPECT_EQ(dec, -2.0);
    EXPECT_EQ(diagnostics(), silentLines("[CTarvionController::getTracking] Error getting tracking rate 209 : "));
}

// ------------------------------------------------------ pier side and GEM

struct PierCase
{
    const char* name;
    Reply reply;
    // Value of the host's flag before the call; failing rows expect it back unchanged.
    bool before;
    int code;
    bool after;
    Lines diagnostics = {}; // a reply without a number is a failed read, logged with its text
};

std::ostream& operator<<(std::ostream& out, const PierCase& c)
{
    return out << c.name;
}

class PierSide : public Mount, public ::testing::WithParamInterface<PierCase>
{
};

TEST_P(PierSide, BeyondThePoleOnlyOnSideOne)
{
    serial().on("#:YGN#", GetParam().reply);
    bool beyond = GetParam().before;
    EXPECT_EQ(x->gem->beyondThePole(beyond), GetParam().code);
    EXPECT_EQ(beyond, GetParam().after);
    EXPECT_EQ(commands(), Lines{"#:YGN#"});
    EXPECT_EQ(hostLog(), Lines{});
    // The silent and NAK rows are left out, because their transport lines are not listed in the
    // table.
    if (GetParam().code == 0 || GetParam().code == 206) {
        EXPECT_EQ(diagnostics(), GetParam().diagnostics);
    }
}

const char* const kPierNotUnderstood = "[CTarvionController::getSideOfPier] ERR_CMDFAILED: reply not understood : ";

// Only the first character decides, so "10" is side one. A '2' is neither side: it gives 206
// without a log line, while a reply that is no number gives 206 and is logged with its text. In
// both cases, as after silence or a NAK, the flag stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Replies, PierSide,
    ::testing::Values(
        PierCase{"sideOne", Reply::text("1#"), false, 0, true}, PierCase{"sideZero", Reply::text("0#"), true, 0, false},
        PierCase{"sideTwoLeavesTrue", Reply::text("2#"), true, 206, true},
        PierCase{"sideTwoLeavesFalse", Reply::text("2#"), false, 206, false},
        PierCase{"emptyReply", Reply::text("#"), true, 206, true, {std::string(kPierNotUnderstood) + "#"}},
        PierCase{"notANumber", Reply::text("W#"), false, 206, false, {std::string(kPierNotUnderstood) + "W"}},
        PierCase{"firstCharacterCounts", Reply::text("10#"), false, 0, true},
        PierCase{"silent", Reply::silence(), true, 209, true}, PierCase{"nak", Reply::nak(), false, 21, false}),
    [](const ::testing::TestParamInfo<PierCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, GemLimitsAreTheStoredEastAndWestInThatOrder)
{
    double east = 0, west = 0;
    EXPECT_EQ(x->gem->gemLimits(east, west), 0);
    // The values stored by Mount::prepare under HOURSEAST and HOURSWEST; the west limit keeps its
    // minus sign.
    EXPECT_DOUBLE_EQ(east, 1.25);
    EXPECT_DOUBLE_EQ(west, -2.5);
    EXPECT_DOUBLE_EQ(x->gem->flipHourAngle(), 0.75);
    EXPECT_TRUE(x->gem->knowsBeyondThePole());
    // The limits and the flip hour come from the stored settings, so a slow or silent controller
    // cannot delay them.
    EXPECT_EQ(commands(), Lines{});
}

TEST_F(Mount, RefractionIsLeftToTheHost)
{
    // True asks the host to correct for refraction, so the driver has none of its own to read or
    // set.
    EXPECT_TRUE(x->mount->needsRefactionAdjustments());
    EXPECT_EQ(commands(), Lines{});
}

// -------------------------------------------------------- park and unpark

struct ParkedCase
{
    const char* name;
    Reply reply;
    bool parked;
};

std::ostream& operator<<(std::ostream& out, const ParkedCase& c)
{
    return out << c.name;
}

class Parked : public Mount, public ::testing::WithParamInterface<ParkedCase>
{
};

TEST_P(Parked, IsTheControllersParkedState)
{
    // Replaces the "not parked" reply of the accepting controller with that of the row.
    serial().on("#:YGk#", GetParam().reply);
    EXPECT_EQ(x->park->isParked(), GetParam().parked);
    EXPECT_EQ(commands(), Lines{"#:YGk#"});
}

// Only '1' means parked among the answers. Silence and a NAK also give true, because a plain
// boolean has no room for a code and the cautious answer keeps the host from moving the mount.
INSTANTIATE_TEST_SUITE_P(Replies, Parked,
                         ::testing::Values(ParkedCase{"parked", Reply::text("1#"), true},
                                           ParkedCase{"notParked", Reply::text("0#"), false},
                                           ParkedCase{"otherText", Reply::text("x#"), false},
                                           // A failed query is not reported as free to move.
                                           ParkedCase{"silent", Reply::silence(), true},
                                           ParkedCase{"nak", Reply::nak(), true}),
                         [](const ::testing::TestParamInfo<ParkedCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, ParkedQueryFailureIsLogged)
{
    serial().on("#:YGk#", Reply::silence());
    // The answer is dropped here; the point is that the 209, which a boolean cannot carry, still
    // appears in the log.
    x->park->isParked();
    EXPECT_EQ(diagnostics(), silentLines("[CTarvionController::parkIsParked] Error determining IsParked : "));
}

struct ParkCase
{
    const char* name;
    std::function<void(ScriptedSerial&)> script;
    int code;
    // Ends at #:YGh# when no park position is known, so the park command is not sent in that case.
    Lines wire;
    Lines diagnostics;
};

std::ostream& operator<<(std::ostream& out, const ParkCase& c)
{
    return out << c.name;
}

class StartPark : public Mount, public ::testing::WithParamInterface<ParkCase>
{
};

TEST_P(StartPark, ParksAtTheControllersPositionOrAnswers206)
{
    GetParam().script(serial());
    // The coordinates stand in no expected command, since the mount goes to the position the
    // controller has stored.
    EXPECT_EQ(x->park->startPark(123.0, -45.0), GetParam().code);
    EXPECT_EQ(commands(), GetParam().wire);
    EXPECT_EQ(diagnostics(), GetParam().diagnostics) << joinLines(diagnostics());
    EXPECT_EQ(hostLog(), Lines{});
}

// All failures are folded into 206, a time-out included, so the log is where they differ. A park
// position that is not defined logs nothing, as the query itself succeeded; a query that failed
// adds a line from Park after the transport's own.
INSTANTIATE_TEST_SUITE_P(
    Controllers, StartPark,
    ::testing::Values(
        ParkCase{"parks", [](ScriptedSerial&) {}, 0, {"#:YGh#", "#:YH#"}, {}},
        ParkCase{"noParkPosition", [](ScriptedSerial& s) { s.on("#:YGh#", Reply::text("0#")); }, 206, {"#:YGh#"}, {}},
        ParkCase{"positionQuerySilent",
                 [](ScriptedSerial& s) { s.on("#:YGh#", Reply::silence()); },
                 206,
                 {"#:YGh#"},
                 cat({silentLines("[CTarvionController::parkIsParkDefined] Error determining IsHomeSet : "),
                      {"[CTarvionController::Park] Error getting IsHomeSet : "}})},
        ParkCase{"refused",
                 [](ScriptedSerial& s) { s.on("#:YH#", Reply::text("0#")); },
                 206,
                 {"#:YGh#", "#:YH#"},
                 {"[CTarvionController::Park] Error parking mount : 0",
                  "[CTarvionController::Park] ERR_CMDFAILED. nErr = 206"}},
        ParkCase{"parkSilent",
                 [](ScriptedSerial& s) { s.on("#:YH#", Reply::silence()); },
                 206,
                 {"#:YGh#", "#:YH#"},
                 silentLines("[CTarvionController::Park] Error parking mount : ")}),
    [](const ::testing::TestParamInfo<ParkCase>& info) { return std::string(info.param.name); });

TEST_F(Mount, ParkIgnoresTheHostsCoordinates)
{
    EXPECT_EQ(x->park->startPark(0.0, 0.0), 0);
    const Lines first = commands();
    // Without this the second list would hold the first call's commands too and could not equal
    // it.
    rig->clearRecords();
    EXPECT_EQ(x->park->startPark(359.0, -89.0), 0);
    EXPECT_EQ(commands(), first);
}

struct CompleteCase
{
    const char* name;
    // Answer to the parked query, which both completion tests use, with opposite meaning.
    Reply reply;
    int code;
    // Expected flag after the call; both tests start it at true.
    bool complete;
};

std::ostream& operator<<(std::ostream& out, const CompleteCase& c)
{
    return out << c.name;
}

class ParkComplete : public Mount, public ::testing::WithParamInterface<CompleteCase>
{
};

TEST_P(ParkComplete, IsTheParkedStateAndNeverTrueOnFailure)
{
    serial().on("#:YGk#", GetParam().reply);
    // Starting from true proves that a failure clears the flag. isCompleteSlewTo differs: it
    // leaves the host's value in place.
    bool complete = true;
    EXPECT_EQ(x->park->isCompletePark(complete), GetParam().code);
    EXPECT_EQ(complete, GetParam().complete);
    EXPECT_EQ(x->park->endPark(), 0);
    // Taken after endPark, so the single query also shows that endPark sends nothing.
    EXPECT_EQ(commands(), Lines{"#:YGk#"});
}

INSTANTIATE_TEST_SUITE_P(Replies, ParkComplete,
                         ::testing::Values(CompleteCase{"parked", Reply::text("1#"), 0, true},
                                           CompleteCase{"notYet", Reply::text("0#"), 0, false},
                                           CompleteCase{"silent", Reply::silence(), 209, false},
                                           CompleteCase{"nak", Reply::nak(), 21, false}),
                         [](const ::testing::TestParamInfo<CompleteCase>& info) {
                             return std::string(info.param.name);
                         });

class UnparkComplete : public Mount, public ::testing::WithParamInterface<CompleteCase>
{
};

TEST_P(UnparkComplete, IsTheOppositeOfParkedAndFalseOnFailure)
{
    // The same query as for parking: no separate unpark status is read, the parked state is simply
    // inverted.
    serial().on("#:YGk#", GetParam().reply);
    // A driver that inverted a failed read, or returned early without clearing the flag, would
    // leave true here and let the host take the mount for unparked.
    bool complete = true;
    EXPECT_EQ(x->unpark->isCompleteUnpark(complete), GetParam().code);
    EXPECT_EQ(complete, GetParam().complete);
    EXPECT_EQ(x->unpark->endUnpark(), 0);
    // Checked after endUnpark, which therefore adds no command of its own.
    EXPECT_EQ(commands(), Lines{"#:YGk#"});
}

// "0" is the finished state here. Silence is not: it gives 209 with the flag false, so inverting
// the parked state must not run on a failed read.
INSTANTIATE_TEST_SUITE_P(Replies, UnparkComplete,
                         ::testing::Values(CompleteCase{"unparked", Reply::text("0#"), 0, true},
                                           CompleteCase{"stillParked", Reply::text("1#"), 0, false},
                                           CompleteCase{"silent", Reply::silence(), 209, false}),
                         [](const ::testing::TestParamInfo<CompleteCase>& info) {
                             return std::string(info.param.name);
                         });

struct UnparkCase
{
    const char* name;
    Reply reply;
    int code;
    Lines diagnostics;
};

std::ostream& operator<<(std::ostream& out, const UnparkCase& c)
{
    return out << c.name;
}

class Unpark : public Mount, public ::testing::WithParamInterface<UnparkCase>
{
};

TEST_P(Unpark, PassesTheControllersCode)
{
    serial().on("#:YL#", GetParam().reply);
    // Starting the unpark sends one command and asks for no state before it, unlike startPark.
    EXPECT_EQ(x->unpark->startUnpark(), GetParam().code);
    EXPECT_EQ(commands(), Lines{"#:YL#"});
    EXPECT_EQ(diagnostics(), GetParam().diagnostics) << joinLines(diagnostics());
    EXPECT_EQ(hostLog(), Lines{});
}

// A refusal is logged twice, once with the reply and once with the code, and returns 206. Silence
// returns its 209 unchanged, where startPark would turn it into 206.
INSTANTIATE_TEST_SUITE_P(Replies, Unpark,
                         ::testing::Values(UnparkCase{"unparked", Reply::text("1#"), 0, {}},
                                           UnparkCase{"refused",
                                                      Reply::text("0#"),
                                                      206,
                                                      {"[CTarvionController::unPark] Error unparking mount : 0",
                                                       "[CTarvionController::unPark] ERR_CMDFAILED: nErr = 206"}},
                                           UnparkCase{
                                               "silent", Reply::silence(), 209,
                                               silentLines("[CTarvionController::unPark] Error unparking mount : ")}),
                         [](const ::testing::TestParamInfo<UnparkCase>& info) { return std::string(info.param.name); });

// A mount past the meridian in Flip mode: the position read starts one flip;
// only a successful unpark lets the next read flip again.
class UnparkAndFlip : public Mount
{
protected:
    void prepare(DriverRig& r) override
    {
        // The base goes first, since its replies for :GR#, :GD#, #:YGi# and #:YGN# are replaced
        // below; the other way round they would overwrite the ones this test needs.
        Mount::prepare(r);
        ScriptedSerial& s = *r.serial;
        s.on(":GR#", Reply::text("03:00:00#"));
        s.on(":GD#", Reply::text("+20*00:00#"));
        // Mode 1 is sidereal tracking, as the ReportedRates table shows.
        s.on("#:YGS#", Reply::text("1#"));
        s.on("#:YGj#", Reply::text("0#"));
        s.on("#:YGi#", Reply::text("0#"));
        // Side one, which the driver reports as beyond the pole.
        s.on("#:YGN#", Reply::text("1#"));
        // The hour angle is set on the facade and stays the same for each read, so what changes
        // between reads is the driver's own memory of the flip and not the position.
        r.facade->setHourAngle(0.1);
    }

    std::size_t flipsDuringRead()
    {
        // Limits the count to this one read; otherwise the :MS# of an earlier flip would be
        // counted again.
        rig->serial->clearRecords();
        double ra = 0, dec = 0;
        EXPECT_EQ(x->mount->raDec(ra, dec, false), 0);
        const Lines wire = commands();
        // A flip is a slew, and a slew is started by :MS#, so the number of these commands is the
        // number of flips started.
        return static_cast<std::size_t>(std::count(wire.begin(), wire.end(), ":MS#"));
    }
};

TEST_F(UnparkAndFlip, SuccessfulUnparkAllowsTheNextFlip)
{
    EXPECT_EQ(flipsDuringRead(), 1u);
    // The scripted position has not changed, so without the memory of the first flip this read
    // would start another.
    EXPECT_EQ(flipsDuringRead(), 0u);
    ASSERT_EQ(x->unpark->startUnpark(), 0);
    // The successful unpark cleared that memory, and the same position leads to a flip again.
    EXPECT_EQ(flipsDuringRead(), 1u);
}

TEST_F(UnparkAndFlip, RefusedUnparkKeepsTheFlipDone)
{
    EXPECT_EQ(flipsDuringRead(), 1u);
    // Set after the first read, which does not use this command, so just the unpark is affected.
    serial().on("#:YL#", Reply::text("0#"));
    ASSERT_EQ(x->unpark->startUnpark(), 206);
    // Clearing the memory before the reply was known would make this 1.
    EXPECT_EQ(flipsDuringRead(), 0u);
}

// ------------------------------------------------------------- threads
// With a mutex that really excludes, position reads from several threads
// each run whole: between one lock and its unlock only that read's
// exchanges appear, and the unlocked queries run alongside.

class Concurrent : public Mount
{
    // Asks the rig for a mutex that really blocks; the other tests run on one thread and need only
    // the counting.
    RigOptions options() const override
    {
        RigOptions o;
        o.blockingMutex = true;
        return o;
    }
};

TEST_F(Concurrent, PositionReadsFromSeveralThreadsDoNotInterleave)
{
    serial().on(":GR#", Reply::text("12:34:56#"));
    serial().on(":GD#", Reply::text("-05*07:30#"));
    constexpr int kThreads = 4;
    constexpr int kReads = 25;
    // One counter per thread, created before the threads start: each writes its own element, so
    // the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The vector
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kReads; ++i) {
                double ra = 0, dec = 0;
                const int code = x->mount->raDec(ra, dec, false);
                // -5.125 has an exact binary form and can be compared directly; the right
                // ascension has not and gets a tolerance. Failures are counted here and asserted
                // after the join, on the main thread.
                if (code != 0 || std::fabs(ra - 12.582222) > 1e-6 || dec != -5.125)
                    ++failures[t];
                // These two take no lock, so they really run while another thread is in the middle
                // of its exchange.
                if (!x->mount->isLinked() || x->move->rateCountOpenLoopMove() != 4)
                    ++failures[t];
            }
        });
    }
    // Both the counters and the log may be read only after every thread has ended.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    // Leaves the lock, the unlock and the writes, which are enough to see whose exchange is
    // running.
    const Lines entries = rig->log->without({"serial.purge", "serial.flush", "serial.read"});
    Lines inside;
    bool held = false;
    int rounds = 0;
    // Replays the log as a small state machine: a lock opens a round, an unlock closes it, and
    // anything else must fall inside one.
    for (const auto& e : entries) {
        if (e == "mutex.lock") {
            ASSERT_FALSE(held) << "lock while held";
            held = true;
            inside.clear();
        } else if (e == "mutex.unlock") {
            ASSERT_TRUE(held) << "unlock while free";
            held = false;
            // Exactly one position read per round. Two reads mixed together would show a repeated
            // or misplaced command here.
            EXPECT_EQ(inside, (Lines{"serial.write :GR#", "serial.write :GD#", "serial.write #:YGS#"}));
            ++rounds;
        } else {
            // A write logged while nobody holds the lock ends the test at once and names the
            // entry.
            ASSERT_TRUE(held) << e << " outside the lock";
            inside.push_back(e);
        }
    }
    // 4 threads with 25 reads each make 100 rounds, so no read ran without the lock or took it
    // twice.
    EXPECT_EQ(rounds, kThreads * kReads);
}

} // namespace
