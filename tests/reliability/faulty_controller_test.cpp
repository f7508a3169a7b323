// The command set, reply modes and reply forms: docs/protocol.md.
// A controller that misbehaves in every way the serial line allows, one
// fault per case, through the driver's host interfaces. Each case checks
// the code the host gets, that the call comes back within the per-byte
// time-outs, the diagnostic lines it leaves, and that afterwards the same
// call against a healthy controller succeeds with the settings untouched.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_rig.h"
#include "lines.h"
#include "mount_on_simulator.h"
#include "parkinterface.h"
#include "slewtointerface.h"
#include "trackingratesinterface.h"

namespace {

using tarvion::Fault;

// One host call; what it returns is the host's result code.
using HostCall = std::function<int(MountOnSimulator&)>;

// The position read keeps what it read, to compare with a healthy reading.
double g_dRaRead = NAN;
double g_dDecRead = NAN;

int positionRead(MountOnSimulator& m)
{
    g_dRaRead = g_dDecRead = NAN;
    return m.driver->raDec(g_dRaRead, g_dDecRead, false);
}

int trackingRead(MountOnSimulator& m)
{
    bool bOn = false;
    double dRa = 0.0, dDec = 0.0;
    return m.as<TrackingRatesInterface>(TrackingRatesInterface_Name)->trackingRates(bOn, dRa, dDec);
}

int siderealOn(MountOnSimulator& m)
{
    return m.as<TrackingRatesInterface>(TrackingRatesInterface_Name)->siderealTrackingOn();
}

int parkPoll(MountOnSimulator& m)
{
    bool bDone = true;
    const int nErr = m.as<ParkInterface>(ParkInterface_Name)->isCompletePark(bDone);
    // Not parked, and a failed poll is never complete.
    return bDone ? -1 : nErr;
}

int slewStart(MountOnSimulator& m)
{
    return m.as<SlewToInterface>(SlewToInterface_Name)->startSlewTo(3.25, 70.0);
}

int relink(MountOnSimulator& m)
{
    return m.driver->establishLink();
}

struct FaultCase
{
    const char* name;
    Fault fault;
    const char* command; // the command whose reply goes wrong
    HostCall call;
    bool linkedFirst;
    int expectedCode;
    bool positionKept;              // the position read still gives the true position
    double maxSeconds;              // the per-byte waits the fault costs, plus slack
    double minSeconds;              // a time-out must really have been waited for
    std::vector<std::string> lines; // diagnostic lines, in order, by their start
    bool recoveryMoves = false;     // the call that succeeds afterwards sets the mount moving
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c)
{
    return os << c.name;
}

const double kSlack = 1.5;
const int kReadFailed = tarvion::SERIAL_READ_FAILED;

const FaultCase kCases[] = {
    {"silence", Fault::Silent, ":GR#", positionRead, true, 209, false, 2.0 + kSlack, 1.9, silenceLines()},
    {"nak",
     Fault::Nak,
     "#:YGS#",
     trackingRead,
     true,
     21,
     false,
     kSlack,
     0.0,
     {transportLine(21, "\x15"), "[CTarvionController::getTracking] Error getting tracking rate 21 : \x15"}},
    // Delivered whole after the time-out: the position is read all the same.
    {"reply_without_hash",
     Fault::DropHash,
     ":GR#",
     positionRead,
     true,
     0,
     true,
     2.0 + kSlack,
     1.9,
     {kTimeoutLine, kBufferLineStart, kCountLineStart + "8"}},
    {"garbled_reply",
     Fault::Garble,
     "#:Sr",
     slewStart,
     true,
     206,
     false,
     kSlack,
     0.0,
     {"[CTarvionController::setRAdec] Error setRAdec to Ra = 3.25 : ?",
      "[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = 206",
      "[CTarvionController::startSlew] Error 206 setting destination to 3.25 ; 70.00 : "},
     true},
    {"refused_set",
     Fault::RefuseSet,
     "#:YSS",
     siderealOn,
     true,
     206,
     false,
     kSlack,
     0.0,
     {"[CTarvionController::setTrackingRate] Error setting tracking to 1 : 0",
      "[CTarvionController::setTrackingRate] ERR_CMDFAILED: nErr = 206"}},
    // Half a banner is no banner: the link fails and holds no port.
    {"reply_cut_short", Fault::Truncate, "#:YV#", relink, false, 206, false, 2.0 + kSlack, 1.9,
     cat({timeoutLines("TARVIO ", 7),
          {"[CTarvionController::GetFirmware] ERR_CMDFAILED: nErr = : 206",
           "[CTarvionController::Connect] Error getting firmware"}})},
    // 64 bytes are read; the rest, up to its "#", is thrown away before the next command.
    {"reply_longer_than_64_bytes",
     Fault::LongReply,
     ":GR#",
     positionRead,
     true,
     0,
     true,
     kSlack,
     0.0,
     {"[CTarvionController::resync] Discarded 17 bytes left on the line : "}},
    // Each byte comes within its time-out: slow, but no failure.
    {"one_byte_every_1.9s", Fault::Slow, "#:YGk#", parkPoll, true, 0, false, 2 * 1.9 + kSlack, 3.7, {}},
    {"device_vanishes_mid_reply",
     Fault::Hangup,
     ":GR#",
     positionRead,
     true,
     kReadFailed,
     false,
     kSlack,
     0.0,
     {kReadFailedLine, kBufferLineStart, kCountLineStart, transportLine(kReadFailed, "")}},
};

class FaultyControllerTest : public ::testing::TestWithParam<FaultCase>
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mount.start(hardwareLikeOptions(), error)) << error;
    }

    MountOnSimulator mount;
};

