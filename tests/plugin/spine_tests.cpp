// The driver object, its host-facing rules and the controller's transport,
// seen from the host: entry points, identity, interface query, ownership,
// settings at construction, port name and parameters, linking, reply modes,
// the diagnostic log, and the lock and host-log rules.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plugin_test_util.h"
#include "settings_record.h"

namespace {

// The log entries of one command. The line is purged first, so old bytes cannot be taken for the
// reply, and each reply byte costs one read, terminator included: "TARVIO V5.74a#" has 14
// characters and needs 14 reads.
Lines exchange(const std::string& command, int reads)
{
    Lines lines{"serial.purge", "serial.write " + command, "serial.flush"};
    for (int i = 0; i < reads; ++i)
        lines.push_back("serial.read");
    return lines;
}

// Each entry names the section, the key and the default that the driver passes to the store. The
// serial port is not among them, because its name is read when linking and not at construction.
const Lines kSettingsLoad = {
    "settings.readDouble TarvionX2 HOURSEAST 0",  "settings.readDouble TarvionX2 HOURSWEST 0",
    "settings.readDouble TarvionX2 FLIPHOUR 0",   "settings.readInt TarvionX2 MERIDIAN 1",
    "settings.readDouble TarvionX2 GUIDE_RA 0.3", "settings.readDouble TarvionX2 GUIDE_DEC 0.3",
    "settings.readInt TarvionX2 CENTRE_RA 20",    "settings.readInt TarvionX2 CENTRE_DEC 20",
    "settings.readInt TarvionX2 FIND_RA 100",     "settings.readInt TarvionX2 FIND_DEC 100",
    "settings.readInt TarvionX2 SLEW_RA 800",     "settings.readInt TarvionX2 SLEW_DEC 800",
    "settings.readInt TarvionX2 SYNC_TIME 0",     "settings.readInt TarvionX2 SYNC_LOCATION 0",
};

// The order in which the driver deletes its services, one entry for each. Tests compare whole logs
// with it, so a missing, repeated or moved deletion fails.
const Lines kDeletionOrder = {"~serial", "~facade", "~sleeper", "~settings", "~logger", "~mutex", "~tickcount"};

// Closes the diagnostics of each connect that fails at the firmware step. The line before it tells
// why: the banner text was refused, or the transport reported an error. When just the write fails,
// this line stands alone.
const char* kFirmwareFailed = "[CTarvionController::Connect] Error getting firmware";
const char* kBannerRefused = "[CTarvionController::GetFirmware] ERR_CMDFAILED: nErr = : 206";

// ------------------------------------------------------------ entry points

TEST(EntryPoints, NameIsTheMountPlugInText)
{
    PluginLibrary& lib = builtPlugin();
    ASSERT_TRUE(lib.loaded()) << lib.error();
    FakeString name;
    EXPECT_EQ(lib.nameEntry()(name), 0);
    EXPECT_EQ(name.value(), "Mount Plug In Version 1.0");
    // One assignment means that the text arrives whole and is not built up in the host's string
    // piece by piece.
    EXPECT_EQ(name.assignments(), 1);
}

TEST(EntryPoints, FactoryBuildsTheDriverAndIgnoresTheSelectionText)
{
    PluginLibrary& lib = builtPlugin();
    ASSERT_TRUE(lib.loaded()) << lib.error();
    // Must come before the factory call: the driver creates its diagnostic log under HOME during
    // construction.
    TempHome home;
    auto log = std::make_shared<CallLog>();
    // Just two of the seven services are given, which is why the log at the end holds two
    // deletions.
    PluginServices services;
    services.serial = new ScriptedSerial(log);
    services.facade = new FakeFacade(log);
    // The address of a local variable primes the out pointer, so the test can tell that the
    // factory really replaced it.
    int primed = 0;
    void* out = &primed;
    // A null selection text and the number 3 must neither stop the factory nor change what it
    // builds.
    ASSERT_EQ(lib.callFactory(services, &out, nullptr, 3), 0);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(out, static_cast<void*>(&primed));
    // A cast from void* adjusts nothing, so the factory must store the address of the
    // MountDriverInterface part, or the calls below would use the wrong table.
    auto* driver = static_cast<MountDriverInterface*>(out);
    EXPECT_EQ(driver->deviceType(), DriverRootInterface::DT_Mount);
    EXPECT_FALSE(driver->isLinked());
    // The driver owns the services from the factory call on, so this single delete releases them
    // too.
    delete driver;
    EXPECT_EQ(log->entries(), (Lines{"~serial", "~facade"}));
}

// ---------------------------------------------------------------- identity

struct IdentityCase
{
    const char* name;
    // Wraps the call in a function, so operations with different names can run through one test
    // body.
    std::function<void(MountDriverInterface*, BasicStringInterface&)> call;
    const char* expected;
};

// Makes GoogleTest show the case name in its messages; without such a function it prints the raw
// bytes of the struct. The other case types in these tests have one for the same reason.
void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds the parameter to a fixture that already derives from Test. TestWithParam
// would bring in a second Test base.
class Identity : public DriverTest, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P(Identity, TextIsFixedAndNeedsNoLockNorLink)
{
    FakeString text;
    GetParam().call(x->mount, text);
    EXPECT_EQ(text.value(), GetParam().expected);
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(commands(), Lines{});
    EXPECT_EQ(hostLog(), Lines{});
}

// The firmware row belongs here because its driver is not linked. Once linked, the same call takes
// the lock and asks the controller.
INSTANTIATE_TEST_SUITE_P(
    Strings, Identity,
    ::testing::Values(
        IdentityCase{"driverInfoDetailedInfo",
                     [](MountDriverInterface* d, BasicStringInterface& s) { d->driverInfoDetailedInfo(s); },
                     "Tarvion X2 Plug-In by Dravik"},
        IdentityCase{"deviceInfoNameShort",
                     [](MountDriverInterface* d, BasicStringInterface& s) { d->deviceInfoNameShort(s); }, "Tarvion"},
        IdentityCase{"deviceInfoNameLong",
                     [](MountDriverInterface* d, BasicStringInterface& s) { d->deviceInfoNameLong(s); },
                     "Tarvion Mount Controller"},
        IdentityCase{"deviceInfoDetailedDescription",
                     [](MountDriverInterface* d, BasicStringInterface& s) { d->deviceInfoDetailedDescription(s); },
                     "Tarvion X2 Plug-In by Dravik"},
        IdentityCase{"deviceInfoModel", [](MountDriverInterface* d, BasicStringInterface& s) { d->deviceInfoModel(s); },
                     "Tarvion"},
        IdentityCase{"firmwareWhileNotLinked",
                     [](MountDriverInterface* d, BasicStringInterface& s) { d->deviceInfoFirmwareVersion(s); },
                     "No Connection"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

using DriverObject = DriverTest;

TEST_F(DriverObject, NumbersOfTheIdentity)
{
    EXPECT_EQ(x->mount->deviceType(), DriverRootInterface::DT_Mount);
    EXPECT_DOUBLE_EQ(x->mount->driverInfoVersion(), 1.01);
    EXPECT_FALSE(x->mount->isEstablishLinkAbortable());
    // The same operation through two interfaces, which must agree.
    EXPECT_FALSE(x->link->isEstablishLinkAbortable());
    EXPECT_FALSE(x->mount->isLinked());
    EXPECT_EQ(locks(), 0);
}

// ------------------------------------------------------ interface query

struct QueryCase
{
    // Serves both as the identifier to query and, shortened, as the name of the test.
    const char* id;
    // Linked driver, records cleared; checks one effect only this interface has.
    std::function<void(void*, DriverRig&)> probe;
};

void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.id;
}

class InterfaceQuery : public DriverTest, public ::testing::WithParamInterface<QueryCase>
{
};

TEST_P(InterfaceQuery, HandsOutAWorkingInterface)
{
    // Stored after SetUp has already created the driver. The setting is read during construction,
    // so the flip hour probe must still see 0 and not 4.75.
    rig->settings->setDouble("TarvionX2", "FLIPHOUR", 4.75);
    link();
    const QueryResult r = queryRaw(x->mount, GetParam().id);
    EXPECT_EQ(r.code, 0);
    ASSERT_NE(r.pointer, nullptr);
    // A non-null pointer does not prove that it points to the right part of the driver, so the
    // probe calls an operation through it.
    GetParam().probe(r.pointer, *rig);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceQuery,
    ::testing::Values(QueryCase{SyncMountInterface_Name,
                                [](void* p, DriverRig& r) {
                                    EXPECT_TRUE(static_cast<SyncMountInterface*>(p)->isSynced());
                                    // Exactly one lock, because link() has cleared the count of
                                    // the connect.
                                    EXPECT_EQ(r.mutex->lockCount(), 1);
                                }},
                      QueryCase{SlewToInterface_Name,
                                [](void* p, DriverRig& r) {
                                    // Each probe scripts the reply it needs after the link, so
                                    // these answers play no part in the connect.
                                    r.serial->on("#:YGi#", Reply::text("0#"));
                                    bool complete = false;
                                    EXPECT_EQ(static_cast<SlewToInterface*>(p)->isCompleteSlewTo(complete), 0);
                                    EXPECT_TRUE(complete);
                                    EXPECT_EQ(r.serial->commands(), Lines{"#:YGi#"});
                                }},
                      QueryCase{AsymmetricalEquatorialInterface_Name,
                                [](void* p, DriverRig&) {
                                    // FLIPHOUR was not stored in this rig's store before creation.
                                    EXPECT_DOUBLE_EQ(static_cast<AsymmetricalEquatorialInterface*>(p)->flipHourAngle(),
                                                     0.0);
                                    EXPECT_TRUE(static_cast<AsymmetricalEquatorialInterface*>(p)->knowsBeyondThePole());
                                }},
                      QueryCase{OpenLoopMoveInterface_Name,
                                [](void* p, DriverRig&) {
                                    EXPECT_EQ(static_cast<OpenLoopMoveInterface*>(p)->rateCountOpenLoopMove(), 4);
                                }},
                      QueryCase{NeedsRefractionInterface_Name,
                                [](void* p, DriverRig& r) {
                                    EXPECT_TRUE(static_cast<NeedsRefractionInterface*>(p)->needsRefactionAdjustments());
                                    EXPECT_EQ(r.mutex->lockCount(), 1);
                                }},
                      QueryCase{TrackingRatesInterface_Name,
                                [](void* p, DriverRig& r) {
                                    r.serial->on("#:YSS0,0#", Reply::text("1"));
                                    EXPECT_EQ(static_cast<TrackingRatesInterface*>(p)->trackingOff(), 0);
                                    EXPECT_EQ(r.serial->commands(), Lines{"#:YSS0,0#"});
                                }},
                      QueryCase{ParkInterface_Name,
                                [](void* p, DriverRig& r) {
                                    r.serial->on("#:YGk#", Reply::text("0#"));
                                    // "0#" means not parked, and the command on the record shows
                                    // that the answer came from the mount and not from a
                                    // remembered state.
                                    EXPECT_FALSE(static_cast<ParkInterface*>(p)->isParked());
                                    EXPECT_EQ(r.serial->commands(), Lines{"#:YGk#"});
                                }},
                      QueryCase{UnparkInterface_Name,
                                [](void* p, DriverRig& r) {
                                    r.serial->on("#:YL#", Reply::text("1#"));
                                    EXPECT_EQ(static_cast<UnparkInterface*>(p)->startUnpark(), 0);
                                    EXPECT_EQ(r.serial->commands(), Lines{"#:YL#"});
                                }},
                      QueryCase{DriverSlewsToParkPositionInterface_Name, [](void*, DriverRig&) {}},
                      QueryCase{SerialPortParams2Interface_Name,
                                [](void* p, DriverRig&) {
                                    EXPECT_EQ(static_cast<SerialPortParams2Interface*>(p)->baudRate(), 38400u);
                                }},
                      QueryCase{LoggerInterface_Name,
                                [](void* p, DriverRig& r) { EXPECT_EQ(p, static_cast<LoggerInterface*>(r.logger)); }},
                      QueryCase{LinkInterface_Name,
                                [](void* p, DriverRig&) { EXPECT_TRUE(static_cast<LinkInterface*>(p)->isLinked()); }},
                      QueryCase{ModalSettingsDialogInterface_Name,
                                [](void* p, DriverRig& r) {
                                    // Initialising must not yet ask the host for a dialog, hence
                                    // the empty command list below.
                                    EXPECT_EQ(static_cast<ModalSettingsDialogInterface*>(p)->initModalSettingsDialog(),
                                              0);
                                    EXPECT_EQ(r.facade->commands(), std::vector<int>{});
                                }},
                      QueryCase{X2GUIEventInterface_Name,
                                [](void* p, DriverRig& r) {
                                    // Matched by prefix since the values are part of the command:
                                    // button 4 with 30 and 31 sends "#:YSD30,31#".
                                    r.serial->onPrefix("#:YSD", Reply::text("1"));
                                    FakeExchange widgets;
                                    widgets.putInt("spinBox_SlewRA", 30);
                                    widgets.putInt("spinBox_SlewDec", 31);
                                    static_cast<X2GUIEventInterface*>(p)->uiEvent(&widgets, "on_pushButton_4_clicked");
                                    EXPECT_EQ(r.serial->commands(), Lines{"#:YSD30,31#"});
                                }}),
    [](const ::testing::TestParamInfo<QueryCase>& info) {
        // GoogleTest refuses dots and slashes in test names, so the common prefix is cut off and
        // other marks are dropped: SyncMountInterface/1.0 becomes SyncMountInterface10.
        std::string name = info.param.id;
        // Throws if an identifier is shorter than the prefix, so a row with a different form of
        // identifier needs a different cut here.
        name = name.substr(std::strlen("com.bisque.TheSkyX."));
        std::string out;
        // The cast matters because isalnum is undefined for a negative char.
        for (char c : name)
            if (std::isalnum(static_cast<unsigned char>(c)))
                out += c;
        return out;
    });

class UnknownInterface : public DriverTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(UnknownInterface, LeavesTheOutPointerNull)
{
    const QueryResult r = queryRaw(x->mount, GetParam());
    // An unknown identifier is no error to the driver: the code stays 0 and only the pointer says
    // no.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.pointer, nullptr);
    EXPECT_EQ(locks(), 0);
}

// The first four name interfaces that the driver implements or builds on but does not hand out.
// The others are near misses: empty, without a version, with a trailing space, in lower case, with
// version 2.0. They show that the whole text must match exactly. The last one follows the usual
// pattern, but the driver knows the logger under another identifier.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, UnknownInterface,
    ::testing::Values(MountDriverInterface_Name, DriverRootInterface_Name, HardwareInfoInterface_Name,
                      DriverInfoInterface_Name, "", "com.bisque.TheSkyX.SyncMountInterface",
                      "com.bisque.TheSkyX.SyncMountInterface/1.0 ", "com.bisque.theskyx.SyncMountInterface/1.0",
                      "com.bisque.TheSkyX.SyncMountInterface/2.0", "com.bisque.TheSkyX.LoggerInterface/1.0"));

class NoLogger : public DriverTest
{
    // SetUp calls this before it builds the rig, so the driver is constructed without a logger.
    RigOptions options() const override
    {
        RigOptions o;
        o.withLogger = false;
        return o;
    }
};

TEST_F(NoLogger, LoggerQueryAnswersNull)
{
    const QueryResult r = queryRaw(x->mount, LoggerInterface_Name);
    // The identifier is known here but there is nothing to hand out, and the host sees the same
    // answer as for an unknown one.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.pointer, nullptr);
}

// -------------------------------------------------------------- ownership

struct OwnershipCase
{
    const char* name;
    RigOptions options;
    // The complete log expected after destruction, so services that were not given must be absent
    // from it.
    Lines deleted;
};

void PrintTo(const OwnershipCase& c, std::ostream* os)
{
    *os << c.name;
}

// Starts from options with every service present and lets the caller switch some off, which keeps
// each row down to what differs.
RigOptions without(std::function<void(RigOptions&)> change)
{
    RigOptions o;
    change(o);
    return o;
}

class Ownership : public ::testing::TestWithParam<OwnershipCase>
{
};

TEST_P(Ownership, DeletesEachGivenServiceOnceInOrder)
{
    DriverRig rig(GetParam().options);
    ASSERT_TRUE(rig.create());
    // Construction has already logged the settings reads; from here on just the destruction
    // counts.
    rig.log->clear();
    rig.destroy();
    EXPECT_EQ(rig.log->entries(), GetParam().deleted);
}

// Leaving out services closes the gap without moving the others: the remaining names keep their
// relative order from kDeletionOrder in each row.
INSTANTIATE_TEST_SUITE_P(
    Services, Ownership,
    ::testing::Values(OwnershipCase{"all", RigOptions(), kDeletionOrder},
                      OwnershipCase{"noSettingsLoggerMutex",
                                    without([](RigOptions& o) { o.withSettings = o.withLogger = o.withMutex = false; }),
                                    {"~serial", "~facade", "~sleeper", "~tickcount"}},
                      OwnershipCase{"noSleeperNoTickCount",
                                    without([](RigOptions& o) { o.withSleeper = o.withTickCount = false; }),
                                    {"~serial", "~facade", "~settings", "~logger", "~mutex"}},
                      OwnershipCase{"noFacade",
                                    without([](RigOptions& o) { o.withFacade = false; }),
                                    {"~serial", "~sleeper", "~settings", "~logger", "~mutex", "~tickcount"}}),
    [](const ::testing::TestParamInfo<OwnershipCase>& info) { return std::string(info.param.name); });

TEST(OwnershipOfALink, DestroyingALinkedDriverLeavesThePortAlone)
{
    DriverRig rig;
    ASSERT_EQ(rig.createAndLink(), 0);
    rig.log->clear();
    rig.destroy();
    // The log would hold a serial.close entry if the destructor unlinked. A host that wants the
    // port closed calls terminateLink first.
    EXPECT_EQ(rig.log->entries(), kDeletionOrder);
}

TEST(OwnershipOfALink, SleeperAndTickCountAreHeldButNeverCalled)
{
    DriverRig rig;
    // Both coordinates are scripted so that the position read below succeeds and runs its full
    // course.
    rig.serial->on(":GR#", Reply::text("01:00:00#"));
    rig.serial->on(":GD#", Reply::text("+10*00:00#"));
    ASSERT_EQ(rig.createAndLink(), 0);
    double ra = 0, dec = 0;
    EXPECT_EQ(rig.driver->raDec(ra, dec, false), 0);
    FakeString firmware;
    rig.driver->deviceInfoFirmwareVersion(firmware);
    // Linking, reading the position, asking for the firmware and unlinking are now done, and
    // neither service has been called. The driver still owns both and deletes them in the end.
    EXPECT_EQ(rig.driver->terminateLink(), 0);
    EXPECT_EQ(rig.sleeper->calls(), 0);
    EXPECT_EQ(rig.tickCount->calls(), 0);
    EXPECT_EQ(rig.log->countPrefix("sleeper."), 0u);
    EXPECT_EQ(rig.log->countPrefix("tickcount."), 0u);
}

// ---------------------------------------------------- settings at creation

TEST(SettingsLoad, ReadsTheFourteenKeysInOrderWithTheirDefaults)
{
    DriverRig rig;
    ASSERT_TRUE(rig.create());
    // Compares the entire log, which also shows that construction takes no lock, writes nothing to
    // the host's log and does not touch the port.
    EXPECT_EQ(rig.log->entries(), kSettingsLoad);
}

struct RecordCase
{
    const char* name;
    // Fills the store before the driver exists, since values stored later would not be read.
    std::function<void(FakeSettings&)> store;
    SettingsRecord expected;
};

void PrintTo(const RecordCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds the same numbers as the defaults in kSettingsLoad. A changed default has to be changed in
// both places.
SettingsRecord defaults()
{
    SettingsRecord r;
    r.hoursEast = r.hoursWest = r.flipHour = 0.0;
    r.meridianMode = 1;
    r.guideRA = r.guideDec = 0.3;
    r.centreRA = r.centreDec = 20;
    r.findRA = r.findDec = 100;
    r.slewRA = r.slewDec = 800;
    r.syncTime = r.syncLocation = 0;
    return r;
}

// Non-fatal checks throughout, so one run reports each field that differs. The doubles are
// compared with EXPECT_DOUBLE_EQ, which tolerates rounding in the last places.
void expectRecord(const SettingsRecord& got, const SettingsRecord& want)
{
    EXPECT_DOUBLE_EQ(got.hoursEast, want.hoursEast);
    EXPECT_DOUBLE_EQ(got.hoursWest, want.hoursWest);
    EXPECT_DOUBLE_EQ(got.flipHour, want.flipHour);
    EXPECT_EQ(got.meridianMode, want.meridianMode);
    EXPECT_DOUBLE_EQ(got.guideRA, want.guideRA);
    EXPECT_DOUBLE_EQ(got.guideDec, want.guideDec);
    EXPECT_EQ(got.centreRA, want.centreRA);
    EXPECT_EQ(got.centreDec, want.centreDec);
    EXPECT_EQ(got.findRA, want.findRA);
    EXPECT_EQ(got.findDec, want.findDec);
    EXPECT_EQ(got.slewRA, want.slewRA);
    EXPECT_EQ(got.slewDec, want.slewDec);
    EXPECT_EQ(got.syncTime, want.syncTime);
    EXPECT_EQ(got.syncLocation, want.syncLocation);
}

class SettingsRecordLoad : public ::testing::TestWithParam<RecordCase>
{
};

TEST_P(SettingsRecordLoad, StoredValuesReachTheRecordUnchanged)
{
    DriverRig rig;
    GetParam().store(*rig.settings);
    ASSERT_TRUE(rig.create());
    // The record is internal to the driver, so the test reads it by way of the settings dialog.
    // What it sees is therefore what a user would see, and an empty result means that nothing
    // could be read.
    const auto record = readRecordThroughDialog(rig.driver, rig.facade);
    ASSERT_TRUE(record.has_value());
    expectRecord(*record, GetParam().expected);
}

// The rows cover an empty store, a value under each key, flags that are neither 0 nor 1, a
// meridian mode outside the known ones, and keys in a foreign section.
INSTANTIATE_TEST_SUITE_P(Stores, SettingsRecordLoad,
                         ::testing::Values(RecordCase{"empty", [](FakeSettings&) {}, defaults()},
                                           RecordCase{"everyKey",
                                                      [](FakeSettings& s) {
                                                          // Apart from the two flags, each key gets a value of
                                                          // its own, so two keys that were mixed up would
                                                          // show. The negative west limit also proves that the
                                                          // sign is kept.
                                                          s.setDouble("TarvionX2", "HOURSEAST", 1.5);
                                                          s.setDouble("TarvionX2", "HOURSWEST", -2.25);
                                                          s.setDouble("TarvionX2", "FLIPHOUR", 0.75);
                                                          s.setInt("TarvionX2", "MERIDIAN", 3);
                                                          s.setDouble("TarvionX2", "GUIDE_RA", 0.5);
                                                          s.setDouble("TarvionX2", "GUIDE_DEC", 0.7);
                                                          s.setInt("TarvionX2", "CENTRE_RA", 21);
                                                          s.setInt("TarvionX2", "CENTRE_DEC", 22);
                                                          s.setInt("TarvionX2", "FIND_RA", 101);
                                                          s.setInt("TarvionX2", "FIND_DEC", 102);
                                                          s.setInt("TarvionX2", "SLEW_RA", 801);
                                                          s.setInt("TarvionX2", "SLEW_DEC", 802);
                                                          s.setInt("TarvionX2", "SYNC_TIME", 1);
                                                          s.setInt("TarvionX2", "SYNC_LOCATION", 1);
                                                      },
                                                      [] {
                                                          SettingsRecord r;
                                                          r.hoursEast = 1.5;
                                                          r.hoursWest = -2.25;
                                                          r.flipHour = 0.75;
                                                          r.meridianMode = 3;
                                                          r.guideRA = 0.5;
                                                          r.guideDec = 0.7;
                                                          r.centreRA = 21;
                                                          r.centreDec = 22;
                                                          r.findRA = 101;
                                                          r.findDec = 102;
                                                          r.slewRA = 801;
                                                          r.slewDec = 802;
                                                          r.syncTime = r.syncLocation = 1;
                                                          return r;
                                                      }()},
                                           RecordCase{"flagsAnyNonZeroIsTrue",
                                                      [](FakeSettings& s) {
                                                          // Any non-zero number counts as set, so 5 and -1
                                                          // both come back as 1.
                                                          s.setInt("TarvionX2", "SYNC_TIME", 5);
                                                          s.setInt("TarvionX2", "SYNC_LOCATION", -1);
                                                      },
                                                      [] {
                                                          SettingsRecord r = defaults();
                                                          r.syncTime = r.syncLocation = 1;
                                                          return r;
                                                      }()},
                                           // A mode outside the table is kept as stored: no radio button matches.
                                           RecordCase{"meridianSevenKept",
                                                      [](FakeSettings& s) { s.setInt("TarvionX2", "MERIDIAN", 7); },
                                                      [] {
                                                          SettingsRecord r = defaults();
                                                          // The stored 7 selects none of the dialog's buttons,
                                                          // and -1 is how the record read through the dialog
                                                          // expresses this.
                                                          r.meridianMode = -1;
                                                          return r;
                                                      }()},
                                           // Keys of another section are not this driver's.
                                           RecordCase{"otherSectionIgnored",
                                                      [](FakeSettings& s) {
                                                          // Values that differ from the defaults, so reading
                                                          // the wrong section would be noticed.
                                                          s.setInt("Other", "MERIDIAN", 0);
                                                          s.setDouble("Other", "HOURSEAST", 9.0);
                                                      },
                                                      defaults()}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

TEST(SettingsLoad, WithoutAStoreTheRecordHoldsTheDefaults)
{
    RigOptions o;
    // With no store to ask, the driver must supply the defaults itself; they have to equal those
    // it passes to a store.
    o.withSettings = false;
    DriverRig rig(o);
    ASSERT_TRUE(rig.create());
    const auto record = readRecordThroughDialog(rig.driver, rig.facade);
    ASSERT_TRUE(record.has_value());
    expectRecord(*record, defaults());
}

TEST(SettingsLoad, ConnectReadsRatesBackWithoutWritingTheStore)
{
    DriverRig rig;
    // Replaces the controller's answer about the centring rates with a pair that is not the
    // default 20 and 20.
    rig.serial->on("#:YGB#", Reply::text("25,26#"));
    ASSERT_TRUE(rig.create());
    // Forgets the reads made at construction, so the loop below sees the connect alone.
    rig.settings->clearAccesses();
    ASSERT_EQ(rig.driver->establishLink(), 0);
    // rfind with position 0 tests only the start of the text and gives 0 when the operation name
    // begins with "write".
    for (const auto& a : rig.settings->accesses())
        EXPECT_NE(a.op.rfind("write", 0), 0u) << a.op << " " << a.key;
    // The key was not stored before, so it must still be missing: the controller's rates live in
    // the driver's record and are not saved by connecting.
    EXPECT_EQ(rig.settings->storedInt("TarvionX2", "CENTRE_RA"), std::nullopt);
    const auto record = readRecordThroughDialog(rig.driver, rig.facade);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->centreRA, 25);
    EXPECT_EQ(record->centreDec, 26);
}

TEST(SettingsLoad, SyncTimeFlagDecidesWhetherConnectAsksForTheDate)
{
    // 5 stands for any non-zero flag; the date is then asked for once, and not at all with 0.
    for (int stored : {0, 5}) {
        DriverRig rig;
        rig.settings->setInt("TarvionX2", "SYNC_TIME", stored);
        // With the flag set, the connect sends further commands that are not scripted one by one.
        // A default "1" lets them be accepted, so the link succeeds in both rounds.
        rig.serial->setDefault(Reply::text("1"));
        ASSERT_EQ(rig.createAndLink(), 0);
        EXPECT_EQ(rig.facade->dateTimeCalls(), stored ? 1 : 0) << stored;
    }
}

// -------------------------------------------------------------- port name

struct PortCase
{
    const char* name;
    // False builds the driver without a settings service, which must lead to the same port name as
    // a store with nothing in it.
    bool withStore;
    const char* stored; // null: nothing stored
    const char* expected;
};

void PrintTo(const PortCase& c, std::ostream* os)
{
    *os << c.name;
}

class PortName : public ::testing::TestWithParam<PortCase>
{
};

TEST_P(PortName, ResolvesFromTheStoreOrTheDefault)
{
    RigOptions o;
    o.withSettings = GetParam().withStore;
    DriverRig rig(o);
    // A row without a store has no text to save either, so the settings fake is used only where
    // the rig has one.
    if (GetParam().stored)
        rig.settings->setString("TarvionX2", "SERIALPORT", GetParam().stored);
    ASSERT_TRUE(rig.create());
    auto* port = rig.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name);
    ASSERT_NE(port, nullptr);
    FakeString name;
    port->portName(name);
    // The name is checked twice, as reported to the host and as passed to the open call, because
    // the two must not drift apart.
    EXPECT_EQ(name.value(), GetParam().expected);
    ASSERT_EQ(rig.driver->establishLink(), 0);
    // Fatal, as the next line takes the first element.
    ASSERT_EQ(rig.serial->opens().size(), 1u);
    EXPECT_EQ(rig.serial->opens()[0].port, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Stores, PortName,
                         ::testing::Values(PortCase{"nothingStored", true, nullptr, "/dev/cu.KeySerial1"},
                                           PortCase{"stored", true, "/dev/ttyUSB7", "/dev/ttyUSB7"},
                                           PortCase{"noStore", false, nullptr, "/dev/cu.KeySerial1"}),
                         [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST(PortNameStore, SetPortNameWritesTheStoreAndIsReadBack)
{
    DriverRig rig;
    ASSERT_TRUE(rig.create());
    auto* port = rig.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name);
    // Leaves out the fourteen reads of construction, so the log below must consist of the one
    // write.
    rig.log->clear();
    port->setPortName("/dev/ttyS3");
    EXPECT_EQ(rig.log->entries(), Lines{"settings.writeString TarvionX2 SERIALPORT /dev/ttyS3"});
    FakeString name;
    port->portName(name);
    EXPECT_EQ(name.value(), "/dev/ttyS3");
    // Port names are handled without the host's lock and without a line in its log.
    EXPECT_EQ(rig.mutex->lockCount(), 0);
    EXPECT_EQ(rig.logger->lines(), Lines{});
}

TEST(PortNameStore, SetPortNameDoesNotTouchAnOpenLink)
{
    DriverRig rig;
    ASSERT_EQ(rig.createAndLink(), 0);
    rig.clearRecords();
    // The driver reads the name when it links, so a new one counts from the next establishLink on.
    // The open connection stays as it is.
    rig.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name)->setPortName("/dev/ttyS4");
    EXPECT_EQ(rig.serial->openCalls(), 0);
    EXPECT_EQ(rig.serial->closeCalls(), 0);
    EXPECT_TRUE(rig.driver->isLinked());
}

TEST(PortNameStore, WithoutAStoreSetPortNameHasNoEffect)
{
    RigOptions o;
    o.withSettings = false;
    DriverRig rig(o);
    ASSERT_TRUE(rig.create());
    auto* port = rig.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name);
    port->setPortName("/dev/ttyS3");
    FakeString name;
    port->portName(name);
    // With nowhere to save the name, the driver keeps none of its own and goes on reporting the
    // default.
    EXPECT_EQ(name.value(), "/dev/cu.KeySerial1");
}

TEST(PortNameStore, AnOverlongStoredNameIsCutToTheBuffer)
{
    DriverRig rig;
    // 5 + 1500 = 1505 characters against a buffer of 1000. One place goes to the terminating zero,
    // so 999 characters remain, both in the open call and in the reported name.
    const std::string longName = "/dev/" + std::string(1500, 'p');
    rig.settings->setString("TarvionX2", "SERIALPORT", longName);
    ASSERT_EQ(rig.createAndLink(), 0);
    ASSERT_EQ(rig.serial->opens().size(), 1u);
    EXPECT_EQ(rig.serial->opens()[0].port, longName.substr(0, 999));
    FakeString name;
    rig.as<SerialPortParams2Interface>(SerialPortParams2Interface_Name)->portName(name);
    EXPECT_EQ(name.value(), longName.substr(0, 999));
}

// ---------------------------------------------------- serial parameters

using SerialParameters = DriverTest;

TEST_F(SerialParameters, ReportedValuesAndWhatTheHostMayChange)
{
    SerialPortParams2Interface* p = x->port;
    EXPECT_EQ(p->baudRate(), 38400u);
    EXPECT_TRUE(p->isBaudRateFixed());
    p->setBaudRate(9600);
    EXPECT_EQ(p->baudRate(), 38400u);
    // Parity differs from the other parameters: the driver reports whatever was last set, even
    // though it declares parity fixed. Baud rate, by contrast, stays at 38400 after a call with
    // 9600.
    EXPECT_EQ(p->parity(), SerXInterface::B_NOPARITY);
    p->setParity(SerXInterface::B_EVENPARITY);
    EXPECT_EQ(p->parity(), SerXInterface::B_EVENPARITY);
    p->setParity(SerXInterface::B_ODDPARITY);
    EXPECT_EQ(p->parity(), SerXInterface::B_ODDPARITY);
    EXPECT_TRUE(p->isParityFixed());
    EXPECT_EQ(p->dataBits(), 8);
    EXPECT_TRUE(p->isDataBitsFixed());
    EXPECT_EQ(p->stopBits(), 1);
    EXPECT_TRUE(p->isStopBitsFixed());
    EXPECT_EQ(p->flowControl(), 0);
    EXPECT_TRUE(p->isFlowControlFixed());
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(hostLog(), Lines{});
}

TEST_F(SerialParameters, ThePortIsOpenedAt38400NoParityWhateverTheHostSet)
{
    // Both values differ from those the port must be opened with, so any influence of the host's
    // settings would be visible in the open record.
    x->port->setBaudRate(9600);
    x->port->setParity(SerXInterface::B_EVENPARITY);
    ASSERT_EQ(x->mount->establishLink(), 0);
    ASSERT_EQ(rig->serial->opens().size(), 1u);
    const auto open = rig->serial->opens()[0];
    EXPECT_EQ(open.baud, 38400u);
    // 0 is no parity, although the driver would report even parity at this moment.
    EXPECT_EQ(open.parity, 0);
    EXPECT_TRUE(open.sessionNull);
}

// ----------------------------------------------------------------- linking

// The whole conversation of a host that links, reads the firmware and
// unlinks, seen by every service at once.
TEST(HostScenario, LinkReadFirmwareUnlink)
{
    DriverRig rig;
    ASSERT_TRUE(rig.create());
    MountDriverInterface* d = rig.driver;
    ASSERT_EQ(d->establishLink(), 0);
    EXPECT_TRUE(d->isLinked());
    FakeString firmware;
    d->deviceInfoFirmwareVersion(firmware);
    EXPECT_EQ(firmware.value(), "V5.74a");
    ASSERT_EQ(d->terminateLink(), 0);
    EXPECT_FALSE(d->isLinked());
    // The log file is created with the driver, and a session without errors leaves it empty. The
    // check is repeated after the driver is destroyed.
    ASSERT_TRUE(rig.home.logExists());
    EXPECT_EQ(rig.home.logText(), "");
    // Destroyed by hand and not at the end of scope, so the deletions are still part of the log
    // compared below.
    rig.destroy();

    // The log in the order of the calls: the construction reads, then three stretches under the
    // lock for linking, firmware and unlinking, then the deletions.
    Lines expected = kSettingsLoad;
    // The lock is taken before the first host log line and given back after "connected OK", so the
    // whole connect runs under one lock. The port name is read inside it, just before the port
    // opens. Each number passed to exchange is the length of the reply: 14 for the banner, 1 for
    // the refraction answer and then 4, 6, 8 and 8 for the four settings read back.
    expected = cat(
        {expected,
         {"mutex.lock", "logger.out X2Mount::establishLink",
          "settings.readString TarvionX2 SERIALPORT /dev/cu.KeySerial1 1000", "serial.open /dev/cu.KeySerial1 38400 0"},
         exchange("#:YV#", 14),
         exchange("#:YSR0,0#", 1),
         exchange("#:YGA#", 4),
         exchange("#:YGB#", 6),
         exchange("#:YGC#", 8),
         exchange("#:YGD#", 8),
         {"logger.out X2Mount::establishLink - connected OK", "mutex.unlock", "mutex.lock"},
         exchange("#:YV#", 14),
         {"mutex.unlock", "mutex.lock", "serial.close", "logger.out X2Mount::terminateLink - Link terminated",
          "mutex.unlock"},
         kDeletionOrder});
    // The joined log is printed on failure, because a difference between two lists this long is
    // hard to find otherwise.
    EXPECT_EQ(rig.log->entries(), expected) << joinLines(rig.log->entries());
    EXPECT_EQ(rig.home.logText(), "");
}

using Link = DriverTest;

TEST_F(Link, EveryReadAsksForOneByteWithinTwoSeconds)
{
    ASSERT_EQ(x->mount->establishLink(), 0);
    const auto reads = rig->serial->reads();
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(reads.empty());
    for (const auto& r : reads) {
        // Reading byte by byte lets the driver stop at the terminator. Asking for more at once
        // would wait for bytes that a short reply does not have.
        EXPECT_EQ(r.total, 1u);
        EXPECT_EQ(r.timeoutMs, 2000u);
    }
}

TEST_F(Link, TerminateBeforeAnyLinkAnswers215AndTouchesNothing)
{
    rig->clearRecords();
    EXPECT_EQ(x->mount->terminateLink(), 215);
    // The entire log stays empty: the driver notices that there is no link before it takes the
    // lock, writes a message or uses the port.
    EXPECT_EQ(rig->log->entries(), Lines{});
}

TEST_F(Link, TerminateTwiceClosesOnce)
{
    link();
    EXPECT_EQ(x->mount->terminateLink(), 0);
    EXPECT_EQ(x->mount->terminateLink(), 215);
    EXPECT_EQ(rig->serial->closeCalls(), 1);
    EXPECT_EQ(rig->serial->openPorts(), 0);
    EXPECT_EQ(hostLog(), Lines{"X2Mount::terminateLink - Link terminated"});
    // Two calls but one lock, since the second is refused before locking.
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(unlocks(), 1);
}

TEST_F(Link, SecondEstablishLinkClosesFirstAndKeepsOnePort)
{
    ASSERT_EQ(x->mount->establishLink(), 0);
    ASSERT_EQ(x->mount->establishLink(), 0);
    EXPECT_TRUE(x->mount->isLinked());
    // Counts opens that happen while a port is still open. Zero means that the first port was
    // closed before the second open and not after it.
    EXPECT_EQ(rig->serial->openWhileOpen(), 0);
    EXPECT_EQ(rig->serial->openPorts(), 1);
    EXPECT_EQ(rig->serial->openCalls(), 2);
    const Lines ports = rig->log->withPrefix("serial.open");
    const auto entries = rig->log->entries();
    // -1 means not found. If the close is missing, it stays below the first open and the
    // comparison at the end fails.
    long firstOpen = -1, close = -1, secondOpen = -1;
    for (long i = 0; i < static_cast<long>(entries.size()); ++i) {
        // The first match fills firstOpen and a later one fills secondOpen.
        if (entries[i].rfind("serial.open", 0) == 0)
            (firstOpen < 0 ? firstOpen : secondOpen) = i;
        // Accepts a close only between the two opens, so closes outside that stretch cannot
        // satisfy the test.
        if (entries[i] == "serial.close" && firstOpen >= 0 && secondOpen < 0)
            close = i;
    }
    EXPECT_GT(close, firstOpen);
    EXPECT_GT(secondOpen, close);
    EXPECT_EQ(ports.size(), 2u);
}

TEST_F(Link, AfterAFailedSetUpTheNextLinkOpensThePortOnce)
{
    // Refuses the refraction command the first time and accepts it the second time, so the first
    // connect fails after the port has been opened and the firmware checked.
    rig->serial->onSequence("#:YSR0,0#", {Reply::text("0"), Reply::text("1")});
    EXPECT_EQ(x->mount->establishLink(), 206);
    EXPECT_FALSE(x->mount->isLinked());
    // The failed connect has closed the port by itself, because the host cannot do so: without a
    // link, terminateLink goes no further than its 215.
    EXPECT_EQ(rig->serial->openPorts(), 0);
    // Not linked: unlinking does not reach the port.
    EXPECT_EQ(x->mount->terminateLink(), 215);
    const int closes = rig->serial->closeCalls();
    EXPECT_EQ(x->mount->establishLink(), 0);
    EXPECT_EQ(rig->serial->openWhileOpen(), 0);
    EXPECT_EQ(rig->serial->openPorts(), 1);
    // The second connect finds nothing to close. An extra close here would mean that the driver
    // still believed the port to be open.
    EXPECT_EQ(rig->serial->closeCalls(), closes);
}

TEST_F(Link, LinkLocksAtEntryAndLogsAroundConnect)
{
    rig->clearRecords();
    ASSERT_EQ(x->mount->establishLink(), 0);
    // Leaves out port and settings entries, so what remains shows how locking and host messages
    // are nested.
    const auto entries = rig->log->without({"serial.", "settings."});
    EXPECT_EQ(entries, (Lines{"mutex.lock", "logger.out X2Mount::establishLink",
                              "logger.out X2Mount::establishLink - connected OK", "mutex.unlock"}));
    // Lists commands that were written while the lock was not held.
    EXPECT_EQ(rig->serial->writesWithoutMutex(), Lines{});
}

// One failing controller per case: the result, what went on the wire, the
// diagnostic lines, and the state left behind (no link, no open port).
struct ConnectFailure
{
    const char* name;
    // Changes the replies of a controller that would otherwise connect without trouble, so each
    // case fails for one reason.
    std::function<void(ScriptedSerial&)> script;
    int code;
    // Ends with the command that failed, which shows that the driver gives up there and does not
    // carry on with the setup.
    Lines wire;
    Lines diagnostics;
};

void PrintTo(const ConnectFailure& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectFails : public DriverTest, public ::testing::WithParamInterface<ConnectFailure>
{
};

TEST_P(ConnectFails, ReturnsTheCodeAndHoldsNoPort)
{
    const ConnectFailure& c = GetParam();
    // Applied after SetUp and before the connect, which is in time because creating the driver
    // sends nothing.
    c.script(*rig->serial);
    rig->clearRecords();
    EXPECT_EQ(x->mount->establishLink(), c.code);
    EXPECT_FALSE(x->mount->isLinked());
    EXPECT_EQ(commands(), c.wire);
    EXPECT_EQ(diagnostics(), c.diagnostics) << joinLines(diagnostics());
    std::string bad;
    // Each line of the file must carry its time stamp; the first one that does not is returned in
    // bad for the message.
    EXPECT_TRUE(rig->home.everyLineStamped(&bad)) << bad;
    EXPECT_EQ(rig->serial->openPorts(), 0);
    EXPECT_EQ(hostLog(), (Lines{"X2Mount::establishLink", "X2Mount::establishLink - failed to connect"}));
    EXPECT_EQ(locks(), 1);
    // A failed connect must release the lock as well, or the host would hang on its next call.
    EXPECT_EQ(unlocks(), 1);
    EXPECT_EQ(x->mount->terminateLink(), 215);
}

// The ASCII NAK character as text, since the transport's diagnostic line quotes the bytes
// received. Its value, 0x15, is 21, the same number as the code returned for it.
const std::string kNak(1, '\x15');

// Errors from opening, writing and reading reach the host unchanged, as 5, 9 and 7. Otherwise the
// result depends on what arrived. Nothing at all gives 209. Two bytes followed by silence are
// still passed on as a reply and fail as a banner, giving 206. A NAK gives 21, while an ACK is
// treated as ordinary text and refused with 206. In the two refraction cases the firmware step has
// succeeded, so the command list holds two entries.
INSTANTIATE_TEST_SUITE_P(
    Controllers, ConnectFails,
    ::testing::Values(
        ConnectFailure{"openFails", [](ScriptedSerial& s) { s.failOpen(5); }, 5, {}, {}},
        ConnectFailure{"wrongBanner",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::text("LX200 V1.0#")); },
                       206,
                       {"#:YV#"},
                       {kBannerRefused, kFirmwareFailed}},
        ConnectFailure{"lowerCaseBanner",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::text("tarvio V5.74a#")); },
                       206,
                       {"#:YV#"},
                       {kBannerRefused, kFirmwareFailed}},
        ConnectFailure{"silentController",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::silence()); },
                       209,
                       {"#:YV#"},
                       cat({timeoutLines("", 0), {transportLine(209, ""), kFirmwareFailed}})},
        ConnectFailure{"nak",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::nak()); },
                       21,
                       {"#:YV#"},
                       {transportLine(21, kNak), kFirmwareFailed}},
        ConnectFailure{"ackIsNotABanner",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::ack()); },
                       206,
                       {"#:YV#"},
                       {kBannerRefused, kFirmwareFailed}},
        ConnectFailure{"readErrorAfterFourBytes",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::failingAfter("TARV", 7)); },
                       7,
                       {"#:YV#"},
                       cat({readErrorLines("TARV", 4), {transportLine(7, "TARV"), kFirmwareFailed}})},
        ConnectFailure{"twoBytesThenSilence",
                       [](ScriptedSerial& s) { s.on("#:YV#", Reply::text("AB")); },
                       206,
                       {"#:YV#"},
                       cat({timeoutLines("AB", 2), {kBannerRefused, kFirmwareFailed}})},
        ConnectFailure{
            "writeFails", [](ScriptedSerial& s) { s.failWriteOf("#:YV#", 9); }, 9, {"#:YV#"}, {kFirmwareFailed}},
        ConnectFailure{"refractionRefused",
                       [](ScriptedSerial& s) { s.on("#:YSR0,0#", Reply::text("0")); },
                       206,
                       {"#:YV#", "#:YSR0,0#"},
                       {"[CTarvionController::setRefractionCorrection] ERR_CMDFAILED: szResp[0] = 0: Err = 206",
                        "[CTarvionController::Connect] Error setting refraction correction"}},
        ConnectFailure{
            "refractionSilent",
            [](ScriptedSerial& s) { s.on("#:YSR0,0#", Reply::silence()); },
            209,
            {"#:YV#", "#:YSR0,0#"},
            cat({timeoutLines("", 0),
                 {transportLine(209, ""), "[CTarvionController::setRefractionCorrection] Error setting correction: ",
                  "[CTarvionController::Connect] Error setting refraction correction"}})}),
    [](const ::testing::TestParamInfo<ConnectFailure>& info) { return std::string(info.param.name); });

