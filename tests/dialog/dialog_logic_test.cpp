// The driver's settings dialog and its button events, against a fake dialog
// service, through the plug-in library as the host loads it.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "dialog_session.h"
#include "driver_rig.h"
#include "lines.h"
#include "modalsettingsdialoginterface.h"
#include "settings_record.h"
#include "x2guiinterface.h"

namespace {

// Store section shared by the seeding, the expected log text and the direct store lookups.
// writeCalls builds it into every expected "settings.write..." entry, so a change here must match
// the section the driver itself uses.
const char* const kSection = "TarvionX2";

// Initialised by position: three doubles, the meridian mode, two guide rates, the centre, find and
// slew pairs, then the two sync flags. NoStoreTest expects the driver to show exactly these values
// when it has no store, so they must stay equal to the driver's own defaults.
const SettingsRecord kDefaults = {0.0, 0.0, 0.0, 1, 0.3, 0.3, 20, 20, 100, 100, 800, 800, 0, 0};

// Seeds all fourteen keys, so a test's starting record never rests on a missing key. Tests call it
// before create() or link(); the dialog later shows the record the driver holds, which can differ
// from the store once a button has changed a pair.
void preload(FakeSettings& store, const SettingsRecord& r)
{
    // Each table row ties a store key and a widget name to a pointer to a record member, so one
    // loop serves the whole group and a new row reaches the seeding, the typing and the expected
    // traces together.
    for (const auto& d : kDoubleFields)
        store.setDouble(kSection, d.key, r.*d.field);
    store.setInt(kSection, "MERIDIAN", r.meridianMode);
    for (const auto& i : kIntFields)
        store.setInt(kSection, i.key, r.*i.field);
    // The flags go in unnormalised. Tests rely on that to store 5 or 7 and see the dialog show a
    // plain 1.
    store.setInt(kSection, "SYNC_TIME", r.syncTime);
    store.setInt(kSection, "SYNC_LOCATION", r.syncLocation);
}

// What a user leaves in the widgets; the radios are set separately.
void type(FakeExchange& ui, const SettingsRecord& r)
{
    for (const auto& d : kDoubleFields)
        ui.putDouble(d.widget, r.*d.field);
    for (const auto& i : kIntFields)
        ui.putInt(i.widget, r.*i.field);
    // Passes the raw integer on, so a test can leave a box reading 2 and check that the driver
    // stores it as 1.
    ui.putChecked("checkBox_syncTime", r.syncTime);
    ui.putChecked("checkBox_syncLocation", r.syncLocation);
}

// Sets all four radios, not just the listed ones, so whatever the fill checked is cleared first.
// The set holds indices into kMeridianRadios and may be empty or hold several, states that a real
// exclusive group would not normally show.
void checkMeridianRadios(FakeExchange& ui, const std::set<int>& checked)
{
    for (int i = 0; i < 4; i++)
        ui.putChecked(kMeridianRadios[i], checked.count(i) ? 1 : 0);
}

// The widget calls that fill the dialog from the record, in order.
std::vector<std::string> fillCalls(const SettingsRecord& r)
{
    std::vector<std::string> calls = {"ui.setEnabled groupBox_4 1"};
    // The range test also guards the array index: mode 3 yields an entry for the fourth radio,
    // while 7 or -1 yields none and the list simply goes on with the spin boxes.
    if (r.meridianMode >= 0 && r.meridianMode <= 3)
        calls.push_back(std::string("ui.setChecked ") + kMeridianRadios[r.meridianMode] + " 1");
    // Values are compared as log text, so formatNumber must render a double just as the fake
    // dialog logs it. The table order is also the expected call order; reordering rows changes
    // what the tests demand.
    for (const auto& d : kDoubleFields)
        calls.push_back(std::string("ui.setPropertyDouble ") + d.widget + ".value " + formatNumber(r.*d.field));
    for (const auto& i : kIntFields)
        calls.push_back(std::string("ui.setPropertyInt ") + i.widget + ".value " + std::to_string(r.*i.field));
    // Any non-zero flag becomes "1": a stored 5 is expected as "ui.setChecked checkBox_syncTime
    // 1".
    calls.push_back(std::string("ui.setChecked checkBox_syncTime ") + (r.syncTime ? "1" : "0"));
    calls.push_back(std::string("ui.setChecked checkBox_syncLocation ") + (r.syncLocation ? "1" : "0"));
    return calls;
}

// The spin boxes read, in order: after the fill (what they show) and at read-back.
std::vector<std::string> spinReadCalls()
{
    std::vector<std::string> calls;
    for (const auto& d : kDoubleFields)
        calls.push_back(std::string("ui.propertyDouble ") + d.widget + ".value");
    for (const auto& i : kIntFields)
        calls.push_back(std::string("ui.propertyInt ") + i.widget + ".value");
    return calls;
}

// What an accepted dialog reads: the four radios, then the spin boxes, then the two check boxes.
// All four radios are expected even if an early one is checked, which fits the rule that the last
// checked one wins.
std::vector<std::string> readBackCalls()
{
    std::vector<std::string> calls;
    for (const char* radio : kMeridianRadios)
        calls.push_back(std::string("ui.isChecked ") + radio);
    const std::vector<std::string> spins = spinReadCalls();
    calls.insert(calls.end(), spins.begin(), spins.end());
    calls.push_back("ui.isChecked checkBox_syncTime");
    calls.push_back("ui.isChecked checkBox_syncLocation");
    return calls;
}

// The fourteen store writes in order. This differs from the widget order: MERIDIAN sits between
// the third and fourth double, giving 3 + 1 + 2 doubles and mode, then six integers and two flags.
std::vector<std::string> writeCalls(const SettingsRecord& r)
{
    const std::string prefix = std::string(" ") + kSection + " ";
    std::vector<std::string> calls;
    // The double table is split at index 3, where the guide rates begin, because MERIDIAN is
    // written between the two parts. Inserting a row before that index would mean moving both loop
    // bounds.
    for (int k = 0; k < 3; k++)
        calls.push_back("settings.writeDouble" + prefix + kDoubleFields[k].key + " " +
                        formatNumber(r.*kDoubleFields[k].field));
    calls.push_back("settings.writeInt" + prefix + "MERIDIAN " + std::to_string(r.meridianMode));
    for (int k = 3; k < 5; k++)
        calls.push_back("settings.writeDouble" + prefix + kDoubleFields[k].key + " " +
                        formatNumber(r.*kDoubleFields[k].field));
    for (const auto& i : kIntFields)
        calls.push_back("settings.writeInt" + prefix + i.key + " " + std::to_string(r.*i.field));
    // Flags are expected normalised to 0 or 1, whatever non-zero number the check box gave.
    calls.push_back("settings.writeInt" + prefix + "SYNC_TIME " + (r.syncTime ? "1" : "0"));
    calls.push_back("settings.writeInt" + prefix + "SYNC_LOCATION " + (r.syncLocation ? "1" : "0"));
    return calls;
}

// What the dialog did, across services, without the transport's purge/flush/read noise.
std::vector<std::string> dialogTrace(const CallLog& log)
{
    // Matched as prefixes. "settings.write" keeps stores but drops reads, and "serial.write" keeps
    // commands sent but not the reads. Keeping "mutex." in the same list is what lets one
    // comparison prove the order of locking against widget, store and serial calls.
    static const std::vector<std::string> kept = {"ui.", "mutex.", "facade.doCommand", "settings.write",
                                                  "serial.write"};
    std::vector<std::string> out;
    for (const auto& entry : log.entries()) {
        for (const auto& prefix : kept) {
            if (entry.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(entry);
                // One match is enough; without the break, an entry that fitted two prefixes would
                // be listed twice and spoil the exact comparison.
                break;
            }
        }
    }
    return out;
}

// Returns a fresh set of options on each call, so a derived fixture such as NoFacadeTest can alter
// its copy without touching the others.
RigOptions options(bool withSettings = true)
{
    RigOptions o;
    o.instance = 2;
    o.withSettings = withSettings;
    return o;
}

// A driver whose facade hands out the fake dialog on command 101 and records
// what command 102 gives back.
class DialogTest : public ::testing::Test
{
protected:
    // The options must arrive through the constructor because the rig is built in this initialiser
    // list; a derived fixture has no later chance to remove the store or the facade.
    explicit DialogTest(RigOptions o = options()) : rig(o), dialog(rig.log) {}

