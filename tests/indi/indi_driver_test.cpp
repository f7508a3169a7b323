// indi_tarvion_telescope as an INDI client sees it: indiserver with the built
// driver and plug-in, INDI's command-line clients, the simulated controller on
// a pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "indi_rig.h"

namespace {

// The time of the first command at or after an index, and its index.
const SimCommand* find(const std::vector<SimCommand>& commands, const std::string& text, size_t from = 0,
                       size_t* index = nullptr)
{
    // The result points into the vector passed in, so it is good only as long as that vector is.
    // The index is left alone when nothing is found. Because the start is passed by value, a
    // caller may use one variable for both the start and the index.
    for (size_t i = from; i < commands.size(); i++) {
        if (commands[i].text == text) {
            if (index)
                *index = i;
            return &commands[i];
        }
    }
    return nullptr;
}

using IndiDriverTest = IndiRigTest<>;

TEST_F(IndiDriverTest, ConnectsAndGoesToATargetWhosePositionIsReadBack)
{
    // A fatal assertion inside start() would only leave start() itself; the wrapper ends the test
    // too.
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(rig.getProp("TARVION_FIRMWARE.VERSION"), "V5.74a");

    // The simulator starts an hour east of the meridian; go two hours east, higher up.
    const double ra = std::fmod(rig.getNumber("EQUATORIAL_EOD_COORD.RA") + 1.0, 24.0);
    const double dec = 35.0;
    char assignment[96];
    // Both coordinates go in one assignment, names and values each separated by a semicolon, so
    // the driver receives one complete target: RA;DEC=6.500000;35.000000.
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;%.6f", ra, dec);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig.setProp(assignment));
    // Seeing the slew command first ties the wait below to this goto and not to a state shown
    // before it. State 1 is INDI's Ok, 0 Idle, 2 Busy and 3 Alert.
    ASSERT_TRUE(rig.waitForCommand(":MS#"));
    ASSERT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "1"), 60.0)) << rig.clientLog();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The duration is only recorded and printed; the one limit on it is the 60 seconds of the wait
    // above.
    RecordProperty("goto_seconds", std::to_string(seconds));
    std::printf("goto to the end of the slew: %.2f s\n", seconds);

    // The controller reports whole seconds of RA and arcseconds of Dec.
    EXPECT_NEAR(rig.getNumber("EQUATORIAL_EOD_COORD.RA"), ra, 2.0 / 3600.0);
    // One arcminute is allowed here, and two seconds of RA above.
    EXPECT_NEAR(rig.getNumber("EQUATORIAL_EOD_COORD.DEC"), dec, 1.0 / 60.0);
    // East of the meridian, not beyond the pole: the mount is west of the pier.
    EXPECT_EQ(rig.getProp("TELESCOPE_PIER_SIDE.PIER_WEST"), "On");
}

TEST_F(IndiDriverTest, SyncsOnTheCoordinatesGiven)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The wrap keeps the RA below 24 hours: 23.9 + 0.25 = 24.15 becomes 0.15.
    const double ra = std::fmod(rig.getNumber("EQUATORIAL_EOD_COORD.RA") + 0.25, 24.0);
    // This switch decides what the next coordinates mean, so it has to be set before they are
    // sent.
    ASSERT_TRUE(rig.setProp("Tarvion.ON_COORD_SET.SYNC=On"));
    char assignment[96];
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;%.6f", ra, 25.5);
    ASSERT_TRUE(rig.setProp(assignment));
    ASSERT_TRUE(rig.waitForCommand("#:CM#"));
    char expression[160];
    // The position has to come back from the driver within 0.001 h, or 3.6 seconds of RA, and 0.01
    // degrees, or 36 arcseconds of Dec.
    snprintf(expression, sizeof(expression), "abs(%s-%.6f)<0.001 && abs(%s-25.5)<0.01",
             quoted("EQUATORIAL_EOD_COORD.RA").c_str(), ra, quoted("EQUATORIAL_EOD_COORD.DEC").c_str());
    EXPECT_TRUE(rig.waitFor(expression)) << rig.clientLog();
    // A sync must not move the mount, so no slew command may have been sent.
    EXPECT_EQ(count(rig.simCommands(), ":MS#"), 0u);
}