// Single-byte replies: the first byte is the whole reply, whatever it is. A
// byte other than a yes or no may start something longer: one more read
// before the next command finds the line quiet.
struct RefractionReply
{
    const char* name;
    Reply reply;
    int code;
    // Reads between this command and the next one, including the extra read that looks for
    // leftover bytes.
    int reads;
};

void PrintTo(const RefractionReply& c, std::ostream* os)
{
    *os << c.name;
}

class RefractionJudgement : public DriverTest, public ::testing::WithParamInterface<RefractionReply>
{
};

TEST_P(RefractionJudgement, OnlyALeadingZeroRefuses)
{
    rig->serial->on("#:YSR0,0#", GetParam().reply);
    rig->clearRecords();
    EXPECT_EQ(x->mount->establishLink(), GetParam().code);
    // One byte read for the single-byte reply; the rest is purged.
    const auto entries = rig->log->entries();
    // Gives a negative number if the command was not sent, which the assertion below turns into a
    // failure before the value is used as an index.
    const long at = rig->log->indexOf("serial.write #:YSR0,0#");
    ASSERT_GE(at, 0);
    int reads = 0;
    // Counts from the write up to the purge that opens the next command. When the reply is
    // refused, no further command follows and the loop ends with the log.
    for (std::size_t i = static_cast<std::size_t>(at) + 1; i < entries.size() && entries[i] != "serial.purge"; ++i)
        reads += entries[i] == "serial.read";
    EXPECT_EQ(reads, GetParam().reads);
}