    // A fatal assertion in SetUp makes googletest skip the test body, so no test runs against a
    // library that failed to load. Rigs without a facade get no command hook.
    void SetUp() override
    {
        ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
        if (rig.facade)
            serveDialog();
    }

    // Installs the normal host behaviour for commands 101 and 102. The facade takes one hook at a
    // time here: ExitPaths replaces this one, and RateButtons calls this again after other helpers
    // have used the facade, so that showRecord opens this fixture's dialog.
    void serveDialog()
    {
        rig.facade->setCommandHook([this](int command, void* in, void** out) {
            if (command == X2_COMMAND_GET_UI) {
                // On command 101 the input pointer is the driver's event sink. It is kept so
                // FillTest can compare it with the interface the driver hands out.
                eventSinks.push_back(in);
                *out = static_cast<X2GUIInterface*>(&dialog);
                return 0;
            }
            if (command == X2_COMMAND_RELEASE_UI) {
                // A null entry stands for a release call that passed no pointer at all or one that
                // was null, so the test fails on the comparison and not on a bad dereference.
                released.push_back(out ? *out : nullptr);
                return 0;
            }
            // Any other command is answered with a non-zero result, the same value ExitPaths uses
            // for a refused service.
            return 1;
        });
    }

    // Both helpers return void because googletest's ASSERT macros need that. create() leaves the
    // driver unlinked, while link() also connects it, which the tests that expect serial traffic
    // need.
    void create() { ASSERT_TRUE(rig.create()); }
    void link() { ASSERT_EQ(rig.createAndLink(), 0); }

    // Returns the driver's own result code, or -1 if the driver does not offer the dialog
    // interface. The tests expect 0, 7, 211 or 1002, so -1 cannot pass for a real outcome.
    int runDialog()
    {
        auto* settings = rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
        return settings ? settings->execModalSettingsDialog() : -1;
    }
    X2GUIEventInterface* events() { return rig.as<X2GUIEventInterface>(X2GUIEventInterface_Name); }

    // Opens the dialog, cancels it, and returns what the fill showed.
    std::vector<std::string> showRecord()
    {
        // Drops earlier entries, so the result holds this fill only. A caller that still needs the
        // old log must copy it first.
        rig.log->clear();
        // This and the cleared hook outlast the call. A test that wants an accepted or scripted
        // run afterwards has to set both again, as NoStoreTest does.
        dialog.setAccepted(false);
        dialog.setExecHook(nullptr);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(runDialog(), 0);
        std::vector<std::string> fill;
        // "ui.set" matches setEnabled, setChecked and both setProperty calls, but not the reads,
        // which are logged as "ui.property...". What is left can be compared directly with
        // fillCalls.
        for (const auto& entry : rig.log->entries())
            if (entry.compare(0, 6, "ui.set") == 0)
                fill.push_back(entry);
        return fill;
    }

    // Declared before dialog because members are built in declaration order and the dialog is
    // given rig.log; swapping the two would read the log from a rig not yet constructed.
    DriverRig rig;
    FakeDialog dialog;
    // One entry for each time the dialog is handed out, so the size shows how often the driver
    // asked and was served.
    std::vector<void*> eventSinks;
    std::vector<void*> released;
};

// The full log is checked here and not the filtered trace, so even a store read or a lock during
// initialisation would fail the test. Clearing after create() removes what construction logged.
TEST_F(DialogTest, InitDoesNothing)
{
    create();
    rig.clearRecords();
    auto* settings = rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->initModalSettingsDialog(), 0);
    EXPECT_EQ(rig.log->size(), 0u) << joinLines(rig.log->entries());
}

