// The command set, reply modes and re-synchronisation: docs/protocol.md.
// Controllers that leave bytes on the line: they finish every reply they
// start (an overlong one too), send "#" after a one-byte reply, send bytes
// after the closing "#", or stall past the time-out and answer late. Through
// the driver's host interfaces: no call may return a value it did not read,
// and a fault costs at most the call it lands in.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "driver_rig.h"
#include "mount_on_simulator.h"
#include "parkinterface.h"
#include "settings_record.h"
#include "syncmountinterface.h"
#include "trackingratesinterface.h"

namespace {

using tarvion::Fault;

const char* const kSection = "TarvionX2";
const double kArcsec = 1.0 / 3600.0;

// Stored pairs that the simulator never reports, to tell "kept" from "read".
void storeOtherRates(FakeSettings& settings)
{
    settings.setDouble(kSection, "GUIDE_RA", 0.5);
    settings.setDouble(kSection, "GUIDE_DEC", 0.6);
    settings.setInt(kSection, "CENTRE_RA", 21);
    settings.setInt(kSection, "CENTRE_DEC", 22);
    settings.setInt(kSection, "FIND_RA", 101);
    settings.setInt(kSection, "FIND_DEC", 102);
    settings.setInt(kSection, "SLEW_RA", 801);
    settings.setInt(kSection, "SLEW_DEC", 802);
}

struct Pair
{
    double ra;
    double dec;
};

// Each pair of the record is either the controller's or the stored one.
void expectEveryPairReadOrKept(const SettingsRecord& r, bool bAllRead)
{
    const Pair actual[4] = {{r.guideRA, r.guideDec},
                            {static_cast<double>(r.centreRA), static_cast<double>(r.centreDec)},
                            {static_cast<double>(r.findRA), static_cast<double>(r.findDec)},
                            {static_cast<double>(r.slewRA), static_cast<double>(r.slewDec)}};
    const Pair controller[4] = {{0.3, 0.3}, {8, 8}, {64, 64}, {600, 600}};
    const Pair stored[4] = {{0.5, 0.6}, {21, 22}, {101, 102}, {801, 802}};
    const char* const names[4] = {"guide", "centre", "find", "slew"};
    for (int i = 0; i < 4; i++) {
        const bool bRead = actual[i].ra == controller[i].ra && actual[i].dec == controller[i].dec;
        const bool bKept = actual[i].ra == stored[i].ra && actual[i].dec == stored[i].dec;
        EXPECT_TRUE(bAllRead ? bRead : (bRead || bKept))
            << names[i] << " pair " << actual[i].ra << "," << actual[i].dec << " was neither read nor kept";
    }
}

// A position read that succeeds gives the controller's true position.
void expectTruePosition(MountOnSimulator& m, const char* pszWhen, bool bMayFail = false)
{
    SCOPED_TRACE(pszWhen);
    double dRa = NAN, dDec = NAN;
    const int nCode = m.driver->raDec(dRa, dDec, false);
    if (bMayFail && nCode == 206)
        return;
    ASSERT_EQ(nCode, 0) << joinLines(m.newLogLines());
    const tarvion::SimState truth = m.sim->state();
    EXPECT_NEAR(dRa, truth.raHours, 10 * kArcsec);
    EXPECT_NEAR(dDec, truth.decDeg, 10 * kArcsec);
}

void link(MountOnSimulator& m)
{
    ASSERT_EQ(m.driver->establishLink(), 0) << joinLines(m.home.logLines());
}

SettingsRecord record(MountOnSimulator& m)
{
    const std::optional<SettingsRecord> r = readRecordThroughDialog(m.driver, m.facade);
    EXPECT_TRUE(r.has_value());
    return r.value_or(SettingsRecord{});
}

struct StrayCase
{
    const char* name;
    std::function<void(MountOnSimulator&)> run;
};

std::ostream& operator<<(std::ostream& os, const StrayCase& c)
{
    return os << c.name;
}

class StrayBytes : public ::testing::TestWithParam<StrayCase>
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mount.start(hardwareLikeOptions(), error, storeOtherRates)) << error;
    }

    MountOnSimulator mount;
};

