// tarvion-host as a user runs it: the built program and plug-in, over a real
// pseudo-terminal, against the simulated controller.

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_rig.h"
#include "temp_dir.h"
#include "text_files.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "simulator.h"
#include "sky_clock.h"

// Runs the built host as a child process and judges it by its exit status, its two output streams
// and what the simulated controller received. runHost starts the program and collects a RunResult,
// and jsonLines and stepObject pick the object of one step out of a --json run. Tests based on
// HostEndToEnd start the simulator before the host, since the host needs its port, and look at its
// state and received commands afterwards. HostMeridian has no such simulator and passes --simulate
// to the host instead.
extern char** environ;

namespace {

struct RunResult
{
    // Stays -1 when the pipes cannot be made; otherwise it is the exit status, or 128 plus the
    // signal number.
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

// Runs the host with HOME (the plug-in's log) and the settings folder in
// dir, and without a display.
RunResult runHost(const std::vector<std::string>& args, const std::string& strDir, double dTimeoutSeconds = 45.0)
{
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        const std::string strVar = *p;
        // The name is compared whole, up to the "=", so a variable such as HOMEPAGE is not dropped
        // for beginning with HOME.
        const std::string strName = strVar.substr(0, strVar.find('='));
        if (strName == "HOME" || strName == "XDG_CONFIG_HOME" || strName == "XDG_STATE_HOME" || strName == "DISPLAY" ||
            strName == "WAYLAND_DISPLAY" || strName == "QT_QPA_PLATFORM")
            continue;
        env.push_back(strVar);
    }
    // HOME and the config folder are set anew, after the inherited values were left out above, so
    // no name appears twice. The state folder and the display variables remain unset.
    env.push_back("HOME=" + strDir);
    env.push_back("XDG_CONFIG_HOME=" + strDir + "/config");
    std::vector<std::string> argv;
    argv.push_back(TARVION_HOST_PATH);
    argv.insert(argv.end(), args.begin(), args.end());

    int outPipe[2];
    int errPipe[2];
    RunResult result;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return result;
    ChildLaunch launch;
    launch.argv = argv;
    launch.env = env;
    launch.nOutFd = outPipe[1];
    launch.nErrFd = errPipe[1];
    // The parent closes its copies of the write ends right after the start. With one still open
    // here, the reads would never see end-of-file and the loop would run until its deadline.
    const pid_t pid = startChild(launch);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(dTimeoutSeconds);
    // Both pipes are watched together: were one read to its end first, a child that filled the
    // other would block and neither side would go on.
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int nOpen = 2;
    // The loop ends when both pipes have reached end-of-file, so output still in a pipe after the
    // child's exit is not lost.
    while (nOpen > 0) {
        // A host that hangs is killed, and what it printed until then is kept for the failure
        // message. Its status becomes 128 + 9 = 137.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        // The wait is cut to 100 ms so that the deadline is checked even while the child prints
        // nothing.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            // A closed pipe may report POLLHUP without POLLIN. It must still be read, because the
            // read that returns 0 is what closes it here.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? result.strOut : result.strErr).append(buf, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips an entry with a negative descriptor, and the clean-up below uses the
                // same mark to avoid closing it twice.
                fds[i].fd = -1;
                nOpen--;
            }
        }
    }
    // This finds something to close only after a timeout, when a pipe had not yet reached its end.
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            ::close(fd.fd);
    }
    int nStatus = 0;
    // Waiting also removes the ended child from the process table. A program that could not be
    // executed shows up here as 127, from startChild.
    waitpid(pid, &nStatus, 0);
    result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    return result;
}

// A line that is not JSON fails the test but still adds an empty object, so the number of objects
// stays the number of lines.
std::vector<QJsonObject> jsonLines(const std::string& strOut)
{
    std::vector<QJsonObject> objects;
    std::istringstream in(strOut);
    std::string strLine;
    while (std::getline(in, strLine)) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(strLine), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "not JSON: " << strLine;
        objects.push_back(doc.object());
    }
    return objects;
}

// Returns the first match, so a step given twice is seen once. Without a match the test fails, and
// the empty object lets the remaining checks run on their default values.
QJsonObject stepObject(const std::vector<QJsonObject>& objects, const char* pszStep)
{
    for (const QJsonObject& o : objects) {
        if (o.value("step").toString() == QLatin1String(pszStep))
            return o;
    }
    ADD_FAILURE() << "no JSON object for step " << pszStep;
    return QJsonObject();
}

class HostEndToEnd : public HostRig
{
protected:
    void SetUp() override { startSimulator(); }
};

