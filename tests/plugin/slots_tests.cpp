// Calls the driver through its virtual tables by slot index, with the host's
// identifiers written out here: a driver whose operations sit in another
// order than the host expects fails, whatever our own headers declare.
// Itanium layout: slots 0 and 1 are the complete and the deleting destructor,
// the operations follow; the event interface has no destructor.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver_rig.h"

namespace {

using Lines = std::vector<std::string>;

// An object with virtual functions begins with a pointer to its table, so the first word of the
// object leads to the entries and index picks one. The object itself goes in as the first
// argument, where the Itanium rules expect this. The argument types are deduced from the call, so
// they must match what the operation takes at machine level: a reference parameter is passed as a
// pointer, and an unsigned one needs 9600u rather than 9600.
template <class R, class... A> R callSlot(void* object, std::size_t index, A... args)
{
    void* const* table = *static_cast<void* const* const*>(object);
    R (*fn)(void*, A...) = nullptr;
    // The entry is copied as bytes because C++ supports a cast from an object pointer to a
    // function pointer only conditionally. The copy relies on both kinds of pointer having the
    // same size.
    std::memcpy(&fn, &table[index], sizeof fn);
    return fn(object, args...);
}

// Joined in id() with a name and a version, so ParkInterface becomes
// com.bisque.TheSkyX.ParkInterface/1.0.
const std::string kPrefix = "com.bisque.TheSkyX.";
std::string id(const char* name)
{
    return kPrefix + name + "/1.0";
}

// queryAbstraction is slot 3 of the primary table.
void* queryBySlot(void* primary, const std::string& identifier)
{
    // Starts null because an unknown identifier also answers code 0: the pointer, not the code,
    // tells whether the interface exists. Callers have to test it before they use it.
    void* out = nullptr;
    const int code = callSlot<int>(primary, 3, identifier.c_str(), &out);
    // Non-fatal, since GoogleTest's fatal assertions cannot be used in a function that returns a
    // value.
    EXPECT_EQ(code, 0) << identifier;
    return out;
}

// Sets up the fakes before the driver exists, because the driver reads its settings while it is
// being constructed; the test calls rig.create() afterwards. The replies serve all the checks
// together, and a check that needs a different answer replaces it just before its own call.
struct SlotRig
{
    SlotRig()
    {
        // The three hour values differ from one another and from the default 0, so a result shows
        // which setting it came from: 2.5 is the flip hour, 1.25 the east limit and 3.5 the west
        // limit.
        rig.settings->setDouble("TarvionX2", "FLIPHOUR", 2.5);
        rig.settings->setDouble("TarvionX2", "HOURSEAST", 1.25);
        rig.settings->setDouble("TarvionX2", "HOURSWEST", 3.5);
        rig.settings->setString("TarvionX2", "SERIALPORT", "/dev/ttySLOT");
        ScriptedSerial& s = *rig.serial;
        s.on(":GR#", Reply::text("05:30:00#"));
        s.on(":GD#", Reply::text("-12*15:00#"));
        s.on("#:YGi#", Reply::text("0#"));
        // Matched by prefix because the coordinate is part of the command, as in "#:Sr 05:30:00#".
        s.onPrefix("#:Sr", Reply::text("1"));
        s.onPrefix("#:Sd", Reply::text("1"));
        s.on(":MS#", Reply::text("0#"));
        s.on("#:CM#", Reply::text("05:30:00#-12*15:00#"));
        s.on("#:YGN#", Reply::text("1#"));
        s.onPrefix("#:YSS", Reply::text("1"));
        // This one reply means parked, which suits isParked and isCompletePark; the check for
        // isCompleteUnpark replaces it with "0#".
        s.on("#:YGk#", Reply::text("1#"));
        s.on("#:YGh#", Reply::text("1#"));
        s.on("#:YH#", Reply::text("1#"));
        s.on("#:YL#", Reply::text("1#"));
        s.onPrefix("#:YSB", Reply::text("1"));
    }

    void* primary() const { return rig.driver; }
    Lines commands() const { return rig.serial->commands(); }

