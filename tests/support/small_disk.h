#pragma once

// A 64 kB disk of its own (tmpfs), to fill up: what a full disk does to a
// save. Mounting needs root (CI runs as root); without it a test skips and says why.

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "temp_dir.h"

class SmallDisk
{
public:
    SmallDisk()
    {
        if (dir.path().empty()) {
            strProblem = "no folder for it";
            return;
        }
        if (mount("tarvion-test", dir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0777") != 0)
            strProblem = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) + "; needs root)";
        else
            bMounted = true;
    }
    ~SmallDisk()
    {
        if (bMounted)
            umount2(dir.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when the disk is there.
    const std::string& problem() const { return strProblem; }
    const std::string& path() const { return dir.path(); }

    // Fills the disk to its last byte, then gives back nBytesLeft; true when it is as asked.
    bool fill(size_t nBytesLeft)
    {
        const std::string strFiller = dir.path() + "/filler";
        const int fd = ::open(strFiller.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const char block[4096] = {};
        off_t nSize = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof(block));
            if (n <= 0)
                break;
            nSize += n;
        }
        const bool bFull = errno == ENOSPC;
        const bool bGiven =
            ftruncate(fd, nSize > static_cast<off_t>(nBytesLeft) ? nSize - static_cast<off_t>(nBytesLeft) : 0) == 0;
        ::close(fd);
        return bFull && bGiven;
    }
    // Room again.
    void empty() { ::unlink((dir.path() + "/filler").c_str()); }

private:
    TempDir dir;
    bool bMounted = false;
    std::string strProblem;
};
