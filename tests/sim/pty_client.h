#pragma once
// The plug-in's side of the line, in plain POSIX: raw port, purge, write, read with a time-out.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace simtest {

class PtyClient
{
public:
    explicit PtyClient(const std::string& path)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetispeed(&tio, B38400);
            cfsetospeed(&tio, B38400);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~PtyClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool ok() const { return m_fd >= 0; }

    // Purge, write the command, drain: what the plug-in does before every reply. Only the
    // input is purged: on a pseudo-terminal, drain does not wait for the other side, and
    // purging the output would throw away a command written just before.
    void send(const std::string& command)
    {
        tcflush(m_fd, TCIFLUSH);
        writeRaw(command);
    }
    void writeRaw(const std::string& bytes)
    {
        m_bFailed = false;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
        tcdrain(m_fd);
    }

    // Reads up to and including the n-th '#'; stops early at a NAK, a time-out or a failure.
    std::string readHash(int nHashes = 1, int nByteTimeoutMs = 500)
    {
        std::string out;
        int nSeen = 0;
        for (;;) {
            char c = 0;
            if (!readByte(c, nByteTimeoutMs))
                return out;
            out += c;
            if (c == 0x15)
                return out;
            if (c == '#' && ++nSeen == nHashes)
                return out;
        }
    }
    std::string readBytes(size_t n, int nByteTimeoutMs = 500)
    {
        std::string out;
        char c = 0;
        while (out.size() < n && readByte(c, nByteTimeoutMs))
            out += c;
        return out;
    }
    // Everything that arrives within the given time.
    std::string readFor(int nMs)
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return out;
            char c = 0;
            if (!readByte(c, static_cast<int>(left.count())))
                return out;
            out += c;
        }
    }

    std::string ask(const std::string& command, int nHashes = 1)
    {
        send(command);
        return readHash(nHashes);
    }
    std::string askByte(const std::string& command)
    {
        send(command);
        return readBytes(1);
    }

    // Bytes that have arrived and are not read yet.
    size_t pending() const
    {
        int n = 0;
        return ioctl(m_fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }

    // The last read ended by an error or a hang-up rather than a time-out.
    bool failed() const { return m_bFailed; }

private:
    bool readByte(char& c, int nTimeoutMs)
    {
        pollfd fd{m_fd, POLLIN, 0};
        const int r = ::poll(&fd, 1, nTimeoutMs);
        if (r == 0)
            return false;
        if (r < 0 || (fd.revents & POLLIN) == 0) {
            m_bFailed = true;
            return false;
        }
        const ssize_t n = ::read(m_fd, &c, 1);
        if (n != 1) {
            m_bFailed = true;
            return false;
        }
        return true;
    }

    int m_fd = -1;
    bool m_bFailed = false;
};

} // namespace simtest