// "1" and "0" are complete answers, so one read is enough, and a "#" behind them goes with the
// next purge. After "x" or a NAK a second read checks whether more is coming, which makes two. The
// connect still succeeds in those cases, because only "0" counts as a refusal.
INSTANTIATE_TEST_SUITE_P(Replies, RefractionJudgement,
                         ::testing::Values(RefractionReply{"one", Reply::text("1"), 0, 1},
                                           RefractionReply{"oneWithTerminator", Reply::text("1#"), 0, 1},
                                           RefractionReply{"nakIsJustAByte", Reply::nak(), 0, 2},
                                           RefractionReply{"anyOtherByte", Reply::text("x"), 0, 2},
                                           RefractionReply{"zero", Reply::text("0"), 206, 1},
                                           RefractionReply{"zeroThenMore", Reply::text("0#"), 206, 1}),
                         [](const ::testing::TestParamInfo<RefractionReply>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Link, ABannerWithoutTerminatorIsDeliveredWholeAfterTheTimeOut)
{
    rig->serial->on("#:YV#", Reply::text("TARVIO V5.74a"));
    EXPECT_EQ(x->mount->establishLink(), 0);
    // Seven characters of "TARVIO " and six of "V5.74a" make 13. The time-out is recorded but does
    // not spoil the reply, so the connect goes on.
    EXPECT_EQ(diagnostics(), timeoutLines("TARVIO V5.74a", 13));
    FakeString firmware;
    x->mount->deviceInfoFirmwareVersion(firmware);
    EXPECT_EQ(firmware.value(), "V5.74a");
}

// A reply longer than the 64-byte buffer stops the reader at 64 bytes; the
// rest, up to its "#", is read and thrown away before the next command, so
// the zeros never reach the refraction command's single-byte reply.
TEST_F(Link, AnOverlongReplyIsCutAndItsRestDiscarded)
{
    // 13 + 100 + 1 = 114 bytes. The first 64 take the banner and 51 zeros, which leaves 50: 49
    // zeros and the terminator.
    rig->serial->on("#:YV#", Reply::text("TARVIO V5.74a" + std::string(100, '0') + "#"));
    // The cut reply still begins with a valid banner, so the overlong answer does not prevent the
    // link.
    EXPECT_EQ(x->mount->establishLink(), 0);
    const auto entries = rig->log->entries();
    const long at = rig->log->indexOf("serial.write #:YV#");
    ASSERT_GE(at, 0);
    int reads = 0;
    for (std::size_t i = static_cast<std::size_t>(at) + 1; i < entries.size() && entries[i] != "serial.purge"; ++i)
        reads += entries[i] == "serial.read";
    // 64 for the reply, 50 for its rest and one that finds the line quiet.
    EXPECT_EQ(reads, 64 + 50 + 1);
    // The discarded bytes are written to the diagnostic log word for word, so a controller that
    // sends too much can be recognised there.
    EXPECT_EQ(diagnostics(), Lines{"[CTarvionController::resync] Discarded 50 bytes left on the line : " +
                                   std::string(49, '0') + "#"});
}

// ------------------------------------------------------ firmware version

struct FirmwareCase
{
    const char* name;
    Reply reply;
    const char* expected;
};

void PrintTo(const FirmwareCase& c, std::ostream* os)
{
    *os << c.name;
}

class FirmwareVersion : public DriverTest, public ::testing::WithParamInterface<FirmwareCase>
{
};

TEST_P(FirmwareVersion, AsksTheControllerAgainUnderTheLock)
{
    link();
    // Replaced after the link, which needed a good banner. The version therefore comes from a new
    // question and not from what the connect learned.
    rig->serial->on("#:YV#", GetParam().reply);
    FakeString text;
    x->mount->deviceInfoFirmwareVersion(text);
    EXPECT_EQ(text.value(), GetParam().expected);
    EXPECT_EQ(commands(), Lines{"#:YV#"});
    EXPECT_EQ(rig->serial->writesWithoutMutex(), Lines{});
    EXPECT_EQ(locks(), 1);
    EXPECT_EQ(unlocks(), 1);
    // Its host-log message needs a level above 2.
    EXPECT_EQ(hostLog(), Lines{});
    // A bad answer turns the text into "Unknown", but the connection stays up.
    EXPECT_TRUE(x->mount->isLinked());
}

// The version is what follows "TARVIO ", cut to six characters: "V5.74abcdef" gives "V5.74a",
// while the shorter "V6.1" stays whole. The text has to begin with V, so "X5.74a" is unknown.
// Silence, a NAK and a read error give the same word, which means that the host cannot tell them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Replies, FirmwareVersion,
    ::testing::Values(FirmwareCase{"banner", Reply::text("TARVIO V5.74a#"), "V5.74a"},
                      FirmwareCase{"otherVersion", Reply::text("TARVIO V6.10b#"), "V6.10b"},
                      FirmwareCase{"shortVersion", Reply::text("TARVIO V6.1#"), "V6.1"},
                      FirmwareCase{"longerBannerKeepsSix", Reply::text("TARVIO V5.74abcdef#"), "V5.74a"},
                      FirmwareCase{"noTerminator", Reply::text("TARVIO V5.74a"), "V5.74a"},
                      FirmwareCase{"wrongBanner", Reply::text("TARVIO X5.74a#"), "Unknown"},
                      FirmwareCase{"silence", Reply::silence(), "Unknown"},
                      FirmwareCase{"nak", Reply::nak(), "Unknown"},
                      FirmwareCase{"readError", Reply::failingAfter("TAR", 12), "Unknown"}),
    [](const ::testing::TestParamInfo<FirmwareCase>& info) { return std::string(info.param.name); });

