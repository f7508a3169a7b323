// tarvion-host as an operator meets it at night: signals and wait limits
// that must never leave the mount moving, settings files that cannot be
// used, refusals that say why, and command lines with mistakes in them.
// The built program and plug-in, over a real pseudo-terminal, against the
// simulated controller.

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_rig.h"
#include "small_disk.h"
#include "temp_dir.h"
#include "text_files.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "portdiscovery.h"
#include "simulator.h"
#include "sky_clock.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// An empty strPart is found in any text, so a case with nothing to look for passes this check.
bool contains(const std::string& strText, const std::string& strPart)
{
    return strText.find(strPart) != std::string::npos;
}

// Waits for a condition, at most dSeconds; true when it came.
template <typename Condition> bool waitFor(Condition condition, double dSeconds)
{
    // The steady clock keeps the limit right when the system time is set. The condition is tested
    // before the deadline, so it gets at least one try even with 0 seconds, and one more after the
    // last 10 ms sleep.
    const auto deadline = Clock::now() + std::chrono::duration<double>(dSeconds);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The test's environment with HOME and the settings in strDir, and no display.
std::vector<std::string> testEnvironment(const std::string& strDir)
{
    // Dropping the names first leaves one entry each when HOME, the settings folder or a case's
    // own display variable is added later. XDG_STATE_HOME is dropped and not set again, so the
    // host's logs land in .local/state below the new HOME, where the log tests look.
    std::vector<std::string> env;
    for (char** p = environ; *p; ++p) {
        const std::string strVar = *p;
        const std::string strName = strVar.substr(0, strVar.find('='));
        if (strName != "HOME" && strName != "XDG_CONFIG_HOME" && strName != "XDG_STATE_HOME" && strName != "DISPLAY" &&
            strName != "WAYLAND_DISPLAY" && strName != "QT_QPA_PLATFORM")
            env.push_back(strVar);
    }
    env.push_back("HOME=" + strDir);
    env.push_back("XDG_CONFIG_HOME=" + strDir + "/config");
    return env;
}

// One run of the host, its output in files of the test's folder, so that the
// test can act (send a signal) while it runs.
class HostRun
{
public:
    // The two output files have fixed names and are truncated here, so a second run in the same
    // folder wipes the first one's output. Tests with several runs finish their checks on one
    // before they start the next.
    HostRun(const std::vector<std::string>& args, const std::string& strDir,
            const std::vector<std::string>& extraEnv = {}, uid_t runAs = static_cast<uid_t>(-1),
            const std::string& strProgram = TARVION_HOST_PATH)
        : strOut(strDir + "/host.out"), strErr(strDir + "/host.err")
    {
        ChildLaunch launch;
        launch.argv.push_back(strProgram);
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = testEnvironment(strDir);
        launch.env.insert(launch.env.end(), extraEnv.begin(), extraEnv.end());
        launch.runAsUser = runAs;
        // The test opens the files itself and the child only inherits them, so a host run as
        // another user needs no right to create them. O_CLOEXEC does not get in the way: the
        // copies dup2 makes as 1 and 2 do not carry the flag.
        const int nOut = ::open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const int nErr = ::open(strErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        launch.nOutFd = nOut;
        launch.nErrFd = nErr;
        // The child has its own copies after the fork, so the test closes its descriptors at once
        // and later reads the files by name.
        pid = startChild(launch);
        ::close(nOut);
        ::close(nErr);
    }
    ~HostRun()
    {
        // A failed ASSERT can leave a test while the host still runs. Killing it and collecting
        // its status here keeps it from holding the port or staying behind as a zombie. An nExit
        // of 0 or more means wait() has already collected it.
        if (pid > 0 && nExit < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    void signal(int nSignal) const { kill(pid, nSignal); }

    // The exit status as a shell shows it (128 + the signal of a killed
    // host); -1 when the host outlasted the wait and was killed.
    int wait(double dSeconds = 60.0)
    {
        // A status can be collected from the system only once, so later calls return the stored
        // one. A host that could not be started has pid -1 and gives -1 at once.
        if (nExit >= 0 || pid <= 0)
            return nExit;
        int nStatus = 0;
        // WNOHANG makes waitpid return at once: 0 while the host runs, its pid when it has ended.
        // That is what allows a time limit around it.
        const bool bEnded = waitFor([&] { return waitpid(pid, &nStatus, WNOHANG) == pid; }, dSeconds);
        if (!bEnded) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            return nExit = -1;
        }
        // A host that handles SIGTERM and exits with 143 and one that SIGTERM kills (128 + 15)
        // both give 143 here. Tests that need to know it was handled also check the message on
        // stderr.
        nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        return nExit;
    }

    // Reads the file anew on each call, so it can be polled for a line while the host is still
    // writing.
    std::string out() const { return readFile(strOut); }
    std::string err() const { return readFile(strErr); }

private:
    std::string strOut;
    std::string strErr;
    pid_t pid = -1;
    int nExit = -1;
};

class HostField : public HostRig
{
protected:
    // The commands the controller received after the first one equal to strFrom.
    std::vector<std::string> commandsAfter(const std::string& strFrom) const
    {
        // Works on a snapshot of the log, which the simulator keeps extending; callers that wait
        // for a command have to call again.
        const std::vector<std::string> all = pSim->receivedCommands();
        std::vector<std::string> after;
        bool bSeen = false;
        for (const std::string& c : all) {
            // The push comes before bSeen is updated, so the first strFrom is left out and later
            // ones are kept: with strFrom A, the log A, B, A gives B, A. If strFrom never came,
            // the result is empty.
            if (bSeen)
                after.push_back(c);
            bSeen = bSeen || c == strFrom;
        }
        return after;
    }
    bool received(const std::string& strCommand) const
    {
        for (const std::string& c : pSim->receivedCommands()) {
            if (c == strCommand)
                return true;
        }
        return false;
    }
};

std::string joined(const std::vector<std::string>& items)
{
    std::string strOut;
    for (const std::string& s : items)
        strOut += s + " ";
    return strOut;
}

// ---------------------------------------------------------------------------
// Signals during a move: the stop reaches the controller before the host ends.

struct SignalCase
{
    const char* pszName;
    // Two signals so close together let the second arrive while the host is still busy with the
    // stop that the first one asked for.
    std::vector<int> signals; // sent one after the other, 1 ms apart
    int nExit;
    const char* pszMessage;
};

// GoogleTest finds this by the type of its argument and prints the name for a failed case instead
// of the struct's bytes. It has to stay in the namespace of the struct to be found.
void PrintTo(const SignalCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostSignals : public HostField, public ::testing::WithParamInterface<SignalCase>
{
};

TEST_P(HostSignals, StopTheMoveUnlinkAndEndWithTheShellStatus)
{
    const SignalCase& c = GetParam();
    startSimulator();
    HostRun host(withPort({"move", "north", "find", "60"}), dir.path());
    // Signals are sent only once the controller has the move command. Sent earlier, they would end
    // a host with nothing to stop, and the checks below would test something else.
    ASSERT_TRUE(waitFor([&] { return received(":Mn#"); }, 30.0)) << host.err();
    for (size_t i = 0; i < c.signals.size(); i++) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host.signal(c.signals[i]);
    }
    // The move itself would last 60 s and the wait is 30 s, so a host that ignores the signal and
    // finishes its move fails here.
    EXPECT_EQ(host.wait(30.0), c.nExit) << host.err();
    EXPECT_TRUE(contains(host.err(), c.pszMessage)) << host.err();
    // The exit status alone does not show that the stop was sent, since death by the signal gives
    // the same number. This line does, together with the commands the simulator received.
    EXPECT_TRUE(contains(host.err(), "the mount was stopped")) << host.err();
    // The stop may still be on its way through the pseudo-terminal.
    EXPECT_TRUE(waitFor([&] { return received(":Qn#"); }, 10.0)) << joined(pSim->receivedCommands());
    // The command log shows that the stop arrived; the simulator's state shows that it took effect
    // and the declination axis is at rest.
    EXPECT_TRUE(waitFor([&] { return pSim->state().moveDec == 0; }, 10.0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSignals,
    ::testing::Values(SignalCase{"HangUp", {SIGHUP}, 129, "move: 129 hang-up (SIGHUP)"},
                      SignalCase{"Terminate", {SIGTERM}, 143, "move: 143 terminated (SIGTERM)"},
                      SignalCase{"Quit", {SIGQUIT}, 131, "move: 131 quit (SIGQUIT)"},
                      SignalCase{"InterruptTwice", {SIGINT, SIGINT}, 130, "move: 130 interrupted (SIGINT)"}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Signals during a goto or park: the step waits for the slew it started, so
// the stop aborts that slew before the host ends.

struct SlewSignalCase
{
    const char* pszName;
    std::vector<std::string> args;
    // Compared as a whole with what the simulator logged, so it includes any leading "#" the
    // driver sends, as in "#:YH#".
    const char* pszStart;    // the command that started the slew
    const char* pszUnderWay; // on stderr once the wait has begun
    const char* pszMessage;
};

void PrintTo(const SlewSignalCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostSlewSignals : public HostField, public ::testing::WithParamInterface<SlewSignalCase>
{
};

TEST_P(HostSlewSignals, AbortTheSlewItsStepStarted)
{
    const SlewSignalCase& c = GetParam();
    // At 0.01 the slew is nowhere near its end when the signal comes. At a normal pace it could
    // finish first and leave nothing to abort.
    startSimulator(0.01);
    HostRun host(withPort(c.args), dir.path());
    // Waits for the host's own progress line, not for the command at the controller: the command
    // goes out before the wait begins, and this test is about a signal during the wait.
    ASSERT_TRUE(waitFor([&] { return contains(host.err(), c.pszUnderWay); }, 30.0)) << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(30.0), 143) << host.err();
    EXPECT_TRUE(contains(host.err(), c.pszMessage)) << host.err();
    // Only a ":Q#" after the command that started the slew counts. The log is fetched again on
    // each try, as the abort may arrive after the host has ended.
    const auto aborted = [&] {
        const std::vector<std::string> after = commandsAfter(c.pszStart);
        return std::find(after.begin(), after.end(), ":Q#") != after.end();
    };
    // The stop may still be on its way through the pseudo-terminal.
    EXPECT_TRUE(waitFor(aborted, 10.0)) << joined(pSim->receivedCommands());
    // One condition serves both cases: a goto shows as slewing, a park may show as parking, and
    // after the abort neither may be left.
    EXPECT_TRUE(waitFor([&] { return !pSim->state().slewing && !pSim->state().parking; }, 10.0));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostSlewSignals,
                         ::testing::Values(SlewSignalCase{"Goto",
                                                          {"goto", "ha:2", "+10"},
                                                          ":MS#",
                                                          "goto: slewing",
                                                          "goto: 143 terminated (SIGTERM): the mount was stopped"},
                                           SlewSignalCase{"Park",
                                                          {"--site", "48,11", "park"},
                                                          "#:YH#",
                                                          "park: parking",
                                                          "park: 143 terminated (SIGTERM): the mount was stopped"}),
                         [](const ::testing::TestParamInfo<SlewSignalCase>& info) {
                             return std::string(info.param.pszName);
                         });

// ---------------------------------------------------------------------------
// A pulled cable during a wait: noticed at once, not when the wait would end.

struct PullCase
{
    const char* pszName;
    std::vector<std::string> args;
    // Both streams are searched because the steps differ: a slew reports its progress on stderr,
    // while a firmware or monitor line is a result.
    const char* pszUnderWay; // on stderr or stdout once the wait has begun
    const char* pszStep;
};

void PrintTo(const PullCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostCablePull : public HostField, public ::testing::WithParamInterface<PullCase>
{
};

TEST_P(HostCablePull, EndsTheWaitAtOnceNamingThePort)
{
    const PullCase& c = GetParam();
    startSimulator(0.01);
    // Taken while the simulator still runs, for the message check after it has been stopped.
    const std::string strPort = pSim->slavePath();
    HostRun host(withPort(c.args), dir.path());
    ASSERT_TRUE(waitFor([&] { return contains(host.err() + host.out(), c.pszUnderWay); }, 30.0)) << host.err();
    // The time is taken before stop(), so the measured span includes closing the pseudo-terminal
    // as well as the host's reaction.
    const auto pulled = Clock::now();
    pSim->stop();
    const int nExit = host.wait(60.0);
    const double dSeconds = std::chrono::duration<double>(Clock::now() - pulled).count();
    RecordProperty("seconds_to_notice", std::to_string(dSeconds));
    // Every wait here would last a minute; a busy machine still answers a hang-up in far less.
    EXPECT_LT(dSeconds, 10.0) << host.err();
    // Mostly seen in the wait (38); a pull during one of the wait's own reads fails that exchange (38 or 39).
    EXPECT_TRUE(nExit == 38 || nExit == 39) << nExit << "\n" << host.err();
    // Lines are picked by step and by the exit status actually seen, e.g. "move: 38 serial ". A
    // host that prints one number and exits with the other finds no line here, and one that
    // reports the failure twice finds two.
    size_t nLines = 0;
    for (const std::string& strLine : splitLines(host.err())) {
        if (strLine.rfind(std::string(c.pszStep) + ": " + std::to_string(nExit) + " serial ", 0) != 0)
            continue;
        nLines++;
        EXPECT_TRUE(contains(strLine, "port \"" + strPort + "\": ")) << strLine;
        EXPECT_TRUE(contains(strLine, ": the controller is gone (check the cable and its power)")) << strLine;
    }
    EXPECT_EQ(nLines, 1u) << host.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCablePull,
                         ::testing::Values(PullCase{"Move", {"move", "north", "find", "60"}, "move: north at", "move"},
                                           PullCase{"Goto", {"goto", "ha:2", "+10"}, "goto: slewing", "goto"},
                                           PullCase{"Monitor", {"monitor", "60"}, "monitor: ", "monitor"},
                                           PullCase{"Wait", {"firmware", "wait", "60"}, "firmware: ", "wait"}),
                         [](const ::testing::TestParamInfo<PullCase>& info) {
                             return std::string(info.param.pszName);
                         });

// A pseudo-terminal has no low-latency setting: -v says so, nothing warns.
TEST_F(HostField, LowLatencyOnAPtyIsNotSupportedAndOnlyVerboseSaysSo)
{
    startSimulator();
    const std::string strLine = "tarvion-host: port \"" + pSim->slavePath() + "\": low latency not supported";
    for (const bool bVerbose : {false, true}) {
        std::vector<std::string> args = withPort({"firmware"});
        // Options go before the first step, hence the insert at the front.
        if (bVerbose)
            args.insert(args.begin(), "-v");
        // Declared inside the loop so that each run is over before the next one truncates the same
        // two output files.
        HostRun host(args, dir.path());
        EXPECT_EQ(host.wait(), 0) << host.err();
        // One comparison covers both directions: the line must be missing without -v and present
        // with it.
        EXPECT_EQ(contains(host.err(), strLine), bVerbose) << host.err();
        EXPECT_FALSE(contains(host.err(), "latency_timer")) << host.err();
    }
}

// ---------------------------------------------------------------------------
// A controller that never finishes its slew: the wait ends at --timeout.

TEST_F(HostField, WaitLimitStopsASlewThatNeverEnds)
{
    startSimulator(0.01);
    HostRun host(withPort({"--timeout", "2", "goto", "ha:2", "+10", "position"}), dir.path());
    // The status is 124, as the timeout command of GNU coreutils gives it. The 60 s are only the
    // test's own guard; the host should end soon after its 2 s limit.
    EXPECT_EQ(host.wait(60.0), 124) << host.err();
    const std::string strErr = host.err();
    EXPECT_TRUE(contains(strErr, "goto: 124 wait limit reached: still slewing after 2 s")) << strErr;
    // The position step stands after the goto, so its missing output shows that a step that fails
    // ends the whole run.
    EXPECT_FALSE(contains(host.out(), "position:")) << host.out();
    const std::vector<std::string> after = commandsAfter(":MS#");
    EXPECT_NE(std::find(after.begin(), after.end(), ":Q#"), after.end()) << joined(after);
    EXPECT_FALSE(pSim->state().slewing);
    // Not a terminal: the first progress line, and none twice a second after it.
    size_t nProgress = 0;
    // The lines are counted by their start, because the failure line begins with "goto: " as well.
    // Two seconds at two reports a second would give several lines if stderr were treated as a
    // terminal.
    for (const std::string& strLine : splitLines(strErr))
        nProgress += strLine.rfind("goto: slewing", 0) == 0 ? 1 : 0;
    EXPECT_EQ(nProgress, 1u) << strErr;
}

// On a terminal the progress line is rewritten in place, twice a second.
TEST_F(HostField, ProgressOnATerminalIsRewrittenInPlace)
{
    startSimulator(0.01);
    // The host decides by its stderr how to report progress, so it gets a pseudo-terminal of the
    // test's own. O_NOCTTY keeps that terminal from becoming the controlling terminal of the test
    // process.
    const int nMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(nMaster, 0);
    ASSERT_EQ(grantpt(nMaster), 0);
    ASSERT_EQ(unlockpt(nMaster), 0);
    const int nSlave = ::open(ptsname(nMaster), O_RDWR | O_NOCTTY);
    ASSERT_GE(nSlave, 0);
    // Started without HostRun, which sends stderr to a file. nOutFd keeps its -1, so the host's
    // stdout goes where the test's own goes.
    ChildLaunch launch;
    launch.argv = {TARVION_HOST_PATH,
                   "--port",
                   pSim->slavePath(),
                   "--settings",
                   settingsFile(),
                   "--timeout",
                   "2",
                   "goto",
                   "ha:2",
                   "+10"};
    launch.env = testEnvironment(dir.path());
    launch.nErrFd = nSlave;
    const pid_t pid = startChild(launch);
    ::close(nSlave);
    ASSERT_GT(pid, 0);
    std::string strTerminal;
    int nStatus = 0;
    // The terminal is emptied on each try and not just at the end: its buffer is small, and a host
    // whose stderr nobody reads would block in a write and never exit.
    const bool bEnded = waitFor(
        [&] {
            char buf[4096];
            for (;;) {
                struct pollfd pfd = {nMaster, POLLIN, 0};
                // A timeout of 0 makes this a mere look: without data the inner loop ends and the
                // exit of the host is checked next.
                if (poll(&pfd, 1, 0) <= 0)
                    break;
                const ssize_t n = ::read(nMaster, buf, sizeof(buf));
                // Once the host has ended, poll keeps reporting the hang-up and read fails or
                // gives 0. Without this break the inner loop would never end.
                if (n <= 0)
                    break;
                strTerminal.append(buf, static_cast<size_t>(n));
            }
            return waitpid(pid, &nStatus, WNOHANG) == pid;
        },
        60.0);
    ::close(nMaster);
    if (!bEnded) {
        kill(pid, SIGKILL);
        waitpid(pid, &nStatus, 0);
    }
    ASSERT_TRUE(bEnded);
    EXPECT_EQ(WEXITSTATUS(nStatus), 124);
    // Each report goes back to the start of the line and clears what was left of the last.
    size_t nRewrites = 0;
    for (size_t n = strTerminal.find("\rgoto: slewing"); n != std::string::npos;
         n = strTerminal.find("\rgoto: slewing", n + 1))
        nRewrites++;
    // A 2 s limit with a report every half second gives about four; asking for three leaves room
    // for a slow start. The search string begins with the carriage return, so only reports that go
    // back to the start of the line count.
    EXPECT_GE(nRewrites, 3u) << strTerminal;
    // ESC [ K erases from the cursor to the end of the line, so a shorter report leaves no rest of
    // a longer one behind it.
    EXPECT_TRUE(contains(strTerminal, "\033[K")) << strTerminal;
    EXPECT_FALSE(contains(strTerminal, "\ngoto: slewing")) << strTerminal;
}

// ---------------------------------------------------------------------------
// The controller's own words beside the code.

struct RefusalCase
{
    const char* pszName;
    std::vector<std::string> args;
    int nExit;
    const char* pszMessage;
};

void PrintTo(const RefusalCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostRefusal : public HostField, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(HostRefusal, ShowsTheControllersReply)
{
    const RefusalCase& c = GetParam();
    startSimulator();
    HostRun host(withPort(c.args), dir.path());
    EXPECT_EQ(host.wait(), c.nExit) << host.err();
    EXPECT_TRUE(contains(host.err(), c.pszMessage)) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusal,
    ::testing::Values(RefusalCase{"BelowTheHorizon",
                                  {"goto", "ha:0", "-80"},
                                  229,
                                  "goto: 229 slew refused: the controller answered \"1Object below horizon#\""},
                      RefusalCase{"Parked",
                                  {"park", "goto", "ha:1", "+10"},
                                  229,
                                  "goto: 229 slew refused: the controller answered \"2Mount parked#\""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// A link that fails names the port, where its name came from, and the reason.

struct LinkCase
{
    const char* pszName;
    const char* pszSettings; // the file's text; "@dir" stands for the test's folder
    std::vector<std::string> args;
    int nExit;
    const char* pszMessage; // "@dir", "@settings" and "@port" stand for the folder, the file and the simulator
    tarvion::Fault fault;   // of a simulated controller on "@port"; None: no controller
};

void PrintTo(const LinkCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

std::string substituted(std::string strText, const std::string& strDir, const std::string& strSettings,
                        const std::string& strPort = std::string())
{
    // The search starts again from the beginning after each replacement, so a value must not
    // contain its own placeholder or the loop would not end. With the default empty port, "@port"
    // simply disappears.
    for (const auto& pair :
         {std::make_pair(std::string("@settings"), strSettings), std::make_pair(std::string("@dir"), strDir),
          std::make_pair(std::string("@port"), strPort)}) {
        for (size_t n = strText.find(pair.first); n != std::string::npos; n = strText.find(pair.first))
            strText.replace(n, pair.first.size(), pair.second);
    }
    return strText;
}

class HostLinkFailure : public HostField, public ::testing::WithParamInterface<LinkCase>
{
};

TEST_P(HostLinkFailure, NamesThePortItsSourceAndTheReason)
{
    const LinkCase& c = GetParam();
    std::string strPort;
    // Without a fault there is no simulator and strPort stays empty, so only cases with a fault
    // may use "@port". The fault is set before the host starts, so that it already applies to the
    // first exchange of the link.
    if (c.fault != tarvion::Fault::None) {
        startSimulator();
        pSim->setFault(c.fault);
        strPort = pSim->slavePath();
    }
    // Written in each case, if only as an empty file, so that the source named in the message
    // comes from the case and not from settings left elsewhere.
    writeFile(settingsFile(), substituted(c.pszSettings, dir.path(), settingsFile(), strPort));
    std::vector<std::string> args = {"--settings", settingsFile()};
    for (const std::string& strArg : c.args)
        args.push_back(substituted(strArg, dir.path(), settingsFile(), strPort));
    // The link is opened by a step that needs it; position does, and its failure is then reported
    // under "link:".
    args.push_back("position");
    HostRun host(args, dir.path());
    EXPECT_EQ(host.wait(), c.nExit) << host.err();
    EXPECT_TRUE(contains(host.err(), substituted(c.pszMessage, dir.path(), settingsFile(), strPort))) << host.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLinkFailure,
    ::testing::Values(
        LinkCase{"FolderFromTheOption",
                 "",
                 {"--port", "@dir"},
                 34,
                 "link: 34 not a serial port: port \"@dir\" (from --port): it is a folder",
                 tarvion::Fault::None},
        LinkCase{"MissingFromTheSettings",
                 "[TarvionX2]\nSERIALPORT=/dev/tarvion-none\n",
                 {},
                 31,
                 "link: 31 serial port not found: port \"/dev/tarvion-none\" (from SERIALPORT in @settings): No such "
                 "file or directory",
                 tarvion::Fault::None},
        LinkCase{"PluginDefault",
                 "[TarvionX2]\nMERIDIAN=1\n",
                 {},
                 31,
                 // What follows "none" depends on the serial ports this machine has (see HostPortSource).
                 "@settings names none",
                 tarvion::Fault::None},
        LinkCase{"SilentControllerFromTheSettings",
                 "[TarvionX2]\nSERIALPORT=@port\n",
                 {},
                 209,
                 "link: 209 no reply from the controller: port \"@port\" (from SERIALPORT in @settings); check that "
                 "the controller is powered, that its cable is in at both ends, that \"@port\" is the controller's "
                 "port (--port DEVICE), and that the controller runs at 38400 baud",
                 tarvion::Fault::Silent},
        LinkCase{"GarbledBanner",
                 "",
                 {"--port", "@port"},
                 206,
                 "link: 206 command failed: port \"@port\" (from --port); the controller answered \"",
                 tarvion::Fault::Garble}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.pszName); });

// Hour angles of a made-up site steer the meridian checks: say so.
TEST_F(HostField, ARealControllerWithoutASiteIsWarnedAbout)
{
    startSimulator();
    // Both runs use the same simulator and settings; only --site differs, so it alone accounts for
    // the missing warning in the second.
    HostRun without(withPort({"position"}), dir.path());
    EXPECT_EQ(without.wait(), 0) << without.err();
    EXPECT_TRUE(contains(without.err(), "warning: no site known, so hour angles")) << without.err();
    HostRun with(withPort({"--site", "48.1,11.6", "position"}), dir.path());
    EXPECT_EQ(with.wait(), 0) << with.err();
    EXPECT_FALSE(contains(with.err(), "warning")) << with.err();
}

// A simulated controller's values never reach the real settings.
TEST_F(HostField, SimulatedRunKeepsItsOwnSettingsFile)
{
    // No --settings here: the host has to choose the file itself, below the XDG_CONFIG_HOME that
    // testEnvironment() points into the test's folder.
    HostRun host({"--simulate", "port", "/dev/ttySIM"}, dir.path());
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_TRUE(contains(readFile(dir.path() + "/config/tarvion-host/simulator.ini"), "SERIALPORT=/dev/ttySIM"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config/tarvion-host/settings.ini"));
}

// ---------------------------------------------------------------------------
// Sending the site at connect needs a real site.

TEST_F(HostField, SiteAtConnectWithoutASiteIsRefusedBeforeTheLink)
{
    startSimulator();
    writeFile(settingsFile(), "[TarvionX2]\nSYNC_LOCATION=1\n");
    HostRun refused(withPort({"position"}), dir.path());
    EXPECT_EQ(refused.wait(), 1) << refused.err();
    EXPECT_TRUE(contains(refused.err(), "give --site LAT,LON")) << refused.err();
    EXPECT_TRUE(contains(refused.err(), "tarvion-host site LAT,LON")) << refused.err();
    // Has to come before the next run: the three hosts share one simulator, and its log would then
    // hold the commands of a successful link.
    EXPECT_TRUE(pSim->receivedCommands().empty()) << joined(pSim->receivedCommands());

    // Given, it is the site the controller gets.
    HostRun given(withPort({"--site", "-33.5,151.25", "position"}), dir.path());
    EXPECT_EQ(given.wait(), 0) << given.err();
    // The tolerance of 1/60 degree is one arc minute. A southern latitude beside an eastern
    // longitude shows a lost or swapped sign at once.
    EXPECT_NEAR(pSim->state().latitudeDeg, -33.5, 1.0 / 60.0);
    EXPECT_NEAR(pSim->state().longitudeEastDeg, 151.25, 1.0 / 60.0);

    // Stored by the site step, it is the site from then on, this run included.
    HostRun stored(withPort({"site", "10.5,20.25", "position"}), dir.path());
    EXPECT_EQ(stored.wait(), 0) << stored.err();
    EXPECT_NEAR(pSim->state().latitudeDeg, 10.5, 1.0 / 60.0);
    EXPECT_NEAR(pSim->state().longitudeEastDeg, 20.25, 1.0 / 60.0);
    EXPECT_TRUE(contains(readFile(settingsFile()), "LATITUDE=10.5")) << readFile(settingsFile());
}

// A longitude given from 0 to 360 is stored in the form every host reads back;
// one stored so by an older run is the same place, and the file keeps it.
TEST_F(HostField, ASiteEastOf180IsStoredAndReadAsTheSamePlace)
{
    startSimulator();
    // 200 degrees east is 200 - 360 = -160, the same meridian. The controller has to get -160
    // while the file still says 200: reading a site must not rewrite it.
    writeFile(settingsFile(), "[TarvionX2]\nSYNC_LOCATION=1\n[tarvion-host]\nLATITUDE=-33.5\nLONGITUDE_EAST=200\n");
    HostRun older(withPort({"position"}), dir.path());
    EXPECT_EQ(older.wait(), 0) << older.err();
    EXPECT_NEAR(pSim->state().longitudeEastDeg, -160.0, 1.0 / 60.0);
    EXPECT_TRUE(contains(readFile(settingsFile()), "LONGITUDE_EAST=200")) << readFile(settingsFile());

    // Here the step writes the value itself, so 350 is stored as 350 - 360 = -10, in the file as
    // well as at the controller.
    HostRun stored(withPort({"site", "10,350", "position"}), dir.path());
    EXPECT_EQ(stored.wait(), 0) << stored.err();
    EXPECT_TRUE(contains(stored.out(), "stored 10, -10 (degrees north and east)")) << stored.out();
    EXPECT_TRUE(contains(readFile(settingsFile()), "LONGITUDE_EAST=-10")) << readFile(settingsFile());
    EXPECT_NEAR(pSim->state().longitudeEastDeg, -10.0, 1.0 / 60.0);
}

// A stored site that cannot be used is warned about at the start and never
// used: with "send the site at connect" on, the link is refused and nothing
// reaches the controller; with it off, the run goes on without a site.
struct StoredSiteCase
{
    const char* pszName;
    const char* pszSite;      // the [tarvion-host] lines
    const char* pszWhy;       // why the site is not used
    const char* pszStoreSays; // the store's own warning about the value, empty for none
};

void PrintTo(const StoredSiteCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostStoredSite : public HostField, public ::testing::WithParamInterface<StoredSiteCase>
{
};

TEST_P(HostStoredSite, IsWarnedAboutAndNeverSent)
{
    const StoredSiteCase& c = GetParam();
    startSimulator();
    // The same line is expected from both runs below: the warning is about the stored site and
    // does not depend on whether the site would be sent.
    const std::string strWarning = "tarvion-host: warning: the site stored in " + settingsFile() +
                                   " is not used: " + c.pszWhy + "; store a good one with: tarvion-host site LAT,LON";

    // With SYNC_LOCATION=1 the link needs a site, so an unusable one has to stop the run before
    // the first command.
    writeFile(settingsFile(), std::string("[TarvionX2]\nSYNC_LOCATION=1\n[tarvion-host]\n") + c.pszSite);
    HostRun refused(withPort({"position"}), dir.path());
    EXPECT_EQ(refused.wait(), 1) << refused.err();
    EXPECT_TRUE(contains(refused.err(), strWarning)) << refused.err();
    EXPECT_TRUE(contains(refused.err(), c.pszStoreSays)) << refused.err();
    EXPECT_TRUE(
        contains(refused.err(), "but the stored site cannot be used: " + std::string(c.pszWhy) + "; give --site"))
        << refused.err();
    // Checked before the second run, which does link and fills the same simulator's log.
    EXPECT_TRUE(pSim->receivedCommands().empty()) << joined(pSim->receivedCommands());

    // Only SYNC_LOCATION changes. Nothing has to be sent now, so the run succeeds, with the
    // general warning about hour angles in place of the refusal.
    writeFile(settingsFile(), std::string("[TarvionX2]\nSYNC_LOCATION=0\n[tarvion-host]\n") + c.pszSite);
    HostRun unused(withPort({"position"}), dir.path());
    EXPECT_EQ(unused.wait(), 0) << unused.err();
    EXPECT_TRUE(contains(unused.err(), strWarning)) << unused.err();
    EXPECT_TRUE(contains(unused.err(), "warning: no site known, so hour angles")) << unused.err();
    // ":St" and ":Sg" begin the commands that set latitude and longitude. Their absence shows that
    // the bad site was not sent in part either, such as the good latitude beside a bad longitude.
    for (const std::string& strCommand : pSim->receivedCommands())
        EXPECT_TRUE(strCommand.rfind(":St", 0) != 0 && strCommand.rfind(":Sg", 0) != 0) << strCommand;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostStoredSite,
    ::testing::Values(StoredSiteCase{"NanLatitude", "LATITUDE=nan\nLONGITUDE_EAST=11\n", "LATITUDE cannot be used",
                                     "LATITUDE \"nan\" is not a number (it takes -90 to 90 degrees)"},
                      StoredSiteCase{"LatitudeOutOfRange", "LATITUDE=91\nLONGITUDE_EAST=11\n",
                                     "LATITUDE cannot be used", "LATITUDE 91 is outside -90 to 90 degrees"},
                      StoredSiteCase{"LongitudeNotANumber", "LATITUDE=48\nLONGITUDE_EAST=east\n",
                                     "LONGITUDE_EAST cannot be used", "LONGITUDE_EAST \"east\" is not a number"},
                      StoredSiteCase{"LongitudeMissing", "LATITUDE=48\n", "LONGITUDE_EAST is missing", ""}),
    [](const ::testing::TestParamInfo<StoredSiteCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Where the port comes from: the command line, the settings, else on Linux the
// first serial port present, else the plug-in's own default. -v says which.

TEST_F(HostField, VerboseSaysWhichPortAndWhy)
{
    // A wait of 0 s ends at once and opens no link, so the run succeeds although there is no such
    // device, and -v still says which port would be used.
    HostRun given({"-v", "--settings", settingsFile(), "--port", "/dev/ttyGIVEN", "wait", "0"}, dir.path());
    EXPECT_EQ(given.wait(), 0) << given.err();
    EXPECT_TRUE(contains(given.err(), "tarvion-host: port /dev/ttyGIVEN (from --port)")) << given.err();

    writeFile(settingsFile(), "[TarvionX2]\nSERIALPORT=/dev/ttySTORED\n");
    HostRun stored({"-v", "--settings", settingsFile(), "wait", "0"}, dir.path());
    EXPECT_EQ(stored.wait(), 0) << stored.err();
    EXPECT_TRUE(contains(stored.err(), "tarvion-host: port /dev/ttySTORED (from SERIALPORT in " + settingsFile() + ")"))
        << stored.err();

    // This machine's own ports decide what a run that names none starts from.
    writeFile(settingsFile(), "[TarvionX2]\nMERIDIAN=1\n");
    HostRun none({"-v", "--settings", settingsFile(), "wait", "0"}, dir.path());
    EXPECT_EQ(none.wait(), 0) << none.err();
    // The test lists the ports with the function from portdiscovery.h, as what the host should say
    // depends on the machine the test runs on.
    const std::vector<std::string> ports = tarvion::serialPortsPresent();
#ifdef __linux__
    if (!ports.empty()) {
        EXPECT_TRUE(contains(none.err(), "tarvion-host: port " + ports[0] +
                                             " (from the first serial port present, as " + settingsFile() +
                                             " names none"))
            << none.err();
        // With a port present the rest does not apply: it expects the message for a machine
        // without one, and its last run would try to link to real hardware.
        return;
    }
    // The plug-in's own default is a macOS name: never tried on Linux.
    const std::string noPort = "no serial port found (looked in /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*) and " +
                               settingsFile() +
                               " names none: plug in the controller's adapter; give --port DEVICE or store one with "
                               "the port step";
    EXPECT_TRUE(contains(none.err(), "tarvion-host: port none: " + noPort)) << none.err();
    EXPECT_FALSE(contains(none.err(), "KeySerial")) << none.err();
    // The same explanation has to come without -v when a step needs the link, this time as the
    // reason for status 31.
    HostRun linking({"--settings", settingsFile(), "position"}, dir.path());
    EXPECT_EQ(linking.wait(), 31) << linking.err();
    EXPECT_TRUE(contains(linking.err(), noPort)) << linking.err();
    EXPECT_FALSE(contains(linking.err(), "KeySerial")) << linking.err();
#else
    EXPECT_TRUE(contains(none.err(), "tarvion-host: port /dev/cu.KeySerial1 (from the plug-in's default"))
        << none.err();
#endif
}

// A stored name the plug-in would cut short could open another port: warned
// about, never used.
TEST_F(HostField, StoredPortLongerThanThePluginKeepsIsNeverUsed)
{
    // 5 characters of "/dev/" and 1200 more make the 1205 in the message, well above the 999 the
    // plug-in keeps.
    writeFile(settingsFile(), "[TarvionX2]\nSERIALPORT=/dev/" + std::string(1200, 'x') + "\n");
    HostRun host({"--settings", settingsFile(), "position"}, dir.path());
    // The status is only stored here and checked further down, because with a serial port on this
    // machine the run goes on with that one and may end in another way.
    const int nExit = host.wait();
    EXPECT_TRUE(contains(host.err(), "tarvion-host: warning: SERIALPORT in " + settingsFile() +
                                         " is not used: the port name is 1205 characters long; the plug-in keeps 999 "
                                         "at most"))
        << host.err();
    // With a serial port present on this machine the run starts from that one instead.
    if (!tarvion::serialPortsPresent().empty())
        return;
    EXPECT_EQ(nExit, 1) << host.err();
    EXPECT_TRUE(contains(host.err(), "link: 1 host set-up failed: SERIALPORT in " + settingsFile() + " is not used"))
        << host.err();
}

// ---------------------------------------------------------------------------
// Failures that say what to do.

TEST_F(HostField, ParkWithoutAParkPositionSaysHowToSetOne)
{
    // Builds its own simulator, as startSimulator() is not given these options. With parkDefined
    // false the controller answers the park command with "0#".
    tarvion::SimOptions options;
    options.parkDefined = false;
    options.settleSeconds = 0.2;
    pSim.reset(new tarvion::Simulator(options, std::make_shared<tarvion::SkyClock>(1.0)));
    std::string strError;
    ASSERT_TRUE(pSim->start(strError)) << strError;
    HostRun host(withPort({"--site", "48,11", "park"}), dir.path());
    EXPECT_EQ(host.wait(), 206) << host.err();
    EXPECT_TRUE(contains(host.err(), "park: 206 command failed: the controller answered \"0#\": no park position is "
                                     "set. Point the mount where it should park, then store that position with the "
                                     "settings dialog's \"Set park position to current position\" button"))
        << host.err();
    // No log has a line on this: no pointer to an empty one.
    EXPECT_FALSE(contains(host.err(), "diagnostic log")) << host.err();
    EXPECT_FALSE(contains(host.err(), "log lines")) << host.err();
}

// The pointer goes to the log that has the failure's line.
TEST_F(HostField, LogPointerNamesTheLogWithTheLine)
{
    const std::string strFolder = dir.path() + "/.local/state/tarvion-host";
    // The port is a name in the test's folder that nothing created, so the open fails before any
    // exchange. That failure is written to tarvion-host.log and not to the diagnostic log, and the
    // pointer has to follow it.
    HostRun missing({"--settings", settingsFile(), "--port", dir.path() + "/ttyNONE", "position"}, dir.path());
    EXPECT_EQ(missing.wait(), 31) << missing.err();
    EXPECT_FALSE(contains(missing.err(), "the plug-in's diagnostic log:")) << missing.err();
    EXPECT_TRUE(contains(missing.err(),
                         "the plug-in's log lines of this run are at the end of " + strFolder + "/tarvion-host.log"))
        << missing.err();
    EXPECT_TRUE(contains(readFile(strFolder + "/tarvion-host.log"), "failed to connect"));
    EXPECT_EQ(readFile(strFolder + "/TarvionLog.txt"), "");
}

// ---------------------------------------------------------------------------
// Settings files the host cannot use: it says so, fails, and leaves them as they are.

struct SettingsFault
{
    const char* pszName;
    // Makes the fault in the folder; returns the --settings path.
    std::string (*make)(const std::string& strDir);
    int nExit;
    const char* pszMessage;
    bool bAsOtherUser; // root reads any file: run the host as "nobody" for this one
};

void PrintTo(const SettingsFault& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

std::string readOnlyFile(const std::string& strDir)
{
    const std::string strPath = strDir + "/settings.ini";
    writeFile(strPath, "[TarvionX2]\nSERIALPORT=/dev/ttyOLD\n");
    // Root can write to this file in spite of its mode, and this case is not moved to another
    // user. So when the tests run as root, the refusal has to come from a look at the mode itself.
    chmod(strPath.c_str(), 0444);
    return strPath;
}

std::string unreadableFile(const std::string& strDir)
{
    const std::string strPath = strDir + "/settings.ini";
    writeFile(strPath, "[TarvionX2]\nSERIALPORT=/dev/ttyOLD\nMERIDIAN=1\n");
    // Mode 0200 leaves write permission alone, so the host could replace a file it cannot read.
    // The MERIDIAN line is a setting that such a save would lose.
    chmod(strPath.c_str(), 0200);
    return strPath;
}

std::string garbageFile(const std::string& strDir)
{
    const std::string strPath = strDir + "/settings.ini";
    // The literal is split because "E" is a hexadecimal digit and would otherwise be read as part
    // of "\x7f". The length is given because the text contains zero bytes, at which a plain C
    // string would end: 9 bytes of header and 21 of text make 30.
    writeFile(strPath, std::string("\x7f"
                                   "ELF\x02\x01\x01\0\0 not settings at all\n",
                                   30));
    return strPath;
}

std::string folderInItsPlace(const std::string& strDir)
{
    const std::string strPath = strDir + "/settings.ini";
    mkdir(strPath.c_str(), 0755);
    return strPath;
}

std::string fileInPlaceOfTheFolder(const std::string& strDir)
{
    // "config" becomes a file, so the folder needed for config/settings.ini can be neither found
    // nor made.
    writeFile(strDir + "/config", "not a folder\n");
    return strDir + "/config/settings.ini";
}

class HostSettingsFault : public HostField, public ::testing::WithParamInterface<SettingsFault>
{
};

TEST_P(HostSettingsFault, SaysWhyFailsAndLeavesTheFileAlone)
{
    const SettingsFault& c = GetParam();
    uid_t runAs = static_cast<uid_t>(-1);
    std::string strProgram = TARVION_HOST_PATH;
    // Another user is needed only when the tests run as root. For an ordinary user the file mode
    // is enough, and the host runs straight from the build tree.
    if (c.bAsOtherUser && geteuid() == 0) {
        // That user may not reach the build tree (a clone in a private folder):
        // give it a copy of the host and the plug-in (found beside the program)
        // in this folder; an emulator's library folder is handed on open
        // (child_process.h).
        chmod(dir.path().c_str(), 0777);
        const std::string strBin = dir.path() + "/bin";
        std::error_code ec;
        std::filesystem::create_directory(strBin, ec);
        std::filesystem::copy_file(TARVION_HOST_PATH, strBin + "/tarvion-host", ec);
        ASSERT_FALSE(ec) << ec.message();
        std::filesystem::copy_file(TARVION_PLUGIN_PATH, strBin + "/libTarvion.so", ec);
        ASSERT_FALSE(ec) << ec.message();
        chmod(strBin.c_str(), 0755);
        strProgram = strBin + "/tarvion-host";
        // 65534 is the usual number of "nobody" on Linux. startChild() uses it as the group as
        // well and drops the other groups, so no group right of root is left to open the file.
        runAs = 65534;
    }
    const std::string strPath = c.make(dir.path());
    struct stat before;
    ASSERT_EQ(stat(strPath.c_str(), &before) == 0 || errno == ENOTDIR, true);
    const std::string strBefore = S_ISREG(before.st_mode) ? readFile(strPath) : std::string();

    HostRun host({"--settings", strPath, "port", "/dev/ttyNEW"}, dir.path(), {}, runAs, strProgram);
    const int nExit = host.wait();
    const std::string strErr = host.err();
    // 126 is what the child in child_process.h ends with when it cannot change its user. Asserted
    // first, so that a failed set-up is not taken for a wrong answer of the host.
    ASSERT_NE(nExit, 126) << "could not become another user";
    EXPECT_EQ(nExit, c.nExit) << strErr;
    EXPECT_TRUE(contains(strErr, strPath)) << strErr;
    EXPECT_TRUE(contains(strErr, c.pszMessage)) << strErr;
    // The success line must be missing: the step may not say "stored" and fail afterwards.
    EXPECT_FALSE(contains(host.out(), "port: stored")) << host.out();
    // One line for the failure, besides the warning about the file.
    size_t nFailure = 0;
    // Counts only lines that begin with the step's own failure text, so the start-up warning about
    // the same file is left out and a failure reported twice is noticed.
    for (const std::string& strLine : splitLines(strErr))
        nFailure += strLine.rfind("port: 4 settings not saved: ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(nFailure, 1u) << strErr;
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(readFile(strPath), strBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSettingsFault,
    ::testing::Values(SettingsFault{"ReadOnly", readOnlyFile, 4, "is read-only (mode 0444)", false},
                      SettingsFault{"Unreadable", unreadableFile, 4, "Permission denied", true},
                      SettingsFault{"NotIni", garbageFile, 4, "it is not an INI file", false},
                      SettingsFault{"FolderInItsPlace", folderInItsPlace, 4, "it is a folder, not a file", false},
                      SettingsFault{"MissingFolderCannotBeMade", fileInPlaceOfTheFolder, 4,
                                    "a part of its path is a file, not a folder", false}),
    [](const ::testing::TestParamInfo<SettingsFault>& info) { return std::string(info.param.pszName); });

// A full disk: the save fails with its reason, and every stored key stays.
TEST_F(HostField, FullDiskFailsTheSaveAndKeepsTheOldFile)
{
    SmallDisk disk;
    // Where such a disk cannot be set up, the test is skipped with the reason and does not fail.
    if (!disk.problem().empty())
        GTEST_SKIP() << disk.problem();
    const std::string strPath = disk.path() + "/settings.ini";
    // Fills the file with several keys while there is still room, so that a save that cuts the
    // file short would lose something visible.
    HostRun first({"--settings", strPath, "port", "/dev/ttyOLD", "site", "48.1,11.6"}, dir.path());
    ASSERT_EQ(first.wait(), 0) << first.err();
    const std::string strBefore = readFile(strPath);
    ASSERT_TRUE(disk.fill(0));

    HostRun host({"--settings", strPath, "port", "/dev/ttyNEW"}, dir.path());
    EXPECT_EQ(host.wait(), 4) << host.err();
    EXPECT_TRUE(contains(host.err(), "port: 4 settings not saved: " + strPath +
                                         " could not be saved: No space left on device (writing "))
        << host.err();
    EXPECT_FALSE(contains(host.out(), "port: stored")) << host.out();
    // The whole text is compared: the old port and the site both have to survive the failed save.
    EXPECT_EQ(readFile(strPath), strBefore);
}

// A stored number that is not finite or out of range: one warning at start, not used.
TEST_F(HostField, BadStoredNumbersAreWarnedAboutAtStartAndNotUsed)
{
    startSimulator();
    // One value that is no number and one that is a number but out of range, so that both kinds of
    // refusal appear in a single run.
    writeFile(settingsFile(), "[TarvionX2]\nHOURSEAST=nan\nHOURSWEST=25\n");
    HostRun host(withPort({"limits"}), dir.path());
    EXPECT_EQ(host.wait(), 0) << host.err();
    size_t nWarnings = 0;
    for (const std::string& strLine : splitLines(host.err())) {
        if (strLine.rfind("tarvion-host: warning: the settings file " + settingsFile() + ": ", 0) != 0)
            continue;
        nWarnings++;
        EXPECT_TRUE(contains(strLine, "; not used: the plug-in's built-in value applies")) << strLine;
    }
    // Exactly two, one for each bad key. More would mean that a key is warned about again when the
    // limits step reads it.
    EXPECT_EQ(nWarnings, 2u) << host.err();
    EXPECT_TRUE(contains(host.err(), "HOURSEAST \"nan\" is not a number (it takes ")) << host.err();
    EXPECT_TRUE(contains(host.err(), "HOURSWEST 25 is outside ")) << host.err();
    // Without these checks the run could warn about the values and still print them as the limits
    // in force.
    EXPECT_FALSE(contains(host.out(), "nan")) << host.out();
    EXPECT_FALSE(contains(host.out(), "west 25")) << host.out();
}

TEST_F(HostField, MissingSettingsFolderIsMade)
{
    // Two levels are missing, "new" and "sub", so making only the last folder would not be enough.
    const std::string strPath = dir.path() + "/new/sub/settings.ini";
    HostRun host({"--settings", strPath, "port", "/dev/ttyNEW"}, dir.path());
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_TRUE(contains(readFile(strPath), "SERIALPORT=/dev/ttyNEW"));
}

TEST_F(HostField, FileThatIsNotIniIsWarnedAboutAndLeftAlone)
{
    startSimulator();
    const std::string strPath = garbageFile(dir.path());
    const std::string strBefore = readFile(strPath);
    // The firmware step stores nothing and the port comes from the command line, so the run can
    // succeed without the file. The same file makes a port step fail with 4.
    HostRun host({"--settings", strPath, "--port", pSim->slavePath(), "firmware"}, dir.path());
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_TRUE(contains(host.err(), "warning: cannot use the settings file " + strPath)) << host.err();
    EXPECT_EQ(readFile(strPath), strBefore);
}

// ---------------------------------------------------------------------------
// The plug-in's diagnostic log is the host's, not the observatory program's.

TEST_F(HostField, PluginLogGoesToTheHostsFolderAndHomeKeepsItsOwn)
{
    startSimulator();
    // Puts a log of another program where the plug-in would write by default, in HOME. The
    // comparison below fails if so much as a line is added to it.
    writeFile(dir.path() + "/TarvionLog.txt", "last night in the observatory program\n");
    // Only ":GR#" goes unanswered. The link still comes up, and the failure falls in the position
    // step, which leaves a timeout in the diagnostic log.
    pSim->setFault(tarvion::Fault::Silent, ":GR#");
    HostRun host(withPort({"position"}), dir.path());
    EXPECT_EQ(host.wait(), 209) << host.err();
    EXPECT_EQ(readFile(dir.path() + "/TarvionLog.txt"), "last night in the observatory program\n");
    const std::string strLog = dir.path() + "/.local/state/tarvion-host/TarvionLog.txt";
    EXPECT_TRUE(contains(host.err(), "the plug-in's diagnostic log: " + strLog)) << host.err();
    EXPECT_TRUE(contains(readFile(strLog), "Timeout")) << readFile(strLog);
}

// ---------------------------------------------------------------------------
// The settings step is refused before anything runs where no window can show.

struct DisplayCase
{
    const char* pszName;
    // testEnvironment() has removed the display variables, so what is given here is the only
    // display setting the host sees.
    std::vector<std::string> env;
    const char* pszMessage;
};

void PrintTo(const DisplayCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostNoDisplay : public HostField, public ::testing::WithParamInterface<DisplayCase>
{
};

TEST_P(HostNoDisplay, RefusesTheSettingsStepUpFront)
{
    const DisplayCase& c = GetParam();
    startSimulator();
    // The firmware step stands first and could run without a window. The empty command log below
    // shows that the whole line of steps is checked before the first one starts.
    HostRun host(withPort({"firmware", "settings"}), dir.path(), c.env);
    EXPECT_EQ(host.wait(), 211) << host.err();
#ifdef TARVION_HOST_HAS_DIALOG
    const std::string strWhy = c.pszMessage;
#else
    // A build without the dialog refuses with the same status for another reason, so the case's
    // own message does not apply.
    const std::string strWhy = "this tarvion-host was built without Qt Widgets and UiTools";
#endif
    EXPECT_TRUE(contains(host.err(), "settings: 211 no dialog service: " + strWhy)) << host.err();
    EXPECT_TRUE(pSim->receivedCommands().empty()) << joined(pSim->receivedCommands());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostNoDisplay,
    ::testing::Values(DisplayCase{"Offscreen", {"QT_QPA_PLATFORM=offscreen"}, "the Qt platform \"offscreen\""},
                      DisplayCase{"Minimal", {"QT_QPA_PLATFORM=minimal"}, "the Qt platform \"minimal\""},
                      DisplayCase{"NoServer", {"DISPLAY=:4711"}, "no display answers at DISPLAY=:4711"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return std::string(info.param.pszName); });

// ---------------------------------------------------------------------------
// Usage errors: one line that names the argument, then where to find help.

struct UsageCase
{
    const char* pszName;
    std::vector<std::string> args;
    const char* pszLine;
};

void PrintTo(const UsageCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostUsage : public HostField, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(HostUsage, OneLineThenTheHint)
{
    const UsageCase& c = GetParam();
    HostRun host(c.args, dir.path());
    EXPECT_EQ(host.wait(), 2);
    const std::vector<std::string> errLines = splitLines(host.err());
    // Asserted, because the two lines are indexed next. The exact number also rules out warnings
    // or a longer help text around the message.
    ASSERT_EQ(errLines.size(), 2u) << host.err();
    EXPECT_EQ(errLines[0], std::string("tarvion-host: ") + c.pszLine);
    EXPECT_EQ(errLines[1], "try 'tarvion-host --help'");
    EXPECT_TRUE(host.out().empty()) << host.out();
    // Refused before anything is stored or made.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config")) << c.pszName;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.local")) << c.pszName;
}

// 5 + 995 = 1000 characters, one more than the longest name the plug-in keeps, so a limit that is
// off by one lets it through and is noticed.
const std::string LONG_PORT = "/dev/" + std::string(995, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, HostUsage,
    ::testing::Values(
        UsageCase{"RaOutOfRange", {"goto", "25", "0"}, "goto: RA 25 is outside 0 to 24 h (24 excluded)"},
        UsageCase{"RaExactly24", {"sync", "24:00:00", "0"}, "sync: RA 24:00:00 is outside 0 to 24 h (24 excluded)"},
        UsageCase{"MinutesTooLarge", {"goto", "12", "12:99:00"}, "goto: Dec 12:99:00: minutes must be below 60"},
        UsageCase{"DecOutOfRange", {"sync", "1", "-95d00m"}, "sync: Dec -95d00m is outside -90 to 90 degrees"},
        UsageCase{
            "HourAngleOutOfRange", {"goto", "ha:-12:30", "0"}, "goto: hour angle ha:-12:30 is outside -12 to 12 h"},
        UsageCase{
            "UnknownDirection", {"move", "up", "guide", "1"}, "move: direction up is not north, south, east or west"},
        UsageCase{"MoveTooLong", {"move", "north", "guide", "86401"}, "move: seconds 86401 is outside 0 to 86400 s"},
        UsageCase{"MoveNotANumber",
                  {"move", "north", "guide", "nan"},
                  "move: seconds nan is not a number (it takes 0 to 86400 s)"},
        UsageCase{"MissingArgument", {"goto", "5"}, "goto: needs 2 arguments (goto RA DEC)"},
        UsageCase{"UnknownStep", {"fly"}, "unknown step \"fly\""},
        UsageCase{"BadTimeout", {"--timeout", "0", "park"}, "--timeout 0 is outside 0 to 604800 s (0 excluded)"},
        UsageCase{"NanTimeout",
                  {"--timeout", "nan", "park"},
                  "--timeout nan is not a number (it takes 0 to 604800 s, 0 excluded)"},
        UsageCase{"InfiniteSpeed",
                  {"--simulate", "--speed", "inf", "position"},
                  "--speed inf is outside 0 to 1000000 times real time (0 excluded)"},
        UsageCase{"BadSite", {"--site", "95,10", "position"}, "--site: latitude 95 is outside -90 to 90 degrees"},
        UsageCase{"NanSite", {"--site", "nan,10", "position"}, "--site: latitude nan: \"nan\" is not a number"},
        UsageCase{
            "SiteStepLongitude", {"site", "10,360.5"}, "site: longitude 360.5 is outside -180 to 360 degrees east"},
        UsageCase{"EmptyPort", {"--port", "", "position"}, "--port: the port name is empty"},
        UsageCase{"EmptyPortWithEquals", {"--port=", "position"}, "--port: the port name is empty"},
        UsageCase{"LongPortOption",
                  {"--port", LONG_PORT, "position"},
                  "--port: the port name is 1000 characters long; the plug-in keeps 999 at most, and a shortened "
                  "name could open another port"},
        UsageCase{"LongPortStep",
                  {"port", LONG_PORT},
                  "port: the port name is 1000 characters long; the plug-in keeps 999 at most, and a shortened name "
                  "could open another port"},
        UsageCase{"EmptyPortStep", {"port", ""}, "port: the port name is empty"},
        UsageCase{"UnknownOption", {"--bogus", "position"}, "unrecognized option '--bogus'"},
        UsageCase{"UnknownShortOption", {"-x", "position"}, "invalid option -- 'x'"},
        UsageCase{"MissingOptionValue", {"position", "--port"}, "option '--port' requires an argument"},
        UsageCase{"ValueForAFlag", {"--json=yes", "position"}, "option '--json' doesn't allow an argument"},
        UsageCase{"AmbiguousOption",
                  {"--ver", "position"},
                  "option '--ver' is ambiguous; possibilities: '--version' '--verbose'"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.pszName); });

// GNU tools take an unambiguous start of a long option, and --name=value.
TEST_F(HostField, LongOptionsAsGnuToolsTakeThem)
{
    // Each name is cut short but still fits just one option: "--sett" means --settings and "--tim"
    // means --timeout. One takes its value after "=", the other from the next argument. "--ver"
    // among the usage errors is the opposite case, with two options that fit.
    HostRun host({"--sett=" + settingsFile(), "--tim", "5", "site", "10,20"}, dir.path());
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_TRUE(contains(readFile(settingsFile()), "LATITUDE=10")) << readFile(settingsFile());
}

TEST_F(HostField, HelpListsTheExitCodesAndVersionNamesBoth)
{
    HostRun help({"--help"}, dir.path());
    EXPECT_EQ(help.wait(), 0);
    // A sample from each group of codes: the wait limit, the signals, the driver's errors and the
    // host's own. The numbers match the statuses that other tests here get from real runs.
    for (const char* pszEntry : {"124 wait limit reached", "129 hang-up (SIGHUP)", "143 terminated (SIGTERM)",
                                 "229 slew refused", "31 serial port not found", "4 settings not saved"})
        EXPECT_TRUE(contains(help.out(), pszEntry)) << pszEntry << "\n" << help.out();
    HostRun version({"--version"}, dir.path());
    EXPECT_EQ(version.wait(), 0) << version.err();
    const std::vector<std::string> versionLines = splitLines(version.out());
    // The program's version, its licence as GNU programs give it, then the plug-in's.
    ASSERT_EQ(versionLines.size(), 6u) << version.out();
    EXPECT_EQ(versionLines[0].rfind("tarvion-host 1.0", 0), 0u) << versionLines[0];
    EXPECT_EQ(versionLines[1], "Copyright (C) 2026 The Tarvion driver developers.");
    EXPECT_EQ(versionLines[2].rfind("License MIT: ", 0), 0u) << versionLines[2];
    EXPECT_TRUE(contains(versionLines[5], "version 1.01")) << versionLines[5];
    // Neither leaves a log behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.local")) << "a log folder was made";
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/TarvionLog.txt"));
}

// ---------------------------------------------------------------------------
// --json: the progress of a wait and each monitor sample as one line each, as
// they happen, with UTC times.

TEST_F(HostField, JsonReportsProgressAndSamplesAsTheyHappen)
{
    // At 20 the slew is over in a short time, while the monitor step still takes its samples by
    // the clock of the host.
    startSimulator(20.0);
    HostRun host(withPort({"--json", "goto", "ha:-2", "+60", "monitor", "3"}), dir.path());
    ASSERT_EQ(host.wait(), 0) << host.err();
    std::vector<std::string> order;
    std::vector<std::string> sampleTimes;
    for (const std::string& strLine : splitLines(host.out())) {
        // Progress and result lines differ in their key, "progress" against "step". Lines that fit
        // none of the four are left out, so other output would not upset the order.
        if (contains(strLine, "\"progress\":\"goto\""))
            order.push_back("goto progress");
        else if (contains(strLine, "\"progress\":\"monitor\""))
            order.push_back("sample");
        else if (contains(strLine, "\"step\":\"goto\""))
            order.push_back("goto");
        else if (contains(strLine, "\"step\":\"monitor\""))
            order.push_back("monitor");
        const size_t nTime = strLine.find("\"time\":\"");
        if (contains(strLine, "\"progress\":\"monitor\"") && nTime != std::string::npos)
            sampleTimes.push_back(strLine.substr(nTime + 8, 24));
    }
    const std::vector<std::string> expected = {"goto progress", "goto", "sample", "sample", "sample", "monitor"};
    ASSERT_GE(order.size(), expected.size()) << host.out();
    EXPECT_EQ(order.front(), "goto progress") << host.out();
    // How many progress lines the goto prints depends on timing, so only the first entry and the
    // last five are compared. Those five are the goto result, three samples and the monitor
    // result; the assertion above makes sure there are enough.
    std::vector<std::string> tail(order.end() - 5, order.end());
    EXPECT_EQ(tail, std::vector<std::string>(expected.begin() + 1, expected.end())) << host.out();
    ASSERT_EQ(sampleTimes.size(), 3u);
    for (const std::string& strTime : sampleTimes) {
        // 2026-12-23T21:04:05.250Z
        EXPECT_EQ(strTime.size(), 24u) << strTime;
        EXPECT_EQ(strTime[10], 'T') << strTime;
        EXPECT_EQ(strTime.back(), 'Z') << strTime;
    }
    // Samples one second apart cannot share a time. Equal times would mean that they were
    // collected and stamped together at the end and not as they happened.
    EXPECT_NE(sampleTimes[0], sampleTimes[2]);
}

} // namespace
