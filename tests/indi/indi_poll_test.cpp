// The INDI driver's position poll as the controller sees it: what each poll
// asks, its rhythm, guide pulses beside it, a silent controller and a lost line.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "indi_rig.h"

namespace {

using Clock = std::chrono::steady_clock;

// The commands of each poll: a poll starts with the position read's ":GR#".
std::vector<std::vector<SimCommand>> polls(const std::vector<SimCommand>& commands)
{
    std::vector<std::vector<SimCommand>> out;
    for (const SimCommand& c : commands) {
        if (c.text == ":GR#")
            out.emplace_back();
        if (!out.empty())
            out.back().push_back(c);
    }
    return out;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class IndiPollTest : public IndiRigTest<>
{
protected:
    // The server with the simulator, and what a client's mount logging turns
    // on: debugging and every level there is.
    void startLogged()
    {
        ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
        ASSERT_TRUE(rig.startServer()) << rig.serverLog();
        ASSERT_TRUE(rig.setProp("Tarvion.DEBUG.ENABLE=On"));
        ASSERT_TRUE(rig.waitFor(eq("DEBUG_LEVEL.DBG_ERROR", "1")));
        ASSERT_TRUE(rig.setProp("Tarvion.DEBUG_LEVEL.DBG_DEBUG;DBG_EXTRA_1=On;On"));
        ASSERT_TRUE(rig.setProp("Tarvion.LOGGING_LEVEL.LOG_DEBUG;LOG_EXTRA_1=On;On"));
        ASSERT_TRUE(rig.waitFor(eq("DEBUG_LEVEL.DBG_EXTRA_1", "1")));
    }

    void setPollPeriod(int ms)
    {
        ASSERT_TRUE(rig.setProp("Tarvion.POLLING_PERIOD.PERIOD_MS=" + std::to_string(ms)));
        ASSERT_TRUE(rig.waitFor(eq("POLLING_PERIOD.PERIOD_MS", std::to_string(ms))));
    }

    // Waits for n more polls than the simulator has seen so far.
    bool waitForPolls(size_t n, double timeoutSeconds = 30.0)
    {
        return rig.waitForCommand(":GR#", count(rig.simCommands(), ":GR#") + n, timeoutSeconds);
    }
};

TEST_F(IndiPollTest, WhileTrackingAPollIsThePositionReadAloneAndAsksNothingTwice)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(setPollPeriod(250));
    const size_t before = polls(rig.simCommands()).size();
    ASSERT_TRUE(waitForPolls(12));
    const std::vector<std::vector<SimCommand>> all = polls(rig.simCommands());
    // The last poll may not have finished yet.
    const std::vector<std::vector<SimCommand>> seen(all.begin() + static_cast<long>(before), all.end() - 1);
    ASSERT_GE(seen.size(), 10u);
    size_t plain = 0;
    for (const auto& poll : seen) {
        std::set<std::string> asked;
        for (const SimCommand& c : poll)
            EXPECT_TRUE(asked.insert(c.text).second) << c.text << " asked twice in one poll";
        // The position read with the supervision's four questions; now and then one more.
        EXPECT_GE(poll.size(), 6u);
        EXPECT_LE(poll.size(), 7u);
        plain += poll.size() == 6 ? 1 : 0;
    }
    EXPECT_GE(plain, seen.size() - 2) << "a fact read again at most once in a while";
}

TEST_F(IndiPollTest, TrackingAndPierSideAreShownInThePollThatChangesThem)
{
    ASSERT_NO_FATAL_FAILURE(start());

    // A client's command: read back at the next poll.
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_TRACK_STATE.TRACK_OFF=On"));
    ASSERT_TRUE(rig.waitForCommand("#:YSS0,0#"));
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_TRACK_STATE.TRACK_OFF", "1"), 10.0));
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_TRACK_STATE.TRACK_ON=On"));
    ASSERT_TRUE(rig.waitForCommand("#:YSS1,0#"));
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_TRACK_STATE.TRACK_ON", "1"), 10.0));

    // A goto west of the meridian takes the other side of the pier: shown
    // with the slew's end, in the same poll.
    EXPECT_EQ(rig.getProp("TELESCOPE_PIER_SIDE.PIER_WEST"), "On");
    const double ra = std::fmod(rig.getNumber("EQUATORIAL_EOD_COORD.RA") - 2.0 + 24.0, 24.0);
    char assignment[96];
    snprintf(assignment, sizeof(assignment), "Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=%.6f;30", ra);
    ASSERT_TRUE(rig.setProp(assignment));
    ASSERT_TRUE(rig.waitForCommand(":MS#"));
    ASSERT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "2"), 10.0));
    ASSERT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "1"), 60.0)) << rig.clientLog();
    EXPECT_EQ(rig.getProp("TELESCOPE_PIER_SIDE.PIER_EAST"), "On");
}