// ---------------------------------------------------------------- filling

class FillTest : public DialogTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(FillTest, ShowsTheRecordThenRunsUnderTheMutex)
{
    // Neighbouring fields get different values, such as 21 and 22 or 801 and 802, so a swapped RA
    // and Dec pair shows up in the trace. The flag of 5 covers a stored value that is neither 0
    // nor 1.
    SettingsRecord stored = {-1.25, 2.5, 0.75, GetParam(), 0.4, 0.6, 21, 22, 101, 102, 801, 802, 5, 0};
    preload(*rig.settings, stored);
    create();
    rig.clearRecords();
    dialog.setAccepted(false);

    EXPECT_EQ(runDialog(), 0);

    // Any stored non-zero flag shows as checked.
    SettingsRecord shown = stored;
    shown.syncTime = 1;
    // The mutex is taken twice: briefly to copy the record, then again for the modal run. Since
    // the run is cancelled, nothing is read back or written between "ui.exec" and the second
    // unlock.
    const std::vector<std::string> expected =
        cat({std::vector<std::string>{"facade.doCommand 101", "ui.load Tarvion.ui 1 2", "ui.exchange",
                                      // the record is copied under the lock, shown outside it
                                      "mutex.lock", "mutex.unlock"},
             fillCalls(shown), spinReadCalls(),
             std::vector<std::string>{"mutex.lock", "ui.exec", "mutex.unlock", "facade.doCommand 102"}});
    EXPECT_EQ(dialogTrace(*rig.log), expected) << joinLines(dialogTrace(*rig.log));

    // The event sink handed to the host is the driver's own, and 102 gives the service back.
    ASSERT_EQ(eventSinks.size(), 1u);
    // Both sides are reduced to void pointers from the event interface, so this checks the very
    // same object and base subobject, which the host needs to call back through an untyped
    // pointer.
    EXPECT_EQ(eventSinks[0], static_cast<void*>(events()));
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0], static_cast<void*>(static_cast<X2GUIInterface*>(&dialog)));
}

// A mode outside 0..3 checks no radio button at all.
INSTANTIATE_TEST_SUITE_P(Modes, FillTest, ::testing::Values(0, 1, 2, 3, 4, -1, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // googletest allows only letters, digits and underscores in these
                             // names, so the minus sign has to be spelled out: -1 becomes "minus1"
                             // and 4 becomes "mode4".
                             const int m = info.param;
                             return m < 0 ? "minus" + std::to_string(-m) : "mode" + std::to_string(m);
                         });

// --------------------------------------------------------------- accepting

TEST_F(DialogTest, AcceptReadsEveryWidgetThenWritesTheFourteenKeysUnderTheMutex)
{
    // Differs from the typed record in every field, so any value the driver failed to take from a
    // widget would appear as the old one in the writes.
    const SettingsRecord stored = {1.0, 1.0, 1.0, 0, 0.3, 0.3, 20, 20, 100, 100, 800, 800, 7, 1};
    preload(*rig.settings, stored);
    create();
    rig.clearRecords();

    const SettingsRecord typed = {-3.5, 4.25, 0.5, 2, 0.7, 0.2, 35, 36, 150, 160, 900, 950, 2, 0};
    // The hook runs inside "ui.exec", after the fill and before the read-back, which is when a
    // user would edit. Had the values been set before the run, the fill would have overwritten
    // them.
    dialog.setExecHook([&](FakeExchange& ui) {
        type(ui, typed);
        checkMeridianRadios(ui, {2});
    });

    EXPECT_EQ(runDialog(), 0);

    SettingsRecord shown = stored;
    shown.syncTime = 1;
    SettingsRecord written = typed;
    written.syncTime = 1; // a box that reads 2 is checked: stored as 1
    // The read-back and all fourteen writes lie between the second lock and its unlock, so one
    // hold of the mutex covers the modal run, the record update and the storing. The dialog is
    // released only after the unlock.
    const std::vector<std::string> expected =
        cat({std::vector<std::string>{"facade.doCommand 101", "ui.load Tarvion.ui 1 2", "ui.exchange", "mutex.lock",
                                      "mutex.unlock"},
             fillCalls(shown), spinReadCalls(), std::vector<std::string>{"mutex.lock", "ui.exec"}, readBackCalls(),
             writeCalls(written), std::vector<std::string>{"mutex.unlock", "facade.doCommand 102"}});
    EXPECT_EQ(dialogTrace(*rig.log), expected) << joinLines(dialogTrace(*rig.log));

    // The store keeps each key under its own type.
    EXPECT_EQ(rig.settings->storedDouble(kSection, "HOURSEAST"), -3.5);
    // Looked up by type as well as by key: the mode, the slew rate and the flags must be found as
    // integers, the hours and guide rates as doubles.
    EXPECT_EQ(rig.settings->storedInt(kSection, "MERIDIAN"), 2);
    EXPECT_EQ(rig.settings->storedDouble(kSection, "GUIDE_DEC"), 0.2);
    EXPECT_EQ(rig.settings->storedInt(kSection, "SLEW_DEC"), 950);
    EXPECT_EQ(rig.settings->storedInt(kSection, "SYNC_TIME"), 1);
    EXPECT_EQ(rig.settings->storedInt(kSection, "SYNC_LOCATION"), 0);

    // And the record took the values: the next dialog shows them.
    SettingsRecord record = typed;
    record.syncTime = 1;
    // A second, cancelled dialog is the way to see the driver's record from outside, as the fill
    // shows what the record holds.
    EXPECT_EQ(showRecord(), fillCalls(record));
}

// One combination of checked radios. The checked set holds indices into kMeridianRadios, and each
// index is also the mode it selects, so {0, 3} is expected to give 3.
struct RadioCase
{
    const char* name;
    int storedMode;
    std::set<int> checked;
    int expectedMode;
};

// googletest finds this by argument lookup and prints the case name in failure messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const RadioCase& c, std::ostream* os)
{
    *os << c.name;
}