TEST_F(IndiDriverTest, AbortStopsASlewHalfWay)
{
    // A slow slew: a minute from Dec +20 to +80.
    ASSERT_NO_FATAL_FAILURE(start({"--slew", "1"}));
    // The target keeps the current RA, which leaves the long way in Dec as the slew to interrupt.
    const double ra = rig.getNumber("EQUATORIAL_EOD_COORD.RA");
    char assignment[96];
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;80", ra);
    ASSERT_TRUE(rig.setProp(assignment));
    ASSERT_TRUE(rig.waitForCommand(":MS#"));
    // Busy must be seen before the abort is sent, or the test could pass without a running slew.
    ASSERT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "2")));

    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_ABORT_MOTION.ABORT=On"));
    EXPECT_TRUE(rig.waitForCommand(":Q#", 1, 10.0));
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_ABORT_MOTION._STATE", "1"), 10.0));
    // Any state but Busy will do, as long as the slew is no longer shown as running.
    EXPECT_TRUE(rig.waitFor(quoted("EQUATORIAL_EOD_COORD._STATE") + "!=2", 10.0));
    // The target was 80, so a Dec below 75 shows that the mount stopped on the way and did not
    // simply arrive.
    EXPECT_LT(rig.getNumber("EQUATORIAL_EOD_COORD.DEC"), 75.0);
}

TEST_F(IndiDriverTest, TrackModesAndTrackingOnOffReachTheController)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The property to set, the switch that must then be on, and the command expected at the
    // controller; a null command means that none may be sent.
    struct Case
    {
        const char* assignment;
        const char* shown;
        const char* command;
    };
    // The order of the cases matters. Sidereal is chosen while tracking is off, so it sends
    // nothing, and its command goes out only with the TRACK_ON that follows.
    const Case cases[] = {
        {"TELESCOPE_TRACK_MODE.TRACK_LUNAR=On", "TELESCOPE_TRACK_MODE.TRACK_LUNAR", "#:YSS2,0#"},
        {"TELESCOPE_TRACK_MODE.TRACK_SOLAR=On", "TELESCOPE_TRACK_MODE.TRACK_SOLAR", "#:YSS3,0#"},
        {"TELESCOPE_TRACK_STATE.TRACK_OFF=On", "TELESCOPE_TRACK_STATE.TRACK_OFF", "#:YSS0,0#"},
        {"TELESCOPE_TRACK_MODE.TRACK_SIDEREAL=On", "TELESCOPE_TRACK_MODE.TRACK_SIDEREAL", nullptr},
        {"TELESCOPE_TRACK_STATE.TRACK_ON=On", "TELESCOPE_TRACK_STATE.TRACK_ON", "#:YSS1,0#"},
    };
    // How often each command has been expected so far. If a case repeated a command, it would wait
    // for the second one instead of being satisfied by the first.
    std::map<std::string, size_t> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assignment);
        // All four tracking commands are added up, so a wrong or additional one is noticed as well
        // as the expected one.
        const size_t before = count(rig.simCommands(), "#:YSS0,0#") + count(rig.simCommands(), "#:YSS1,0#") +
                              count(rig.simCommands(), "#:YSS2,0#") + count(rig.simCommands(), "#:YSS3,0#");
        ASSERT_TRUE(rig.setProp(std::string("Tarvion.") + c.assignment));
        if (c.command) {
            EXPECT_TRUE(rig.waitForCommand(c.command, ++sent[c.command], 10.0));
        }
        // The poll reads the mode back from the controller.
        EXPECT_TRUE(rig.waitFor(eq(c.shown, "1"), 10.0)) << rig.clientLog();
        // Counted only after the new mode is shown, by which time the command belonging to it has
        // been sent.
        const size_t after = count(rig.simCommands(), "#:YSS0,0#") + count(rig.simCommands(), "#:YSS1,0#") +
                             count(rig.simCommands(), "#:YSS2,0#") + count(rig.simCommands(), "#:YSS3,0#");
        EXPECT_EQ(after - before, c.command ? 1u : 0u) << "a mode chosen while tracking is off waits for it";
    }
}

TEST_F(IndiDriverTest, GuidePulsesMoveForTheirLengthAndAPulseOnTheOtherAxisWaitsItsTurn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The values are milliseconds: 1500 to the north and none to the south.
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N;TIMED_GUIDE_S=1500;0"));
    // Sent without waiting, while the north pulse should still be running, so this one has to
    // queue.
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_W;TIMED_GUIDE_E=600;0"));
    // The west stop is the last command of the sequence; once it is there, the log holds both
    // pulses.
    ASSERT_TRUE(rig.waitForCommand(":Qw#", 1, 20.0)) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(
        eq("TELESCOPE_TIMED_GUIDE_NS._STATE", "0") + " && " + eq("TELESCOPE_TIMED_GUIDE_WE._STATE", "0"), 10.0));

    // One copy serves all the searches below, since the pointers and the index refer to it.
    const std::vector<SimCommand> commands = rig.simCommands();
    // Carries the position from one search to the next. Each starts where the previous one hit, so
    // the four finds also prove the order: north start, north stop, west start, west stop.
    size_t at = 0;
    const SimCommand* north = find(commands, ":Mn#", 0, &at);
    ASSERT_NE(north, nullptr);
    const SimCommand* northStop = find(commands, ":Qn#", at, &at);
    ASSERT_NE(northStop, nullptr);
    const SimCommand* west = find(commands, ":Mw#", at, &at);
    ASSERT_NE(west, nullptr) << "the west pulse starts after the north one stopped";
    const SimCommand* westStop = find(commands, ":Qw#", at, &at);
    ASSERT_NE(westStop, nullptr);

    // Never cut short; late by no more than a busy machine's scheduling.
    EXPECT_GE(northStop->ms - north->ms, 1490.0);
    // For the 1500 ms pulse this allows 10 ms less and 1000 ms more; the 600 ms pulse below gets
    // the same margins.
    EXPECT_LE(northStop->ms - north->ms, 2500.0);
    EXPECT_GE(westStop->ms - west->ms, 590.0);
    EXPECT_LE(westStop->ms - west->ms, 1600.0);
    // Every direction that moved was stopped.
    for (const char* direction : {"n", "s", "e", "w"})
        EXPECT_EQ(count(commands, std::string(":M") + direction + "#"),
                  count(commands, std::string(":Q") + direction + "#"))
            << direction;
}

