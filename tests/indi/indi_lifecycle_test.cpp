// Every way the INDI driver can end while the mount moves by hand or by a
// guide pulse: the stop reaches the controller before the driver is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "indi_rig.h"

namespace {

// What the simulator's record of commands leaves moving: each axis's direction, 0 when still.
struct MovingAxes
{
    int ra = 0;
    int dec = 0;
    bool still() const { return ra == 0 && dec == 0; }
};

MovingAxes movingAxes(const std::vector<SimCommand>& commands)
{
    MovingAxes axes;
    for (const SimCommand& command : commands) {
        std::string text = command.text;
        if (!text.empty() && text[0] == '#')
            text.erase(0, 1);
        if (text == ":Q#") {
            axes = MovingAxes();
        } else if (text.size() == 4 && text[0] == ':' && text[3] == '#' && (text[1] == 'M' || text[1] == 'Q')) {
            const char c = text[2];
            const int sign = c == 'n' || c == 'w' ? 1 : -1;
            int& axis = c == 'n' || c == 's' ? axes.dec : axes.ra;
            if (c != 'n' && c != 's' && c != 'e' && c != 'w')
                continue;
            // A stop ends only the motion in its own direction, as the controller does.
            if (text[1] == 'M')
                axis = sign;
            else if (axis == sign)
                axis = 0;
        }
    }
    return axes;
}

enum class Motion { ManualMove, GuidePulse };

enum class Ending { DriverHangUp, ServerAndDriverHangUp, DriverTerminate, DriverInterrupt, ServerKilled };

struct EndingCase
{
    const char* name;
    Motion motion;
    Ending ending;
};

std::ostream& operator<<(std::ostream& out, const EndingCase& c)
{
    return out << c.name;
}

using IndiEndingTest = IndiRigTest<::testing::TestWithParam<EndingCase>>;

TEST_P(IndiEndingTest, StopsTheMovingAxisBeforeTheDriverEnds)
{
    const EndingCase& c = GetParam();
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    const pid_t server = rig.serverPid();
    const pid_t driver = rig.driverPid();
    ASSERT_GT(driver, 0);

    if (c.motion == Motion::ManualMove) {
        ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_NS.MOTION_NORTH=On"));
        ASSERT_TRUE(rig.waitForCommand(":Mn#")) << rig.clientLog();
    } else {
        // Far longer than the test: only the ending can stop it.
        ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_W;TIMED_GUIDE_E=50000;0"));
        ASSERT_TRUE(rig.waitForCommand(":Mw#")) << rig.clientLog();
    }
    ASSERT_FALSE(movingAxes(rig.simCommands()).still());

    const auto ended = std::chrono::steady_clock::now();
    switch (c.ending) {
    case Ending::DriverHangUp: kill(driver, SIGHUP); break;
    case Ending::ServerAndDriverHangUp:
        // What a closed terminal or SSH session sends to both, in either order.
        kill(driver, SIGHUP);
        kill(server, SIGHUP);
        break;
    case Ending::DriverTerminate: kill(driver, SIGTERM); break;
    case Ending::DriverInterrupt: kill(driver, SIGINT); break;
    case Ending::ServerKilled:
        // The driver reads the end of its input.
        kill(server, SIGKILL);
        break;
    }
    ASSERT_TRUE(IndiRig::waitForEnd(driver, 20.0)) << "the driver still runs";
    const double driverGone = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();

    // The controller's record may lag the driver's end by its own log's write.
    const bool still = IndiRig::waitUntil([this] { return movingAxes(rig.simCommands()).still(); }, 3.0);
    EXPECT_TRUE(still) << "the mount was left moving";
    std::printf("%s: driver gone %.2f s after the ending, mount %s\n", c.name, driverGone,
                still ? "stopped" : "LEFT MOVING");
}

const EndingCase ENDINGS[] = {
    {"MoveDriverHangUp", Motion::ManualMove, Ending::DriverHangUp},
    {"MoveServerAndDriverHangUp", Motion::ManualMove, Ending::ServerAndDriverHangUp},
    {"MoveDriverTerminate", Motion::ManualMove, Ending::DriverTerminate},
    {"MoveDriverInterrupt", Motion::ManualMove, Ending::DriverInterrupt},
    {"MoveServerKilled", Motion::ManualMove, Ending::ServerKilled},
    {"PulseDriverHangUp", Motion::GuidePulse, Ending::DriverHangUp},
    {"PulseServerAndDriverHangUp", Motion::GuidePulse, Ending::ServerAndDriverHangUp},
    {"PulseDriverTerminate", Motion::GuidePulse, Ending::DriverTerminate},
    {"PulseDriverInterrupt", Motion::GuidePulse, Ending::DriverInterrupt},
    {"PulseServerKilled", Motion::GuidePulse, Ending::ServerKilled},
};

INSTANTIATE_TEST_SUITE_P(Endings, IndiEndingTest, ::testing::ValuesIn(ENDINGS),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

} // namespace
