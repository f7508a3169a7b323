// The tarvion-sim executable: first line, link, options, faults, clean stop.
#include "child_launch.h"
#include "pty_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// Runs the built simulator as a child process and judges it from outside: by its standard output,
// its pseudo-terminal and its exit status. SimProcess spawns the child, and the first line read
// from it is the device path that a PtyClient then opens, so readLine comes before any exchange.
// Tests end with stop or waitExit, which reap the child; the destructor kills and reaps one that
// is still running when an assertion returns early.
extern char** environ;

namespace {

using simtest::PtyClient;

class SimProcess
{
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        // Taken by value and reassigned, because argv below points into these strings and they
        // must outlive the spawn call.
        args = tarviontest::childCommand(TARVION_SIM_EXE, args);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Standard error is discarded, so only standard output can satisfy readLine.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copy of the write end: otherwise a child that exits without
        // printing would never give end of file, and readLine would sit out its whole time-out.
        close(out[1]);
        m_out = out[0];
    }
    ~SimProcess()
    {
        // Still positive only while the child has not been reaped; waitExit resets it.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }

    // One line of its standard output, or "" after the time-out.
    std::string readLine(int nTimeoutMs = 3000)
    {
        std::string line;
        for (;;) {
            pollfd fd{m_out, POLLIN, 0};
            // The time-out applies to each byte, not to the line. A partial line is dropped when
            // it runs out.
            if (poll(&fd, 1, nTimeoutMs) <= 0)
                return "";
            char c = 0;
            // One byte at a time, so nothing after the newline is taken from the pipe and a later
            // call finds the next line whole. End of file also ends up here, as a read of 0.
            if (read(m_out, &c, 1) != 1)
                return "";
            if (c == '\n')
                return line;
            line += c;
        }
    }

    // Sends the signal and returns the exit status, -1 when it did not end within 3 s.
    int stop(int nSignal = SIGTERM)
    {
        kill(m_pid, nSignal);
        return waitExit();
    }
    int waitExit()
    {
        // 300 tries 10 ms apart make the 3 s. On -1 the child keeps its pid here, so the
        // destructor still kills it.
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                // Death by a signal gives 128 plus its number, 143 for SIGTERM, so a 0 from stop
                // means the program caught the signal and exited normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

TEST(SimExecutable, ServesOnThePrintedDeviceUntilStopped)
{
    // The fault argument splits at its first colon: "nak", then the command ":GR#" with its own
    // colon.
    SimProcess p({"--firmware", "V4.10", "--baud", "0", "--fault", "nak::GR#"});
    const std::string path = p.readLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    PtyClient client(path);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.ask("#:YV#"), "TARVIO V4.10#");
    EXPECT_EQ(client.ask("#:YGB#"), "80,80#");
    EXPECT_EQ(client.ask(":GR#"), "\x15");
    EXPECT_EQ(client.ask(":GD#").size(), 7u);
    EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(SimExecutable, LinkPointsAtTheDeviceAndGoesAway)
{
    char szDir[] = "/tmp/tarvion-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string link = std::string(szDir) + "/mount";
    {
        SimProcess p({"--link", link, "--site", "-33.5,151.2"});
        const std::string path = p.readLine();
        ASSERT_FALSE(path.empty());
        // readlink writes no terminator; the zeroed buffer and the size less one supply it.
        char sz[256] = {0};
        ASSERT_GT(readlink(link.c_str(), sz, sizeof sz - 1), 0);
        EXPECT_EQ(path, sz);
        PtyClient client(link);
        ASSERT_TRUE(client.ok());
        // Southern site: the default park is the south pole.
        EXPECT_EQ(client.ask("#:YGh#"), "1#");
        EXPECT_EQ(p.stop(SIGINT), 0);
    }
    // A zero-initialised variable named st, not a new type.
    struct stat st
    {
    };
    // lstat looks at the link itself. stat would follow it and also fail on a dangling link,
    // hiding one left behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
    rmdir(szDir);
}

TEST(SimExecutable, HangupComesBackOnANewDevice)
{
    SimProcess p({"--baud", "0", "--fault", "hangup:#:YV#"});
    const std::string first = p.readLine();
    ASSERT_FALSE(first.empty());
    {
        PtyClient client(first);
        client.send("#:YV#");
        client.readHash(1, 1000);
        EXPECT_TRUE(client.failed());
    }
    const std::string second = p.readLine();
    ASSERT_FALSE(second.empty());
    PtyClient client(second);
    // Asks something other than the faulted command, so the answer does not depend on whether the
    // fault is still set.
    EXPECT_EQ(client.ask("#:YGh#"), "1#");
    EXPECT_EQ(p.stop(), 0);
}

TEST(SimExecutable, AdapterLatencyHoldsTheReplies)
{
    SimProcess p({"--baud", "0", "--adapter-latency", "120"});
    const std::string path = p.readLine();
    ASSERT_FALSE(path.empty());
    PtyClient client(path);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ask("#:YGh#"), "1#");
    // Only a lower bound, so a busy machine cannot fail it.
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.120);
    EXPECT_EQ(p.stop(), 0);
}

class SimExecutableRejects : public ::testing::TestWithParam<std::vector<std::string>>
{
};

TEST_P(SimExecutableRejects, BadArguments)
{
    SimProcess p(GetParam());
    // Empty because the child closes the pipe without printing a device, usually well before the
    // second is up.
    EXPECT_EQ(p.readLine(1000), "");
    EXPECT_EQ(p.waitExit(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimExecutableRejects,
    ::testing::Values(std::vector<std::string>{"--speed", "0"}, std::vector<std::string>{"--speed", "fast"},
                      std::vector<std::string>{"--baud", "-5"}, std::vector<std::string>{"--site", "100,0"},
                      std::vector<std::string>{"--site", "48"}, std::vector<std::string>{"--fault", "bogus"},
                      std::vector<std::string>{"--fault", "nak:"}, std::vector<std::string>{"--link"},
                      std::vector<std::string>{"--adapter-latency", "256"},
                      std::vector<std::string>{"--adapter-latency", "1.5"},
                      std::vector<std::string>{"--adapter-latency", "-1"}, std::vector<std::string>{"--what"}));

} // namespace