TEST_F(Link, FirmwareWhileNotLinkedTakesNoLockAndSendsNothing)
{
    FakeString text;
    x->mount->deviceInfoFirmwareVersion(text);
    EXPECT_EQ(text.value(), "No Connection");
    // The driver sees that it is not linked before it would take the lock.
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(commands(), Lines{});
}

TEST_F(Link, FirmwareIsAskedEachTime)
{
    link();
    FakeString text;
    x->mount->deviceInfoFirmwareVersion(text);
    x->mount->deviceInfoFirmwareVersion(text);
    // Two questions for two calls: the driver keeps no copy of the version.
    EXPECT_EQ(commands(), (Lines{"#:YV#", "#:YV#"}));
}

// ------------------------------------------------------ diagnostic log

TEST(DiagnosticLog, CreatedEmptyAtConstructionAndTruncatedByTheNext)
{
    DriverRig rig;
    // A refused banner is an easy way to get lines into the file, which the second driver can then
    // be seen to remove.
    rig.serial->on("#:YV#", Reply::text("nonsense#"));
    ASSERT_TRUE(rig.create());
    ASSERT_TRUE(rig.home.logExists());
    EXPECT_EQ(rig.home.logText(), "");
    EXPECT_EQ(rig.driver->establishLink(), 206);
    EXPECT_EQ(rig.diagnosticLines(), (Lines{kBannerRefused, kFirmwareFailed}));

    // A second driver in the same HOME starts the file afresh.
    auto log = std::make_shared<CallLog>();
    PluginServices second;
    second.serial = new ScriptedSerial(log);
    second.facade = new FakeFacade(log);
    std::string error;
    // The rig's own driver is still alive here. Both use the same path, and creating the second
    // one empties the file.
    MountDriverInterface* other = builtPlugin().createDriver(second, error);
    ASSERT_NE(other, nullptr) << error;
    EXPECT_EQ(rig.home.logText(), "");
    // This driver does not belong to the rig, so the test deletes it, and with it the two services
    // it was given.
    delete other;
}