TEST_F(IndiDriverTest, ParksAtTheControllersPositionAndUnparks)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_PARK.PARK=On"));
    ASSERT_TRUE(rig.waitForCommand("#:YH#"));
    // The switch and the Ok state are asked for together, so a park still under way does not count
    // as done.
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_PARK.PARK", "1") + " && " + eq("TELESCOPE_PARK._STATE", "1"), 60.0))
        << rig.clientLog();
    // The simulator parks at the visible pole.
    EXPECT_NEAR(rig.getNumber("EQUATORIAL_EOD_COORD.DEC"), 90.0, 0.1);

    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_PARK.UNPARK=On"));
    ASSERT_TRUE(rig.waitForCommand("#:YL#"));
    // The unpark is complete only when tracking is on again as well.
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_PARK.UNPARK", "1") + " && " + eq("TELESCOPE_PARK._STATE", "1") + " && " +
                                eq("TELESCOPE_TRACK_STATE.TRACK_ON", "1"),
                            30.0))
        << rig.clientLog();
}

// As planetarium programs send them: an unpark and a goto back to back. The
// goto must not be refused as one while parked.
TEST_F(IndiDriverTest, AGotoRightAfterTheUnparkRuns)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_PARK.PARK=On"));
    ASSERT_TRUE(rig.waitFor(eq("TELESCOPE_PARK.PARK", "1") + " && " + eq("TELESCOPE_PARK._STATE", "1"), 60.0))
        << rig.clientLog();
    // Twelve hours from the parked RA, wrapped into the day: 15 + 12 = 27 becomes 3.
    const double ra = std::fmod(rig.getNumber("EQUATORIAL_EOD_COORD.RA") + 12.0, 24.0);
    char assignment[96];
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;60", ra);
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_PARK.UNPARK=On"));
    // There is deliberately no wait after the unpark: waiting for its end here would remove the
    // very case this test is about.
    ASSERT_TRUE(rig.setProp(assignment));
    ASSERT_TRUE(rig.waitForCommand(":MS#")) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "1") + " && " + eq("TELESCOPE_PARK.UNPARK", "1"), 60.0))
        << rig.clientLog();
    // A goto that was refused first and worked later would still leave this text in the log.
    EXPECT_EQ(rig.clientLog().find("Please unpark"), std::string::npos) << rig.clientLog();
}

TEST_F(IndiDriverTest, ChangedSettingsAreStillSetAfterTheDriverRestarts)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_LIMITS.EAST;WEST;FLIP_HOUR=-1.5;2.25;0.5"));
    // The Ok state shows that the driver accepted the values; they must have been taken before the
    // restart can test that they were kept.
    ASSERT_TRUE(rig.waitFor(eq("TARVION_LIMITS._STATE", "1") + " && " + eq("TARVION_LIMITS.WEST", "2.25")))
        << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_MERIDIAN.CONTINUE_FLIP=On"));
    ASSERT_TRUE(rig.waitFor(eq("TARVION_MERIDIAN._STATE", "1") + " && " + eq("TARVION_MERIDIAN.CONTINUE_FLIP", "1")));
    // A rate pair goes to the controller through its "Set" button.
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_CENTRE_RATE.RA;DEC=12;14"));
    EXPECT_TRUE(rig.waitForCommand("#:YSB12,14#", 1, 10.0));
    EXPECT_TRUE(rig.waitFor(eq("TARVION_CENTRE_RATE._STATE", "1") + " && " + eq("TARVION_CENTRE_RATE.DEC", "14")));

    // The driver's process ends with the server, so whatever is shown afterwards must have been
    // kept outside it.
    rig.stopServer();
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    // One expression for both checks, before and after connecting, so connecting must not replace
    // the stored values with others.
    const std::string stored = eq("TARVION_LIMITS.EAST", "-1.5") + " && " + eq("TARVION_LIMITS.WEST", "2.25") + " && " +
                               eq("TARVION_LIMITS.FLIP_HOUR", "0.5") + " && " +
                               eq("TARVION_MERIDIAN.CONTINUE_FLIP", "1");
    // Nothing has been read from the controller yet, so these values can only come from what was
    // stored.
    EXPECT_TRUE(rig.waitFor(stored, 10.0)) << "before connecting";
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    // The centre rate is checked only once the mount is connected.
    EXPECT_TRUE(rig.waitFor(stored + " && " + eq("TARVION_CENTRE_RATE.RA", "12"), 10.0)) << "after connecting";
}

