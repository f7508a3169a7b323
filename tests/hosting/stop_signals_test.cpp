// The stop signals as each kind of host waits for them, in a child process of
// its own (signal dispositions are per process): the first signal asks for the
// stop, a second does not cut it short, SIGPIPE never ends a host, and the
// end reports the signal as the shell does.

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stopsignals.h"

namespace {

// Runs body in a child; its wait status.
template <typename Body> int inChild(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// A write to a pipe nobody reads: EPIPE instead of the end of the program.
bool survivesABrokenPipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    close(fds[0]);
    const char c = 'x';
    const bool failed = write(fds[1], &c, 1) < 0 && errno == EPIPE;
    close(fds[1]);
    return failed;
}

TEST(StopSignals, TheExitStatusIsTheShells)
{
    EXPECT_EQ(tarvion::exitStatusForSignal(SIGHUP), 129);
    EXPECT_EQ(tarvion::exitStatusForSignal(SIGINT), 130);
    EXPECT_EQ(tarvion::exitStatusForSignal(SIGQUIT), 131);
    EXPECT_EQ(tarvion::exitStatusForSignal(SIGTERM), 143);
}

TEST(StopSignals, AFlagKeepsTheFirstSignal)
{
    const int status = inChild([] {
        static std::atomic<int> signal(0);
        tarvion::stopSignalsToFlag(signal, nullptr);
        raise(SIGHUP);
        raise(SIGINT);
        if (!survivesABrokenPipe())
            _exit(3);
        _exit(signal.load() == SIGHUP ? 0 : 4);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignals, APipeCarriesEachSignalAndTheEndIsTheSignals)
{
    for (const int stopSignal : tarvion::STOP_SIGNALS) {
        const int status = inChild([stopSignal] {
            const int fd = tarvion::stopSignalsToPipe();
            if (fd < 0)
                _exit(3);
            raise(stopSignal);
            char byte = 0;
            if (read(fd, &byte, 1) != 1 || byte != stopSignal || !survivesABrokenPipe())
                _exit(4);
            tarvion::endAsSignal(stopSignal);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << stopSignal << ": " << status;
        EXPECT_EQ(WTERMSIG(status), stopSignal);
    }
}

TEST(StopSignals, AWaitingThreadTakesTheSignalOthersNever)
{
    const int status = inChild([] {
        tarvion::blockStopSignals();
        // Started after the mask: a busy thread that must never see the signal.
        std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
        kill(getpid(), SIGTERM);
        const int taken = tarvion::waitForStopSignal();
        other.join();
        _exit(taken == SIGTERM && survivesABrokenPipe() ? 0 : 5);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