TEST_P(StrayBytes, NoValueFromAnotherReplyAndTheNextCallInStep)
{
    GetParam().run(mount);
    EXPECT_TRUE(mount.home.everyLineStamped());
}

const StrayCase kCases[] = {
    // The 17 bytes past the reader's 64 are still sent: they must not become
    // the declination.
    {"overlong_position_reply",
     [](MountOnSimulator& m) {
         link(m);
         m.sim->setFault(Fault::LongReply, ":GR#", true);
         for (int i = 0; i < 3; i++)
             expectTruePosition(m, "after an 81-byte right ascension");
     }},
    // "1#" to every set command: every link reads every pair back, and a sync
    // (two targets, then a two-part reply) and a tracking change are accepted.
    {"hash_after_single_byte_replies",
     [](MountOnSimulator& m) {
         m.sim->setFault(Fault::HashAfterByte);
         link(m);
         expectEveryPairReadOrKept(record(m), true);
         auto* pSync = m.as<SyncMountInterface>(SyncMountInterface_Name);
         auto* pTracking = m.as<TrackingRatesInterface>(TrackingRatesInterface_Name);
         ASSERT_TRUE(pSync && pTracking);
         EXPECT_EQ(pTracking->setTrackingRates(true, true, 0.0, 0.0), 0) << joinLines(m.newLogLines());
         const tarvion::SimState before = m.sim->state();
         EXPECT_EQ(pSync->syncMount(before.raHours, before.decDeg + 0.5), 0) << joinLines(m.newLogLines());
         EXPECT_NEAR(m.sim->state().decDeg, before.decDeg + 0.5, 2 * kArcsec);
         EXPECT_EQ(m.driver->terminateLink(), 0);
         link(m);
         expectEveryPairReadOrKept(record(m), true);
         expectTruePosition(m, "on the second link");
     }},
    // "XYZ" after every reply: a pair from a shifted reply is a failed read
    // that keeps the stored pair, never a wrong one.
    {"bytes_after_every_reply",
     [](MountOnSimulator& m) {
         m.sim->setFault(Fault::Trailing);
         link(m);
         expectEveryPairReadOrKept(record(m), false);
         for (int i = 0; i < 4; i++)
             expectTruePosition(m, "with bytes after every reply", true);
         m.sim->clearFaults();
         expectTruePosition(m, "the controller healthy again", true);
         expectTruePosition(m, "the call after");
     }},
    // Bytes after one reply cost at most the call they land in.
    {"bytes_after_one_reply",
     [](MountOnSimulator& m) {
         link(m);
         m.sim->setFault(Fault::Trailing, ":GR#", true);
         expectTruePosition(m, "the call whose reply had the tail", true);
         expectTruePosition(m, "the call after");
     }},
    // The tracking reply comes after the time-out: it must not be read as the
    // right ascension of the next call.
    {"late_reply_after_a_stall",
     [](MountOnSimulator& m) {
         link(m);
         m.sim->setFault(Fault::Stall, "#:YGS#", true);
         bool bOn = false;
         double dRa = 0.0, dDec = 0.0;
         auto* pTracking = m.as<TrackingRatesInterface>(TrackingRatesInterface_Name);
         ASSERT_NE(pTracking, nullptr);
         EXPECT_EQ(pTracking->trackingRates(bOn, dRa, dDec), 209);
         expectTruePosition(m, "right after the stalled call");
     }},
    // Nor as the banner of the next link.
    {"late_reply_into_the_next_link",
     [](MountOnSimulator& m) {
         link(m);
         m.sim->setFault(Fault::Stall, "#:YGk#", true);
         // Whatever a failed poll reports; what matters is the next link.
         static_cast<void>(m.as<ParkInterface>(ParkInterface_Name)->isParked());
         EXPECT_EQ(m.driver->terminateLink(), 0);
         EXPECT_EQ(m.driver->establishLink(), 0) << joinLines(m.newLogLines());
         expectTruePosition(m, "on the new link");
     }},
};

INSTANTIATE_TEST_SUITE_P(Controllers, StrayBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StrayCase>& info) { return std::string(info.param.name); });

} // namespace
