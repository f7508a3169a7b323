#pragma once

// Every program these tests start (the host, the simulator) starts here, so
// there is one place that decides how a child is launched.

#include "child_launch.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

struct ChildLaunch
{
    std::vector<std::string> argv; // the program first
    std::vector<std::string> env;  // the whole environment, NAME=value
    int nOutFd = -1;               // stdout and stderr of the child; -1 keeps the test's own
    int nErrFd = -1;
    uid_t runAsUser = static_cast<uid_t>(-1); // another user (the test runs as root); -1 for the test's own
};

// The emulator's library folder (its "-L FOLDER") may lie where another user cannot
// reach it, e.g. in a clone inside a private home. The folder, opened here by the test's
// own user, is handed to the child as /proc/self/fd/N: a path through it needs no
// search permission on the folders above. Returns the open folder, or -1.
inline int handOnEmulatorRoot(std::vector<std::string>& command, size_t nLauncherArgs)
{
    for (size_t i = 0; i + 1 < nLauncherArgs; i++) {
        if (command[i] != "-L")
            continue;
        const int fd = ::open(command[i + 1].c_str(), O_PATH | O_DIRECTORY);
        if (fd >= 0)
            command[i + 1] = "/proc/self/fd/" + std::to_string(fd);
        return fd;
    }
    return -1;
}

// Forks and execs; the child's pid, or -1. A child that cannot exec ends with 127.
inline pid_t startChild(const ChildLaunch& launch)
{
    if (launch.argv.empty())
        return -1;
    std::vector<std::string> argStore =
        tarviontest::childCommand(launch.argv[0], std::vector<std::string>(launch.argv.begin() + 1, launch.argv.end()));
    int nEmulatorRoot = -1;
    if (launch.runAsUser != static_cast<uid_t>(-1))
        nEmulatorRoot = handOnEmulatorRoot(argStore, argStore.size() - launch.argv.size());
    std::vector<std::string> envStore = launch.env;
    std::vector<char*> argv;
    for (std::string& s : argStore)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& s : envStore)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    if (argv.size() < 2)
        return -1;

    const pid_t pid = fork();
    if (pid != 0) {
        if (nEmulatorRoot >= 0)
            ::close(nEmulatorRoot);
        return pid;
    }
    if (launch.nOutFd >= 0)
        dup2(launch.nOutFd, 1);
    if (launch.nErrFd >= 0)
        dup2(launch.nErrFd, 2);
    // Only the three standard streams go to the program.
    for (int fd = 3; fd < 1024; fd++) {
        if (fd != nEmulatorRoot)
            close(fd);
    }
    if (launch.runAsUser != static_cast<uid_t>(-1)) {
        const gid_t group = launch.runAsUser;
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(launch.runAsUser) != 0)
            _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}