bool startsWith(const std::string& strLine, const std::string& strStart)
{
    return strLine.compare(0, strStart.size(), strStart) == 0;
}

TEST_P(FaultyControllerTest, FailsCleanlyWithinTheTimeOutsAndRecovers)
{
    const FaultCase& c = GetParam();
    // The healthy reading to compare a whole-but-late reply with.
    double dRaHealthy = 0.0, dDecHealthy = 0.0;
    if (c.linkedFirst) {
        ASSERT_EQ(mount.driver->establishLink(), 0) << joinLines(mount.home.logLines());
        ASSERT_EQ(mount.driver->raDec(dRaHealthy, dDecHealthy, false), 0);
    }
    const int nWritesBefore = mount.settingsWrites();
    mount.markLog();

    mount.sim->setFault(c.fault, c.command, true);
    const auto t0 = std::chrono::steady_clock::now();
    const int nCode = c.call(mount);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    EXPECT_EQ(nCode, c.expectedCode);
    if (c.positionKept) {
        EXPECT_NEAR(g_dRaRead, dRaHealthy, 10.0 / 3600.0);
        EXPECT_NEAR(g_dDecRead, dDecHealthy, 10.0 / 3600.0);
    }
    EXPECT_LE(dSeconds, c.maxSeconds);
    EXPECT_GE(dSeconds, c.minSeconds);

    const std::vector<std::string> lines = mount.newLogLines();
    ASSERT_EQ(lines.size(), c.lines.size()) << joinLines(lines);
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(startsWith(lines[i], c.lines[i])) << "line " << i << ": " << lines[i];
    EXPECT_TRUE(mount.home.everyLineStamped());

    // A healthy controller again (a vanished one comes back on a new port):
    // the same call succeeds. Let the rest of a long reply drain first.
    mount.sim->clearFaults();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (mount.sim->hungUp()) {
        std::string error;
        ASSERT_TRUE(mount.restartSimulator(error)) << error;
        ASSERT_EQ(mount.driver->terminateLink(), 0);
        ASSERT_EQ(mount.driver->establishLink(), 0) << joinLines(mount.newLogLines());
    }
    if (c.expectedCode != 0) {
        EXPECT_EQ(c.call(mount), 0) << joinLines(mount.newLogLines());
    }
    double dRa = 0.0, dDec = 0.0;
    EXPECT_EQ(mount.driver->raDec(dRa, dDec, false), 0);
    if (c.linkedFirst && !c.recoveryMoves) {
        // Fixed in the sky while tracking: the same position, a few seconds on.
        EXPECT_NEAR(dRa, dRaHealthy, 10.0 / 3600.0);
        EXPECT_NEAR(dDec, dDecHealthy, 10.0 / 3600.0);
    }
    EXPECT_EQ(mount.settingsWrites(), nWritesBefore);
    EXPECT_EQ(mount.sim->framingErrors(), 0) << joinLines(mount.simProblems());
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyControllerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             std::string strName = info.param.name;
                             for (char& ch : strName)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return strName;
                         });

} // namespace