TEST_F(HostEndToEnd, ReadStepsReportWhatTheControllerHolds)
{
    const RunResult r = runHost(withPort({"--json", "firmware", "position", "tracking", "pier", "limits"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    const std::vector<QJsonObject> objects = jsonLines(r.strOut);
    // Five steps, plus the link before them and the unlink after them.
    ASSERT_EQ(objects.size(), 7u) << r.strOut;
    EXPECT_EQ(objects.front().value("step").toString(), "link");
    EXPECT_EQ(objects.front().value("port").toString().toStdString(), pSim->slavePath());
    EXPECT_EQ(objects.back().value("step").toString(), "unlink");
    // The default of -1 makes a missing code fail; with the usual default of 0 it would look like
    // success.
    for (const QJsonObject& o : objects)
        EXPECT_EQ(o.value("code").toInt(-1), 0);

    EXPECT_EQ(stepObject(objects, "firmware").value("firmware").toString(), "V5.74a");
    const tarvion::SimState state = pSim->state();
    // A tenth of a minute is 6 seconds, so RA may be off by one such unit and half a second, 6.5 /
    // 3600 hours. Declination has 2 / 3600 of a degree, or 2 arcseconds.
    const QJsonObject position = stepObject(objects, "position");
    // The first read comes before the switch to the long format: RA in tenths of a minute.
    EXPECT_NEAR(position.value("ra").toDouble(), state.raHours, 6.5 / 3600.0);
    EXPECT_NEAR(position.value("dec").toDouble(), state.decDeg, 2.0 / 3600.0);
    EXPECT_EQ(stepObject(objects, "tracking").value("mode").toString(), "sidereal");
    // The defaults here and in the next check are the wrong answers, true and -1, so a missing
    // field cannot pass.
    EXPECT_FALSE(stepObject(objects, "pier").value("beyond_the_pole").toBool(true));
    EXPECT_EQ(stepObject(objects, "limits").value("east").toDouble(-1), 0.0);
    // Firmware 5: the rates read back at link are the controller's.
    EXPECT_EQ(pSim->framingErrors(), 0);
}

TEST_F(HostEndToEnd, GotoSlewsThereWithProgressAndEndsOnTarget)
{
    // The hour angle "-1:30" is -1.5 hours and "+45*30" is 45.5 degrees, the values compared with
    // the simulator's state below.
    const RunResult r = runHost(withPort({"goto", "ha:-1:30", "+45*30", "position"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strErr.find("goto: slewing"), std::string::npos) << r.strErr;
    EXPECT_NE(r.strOut.find("goto: arrived after"), std::string::npos) << r.strOut;
    const tarvion::SimState state = pSim->state();
    EXPECT_FALSE(state.slewing);
    EXPECT_NEAR(state.decDeg, 45.5, 1.0 / 3600.0);
    EXPECT_NEAR(state.hourAngleHours, -1.5, 60.0 / 3600.0);

    const std::vector<std::string> commands = pSim->receivedCommands();
    bool bSawTarget = false;
    // The three commands must follow one another directly, so the slew is for this target. RA is
    // matched by its start alone, because its value depends on the sidereal time of the run.
    // Writing i + 2 < size() avoids the wrap-around that size() - 2 would give for a short list.
    for (size_t i = 0; i + 2 < commands.size(); i++) {
        if (commands[i].rfind("#:Sr ", 0) == 0 && commands[i + 1] == "#:Sd +45*30:00#" && commands[i + 2] == ":MS#")
            bSawTarget = true;
    }
    EXPECT_TRUE(bSawTarget);
}

TEST_F(HostEndToEnd, MoveSelectsTheRateMovesAndStops)
{
    // The two moves name their rate in different ways: "centre" must arrive as "#:RC#" and the
    // number 0 as "#:RG#".
    const RunResult r = runHost(withPort({"move", "east", "centre", "0.3", "move", "south", "0", "0.1"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    const std::vector<std::string> expected = {"#:RC#", ":Me#", ":Qe#", "#:RG#", ":Ms#", ":Qs#"};
    // The last stop has no reply: the host may be gone before the simulator has read it.
    std::vector<std::string> moves;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The list is fetched and filtered afresh on each pass, hence the clear; otherwise the earlier
    // commands would be counted again.
    do {
        moves.clear();
        for (const std::string& c : pSim->receivedCommands()) {
            if (c.rfind("#:R", 0) == 0 || c.rfind(":M", 0) == 0 || c.rfind(":Q", 0) == 0)
                moves.push_back(c);
        }
        // More commands than expected also end the wait, and the comparison after the loop then
        // fails on them.
        if (moves.size() >= expected.size())
            break;
        // The pause leaves the simulator time to read; after ten seconds the loop gives up and the
        // comparison shows what is missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(moves, expected);
}

TEST_F(HostEndToEnd, ParkThenUnpark)
{
    // Two separate runs of the host meet the same simulator, so the parked state has to last in
    // the controller between them.
    RunResult r = runHost(withPort({"park"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("park: parked after"), std::string::npos) << r.strOut;
    EXPECT_TRUE(pSim->state().parked);
    r = runHost(withPort({"unpark"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_FALSE(pSim->state().parked);
}

TEST_F(HostEndToEnd, TrackAndSyncReachTheController)
{
    const RunResult r =
        runHost(withPort({"--json", "track", "lunar", "tracking", "sync", "6:00:00", "-10*00:00"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_EQ(stepObject(jsonLines(r.strOut), "tracking").value("mode").toString(), "lunar");
    const tarvion::SimState state = pSim->state();
    // Mode 2 is how the simulator's state holds "lunar", so the rate is checked at the controller
    // as well as in the host's own report.
    EXPECT_EQ(state.trackingMode, 2);
    EXPECT_NEAR(state.decDeg, -10.0, 1.0 / 3600.0);
}

TEST_F(HostEndToEnd, PortComesFromTheSettingsFileWithoutAnOption)
{
    // The port is given in the file alone: withPort is left out, so a successful run proves that
    // the name was read from there.
    writeFile(settingsFile(), "[TarvionX2]\nSERIALPORT=" + pSim->slavePath() + "\n");
    const RunResult r = runHost({"--settings", settingsFile(), "firmware"}, dir.path());
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    EXPECT_NE(r.strOut.find("firmware: V5.74a"), std::string::npos) << r.strOut;
}

TEST_F(HostEndToEnd, PortStepStoresTheNameWithoutLinking)
{
    const RunResult r = runHost({"--settings", settingsFile(), "port", "/dev/ttyTARVION0"}, dir.path());
    EXPECT_EQ(r.nExit, 0) << r.strErr;
    // The simulator is running but must receive nothing, which together with the absent "link:"
    // line shows that the step did not open a link.
    EXPECT_TRUE(pSim->receivedCommands().empty());
    EXPECT_EQ(r.strOut.find("link:"), std::string::npos) << r.strOut;
    EXPECT_NE(readFile(settingsFile()).find("SERIALPORT=/dev/ttyTARVION0"), std::string::npos);
}

TEST_F(HostEndToEnd, TraceShowsEveryCommandAndReply)
{
    const RunResult r = runHost(withPort({"--trace", "firmware"}), dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    std::vector<std::string> traced;
    for (const std::string& strLine : splitLines(r.strErr)) {
        // "hh:mm:ss.mmm > ..." or "hh:mm:ss.mmm < ..."
        if (strLine.size() > 15 && strLine[2] == ':' && strLine[8] == '.' && strLine[12] == ' ')
            traced.push_back(strLine.substr(13));
    }
    // Fatal, because the checks below index the first four entries.
    ASSERT_GE(traced.size(), 4u) << r.strErr;
    EXPECT_EQ(traced[0], "> #:YV#");
    EXPECT_EQ(traced[1], "< TARVIO V5.74a#");
    EXPECT_EQ(traced[2], "> #:YSR0,0#");
    EXPECT_EQ(traced[3], "< 1");
}

// One failing run: the fault to set in the simulator, the arguments, and the status and message
// they must lead to.
struct ExitCase
{
    const char* pszName;
    tarvion::Fault fault;
    const char* pszCommand;
    std::vector<std::string> args;
    int nExit;
    const char* pszMessage;
    // Null where the case has no later step to look for.
    const char* pszNotRun; // output of a step after the failing one
};

void PrintTo(const ExitCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostExitStatus : public HostEndToEnd, public ::testing::WithParamInterface<ExitCase>
{
};

TEST_P(HostExitStatus, IsTheCodeOfTheFailingCall)
{
    const ExitCase& c = GetParam();
    // The fault is set before the host starts, so it can already strike during the link, as in
    // SilentController.
    if (c.fault != tarvion::Fault::None)
        pSim->setFault(c.fault, c.pszCommand);
    const RunResult r = runHost(withPort(c.args), dir.path());
    EXPECT_EQ(r.nExit, c.nExit) << r.strErr;
    EXPECT_NE(r.strErr.find(c.pszMessage), std::string::npos) << r.strErr;
    // The first failure ends the run.
    if (c.pszNotRun) {
        // This label is printed by a step that would have succeeded or failed on its own, so its
        // absence shows that the run stopped before it.
        EXPECT_EQ(r.strOut.find(c.pszNotRun), std::string::npos) << r.strOut;
    }
}

// Where a call fails, the status equals the number in the message, such as 209 or 31. An exit
// status keeps just its low 8 bits, so this works because the codes here are below 256. Wrong
// arguments end with 2 and a plug-in that cannot be loaded with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostExitStatus,
    ::testing::Values(
        ExitCase{"SilentController",
                 tarvion::Fault::Silent,
                 "*",
                 {"position"},
                 209,
                 "link: 209 no reply from the controller",
                 "position:"},
        ExitCase{"SilentOnPosition",
                 tarvion::Fault::Silent,
                 ":GR#",
                 {"firmware", "position", "pier"},
                 209,
                 "position: 209 no reply from the controller",
                 "pier:"},
        ExitCase{"SlewBelowTheHorizon",
                 tarvion::Fault::None,
                 "",
                 {"goto", "ha:0", "-80", "position"},
                 229,
                 "goto: 229 slew refused",
                 "position:"},
        ExitCase{"NakOnTracking", tarvion::Fault::Nak, "#:YGS#", {"tracking"}, 21, "tracking: 21 NAK", nullptr},
        ExitCase{"RefusedTrackingRate",
                 tarvion::Fault::RefuseSet,
                 "#:YSS",
                 {"track", "solar"},
                 206,
                 "track: 206 command failed",
                 nullptr},
        ExitCase{"NoSuchPort",
                 tarvion::Fault::None,
                 "",
                 {"--port", "/dev/tarvion-none", "position"},
                 31,
                 "link: 31 serial port not found",
                 "position:"},
        ExitCase{"NoDisplayForTheDialog",
                 tarvion::Fault::None,
                 "",
                 {"settings", "position"},
                 211,
                 "settings: 211 no dialog service",
                 "position:"},
        ExitCase{"UnknownStep", tarvion::Fault::None, "", {"fly"}, 2, "unknown step", nullptr},
        ExitCase{"SpeedWithoutSimulator",
                 tarvion::Fault::None,
                 "",
                 {"--speed", "5", "position"},
                 2,
                 "--speed needs --simulate",
                 nullptr},
        ExitCase{"NoPlugIn",
                 tarvion::Fault::None,
                 "",
                 {"--plugin", "/nonexistent/libTarvion.so", "position"},
                 1,
                 "cannot load the plug-in",
                 nullptr}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.pszName); });

// The built-in simulator and the facade share one sped-up clock: a target
// just east of the meridian is carried past it within seconds.
struct MeridianCase
{
    const char* pszName;
    // Written as MERIDIAN to the settings file that the run is given.
    int nMode;
    bool bFlips;
    const char* pszTrackingAfter;
};

void PrintTo(const MeridianCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostMeridian : public ::testing::TestWithParam<MeridianCase>
{
};

TEST_P(HostMeridian, PassageAtSimulatorSpeed)
{
    const MeridianCase& c = GetParam();
    TempDir dir;
    const std::string strSettings = dir.path() + "/settings.ini";
    writeFile(strSettings, "[TarvionX2]\nMERIDIAN=" + std::to_string(c.nMode) + "\n");
    // The target lies 3 minutes of hour angle east of the meridian. At speed 60 the clock covers
    // these in about 3 real seconds, so the passage falls within the samples of "monitor". The
    // pier and tracking steps come last, to report the state after it.
    const RunResult r = runHost({"--simulate", "--speed", "60", "--settings", strSettings, "--json", "goto", "ha:-0:03",
                                 "+30", "monitor", "7", "pier", "tracking"},
                                dir.path());
    ASSERT_EQ(r.nExit, 0) << r.strErr;
    const std::vector<QJsonObject> objects = jsonLines(r.strOut);
    const QJsonObject monitor = stepObject(objects, "monitor");
    EXPECT_EQ(monitor.value("flipped").toBool(), c.bFlips) << r.strErr;
    const QJsonArray samples = monitor.value("samples").toArray();
    // Fatal, because first() and last() need a list that is not empty.
    ASSERT_EQ(samples.size(), 7);
    // Reached east of the meridian, carried past it while monitored.
    EXPECT_LT(samples.first().toObject().value("hour_angle").toDouble(), 0.0) << "passed before the monitor";
    EXPECT_GT(samples.last().toObject().value("hour_angle").toDouble(), 0.0) << "never passed the meridian";
    // Flipped: back on the normal side; stopped: still beyond the pole.
    EXPECT_EQ(stepObject(objects, "pier").value("beyond_the_pole").toBool(), !c.bFlips);
    EXPECT_EQ(stepObject(objects, "tracking").value("mode").toString().toStdString(), c.pszTrackingAfter);
}

// After a flip, tracking goes on as sidereal; in the stop mode it must be off.
INSTANTIATE_TEST_SUITE_P(Modes, HostMeridian,
                         ::testing::Values(MeridianCase{"Flip", 1, true, "sidereal"},
                                           MeridianCase{"Stop", 0, false, "off"}),
                         [](const ::testing::TestParamInfo<MeridianCase>& info) {
                             // The name becomes the last part of the test's full name, so it has
                             // to be unique in the suite and free of spaces.
                             return std::string(info.param.pszName);
                         });

} // namespace