struct HomeCase
{
    const char* name;
    const char* home; // null: unset
};

void PrintTo(const HomeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnusableHome : public ::testing::TestWithParam<HomeCase>
{
};

TEST_P(UnusableHome, LoggingIsSkippedAndNothingElseChanges)
{
    DriverRig rig;
    // The first connect fails and would write diagnostics, which is the moment when a missing log
    // file could do harm. The second shows that the driver still works after that.
    rig.serial->onSequence("#:YV#", {Reply::text("nonsense#"), Reply::text("TARVIO V5.74a#")});
    {
        // Changed just while the driver is being created, because that is when the path is
        // decided. Even with HOME restored, the later connects must not create a log.
        ScopedEnv home("HOME", GetParam().home);
        ASSERT_TRUE(rig.create());
    }
    EXPECT_EQ(rig.driver->establishLink(), 206);
    EXPECT_EQ(rig.driver->establishLink(), 0);
    EXPECT_TRUE(rig.driver->isLinked());
    EXPECT_EQ(rig.serial->openPorts(), 1);
    EXPECT_FALSE(rig.home.logExists());
}

// Covers a HOME that is not set, where no path can be formed, and one whose directory does not
// exist, where the file cannot be opened.
INSTANTIATE_TEST_SUITE_P(Homes, UnusableHome,
                         ::testing::Values(HomeCase{"unset", nullptr},
                                           HomeCase{"missingDirectory", "/nonexistent/tarvion/home"}),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.name); });