class RadioReadBack : public DialogTest, public ::testing::WithParamInterface<RadioCase>
{
};

// The mode is checked in the store, so the test covers both the choice made from the radios and
// its writing on accept.
TEST_P(RadioReadBack, LastCheckedWinsAndNoneKeepsTheMode)
{
    SettingsRecord stored = kDefaults;
    stored.meridianMode = GetParam().storedMode;
    preload(*rig.settings, stored);
    create();
    dialog.setExecHook([&](FakeExchange& ui) { checkMeridianRadios(ui, GetParam().checked); });

    EXPECT_EQ(runDialog(), 0);
    EXPECT_EQ(rig.settings->storedInt(kSection, "MERIDIAN"), GetParam().expectedMode);
}

// Where a radio is checked, the stored mode differs from the expected one, so simply keeping the
// old mode cannot pass: FirstThree starts at 3 and must end at 2. With none checked, even an
// out-of-range 7 is written back unchanged.
INSTANTIATE_TEST_SUITE_P(Radios, RadioReadBack,
                         ::testing::Values(RadioCase{"NoneKeepsMode", 2, {}, 2},
                                           RadioCase{"NoneKeepsOutOfRangeMode", 7, {}, 7}, RadioCase{"Stop", 3, {0}, 0},
                                           RadioCase{"Flip", 0, {1}, 1}, RadioCase{"ContinueFlip", 1, {3}, 3},
                                           RadioCase{"StopAndContinueFlip", 1, {0, 3}, 3},
                                           RadioCase{"FirstThree", 3, {0, 1, 2}, 2}),
                         [](const ::testing::TestParamInfo<RadioCase>& info) { return std::string(info.param.name); });

// Builds the rig without a settings store, so both the starting values and the effect of an
// accepted dialog can be seen in the driver's record alone.
class NoStoreTest : public DialogTest
{
protected:
    NoStoreTest() : DialogTest(options(false)) {}
};

TEST_F(NoStoreTest, ShowsTheDefaultsAndAcceptingChangesOnlyTheRecord)
{
    create();
    EXPECT_EQ(showRecord(), fillCalls(kDefaults));

    const SettingsRecord typed = {2.0, -2.0, 1.5, 3, 0.5, 0.4, 40, 41, 140, 141, 700, 701, 1, 1};
    // Needed because showRecord above left the dialog set to cancel and without a hook.
    dialog.setAccepted(true);
    dialog.setExecHook([&](FakeExchange& ui) {
        type(ui, typed);
        checkMeridianRadios(ui, {3});
    });
    rig.log->clear();
    EXPECT_EQ(runDialog(), 0);
    // Counts reads as well as writes. With no store the driver still accepts the values, and the
    // dialog opened next must show them from the record.
    EXPECT_EQ(rig.log->countPrefix("settings."), 0u);

    EXPECT_EQ(showRecord(), fillCalls(typed));
}

class NoFacadeTest : public DialogTest
{
protected:
    // Static, because it is called to make the base class argument, before any member of this
    // fixture exists.
    static RigOptions noFacade()
    {
        RigOptions o = options();
        o.withFacade = false;
        return o;
    }
    NoFacadeTest() : DialogTest(noFacade()) {}
};

// Without a facade the driver must give up with 211, the same code as for a refused service, and
// log nothing at all: no command, no lock, no widget call.
TEST_F(NoFacadeTest, HasNoDialogService)
{
    create();
    rig.clearRecords();
    EXPECT_EQ(runDialog(), 211);
    EXPECT_EQ(rig.log->size(), 0u) << joinLines(rig.log->entries());
}

// --------------------------------------------------------------- exit paths

// The fake user leaves these; the radio of the default mode stays checked.
const SettingsRecord kExitTyped = {9, 9, 9, 1, 0.9, 0.9, 9, 9, 9, 9, 9, 9, 1, 1};

// The trace when the first request is refused and the second is served. The run then goes on to a
// full accept, so the widgets are read and kExitTyped is written; the fill is missing because
// ExitPaths filters out "ui.set" entries.
std::vector<std::string> secondAttemptTrace()
{
    return cat({std::vector<std::string>{"facade.doCommand 101", "facade.doCommand 101", "ui.load Tarvion.ui 1 2",
                                         "ui.exchange", "mutex.lock", "mutex.unlock"},
                spinReadCalls(), std::vector<std::string>{"mutex.lock", "ui.exec"}, readBackCalls(),
                writeCalls(kExitTyped), std::vector<std::string>{"mutex.unlock", "facade.doCommand 102"}});
}