TEST_F(IndiDriverTest, ARefusedGotoIsAnAlertWithTheControllersText)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const double ra = rig.getNumber("EQUATORIAL_EOD_COORD.RA");
    char assignment[96];
    // This target lies below the simulated site's horizon, so the controller answers the slew
    // command with a refusal.
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;-80", ra);
    ASSERT_TRUE(rig.setProp(assignment));
    EXPECT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "3"), 10.0));
    ASSERT_TRUE(rig.waitForMessage("Object below horizon")) << rig.clientLog();
    const std::string log = rig.clientLog();
    // Exactly one error line: the same refusal must not be reported a second time.
    EXPECT_EQ(occurrences(log, "[ERROR]"), 1u) << log;
    // The quotes around the controller's answer appear escaped in the client's log, so the
    // expected text has to be escaped too.
    EXPECT_NE(
        log.find("Goto failed: error 229, slew refused; the controller answered &quot;1Object below horizon#&quot;"),
        std::string::npos)
        << log;
    // The alert outlasts the next position poll; it stays until the next command.
    ASSERT_TRUE(rig.waitForCommand(":GR#", count(rig.simCommands(), ":GR#") + 1, 10.0));
    // The count is taken afresh, so this is a further read. Once it is seen, the poll with the
    // previous read has had its chance to overwrite the alert.
    ASSERT_TRUE(rig.waitForCommand(":GR#", count(rig.simCommands(), ":GR#") + 1, 10.0));
    EXPECT_EQ(rig.getProp("EQUATORIAL_EOD_COORD._STATE"), "Alert");
}

TEST_F(IndiDriverTest, ThePlugInFlipsTheMountWhenItTracksPastTheMeridian)
{
    // Ten sky minutes a second: the simulator's start, an hour east of the
    // meridian, reaches it within seconds. Both clocks read real time at the epoch.
    const double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char clock[64];
    // The driver gets the same speed-up of 600 as the simulator below, together with the moment at
    // which fast and real time agree. At different rates the two would soon disagree about the
    // hour angle. An hour of sky passes in 3600 / 600 = 6 seconds.
    snprintf(clock, sizeof(clock), "TARVION_INDI_SKY_CLOCK=600,%.3f", epoch);
    ASSERT_NO_FATAL_FAILURE(start({"--speed", "600", "--slew", "20"}, {clock}));
    const double dec = rig.getNumber("EQUATORIAL_EOD_COORD.DEC");
    // Pins down the side before the flip, so that PIER_EAST below is a real change.
    EXPECT_EQ(rig.getProp("TELESCOPE_PIER_SIDE.PIER_WEST"), "On");

    // Nobody asks for a slew: the plug-in's supervision starts the flip from a position read.
    ASSERT_TRUE(rig.waitForCommand(":MS#", 1, 30.0)) << rig.clientLog();
    EXPECT_TRUE(rig.waitForMessage("Meridian flip")) << rig.clientLog();
    // Both are needed: the mount has changed sides and the slew that took it there has ended.
    EXPECT_TRUE(
        rig.waitFor(eq("TELESCOPE_PIER_SIDE.PIER_EAST", "1") + " && " + eq("EQUATORIAL_EOD_COORD._STATE", "1"), 30.0))
        << rig.clientLog();
    // A flip reaches the same place in the sky from the other side, so the declination must be the
    // one from before.
    EXPECT_NEAR(rig.getNumber("EQUATORIAL_EOD_COORD.DEC"), dec, 1.0 / 60.0);
    // Once flipped, the next reads leave the mount alone.
    ASSERT_TRUE(rig.waitForCommand(":GR#", count(rig.simCommands(), ":GR#") + 2, 10.0));
    // Still one slew command after two more position reads: the supervision looked again and did
    // not start a second flip.
    EXPECT_EQ(count(rig.simCommands(), ":MS#"), 1u);
}

} // namespace