// --------------------------------------------------- missing services

TEST(MissingServices, NoStoreNoLoggerNoMutexStillLinksAndWorks)
{
    RigOptions o;
    // Each of these three is used while linking, so the driver has to check for it there and not
    // just when it is created.
    o.withSettings = o.withLogger = o.withMutex = false;
    DriverRig rig(o);
    rig.serial->on(":GR#", Reply::text("02:00:00#"));
    rig.serial->on(":GD#", Reply::text("+20*00:00#"));
    ASSERT_TRUE(rig.create());
    // Creation normally leaves the settings reads in this log; without a store nothing at all is
    // recorded.
    EXPECT_EQ(rig.log->entries(), Lines{});
    ASSERT_EQ(rig.driver->establishLink(), 0);
    // The controller sees the same conversation as with a full set of services.
    EXPECT_EQ(rig.serial->commands(), typicalConnectCommands());
    EXPECT_EQ(rig.serial->opens()[0].port, "/dev/cu.KeySerial1");
    double ra = 0, dec = 0;
    EXPECT_EQ(rig.driver->raDec(ra, dec, false), 0);
    EXPECT_DOUBLE_EQ(ra, 2.0);
    EXPECT_DOUBLE_EQ(dec, 20.0);
    auto* gem = rig.as<AsymmetricalEquatorialInterface>(AsymmetricalEquatorialInterface_Name);
    // Starts at -1, so that the expected 0 can only have been written by the call.
    double east = -1, west = -1;
    EXPECT_EQ(gem->gemLimits(east, west), 0);
    EXPECT_DOUBLE_EQ(east, 0.0);
    EXPECT_DOUBLE_EQ(west, 0.0);
    EXPECT_DOUBLE_EQ(gem->flipHourAngle(), 0.0);
    EXPECT_EQ(rig.driver->terminateLink(), 0);
}