// One way for the dialog to end. The trace is compared whole, so it also shows what must not
// happen, such as a release command when no service was obtained.
struct ExitCase
{
    const char* name;
    int firstGet;  // result of the first command 101 (0: hands out the dialog)
    int secondGet; // result of a second one
    // The command reports success but leaves the output pointer untouched, which the driver must
    // treat like a refusal and try again.
    bool nullService;
    bool noExchange;
    int loadResult;
    // What the fake's modal run returns; a non-zero value must come back to the host unchanged.
    int execResult;
    int expectedResult;
    std::vector<std::string> expectedTrace;
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExitPaths : public DialogTest, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(ExitPaths, ResultAndReleaseOnEveryExit)
{
    const ExitCase& c = GetParam();
    preload(*rig.settings, kDefaults);
    create();
    int gets = 0;
    // Replaces the hook from SetUp. It captures the counter and the case by reference, so it may
    // only be called while this test body is running.
    rig.facade->setCommandHook([&](int command, void*, void** out) {
        if (command == X2_COMMAND_GET_UI) {
            // The first request gets firstGet and each later one gets secondGet, so an unwanted
            // third request would be answered too and would show up as an extra entry in the
            // trace.
            const int result = gets++ == 0 ? c.firstGet : c.secondGet;
            if (result == 0 && !c.nullService)
                *out = static_cast<X2GUIInterface*>(&dialog);
            return result;
        }
        if (command == X2_COMMAND_RELEASE_UI) {
            released.push_back(*out);
            return 0;
        }
        return 1;
    });
    dialog.setNoExchange(c.noExchange);
    dialog.setLoadResult(c.loadResult);
    dialog.setExecResult(c.execResult);
    dialog.setExecHook([](FakeExchange& ui) { type(ui, kExitTyped); });
    rig.clearRecords();

    EXPECT_EQ(runDialog(), c.expectedResult);

    std::vector<std::string> trace;
    for (const auto& entry : dialogTrace(*rig.log))
        if (entry.compare(0, 6, "ui.set") != 0) // the fill is checked elsewhere
            trace.push_back(entry);
    EXPECT_EQ(trace, c.expectedTrace) << joinLines(trace);
    // Holds for early exits as well, where both counts may be zero: no path may leave the mutex
    // locked, or the host would block on its next call.
    EXPECT_EQ(rig.mutex->lockCount(), rig.mutex->unlockCount());
    // Whatever was obtained is what goes back.
    for (void* p : released)
        EXPECT_EQ(p, static_cast<void*>(static_cast<X2GUIInterface*>(&dialog)));
}

// The sequence up to a modal run whose values are not taken: no radio is read and nothing is
// stored after "ui.exec". The mutex is released before the dialog goes back.
const std::vector<std::string> kRunToCancel =
    cat({std::vector<std::string>{"facade.doCommand 101", "ui.load Tarvion.ui 1 2", "ui.exchange", "mutex.lock",
                                  "mutex.unlock"},
         spinReadCalls(), std::vector<std::string>{"mutex.lock", "ui.exec", "mutex.unlock", "facade.doCommand 102"}});

// Failing to get the service or the widget access gives 211, while the load and run codes, 1002
// and 7, are passed through. Command 102 is expected exactly where a dialog was obtained, so
// NoWidgetAccess and LoadFails still release it and the two refused cases do not.
INSTANTIATE_TEST_SUITE_P(
    Exits, ExitPaths,
    ::testing::Values(
        ExitCase{"ServiceRefused", 1, 1, false, false, 0, 0, 211, {"facade.doCommand 101", "facade.doCommand 101"}},
        ExitCase{"ServiceNull", 0, 0, true, false, 0, 0, 211, {"facade.doCommand 101", "facade.doCommand 101"}},
        ExitCase{"SecondAttemptServes", 1, 0, false, false, 0, 0, 0, secondAttemptTrace()},
        ExitCase{"NoWidgetAccess",
                 0,
                 0,
                 false,
                 true,
                 0,
                 0,
                 211,
                 {"facade.doCommand 101", "ui.load Tarvion.ui 1 2", "ui.exchange", "facade.doCommand 102"}},
        ExitCase{"LoadFails",
                 0,
                 0,
                 false,
                 false,
                 1002,
                 0,
                 1002,
                 {"facade.doCommand 101", "ui.load Tarvion.ui 1 2", "facade.doCommand 102"}},
        ExitCase{"ExecFails", 0, 0, false, false, 0, 7, 7, kRunToCancel}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, CancelStoresNothingButButtonPairsStayInTheRecord)
{
    preload(*rig.settings, kDefaults);
    link();
    rig.serial->onPrefix("#:YSB", Reply::text("1"));
    rig.clearRecords();

    // The host delivers the click while the dialog runs and holds the mutex.
    dialog.setAccepted(false);
    // Every typed value differs from the defaults, but only the centre pair has its button
    // clicked. After the cancel, 33 and 44 must be kept and the other typed values must leave no
    // trace.
    dialog.setExecHook([&](FakeExchange& ui) {
        type(ui, {5, 5, 5, 0, 0.8, 0.8, 33, 44, 555, 555, 5555, 5555, 1, 1});
        events()->uiEvent(&ui, "on_pushButton_2_clicked");
    });
    EXPECT_EQ(runDialog(), 0);

    const std::vector<std::string> expected = {"mutex.lock",
                                               "ui.exec",
                                               "ui.propertyInt spinBox_CentreRA.value",
                                               "ui.propertyInt spinBox_CentreDec.value",
                                               "serial.write #:YSB33,44#",
                                               "mutex.unlock",
                                               "facade.doCommand 102"};
    const std::vector<std::string> trace = dialogTrace(*rig.log);
    // From the lock taken for the modal run (the one just before "ui.exec").
    std::vector<std::string> fromLock;
    // The trace holds an earlier lock, taken to copy the record, so the search looks for a lock
    // directly followed by "ui.exec". Writing the bound as i + 1 < size keeps an empty trace from
    // wrapping the unsigned size.
    for (size_t i = 0; i + 1 < trace.size(); i++) {
        if (trace[i] == "mutex.lock" && trace[i + 1] == "ui.exec") {
            fromLock.assign(trace.begin() + static_cast<std::ptrdiff_t>(i), trace.end());
            break;
        }
    }
    EXPECT_EQ(fromLock, expected) << joinLines(trace);
    EXPECT_EQ(rig.mutex->maxDepth(), 1) << "the button must not take the mutex the dialog holds";
    // The only command since the records were cleared, and it went out while the dialog's own lock
    // was held; the button relies on that lock to guard the serial line.
    ASSERT_EQ(rig.serial->writes().size(), 1u);
    EXPECT_TRUE(rig.serial->writes()[0].mutexHeld);

    // Only the centre pair changed, and only in the record.
    SettingsRecord record = kDefaults;
    record.centreRA = 33;
    record.centreDec = 44;
    EXPECT_EQ(showRecord(), fillCalls(record));
    // The store keeps the preloaded 20 although the record now holds 33 and 44: a button changes
    // the record at once, but only accepting the dialog writes the keys.
    EXPECT_EQ(rig.settings->storedInt(kSection, "CENTRE_RA"), 20);
    EXPECT_EQ(rig.settings->storedInt(kSection, "CENTRE_DEC"), 20);
}

// ------------------------------------------------------------------ buttons

// The four rate buttons: event, the two widgets read, where the pair lives in
// the record (by index into kDoubleFields for guide, kIntFields for the others).
enum Pair { GUIDE, CENTRE, FIND, SLEW };
// What sets one rate button apart from the others. The index names the RA field, and the Dec field
// must be the next row of the same table.
struct PairButton
{
    const char* event;
    const char* raWidget;
    const char* decWidget;
    int firstField;
    const char* commandPrefix;
};
// Indexed by Pair, so the rows must stay in the order of the enumerators. Guide starts at 3
// because the first three doubles are other settings; the integer pairs start at 0, 2 and 4.
const PairButton kPairs[4] = {{"on_pushButton_clicked", "doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", 3, "#:YSA"},
                              {"on_pushButton_2_clicked", "spinBox_CentreRA", "spinBox_CentreDec", 0, "#:YSB"},
                              {"on_pushButton_3_clicked", "spinBox_FindRA", "spinBox_FindDec", 2, "#:YSC"},
                              {"on_pushButton_4_clicked", "spinBox_SlewRA", "spinBox_SlewDec", 4, "#:YSD"}};

struct ButtonCase
{
    const char* name;
    Pair pair;
    // Doubles serve all four buttons; for centre, find and slew the test casts them to int before
    // putting them in the widgets.
    double typedRa, typedDec;
    const char* banner; // the controller's firmware answer
    bool linked;
    Reply reply;                 // the controller's answer to the pair's command
    // The full text sent, after scaling or truncation, while the typed values above are what the
    // record and the error message must show.
    const char* expectedCommand; // null: nothing sent
    const char* expectedMessage; // null: no message box
    bool stored;
    Lines lines; // the diagnostic lines the click writes
};

void PrintTo(const ButtonCase& c, std::ostream* os)
{
    *os << c.name;
}

class RateButtons : public DialogTest, public ::testing::WithParamInterface<ButtonCase>
{
};

// The click comes while the dialog runs, as the host delivers it.
TEST_P(RateButtons, SendTheTypedPairScaledForTheFirmwareAndStoreItOrReportTheFailure)
{
    const ButtonCase& c = GetParam();
    const PairButton& button = kPairs[c.pair];
    const bool guide = c.pair == GUIDE;
    preload(*rig.settings, kDefaults);
    rig.serial->on("#:YV#", Reply::text(c.banner));
    // Rates unlike any typed below, to tell "stored" from "kept"; tenfold on old firmware.
    rig.serial->on("#:YGA#", Reply::text("1,2#"));
    rig.serial->on("#:YGB#", Reply::text("310,320#"));
    rig.serial->on("#:YGC#", Reply::text("3300,3400#"));
    rig.serial->on("#:YGD#", Reply::text("5500,5600#"));
    rig.serial->onPrefix(button.commandPrefix, c.reply);
    if (c.linked)
        link();
    else
        create();
    // The starting record is read through a dialog and not assumed to be kDefaults, because
    // linking may replace the rates with those the controller reports, and whether it links at all
    // depends on the case.
    const std::optional<SettingsRecord> before = readRecordThroughDialog(rig.driver, rig.facade);
    ASSERT_TRUE(before.has_value());

    std::vector<std::string> trace;
    Lines lines;
    {
        // The inner scope ends the session before serveDialog installs this fixture's hook again
        // and showRecord opens another dialog.
        DialogSession session(rig);
        ASSERT_EQ(session.run(false,
                              [&](FakeExchange&, X2GUIEventInterface& events) {
                                  FakeExchange ui(rig.log); // widget access that shows in the call log
                                  if (guide) {
                                      ui.putDouble(button.raWidget, c.typedRa);
                                      ui.putDouble(button.decWidget, c.typedDec);
                                  } else {
                                      ui.putInt(button.raWidget, static_cast<int>(c.typedRa));
                                      ui.putInt(button.decWidget, static_cast<int>(c.typedDec));
                                  }
                                  // Lines written so far are counted and skipped later, so those
                                  // from linking or from opening the dialog are not blamed on the
                                  // click.
                                  const std::size_t linesBefore = rig.diagnosticLines().size();
                                  rig.log->clear();
                                  events.uiEvent(&ui, button.event);
                                  // Copied straight after the event, since the rest of the session
                                  // would add its own unlock and release entries to the log.
                                  trace = dialogTrace(*rig.log);
                                  const Lines all = rig.diagnosticLines();
                                  lines.assign(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end());
                              }),
                  0);
    }

    // Reads the pair, sends at most the one command, takes no lock.
    const std::string read = guide ? "ui.propertyDouble " : "ui.propertyInt ";
    // Both widgets are read in every case, linked or not, with RA first. As the trace keeps
    // "mutex." entries, an exact match also proves that the click takes no lock of its own.
    std::vector<std::string> expected = {read + button.raWidget + ".value", read + button.decWidget + ".value"};
    if (c.expectedCommand)
        expected.push_back(std::string("serial.write ") + c.expectedCommand);
    if (c.expectedMessage)
        expected.push_back(std::string("ui.messageBox Error ") + c.expectedMessage);
    EXPECT_EQ(trace, expected) << joinLines(trace);
    EXPECT_EQ(lines, c.lines) << joinLines(lines);

    // The dialog was cancelled: the record holds the typed pair only on success.
    SettingsRecord record = *before;
    // Guide rates are kept as typed, not as sent: 0.35 goes out as 3 tenths, but the record must
    // still show 0.35. On failure neither field of the pair may change.
    if (c.stored && guide) {
        record.*kDoubleFields[button.firstField].field = c.typedRa;
        record.*kDoubleFields[button.firstField + 1].field = c.typedDec;
    } else if (c.stored) {
        record.*kIntFields[button.firstField].field = static_cast<int>(c.typedRa);
        record.*kIntFields[button.firstField + 1].field = static_cast<int>(c.typedDec);
    }
    serveDialog();
    EXPECT_EQ(showRecord(), fillCalls(record));
}

// Two lines for an answer other than "1". The numbers are those sent, so a refused centre pair of
// 33 and 44 on old firmware is logged as "330, 440" although the message box says 33 : 44.
Lines refusedLines(const std::string& what, const std::string& sent, const std::string& reply)
{
    const std::string where = "[CTarvionController::set" + what + "Rates] ";
    return {where + "Error setting " + what + " Rates to " + sent + " : " + reply, where + "ERR_CMDFAILED: nErr = 206"};
}

// Without an answer, the lines for the silence come first, then one line whose reply part is
// empty. Unlike a refusal, no ERR_CMDFAILED line follows.
Lines silentLines(const std::string& what, const std::string& sent)
{
    return cat({silenceLines(),
                {"[CTarvionController::set" + what + "Rates] Error setting " + what + " Rates to " + sent + " : "}});
}

// Guide rates are sent as whole tenths with the rest cut off: 0.45 gives 4.5 and goes out as 4.
// The other pairs are sent as they are, or times ten for kBannerV4, so 120 becomes 1200 and -700
// becomes -7000. When not linked, the click yields only the message box. The slew message says
// "rate" where the others say "rates".
INSTANTIATE_TEST_SUITE_P(
    Buttons, RateButtons,
    ::testing::Values(
        // Guide: tenths, truncated, never scaled; by the mend a failure is reported, with the values
        // as typed, and nothing stored.
        ButtonCase{
            "GuideAccepted", GUIDE, 0.35, 0.45, kBannerV5, true, Reply::text("1"), "#:YSA3,4#", nullptr, true, {}},
        ButtonCase{"GuideOnOldFirmwareIsNotScaled",
                   GUIDE,
                   0.7,
                   0.2,
                   kBannerV4,
                   true,
                   Reply::text("1"),
                   "#:YSA7,2#",
                   nullptr,
                   true,
                   {}},
        ButtonCase{
            "guideV4NotScaled", GUIDE, 0.5, 0.7, kBannerV4, true, Reply::text("1"), "#:YSA5,7#", nullptr, true, {}},
        ButtonCase{
            "guideV5TenthsCut", GUIDE, 0.35, 0.3, kBannerV5, true, Reply::text("1"), "#:YSA3,3#", nullptr, true, {}},
        ButtonCase{"GuideRefused", GUIDE, 0.35, 0.45, kBannerV5, true, Reply::text("0"), "#:YSA3,4#",
                   "Error setting guide rates to 0.35 : 0.45", false, refusedLines("Guide", "3, 4", "0")},
        ButtonCase{"guideRefused", GUIDE, 0.5, 0.7, kBannerV4, true, Reply::text("0"), "#:YSA5,7#",
                   "Error setting guide rates to 0.5 : 0.7", false, refusedLines("Guide", "5, 7", "0")},
        ButtonCase{"GuideSilent", GUIDE, 0.8, 0.9, kBannerV5, true, Reply::silence(), "#:YSA8,9#",
                   "Error setting guide rates to 0.8 : 0.9", false, silentLines("Guide", "8, 9")},
        ButtonCase{"GuideNotLinked",
                   GUIDE,
                   0.35,
                   0.45,
                   kBannerV5,
                   false,
                   Reply::text("1"),
                   nullptr,
                   "Error setting guide rates to 0.35 : 0.45",
                   false,
                   {}},
        // Centre, find, slew: tenfold on old firmware; the message shows the values read, before any scaling.
        ButtonCase{
            "CentreAccepted", CENTRE, 33, 44, kBannerV5, true, Reply::text("1"), "#:YSB33,44#", nullptr, true, {}},
        ButtonCase{"centreV5", CENTRE, 20, 20, kBannerV5, true, Reply::text("1"), "#:YSB20,20#", nullptr, true, {}},
        ButtonCase{"CentreOnOldFirmware",
                   CENTRE,
                   33,
                   44,
                   kBannerV4,
                   true,
                   Reply::text("1"),
                   "#:YSB330,440#",
                   nullptr,
                   true,
                   {}},
        ButtonCase{"centreV4", CENTRE, 20, 20, kBannerV4, true, Reply::text("1"), "#:YSB200,200#", nullptr, true, {}},
        ButtonCase{"CentreRefusedOnOldFirmware", CENTRE, 33, 44, kBannerV4, true, Reply::text("0"), "#:YSB330,440#",
                   "Error setting centre rates to 33 : 44", false, refusedLines("Centre", "330, 440", "0")},
        ButtonCase{"centreV4Refused", CENTRE, 20, 20, kBannerV4, true, Reply::text("0"), "#:YSB200,200#",
                   "Error setting centre rates to 20 : 20", false, refusedLines("Centre", "200, 200", "0")},
        ButtonCase{"CentreNotLinked",
                   CENTRE,
                   33,
                   44,
                   kBannerV5,
                   false,
                   Reply::text("1"),
                   nullptr,
                   "Error setting centre rates to 33 : 44",
                   false,
                   {}},
        ButtonCase{
            "FindAccepted", FIND, 150, 160, kBannerV5, true, Reply::text("1"), "#:YSC150,160#", nullptr, true, {}},
        ButtonCase{"findV5", FIND, 120, 130, kBannerV5, true, Reply::text("1"), "#:YSC120,130#", nullptr, true, {}},
        ButtonCase{"findV4", FIND, 120, 130, kBannerV4, true, Reply::text("1"), "#:YSC1200,1300#", nullptr, true, {}},
        ButtonCase{"FindRefused", FIND, 150, 160, kBannerV5, true, Reply::nak(), "#:YSC150,160#",
                   "Error setting find rates to 150 : 160", false, refusedLines("Find", "150, 160", "\x15")},
        ButtonCase{"findV4Silent", FIND, 100, 100, kBannerV4, true, Reply::silence(), "#:YSC1000,1000#",
                   "Error setting find rates to 100 : 100", false, silentLines("Find", "1000, 1000")},
        ButtonCase{
            "SlewAccepted", SLEW, 900, 950, kBannerV5, true, Reply::text("1"), "#:YSD900,950#", nullptr, true, {}},
        ButtonCase{"slewV5", SLEW, 700, 750, kBannerV5, true, Reply::text("1"), "#:YSD700,750#", nullptr, true, {}},
        ButtonCase{"slewV4Negative",
                   SLEW,
                   -700,
                   750,
                   kBannerV4,
                   true,
                   Reply::text("1"),
                   "#:YSD-7000,7500#",
                   nullptr,
                   true,
                   {}},
        ButtonCase{"SlewSilent", SLEW, 900, 950, kBannerV5, true, Reply::silence(), "#:YSD900,950#",
                   "Error setting slew rate to 900 : 950", false, silentLines("Slew", "900, 950")},
        ButtonCase{"slewV5Refused", SLEW, 700, 750, kBannerV5, true, Reply::text("X"), "#:YSD700,750#",
                   "Error setting slew rate to 700 : 750", false, refusedLines("Slew", "700, 750", "X")}),
    [](const ::testing::TestParamInfo<ButtonCase>& info) { return std::string(info.param.name); });

// One park-button click: the answers to the altitude query and to the set command vary, while the
// azimuth answer is the same in all cases. A null message means that no message box may appear.
struct ParkCase
{
    const char* name;
    bool linked;
    Reply altitude;
    Reply setReply;
    std::vector<std::string> expectedWrites;
    const char* expectedMessage;
};

void PrintTo(const ParkCase& c, std::ostream* os)
{
    *os << c.name;
}

class ParkButton : public DialogTest, public ::testing::WithParamInterface<ParkCase>
{
};

TEST_P(ParkButton, StoresTheCurrentPositionOrReportsTheCode)
{
    const ParkCase& c = GetParam();
    rig.serial->on(":GA#", c.altitude);
    // 15 minutes are a quarter of a degree, so every complete command must carry 180.2500 as the
    // azimuth.
    rig.serial->on(":GZ#", Reply::text("180*15:00#"));
    rig.serial->onPrefix("#:YSX", c.setReply);
    if (c.linked)
        link();
    else
        create();
    rig.clearRecords();

    FakeExchange ui(rig.log);
    // Sent straight to the driver with no dialog open, so the trace starts empty and holds only
    // what the click causes. No widget read is expected: the position comes from the controller.
    events()->uiEvent(&ui, "on_pushButton_5_clicked");

    std::vector<std::string> expected;
    for (const auto& w : c.expectedWrites)
        expected.push_back("serial.write " + w);
    if (c.expectedMessage)
        expected.push_back(std::string("ui.messageBox Error ") + c.expectedMessage);
    EXPECT_EQ(dialogTrace(*rig.log), expected) << joinLines(dialogTrace(*rig.log));
}

// Degrees and minutes become four decimals with sign and leading zero kept: -05*15:00 is sent as
// -05.2500. An unanswered altitude query ends the sequence before the azimuth is asked for, and
// both silent cases report 209, while an unlinked driver reports 215 and sends nothing.
INSTANTIATE_TEST_SUITE_P(Park, ParkButton,
                         ::testing::Values(ParkCase{"Stored",
                                                    true,
                                                    Reply::text("+45*30:00#"),
                                                    Reply::text("1"),
                                                    {":GA#", ":GZ#", "#:YSX+45.5000,180.2500#"},
                                                    nullptr},
                                           // The controller's answer to the park-position command is not judged.
                                           ParkCase{"AnyReplyByteCounts",
                                                    true,
                                                    Reply::text("-05*15:00#"),
                                                    Reply::text("0"),
                                                    {":GA#", ":GZ#", "#:YSX-05.2500,180.2500#"},
                                                    nullptr},
                                           ParkCase{"NotLinked",
                                                    false,
                                                    Reply::text("+45*30:00#"),
                                                    Reply::text("1"),
                                                    {},
                                                    "Error setting Park Position 215"},
                                           ParkCase{"PositionUnreadable",
                                                    true,
                                                    Reply::silence(),
                                                    Reply::text("1"),
                                                    {":GA#"},
                                                    "Error setting Park Position 209"},
                                           ParkCase{"SetUnanswered",
                                                    true,
                                                    Reply::text("+45*30:00#"),
                                                    Reply::silence(),
                                                    {":GA#", ":GZ#", "#:YSX+45.5000,180.2500#"},
                                                    "Error setting Park Position 209"}),
                         [](const ::testing::TestParamInfo<ParkCase>& info) { return std::string(info.param.name); });

class UnknownEvents : public DialogTest, public ::testing::WithParamInterface<const char*>
{
};

// The raw log must be empty, so an unknown name may not even cause a widget read. Opening the
// dialog afterwards shows that the record did not change either.
TEST_P(UnknownEvents, DoNothing)
{
    preload(*rig.settings, kDefaults);
    link();
    // The prefix covers all the rate commands and the park command, so an event wrongly taken for
    // one of the buttons would succeed and be seen in the log.
    rig.serial->onPrefix("#:YS", Reply::text("1"));
    rig.clearRecords();

    FakeExchange ui(rig.log);
    type(ui, {1, 1, 1, 0, 0.9, 0.9, 1, 1, 1, 1, 1, 1, 1, 1});
    events()->uiEvent(&ui, GetParam());

    EXPECT_EQ(rig.log->size(), 0u) << joinLines(rig.log->entries());
    EXPECT_EQ(showRecord(), fillCalls(kDefaults));
}

// Near misses of the real names: a trailing space, other letter case, a missing "_clicked", an
// extra underscore. They hold the driver to an exact comparison and rule out matching by prefix or
// ignoring case.
INSTANTIATE_TEST_SUITE_P(Names, UnknownEvents,
                         ::testing::Values("on_pushButton_6_clicked", "on_pushButton_clicked ", "ON_PUSHBUTTON_CLICKED",
                                           "on_pushButton_2", "pushButton_2", "on_pushButton_5_clicked_", ""));

} // namespace