TEST_F(IndiPollTest, TheSupervisionsStopIsShownInTheSamePoll)
{
    // Ten sky minutes a second: the start, an hour east, reaches the meridian within seconds.
    const double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char clock[64];
    snprintf(clock, sizeof(clock), "TARVION_INDI_SKY_CLOCK=600,%.3f", epoch);
    ASSERT_NO_FATAL_FAILURE(start({"--speed", "600", "--slew", "20"}, {clock}));
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_MERIDIAN.STOP=On"));
    ASSERT_TRUE(rig.waitFor(eq("TARVION_MERIDIAN.STOP", "1")));

    ASSERT_TRUE(rig.waitForCommand("#:YSS0,0#", 1, 30.0)) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(eq("TELESCOPE_TRACK_STATE.TRACK_OFF", "1"), 10.0)) << rig.clientLog();
    const std::vector<SimCommand> commands = rig.simCommands();
    size_t stop = 0;
    while (stop < commands.size() && commands[stop].text != "#:YSS0,0#")
        stop++;
    ASSERT_LT(stop, commands.size());
    // Asked right after the stop, before the next poll's position read.
    bool askedBack = false;
    for (size_t i = stop + 1; i < commands.size() && commands[i].text != ":GR#"; i++)
        askedBack = askedBack || commands[i].text == "#:YGS#";
    EXPECT_TRUE(askedBack);
    EXPECT_NE(rig.clientLog().find("Tracking stopped by the mount"), std::string::npos);
}

TEST_F(IndiPollTest, ThePeriodIsKeptFromPollStartToPollStart)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (const int period : {250, 1000}) {
        SCOPED_TRACE(period);
        ASSERT_NO_FATAL_FAILURE(setPollPeriod(period));
        // The first poll at the new period.
        ASSERT_TRUE(waitForPolls(2));
        const std::vector<std::vector<SimCommand>> before = polls(rig.simCommands());
        const size_t n = period == 250 ? 16 : 6;
        ASSERT_TRUE(waitForPolls(n, 60.0));
        const std::vector<std::vector<SimCommand>> after = polls(rig.simCommands());
        const double first = before.back().front().ms;
        const double last = after[before.size() - 1 + n].front().ms;
        const double mean = (last - first) / static_cast<double>(n);
        // Re-armed after each poll, the period grew by the poll's own time (+2.5% at 1 s, +10% at 250 ms).
        EXPECT_NEAR(mean, period, period * 0.01);
    }
}