    DriverRig rig;
};

// One operation to try. The check function receives the object whose table is under test, either
// the driver itself or the result of a query, and does both the call and the comparisons.
struct SlotCase
{
    const char* name;
    const char* iface; // null: the primary table
    std::size_t slot;
    // When true, the driver is linked first and the records are cleared, so the commands and locks
    // that a check counts belong to its own call and not to the connect.
    bool linkFirst;
    std::function<void(void*, SlotRig&)> check;
};

// Lets GoogleTest print a failing case by its name. It is found by argument-dependent lookup, so
// it must stay in the namespace of SlotCase.
std::ostream& operator<<(std::ostream& out, const SlotCase& c)
{
    return out << c.name;
}

// Checks one string-returning operation.
std::function<void(void*, SlotRig&)> text(std::size_t slot, const char* expected)
{
    // Captures by copy because the function runs long after text() has returned; expected points
    // to a string literal, which lives as long as the program.
    return [slot, expected](void* object, SlotRig& r) {
        FakeString s;
        // The operation takes a reference to BasicStringInterface, which arrives as the address of
        // that base. The cast produces this address, which need not equal the address of the whole
        // FakeString.
        callSlot<void>(object, slot, static_cast<BasicStringInterface*>(&s));
        EXPECT_EQ(s.value(), expected);
        EXPECT_EQ(r.commands(), Lines{});
    };
}

// A bool alone says little, so the lock count helps to tell operations apart.
// needsRefactionAdjustments in slot 15 and knowsBeyondThePole in slot 23 both answer true without
// a command, but the first takes the host's lock once and the second takes none.
std::function<void(void*, SlotRig&)> boolean(std::size_t slot, bool expected, int locks)
{
    return [slot, expected, locks](void* object, SlotRig& r) {
        EXPECT_EQ(callSlot<bool>(object, slot), expected);
        EXPECT_EQ(r.rig.mutex->lockCount(), locks);
        EXPECT_EQ(r.commands(), Lines{});
    };
}

// For the three end operations of slew, park and unpark, which answer 0 and do nothing visible. If
// another operation sat in the slot, a command or a lock on the record would give it away.
std::function<void(void*, SlotRig&)> silentZero(std::size_t slot)
{
    return [slot](void* object, SlotRig& r) {
        EXPECT_EQ(callSlot<int>(object, slot), 0);
        EXPECT_EQ(r.commands(), Lines{});
        EXPECT_EQ(r.rig.mutex->lockCount(), 0);
    };
}

// ----------------------------------------------------------------- checks
// Each operation gets a call whose result or wire traffic no neighbour shares.

void checkEstablish(void* o, SlotRig& r, std::size_t slot)
{
    // Runs on a driver that is not linked yet, so the record holds one complete connect
    // conversation and no close before it.
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    EXPECT_EQ(r.rig.serial->openPorts(), 1);
    EXPECT_EQ(r.commands(), typicalConnectCommands());
}

void checkTerminate(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    // The open port count shows that the link is really gone, and the close count that this took
    // exactly one call.
    EXPECT_EQ(r.rig.serial->openPorts(), 0);
    EXPECT_EQ(r.rig.serial->closeCalls(), 1);
}

void checkRaDec(void* o, SlotRig& r, std::size_t slot)
{
    // Starts at values that the mount does not report, so a result that was not written is
    // noticed.
    double ra = -1, dec = -1;
    // The operation takes this flag by reference, so it needs an address and cannot be passed as a
    // plain literal.
    const bool cached = false;
    EXPECT_EQ(callSlot<int>(o, slot, &ra, &dec, &cached), 0);
    // The scripted 05:30:00 is 5 + 30/60 = 5.5 hours, and -12*15:00 is -(12 + 15/60) = -12.25
    // degrees. The minus sign has to apply to the minutes too; otherwise the result would be
    // -11.75.
    EXPECT_NEAR(ra, 5.5, 1e-9);
    EXPECT_NEAR(dec, -12.25, 1e-9);
    // The tracking state is asked for after both coordinates, so a position read costs three
    // commands.
    EXPECT_EQ(r.commands(), (Lines{":GR#", ":GD#", "#:YGS#"}));
}

void checkAbort(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    EXPECT_EQ(r.commands(), Lines{":Q#"});
}

void checkSyncMount(void* o, SlotRig& r, std::size_t slot)
{
    const double ra = 5.5, dec = -12.25;
    EXPECT_EQ(callSlot<int>(o, slot, &ra, &dec), 0);
    // The reverse of the conversion in checkRaDec: 5.5 becomes 05:30:00 and -12.25 becomes
    // -12*15:00. Both targets must be on the controller before the sync command, which carries no
    // coordinates itself.
    EXPECT_EQ(r.commands(), (Lines{"#:Sr 05:30:00#", "#:Sd -12*15:00#", "#:CM#"}));
}

void checkStartSlew(void* o, SlotRig& r, std::size_t slot)
{
    const double ra = 5.5, dec = -12.25;
    EXPECT_EQ(callSlot<int>(o, slot, &ra, &dec), 0);
    // The driver first asks whether the mount is slewing; the scripted "0#" is the answer that
    // isCompleteSlewTo reads as finished. The target follows, and :MS# comes last because it
    // starts the motion towards the coordinates already sent.
    EXPECT_EQ(r.commands(), (Lines{"#:YGi#", "#:Sr 05:30:00#", "#:Sd -12*15:00#", ":MS#"}));
}

void checkIsCompleteSlew(void* o, SlotRig& r, std::size_t slot)
{
    // Starts as the opposite of the expected answer, so the test passes only if the operation
    // writes through the pointer.
    bool complete = false;
    EXPECT_EQ(callSlot<int>(o, slot, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.commands(), Lines{"#:YGi#"});
}

void checkBeyondThePole(void* o, SlotRig& r, std::size_t slot)
{
    bool beyond = false;
    EXPECT_EQ(callSlot<int>(o, slot, &beyond), 0);
    EXPECT_TRUE(beyond);
    EXPECT_EQ(r.commands(), Lines{"#:YGN#"});
}

void checkFlipHourAngle(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_DOUBLE_EQ(callSlot<double>(o, slot), 2.5);
    EXPECT_EQ(r.commands(), Lines{});
}

void checkGemLimits(void* o, SlotRig& r, std::size_t slot)
{
    // Two different limits are expected, so east and west in swapped order would fail.
    double east = 0, west = 0;
    EXPECT_EQ(callSlot<int>(o, slot, &east, &west), 0);
    EXPECT_DOUBLE_EQ(east, 1.25);
    EXPECT_DOUBLE_EQ(west, 3.5);
    EXPECT_EQ(r.commands(), Lines{});
}

void checkStartMove(void* o, SlotRig& r, std::size_t slot)
{
    // Direction 2 gives ":Me#", and rate 2, the one named Find, gives "#:RM#". The rate has to go
    // out before the move that is to run at it.
    const int dir = 2, rate = 2;
    EXPECT_EQ(callSlot<int>(o, slot, &dir, &rate), 0);
    EXPECT_EQ(r.commands(), (Lines{"#:RM#", ":Me#"}));
}

void checkEndMove(void* o, SlotRig& r, std::size_t slot)
{
    // No move since construction: the stop goes north.
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    EXPECT_EQ(r.commands(), Lines{":Qn#"});
}

void checkRateCount(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_EQ(callSlot<int>(o, slot), 4);
    EXPECT_EQ(r.commands(), Lines{});
}

void checkRateName(void* o, SlotRig&, std::size_t slot)
{
    char name[32];
    // Filled with a letter so that no zero byte is there by chance: the comparison with "Find"
    // succeeds only if the driver writes the terminator after the fourth letter.
    std::memset(name, 'x', sizeof name);
    const int index = 2, size = sizeof name;
    EXPECT_EQ(callSlot<int>(o, slot, &index, static_cast<char*>(name), &size), 0);
    EXPECT_STREQ(name, "Find");
}

// The rate index is set through the move's own slot first, so that the
// answer 3 tells the index apart from a count (4) or a flag.
void checkRateIndex(void* o, SlotRig& r, std::size_t moveSlot, std::size_t slot)
{
    const int dir = 1, rate = 3;
    ASSERT_EQ(callSlot<int>(o, moveSlot, &dir, &rate), 0);
    // Removes the command of the move just started, so the empty record below speaks for the rate
    // query alone.
    r.rig.serial->clearRecords();
    EXPECT_EQ(callSlot<int>(o, slot), 3);
    EXPECT_EQ(r.commands(), Lines{});
}

void checkSetTrackingRates(void* o, SlotRig& r, std::size_t slot)
{
    const bool on = true, ignore = false;
    // This right ascension rate makes the driver pick mode 2 in "#:YSS2,0#". The two simpler
    // operations send 1 for sidereal tracking and 0 for off, so the three commands cannot be
    // confused.
    const double ra = 0.5490149, dec = 0.0;
    EXPECT_EQ(callSlot<int>(o, slot, &on, &ignore, &ra, &dec), 0);
    EXPECT_EQ(r.commands(), Lines{"#:YSS2,0#"});
}

void checkTrackingCommand(void* o, SlotRig& r, std::size_t slot, const char* command)
{
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    EXPECT_EQ(r.commands(), Lines{command});
}

void checkTrackingRates(void* o, SlotRig& r, std::size_t slot)
{
    // Scripted here and not in SlotRig, because other checks read the same command; checkRaDec,
    // for one, sends it too.
    r.rig.serial->on("#:YGS#", Reply::text("3#"));
    // All three outputs start at values other than the expected ones, so each of them must be
    // written.
    bool on = true;
    double ra = -1, dec = -1;
    EXPECT_EQ(callSlot<int>(o, slot, &on, &ra, &dec), 0);
    EXPECT_FALSE(on);
    // The reply carries just a mode digit, 3, from which the driver derives both rates. The right
    // ascension rate is not zero although on comes back false.
    EXPECT_NEAR(ra, 0.0410681, 1e-12);
    EXPECT_DOUBLE_EQ(dec, 0.0);
    EXPECT_EQ(r.commands(), Lines{"#:YGS#"});
}

void checkInitDialog(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    // No dialog command reaches the facade during initialisation. This separates the operation
    // from execModalSettingsDialog, whose first request is command 101.
    EXPECT_EQ(r.rig.facade->commands(), std::vector<int>{});
}

void checkExecDialog(void* o, SlotRig& r, std::size_t slot)
{
    // The fake facade refuses the dialog service.
    EXPECT_EQ(callSlot<int>(o, slot), 211);
    ASSERT_FALSE(r.rig.facade->commands().empty());
    EXPECT_EQ(r.rig.facade->commands().front(), 101);
}

void checkUiEvent(void* o, SlotRig& r, std::size_t slot)
{
    FakeExchange widgets;
    // Two different numbers, so the order in which the widgets are placed in the command can be
    // seen: 25 and 26 become "#:YSB25,26#".
    widgets.putInt("spinBox_CentreRA", 25);
    widgets.putInt("spinBox_CentreDec", 26);
    // The event name travels as plain text and selects the button; the values are read from the
    // exchange object.
    callSlot<void>(o, slot, static_cast<X2GUIExchangeInterface*>(&widgets), "on_pushButton_2_clicked");
    EXPECT_EQ(r.commands(), Lines{"#:YSB25,26#"});
}

void checkIsParked(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_TRUE(callSlot<bool>(o, slot));
    EXPECT_EQ(r.commands(), Lines{"#:YGk#"});
}

void checkStartPark(void* o, SlotRig& r, std::size_t slot)
{
    // The position given here appears in neither command: the driver asks one question and then
    // sends the park command without coordinates.
    const double az = 10, alt = 20;
    EXPECT_EQ(callSlot<int>(o, slot, &az, &alt), 0);
    EXPECT_EQ(r.commands(), (Lines{"#:YGh#", "#:YH#"}));
}

void checkIsCompletePark(void* o, SlotRig& r, std::size_t slot)
{
    bool complete = false;
    EXPECT_EQ(callSlot<int>(o, slot, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.commands(), Lines{"#:YGk#"});
}

void checkStartUnpark(void* o, SlotRig& r, std::size_t slot)
{
    EXPECT_EQ(callSlot<int>(o, slot), 0);
    EXPECT_EQ(r.commands(), Lines{"#:YL#"});
}

void checkIsCompleteUnpark(void* o, SlotRig& r, std::size_t slot)
{
    // The same question as for parking, with the opposite answer: "0#", not parked, means that the
    // unpark is complete.
    r.rig.serial->on("#:YGk#", Reply::text("0#"));
    bool complete = false;
    EXPECT_EQ(callSlot<int>(o, slot, &complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(r.commands(), Lines{"#:YGk#"});
}

void checkPortName(void* o, SlotRig&, std::size_t slot)
{
    FakeString s;
    callSlot<void>(o, slot, static_cast<BasicStringInterface*>(&s));
    EXPECT_EQ(s.value(), "/dev/ttySLOT");
}

void checkSetPortName(void* o, SlotRig& r, std::size_t slot)
{
    callSlot<void>(o, slot, "/dev/ttyNEW");
    // The new name is looked up in the store and not through portName, so this check does not
    // depend on a second slot.
    EXPECT_EQ(r.rig.settings->storedString("TarvionX2", "SERIALPORT"), std::optional<std::string>("/dev/ttyNEW"));
}

void checkBaudRate(void* o, SlotRig&, std::size_t slot)
{
    EXPECT_EQ(callSlot<unsigned>(o, slot), 38400u);
}

// The setter returns nothing, so its effect is read through the getter's slot: after setting 9600
// the driver still reports 38400.
void checkSetBaudRate(void* o, SlotRig&, std::size_t slot, std::size_t baudSlot)
{
    callSlot<void>(o, slot, 9600u);
    EXPECT_EQ(callSlot<unsigned>(o, baudSlot), 38400u);
}

// setParity through its slot, then parity through its own.
void checkParityPair(void* o, SlotRig&, std::size_t getSlot, std::size_t setSlot)
{
    // Passed by address because the operation takes a reference. Two values are tried in turn, 2
    // and then 1, so a getter with a constant answer would fail one of them.
    const int even = 2;
    callSlot<void>(o, setSlot, &even);
    EXPECT_EQ(callSlot<int>(o, getSlot), 2);
    const int odd = 1;
    callSlot<void>(o, setSlot, &odd);
    EXPECT_EQ(callSlot<int>(o, getSlot), 1);
}

void checkIntValue(void* o, std::size_t slot, int expected)
{
    EXPECT_EQ(callSlot<int>(o, slot), expected);
}

// Turns a check and its trailing arguments into the function that SlotCase expects. The lambda
// captures nothing, so the arguments must be constants such as slot numbers and literals.
// Undefined again after the two tables.
#define AT(fn, ...) [](void* o, SlotRig& r) { fn(o, r, __VA_ARGS__); }

// Covers the operations of the primary table from slot 2 to slot 54. The row for 52 also covers
// 53, because the parity getter and setter can be tested only together. Rows that do not link
// first show operations that answer without a connection, such as the names and the port
// parameters.
const std::vector<SlotCase> kPrimary = {
    {"deviceType", nullptr, 2, false, [](void* o, SlotRig&) { EXPECT_EQ(callSlot<int>(o, 2), 1); }},
    {"queryAbstraction", nullptr, 3, false,
     [](void* o, SlotRig&) {
         // An interface that the driver offers gives a pointer, while the driver's own
         // MountDriverInterface identifier gives null.
         EXPECT_NE(queryBySlot(o, id("SyncMountInterface")), nullptr);
         EXPECT_EQ(queryBySlot(o, id("MountDriverInterface")), nullptr);
     }},
    {"establishLink", nullptr, 4, false, AT(checkEstablish, 4)},
    {"terminateLink", nullptr, 5, true, AT(checkTerminate, 5)},
    {"isLinked", nullptr, 6, true, boolean(6, true, 0)},
    {"isEstablishLinkAbortable", nullptr, 7, true, boolean(7, false, 0)},
    {"driverInfoDetailedInfo", nullptr, 8, false, text(8, "Tarvion X2 Plug-In by Dravik")},
    {"driverInfoVersion", nullptr, 9, false, [](void* o, SlotRig&) { EXPECT_DOUBLE_EQ(callSlot<double>(o, 9), 1.01); }},
    {"deviceInfoNameShort", nullptr, 10, false, text(10, "Tarvion")},
    {"deviceInfoNameLong", nullptr, 11, false, text(11, "Tarvion Mount Controller")},
    {"deviceInfoDetailedDescription", nullptr, 12, false, text(12, "Tarvion X2 Plug-In by Dravik")},
    {"deviceInfoFirmwareVersion", nullptr, 13, true,
     [](void* o, SlotRig& r) {
         // Needs the link: an unconnected driver answers "No Connection" without asking the
         // controller.
         FakeString s;
         callSlot<void>(o, 13, static_cast<BasicStringInterface*>(&s));
         EXPECT_EQ(s.value(), "V5.74a");
         EXPECT_EQ(r.commands(), Lines{"#:YV#"});
     }},
    {"deviceInfoModel", nullptr, 14, false, text(14, "Tarvion")},
    {"needsRefactionAdjustments", nullptr, 15, true, boolean(15, true, 1)},
    {"raDec", nullptr, 16, true, AT(checkRaDec, 16)},
    {"abort", nullptr, 17, true, AT(checkAbort, 17)},
    {"syncMount", nullptr, 18, true, AT(checkSyncMount, 18)},
    {"isSynced", nullptr, 19, true, boolean(19, true, 1)},
    {"startSlewTo", nullptr, 20, true, AT(checkStartSlew, 20)},
    {"isCompleteSlewTo", nullptr, 21, true, AT(checkIsCompleteSlew, 21)},
    {"endSlewTo", nullptr, 22, true, silentZero(22)},
    {"knowsBeyondThePole", nullptr, 23, true, boolean(23, true, 0)},
    {"beyondThePole", nullptr, 24, true, AT(checkBeyondThePole, 24)},
    {"flipHourAngle", nullptr, 25, true, AT(checkFlipHourAngle, 25)},
    {"gemLimits", nullptr, 26, true, AT(checkGemLimits, 26)},
    {"startOpenLoopMove", nullptr, 27, true, AT(checkStartMove, 27)},
    {"endOpenLoopMove", nullptr, 28, true, AT(checkEndMove, 28)},
    {"allowDiagonalMoves", nullptr, 29, true, boolean(29, false, 0)},
    {"rateCountOpenLoopMove", nullptr, 30, true, AT(checkRateCount, 30)},
    {"rateNameFromIndexOpenLoopMove", nullptr, 31, true, AT(checkRateName, 31)},
    {"rateIndexOpenLoopMove", nullptr, 32, true, AT(checkRateIndex, 27, 32)},
    {"setTrackingRates", nullptr, 33, true, AT(checkSetTrackingRates, 33)},
    {"siderealTrackingOn", nullptr, 34, true, AT(checkTrackingCommand, 34, "#:YSS1,0#")},
    {"trackingOff", nullptr, 35, true, AT(checkTrackingCommand, 35, "#:YSS0,0#")},
    {"trackingRates", nullptr, 36, true, AT(checkTrackingRates, 36)},
    {"initModalSettingsDialog", nullptr, 37, true, AT(checkInitDialog, 37)},
    {"execModalSettingsDialog", nullptr, 38, true, AT(checkExecDialog, 38)},
    {"uiEvent", nullptr, 39, true, AT(checkUiEvent, 39)},
    {"isParked", nullptr, 40, true, AT(checkIsParked, 40)},
    {"startPark", nullptr, 41, true, AT(checkStartPark, 41)},
    {"isCompletePark", nullptr, 42, true, AT(checkIsCompletePark, 42)},
    {"endPark", nullptr, 43, true, silentZero(43)},
    {"startUnpark", nullptr, 44, true, AT(checkStartUnpark, 44)},
    {"isCompleteUnpark", nullptr, 45, true, AT(checkIsCompleteUnpark, 45)},
    {"endUnpark", nullptr, 46, true, silentZero(46)},
    {"portName", nullptr, 47, false, AT(checkPortName, 47)},
    {"setPortName", nullptr, 48, false, AT(checkSetPortName, 48)},
    {"baudRate", nullptr, 49, false, AT(checkBaudRate, 49)},
    {"setBaudRate", nullptr, 50, false, AT(checkSetBaudRate, 50, 49)},
    {"isBaudRateFixed", nullptr, 51, false, boolean(51, true, 0)},
    {"parity_setParity", nullptr, 52, false, AT(checkParityPair, 52, 53)},
    {"isParityFixed", nullptr, 54, false, boolean(54, true, 0)},
};

// The same operations through the table of each interface, where numbering starts again at 2 after
// the destructors, or at 0 for the event interface. The order within an interface need not follow
// the primary table: sidereal tracking comes before tracking off there, in slots 34 and 35, but
// after it in TrackingRatesInterface, in slots 4 and 3.
const std::vector<SlotCase> kSecondary = {
    {"Link_establishLink", "LinkInterface", 2, false, AT(checkEstablish, 2)},
    {"Link_terminateLink", "LinkInterface", 3, true, AT(checkTerminate, 3)},
    {"Link_isLinked", "LinkInterface", 4, true, boolean(4, true, 0)},
    {"Link_isEstablishLinkAbortable", "LinkInterface", 5, true, boolean(5, false, 0)},
    {"NeedsRefraction_needsRefactionAdjustments", "NeedsRefractionInterface", 2, true, boolean(2, true, 1)},
    {"SyncMount_syncMount", "SyncMountInterface", 2, true, AT(checkSyncMount, 2)},
    {"SyncMount_isSynced", "SyncMountInterface", 3, true, boolean(3, true, 1)},
    {"SlewTo_startSlewTo", "SlewToInterface", 2, true, AT(checkStartSlew, 2)},
    {"SlewTo_isCompleteSlewTo", "SlewToInterface", 3, true, AT(checkIsCompleteSlew, 3)},
    {"SlewTo_endSlewTo", "SlewToInterface", 4, true, silentZero(4)},
    {"Asym_knowsBeyondThePole", "AsymmetricalEquatorialInterface", 2, true, boolean(2, true, 0)},
    {"Asym_beyondThePole", "AsymmetricalEquatorialInterface", 3, true, AT(checkBeyondThePole, 3)},
    {"Asym_flipHourAngle", "AsymmetricalEquatorialInterface", 4, true, AT(checkFlipHourAngle, 4)},
    {"Asym_gemLimits", "AsymmetricalEquatorialInterface", 5, true, AT(checkGemLimits, 5)},
    {"Move_startOpenLoopMove", "OpenLoopMoveInterface", 2, true, AT(checkStartMove, 2)},
    {"Move_endOpenLoopMove", "OpenLoopMoveInterface", 3, true, AT(checkEndMove, 3)},
    {"Move_allowDiagonalMoves", "OpenLoopMoveInterface", 4, true, boolean(4, false, 0)},
    {"Move_rateCountOpenLoopMove", "OpenLoopMoveInterface", 5, true, AT(checkRateCount, 5)},
    {"Move_rateNameFromIndexOpenLoopMove", "OpenLoopMoveInterface", 6, true, AT(checkRateName, 6)},
    {"Move_rateIndexOpenLoopMove", "OpenLoopMoveInterface", 7, true, AT(checkRateIndex, 2, 7)},
    {"Tracking_setTrackingRates", "TrackingRatesInterface", 2, true, AT(checkSetTrackingRates, 2)},
    {"Tracking_trackingOff", "TrackingRatesInterface", 3, true, AT(checkTrackingCommand, 3, "#:YSS0,0#")},
    {"Tracking_siderealTrackingOn", "TrackingRatesInterface", 4, true, AT(checkTrackingCommand, 4, "#:YSS1,0#")},
    {"Tracking_trackingRates", "TrackingRatesInterface", 5, true, AT(checkTrackingRates, 5)},
    {"Park_isParked", "ParkInterface", 2, true, AT(checkIsParked, 2)},
    {"Park_startPark", "ParkInterface", 3, true, AT(checkStartPark, 3)},
    {"Park_isCompletePark", "ParkInterface", 4, true, AT(checkIsCompletePark, 4)},
    {"Park_endPark", "ParkInterface", 5, true, silentZero(5)},
    {"Unpark_startUnpark", "UnparkInterface", 2, true, AT(checkStartUnpark, 2)},
    {"Unpark_isCompleteUnpark", "UnparkInterface", 3, true, AT(checkIsCompleteUnpark, 3)},
    {"Unpark_endUnpark", "UnparkInterface", 4, true, silentZero(4)},
    {"Dialog_initModalSettingsDialog", "ModalSettingsDialogInterface", 2, true, AT(checkInitDialog, 2)},
    {"Dialog_execModalSettingsDialog", "ModalSettingsDialogInterface", 3, true, AT(checkExecDialog, 3)},
    {"Events_uiEvent", "X2GUIEventInterface", 0, true, AT(checkUiEvent, 0)},
    {"Port_portName", "SerialPortParams2Interface", 2, false, AT(checkPortName, 2)},
    {"Port_setPortName", "SerialPortParams2Interface", 3, false, AT(checkSetPortName, 3)},
    {"Port_baudRate", "SerialPortParams2Interface", 4, false, AT(checkBaudRate, 4)},
    {"Port_setBaudRate", "SerialPortParams2Interface", 5, false, AT(checkSetBaudRate, 5, 4)},
    {"Port_isBaudRateFixed", "SerialPortParams2Interface", 6, false, boolean(6, true, 0)},
    {"Port_parity_setParity", "SerialPortParams2Interface", 7, false, AT(checkParityPair, 7, 8)},
    {"Port_isParityFixed", "SerialPortParams2Interface", 9, false, boolean(9, true, 0)},
    {"Port_dataBits", "SerialPortParams2Interface", 10, false, [](void* o, SlotRig&) { checkIntValue(o, 10, 8); }},
    {"Port_setDataBits", "SerialPortParams2Interface", 11, false,
     [](void* o, SlotRig&) {
         // The driver accepts the call but goes on reporting 8 data bits. The stop bits and flow
         // control rows below follow the same pattern, with 1 and 0 as the values that stay.
         const int seven = 7;
         callSlot<void>(o, 11, &seven);
         checkIntValue(o, 10, 8);
     }},
    {"Port_isDataBitsFixed", "SerialPortParams2Interface", 12, false, boolean(12, true, 0)},
    {"Port_stopBits", "SerialPortParams2Interface", 13, false, [](void* o, SlotRig&) { checkIntValue(o, 13, 1); }},
    {"Port_setStopBits", "SerialPortParams2Interface", 14, false,
     [](void* o, SlotRig&) {
         const int two = 2;
         callSlot<void>(o, 14, &two);
         checkIntValue(o, 13, 1);
     }},
    {"Port_isStopBitsFixed", "SerialPortParams2Interface", 15, false, boolean(15, true, 0)},
    {"Port_flowControl", "SerialPortParams2Interface", 16, false, [](void* o, SlotRig&) { checkIntValue(o, 16, 0); }},
    {"Port_setFlowControl", "SerialPortParams2Interface", 17, false,
     [](void* o, SlotRig&) {
         const int one = 1;
         callSlot<void>(o, 17, &one);
         checkIntValue(o, 16, 0);
     }},
    {"Port_isFlowControlFixed", "SerialPortParams2Interface", 18, false, boolean(18, true, 0)},
};

#undef AT

// Holds no state: each test builds its own SlotRig, so replies and settings that one check changes
// cannot reach the next.
class TableSlot : public ::testing::TestWithParam<SlotCase>
{
};

TEST_P(TableSlot, OperationAnswersFromItsSlot)
{
    const SlotCase& c = GetParam();
    ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
    SlotRig r;
    ASSERT_TRUE(r.rig.create());
    void* primary = r.primary();
    if (c.linkFirst) {
        // Linking goes through slot 4 and the query below through slot 3. If either of these is
        // misplaced, the cases that depend on it fail as well, so look at those two first.
        ASSERT_EQ(callSlot<int>(primary, 4), 0);
        r.rig.clearRecords();
    }
    void* object = c.iface ? queryBySlot(primary, id(c.iface)) : primary;
    // Stops before the check, which would read a table through this pointer.
    ASSERT_NE(object, nullptr) << c.iface;
    c.check(object, r);
}

// GoogleTest accepts letters, digits and underscores in a case name and requires names to be
// unique within a suite, hence the Link_ or Park_ in front of names that several interfaces could
// share.
std::string caseName(const ::testing::TestParamInfo<SlotCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Primary, TableSlot, ::testing::ValuesIn(kPrimary), caseName);
INSTANTIATE_TEST_SUITE_P(Secondary, TableSlot, ::testing::ValuesIn(kSecondary), caseName);

// Slot 1, the deleting destructor, through the primary table and through
// every secondary table that has one: the driver deletes the seven services
// in its fixed order, and does not close the port on the way.
class DeletingDestructorSlot : public ::testing::TestWithParam<const char*>
{
};

TEST_P(DeletingDestructorSlot, DeletesTheServicesInOrder)
{
    ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
    DriverRig rig;
    // Linked on purpose, so that a port is open at the moment of destruction.
    ASSERT_EQ(rig.createAndLink(), 0);
    void* primary = rig.driver;
    const std::string name = GetParam();
    // A secondary pointer leads to a part of the driver, not to its start. Its slot 1 has to find
    // its way back to the whole object, which is what the secondary cases exercise.
    void* object = name == "primary" ? primary : queryBySlot(primary, id(GetParam()));
    ASSERT_NE(object, nullptr);
    rig.log->clear();
    callSlot<void>(object, 1);
    // The driver's memory is gone after the call above, so the rig must be told before it goes out
    // of scope and would destroy the driver a second time.
    rig.released();
    EXPECT_EQ(rig.log->entries(),
              (Lines{"~serial", "~facade", "~sleeper", "~settings", "~logger", "~mutex", "~tickcount"}));
}

// The logger identifier is absent because that query hands out the host's own logger: slot 1 there
// would delete the logger and not the driver.
INSTANTIATE_TEST_SUITE_P(Tables, DeletingDestructorSlot,
                         ::testing::Values("primary", "LinkInterface", "NeedsRefractionInterface", "SyncMountInterface",
                                           "SlewToInterface", "AsymmetricalEquatorialInterface",
                                           "OpenLoopMoveInterface", "TrackingRatesInterface", "ParkInterface",
                                           "UnparkInterface", "ModalSettingsDialogInterface",
                                           "SerialPortParams2Interface", "DriverSlewsToParkPositionInterface"));

} // namespace