TEST(MissingServices, WithoutAFacadeConnectSkipsDateTimeAndSite)
{
    RigOptions o;
    o.withFacade = false;
    DriverRig rig(o);
    // Both flags ask for data that comes from the host through the facade. As there is none, the
    // connect leaves these steps out and sends just its usual commands.
    rig.settings->setInt("TarvionX2", "SYNC_TIME", 1);
    rig.settings->setInt("TarvionX2", "SYNC_LOCATION", 1);
    rig.serial->on(":GR#", Reply::text("02:00:00#"));
    rig.serial->on(":GD#", Reply::text("+20*00:00#"));
    // Tracking on: the meridian check would need the facade's hour angle.
    rig.serial->on("#:YGS#", Reply::text("1#"));
    // These replies describe a mount that is tracking, so the position read gets past its first
    // question about the state and reaches the place where the hour angle would be needed.
    rig.serial->on("#:YGj#", Reply::text("0#"));
    rig.serial->on("#:YGi#", Reply::text("0#"));
    rig.serial->on("#:YGN#", Reply::text("1#"));
    ASSERT_EQ(rig.createAndLink(), 0);
    EXPECT_EQ(rig.serial->commands(), typicalConnectCommands());
    double ra = 0, dec = 0;
    // The missing hour angle must not turn into an error: the coordinates have already been read
    // and are returned as they are.
    EXPECT_EQ(rig.driver->raDec(ra, dec, false), 0);
    EXPECT_DOUBLE_EQ(ra, 2.0);
    EXPECT_DOUBLE_EQ(dec, 20.0);
}

} // namespace