TEST_F(IndiPollTest, ClientsAreAnsweredAtOnceWhileTheControllerIsSilentAndPollsBackOff)
{
    ASSERT_NO_FATAL_FAILURE(start());
    rig.signalSimulator(SIGSTOP);
    ASSERT_TRUE(rig.waitForMessage("Reading the position failed", 20.0)) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "3"), 10.0));

    // Requests the driver answers itself, and a command the controller must answer.
    double longest = 0.0;
    const auto silentSince = Clock::now();
    // Spread over several poll periods, so that some come while a poll runs.
    for (int i = 0; i < 8; i++) {
        const std::string choice = i % 2 == 0 ? "ON_COORD_SET.SYNC" : "ON_COORD_SET.TRACK";
        const auto asked = Clock::now();
        ASSERT_TRUE(rig.setProp("Tarvion." + choice + "=On"));
        EXPECT_TRUE(rig.waitFor(eq(choice, "1"), 15.0));
        longest = std::max(longest, secondsSince(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    const auto asked = Clock::now();
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_ABORT_MOTION.ABORT=On"));
    EXPECT_TRUE(rig.waitFor(quoted("TELESCOPE_ABORT_MOTION._STATE") + "!=0", 10.0)) << rig.clientLog();
    const double abortSeconds = secondsSince(asked);
    std::printf("silent controller: longest property request %.2f s, abort refused after %.2f s\n", longest,
                abortSeconds);
    // Each used to wait for the poll's 2 s time-out, at every poll.
    EXPECT_LT(longest, 1.5);
    EXPECT_LT(abortSeconds, 2.5);
    // Time for the back-off to show: many periods of silence.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, 9.0 - secondsSince(silentSince))));

    const size_t before = count(rig.simCommands(), ":GR#");
    rig.signalSimulator(SIGCONT);
    EXPECT_TRUE(rig.waitForMessage("The controller answers again", 30.0)) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(eq("EQUATORIAL_EOD_COORD._STATE", "1"), 10.0));
    // What waited in the line while the simulator was held: the probes.
    const size_t probes = count(rig.simCommands(), ":GR#") - before;
    EXPECT_LE(probes, 6u) << "about 10 s of silence at 1 s polls";
    EXPECT_EQ(occurrences(rig.clientLog(), "Reading the position failed"), 1u) << rig.clientLog();
}

// The wire trace's lines, as the client's log holds them (XML-escaped).
std::vector<std::string> wireLines(const std::string& log)
{
    std::vector<std::string> lines;
    for (size_t at = log.find("[WIRE] "); at != std::string::npos; at = log.find("[WIRE] ", at + 1))
        lines.push_back(log.substr(at, log.find('"', at) - at));
    return lines;
}

TEST_F(IndiPollTest, ALowLatencyRequestThePortCannotTakeIsADebugNoteNotAWarning)
{
    ASSERT_NO_FATAL_FAILURE(startLogged());
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    // A pseudo-terminal has no low-latency setting: nothing the user can mend.
    ASSERT_TRUE(rig.waitForMessage("[DEBUG] Serial port")) << rig.clientLog();
    const std::string log = rig.clientLog();
    EXPECT_NE(log.find("low latency not supported"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARNING] Serial"), std::string::npos) << log;
}

TEST_F(IndiPollTest, TheWireTraceIsOffUntilItsOwnSwitchAndItsLinesSurviveAPanel)
{
    ASSERT_NO_FATAL_FAILURE(startLogged());
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_TRUE(wireLines(rig.clientLog()).empty()) << rig.clientLog();

    // Its own switch: commands and replies in the panel, with nothing a rich-text panel takes as markup.
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_WIRE_TRACE.ENABLE=On"));
    ASSERT_TRUE(rig.waitForMessage(" TX :GR#")) << rig.clientLog();
    ASSERT_TRUE(waitForPolls(1));
    ASSERT_TRUE(rig.waitForMessage(" RX ")) << rig.clientLog();
    const std::vector<std::string> on = wireLines(rig.clientLog());
    ASSERT_FALSE(on.empty());
    for (const std::string& line : on) {
        EXPECT_EQ(line.find("&lt;"), std::string::npos) << line;
        EXPECT_EQ(line.find("&amp;"), std::string::npos) << line;
        EXPECT_TRUE(line.find(" TX ") != std::string::npos || line.find(" RX ") != std::string::npos) << line;
    }

    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_WIRE_TRACE.DISABLE=On"));
    ASSERT_TRUE(rig.waitForMessage("Wire trace off")) << rig.clientLog();
    const size_t afterOff = wireLines(rig.clientLog()).size();
    ASSERT_TRUE(waitForPolls(2));
    EXPECT_EQ(wireLines(rig.clientLog()).size(), afterOff);
}

// Guide pulses behind a USB adapter that holds the controller's replies
// (the simulator's model), at the driver's poll periods: a poll's replies
// must never hold back a pulse's stop.
struct AdapterCase
{
    int latencyMs;
    int pollMs;
};

std::ostream& operator<<(std::ostream& out, const AdapterCase& c)
{
    return out << c.latencyMs << " ms adapter, " << c.pollMs << " ms polls";
}

class IndiPulseTest : public IndiPollTest, public ::testing::WithParamInterface<AdapterCase>
{
};

TEST_P(IndiPulseTest, EveryPulseStopsOnTimeBesideThePolls)
{
    const AdapterCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({"--slew", "20", "--adapter-latency", std::to_string(c.latencyMs)}));
    ASSERT_NO_FATAL_FAILURE(setPollPeriod(c.pollMs));
    ASSERT_TRUE(waitForPolls(2));
    const size_t from = rig.simCommands().size();
    // Long and short pulses, their ends spread over the poll rhythm: each
    // request goes out a step further after a poll has started.
    const int lengths[] = {200, 1000, 200, 1000, 200, 200};
    const size_t pulses = sizeof(lengths) / sizeof(lengths[0]);
    for (size_t i = 0; i < pulses; i++) {
        const int ms = lengths[i];
        ASSERT_TRUE(waitForPolls(1));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(c.pollMs * static_cast<int>(i) / static_cast<int>(pulses)));
        const size_t stops = count(rig.simCommands(), ":Qn#");
        ASSERT_TRUE(
            rig.setProp("Tarvion.TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N;TIMED_GUIDE_S=" + std::to_string(ms) + ";0"));
        ASSERT_TRUE(rig.waitForCommand(":Qn#", stops + 1, 10.0)) << rig.clientLog();
        ASSERT_TRUE(rig.waitFor(quoted("TELESCOPE_TIMED_GUIDE_NS._STATE") + "!=2", 10.0));
    }
    const std::vector<SimCommand> all = rig.simCommands();
    const std::vector<SimCommand> commands(all.begin() + static_cast<long>(from), all.end());
    std::vector<double> spacings;
    for (size_t i = 0; i < commands.size(); i++) {
        if (commands[i].text != ":Mn#")
            continue;
        for (size_t j = i + 1; j < commands.size(); j++) {
            if (commands[j].text == ":Qn#") {
                spacings.push_back(commands[j].ms - commands[i].ms);
                break;
            }
        }
    }
    ASSERT_EQ(spacings.size(), pulses);
    std::printf("pulse lateness, ms:");
    for (size_t i = 0; i < spacings.size(); i++)
        std::printf(" %+.1f", spacings[i] - lengths[i]);
    std::printf("\n");
    for (size_t i = 0; i < spacings.size(); i++) {
        SCOPED_TRACE(i);
        // The time stamps are the simulator's reads: a busy machine reads the
        // move late (the spacing shorter) or the stop late (longer), by up to
        // 11 ms with two cores shared by eight such tests and four busy loops;
        // on an idle machine under 1 ms. A stop that waited behind a poll's
        // replies (the 16 ms adapter) came 30 to 145 ms late.
        EXPECT_GE(spacings[i], lengths[i] - 25.0);
        EXPECT_LE(spacings[i], lengths[i] + 25.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Adapter, IndiPulseTest,
                         ::testing::Values(AdapterCase{16, 1000}, AdapterCase{16, 250}, AdapterCase{1, 1000},
                                           AdapterCase{1, 250}),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) {
                             return "Latency" + std::to_string(info.param.latencyMs) + "msPolls" +
                                    std::to_string(info.param.pollMs) + "ms";
                         });

// The cable pulled (the simulator gone, its pseudo-terminal closed): while
// idle, and while a manual move runs.
class IndiLineLossTest : public IndiPollTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(IndiLineLossTest, ALostLineIsAnAlertOnceWithIdleMotionAndConnectsAgain)
{
    const bool moving = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string port = rig.simulatorDevice();
    if (moving) {
        ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_NS.MOTION_NORTH=On"));
        ASSERT_TRUE(rig.waitForCommand(":Mn#"));
        ASSERT_TRUE(rig.waitFor(eq("TELESCOPE_MOTION_NS._STATE", "2"), 10.0));
    }
    const auto pulled = Clock::now();
    rig.signalSimulator(SIGKILL);
    rig.stopSimulator();

    // Noticed at the next poll.
    ASSERT_TRUE(rig.waitFor(eq("CONNECTION._STATE", "3"), 10.0)) << rig.clientLog();
    const double noticed = secondsSince(pulled);
    std::printf("line lost %s: Alert after %.2f s\n", moving ? "during a move" : "while idle", noticed);
    EXPECT_LT(noticed, 5.0);
    EXPECT_TRUE(rig.waitFor(eq("CONNECTION.CONNECT", "1") + " && " + eq("TELESCOPE_MOTION_NS._STATE", "0") + " && " +
                                eq("TELESCOPE_MOTION_NS.MOTION_NORTH", "0") + " && " +
                                eq("TELESCOPE_TIMED_GUIDE_NS._STATE", "0"),
                            10.0))
        << rig.clientLog();
    // Once, naming the port and what to look at; nothing more at later polls.
    ASSERT_TRUE(rig.waitForMessage("is gone")) << rig.clientLog();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string log = rig.clientLog();
    EXPECT_EQ(occurrences(log, "[ERROR]"), 1u) << log;
    EXPECT_NE(log.find("The line to the controller on " + port + " failed"), std::string::npos) << log;
    EXPECT_NE(log.find("the controller is gone (check the cable and its power)"), std::string::npos) << log;

    // Back without restarting the driver.
    ASSERT_TRUE(rig.startSimulator());
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.DISCONNECT=On"));
    ASSERT_TRUE(rig.waitFor(eq("CONNECTION.DISCONNECT", "1") + " && " + quoted("CONNECTION._STATE") + "!=3", 10.0))
        << rig.clientLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    EXPECT_TRUE(rig.waitFor(eq("CONNECTION._STATE", "1") + " && " + eq("EQUATORIAL_EOD_COORD._STATE", "1"), 10.0))
        << rig.clientLog();
    EXPECT_TRUE(waitForPolls(2));
}

INSTANTIATE_TEST_SUITE_P(Cable, IndiLineLossTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("DuringAMove") : std::string("WhileIdle");
                         });

} // namespace
