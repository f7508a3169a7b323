/*
 * Recognises Alpaca discovery probes and answers them with the HTTP port from a background thread.
 * start() binds the sockets, opens the stop pipe and launches serve(), which polls them together
 * and replies through the socket a probe came in on. stop() wakes that thread through the pipe,
 * joins it and only then closes the descriptors. The descriptors are shared without a lock, so
 * start() and stop() must not run at the same time.
 */
#include "discovery.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvion::alpaca {

namespace {

const char PROBE[] = "alpacadiscovery1";
// The Alpaca discovery group, link-local scope.
const char IPV6_GROUP[] = "ff12::a1:9aca";
// Replies a second, at most: a real client sends a few probes per search.
const int REPLIES_PER_SECOND = 20;

} // namespace

bool isDiscoveryProbe(const char* pData, size_t nLength)
{
    // sizeof counts the terminating zero, which is not sent: 17 - 1 = 16 bytes to match.
    const size_t probeLength = sizeof(PROBE) - 1;
    if (!pData || nLength < probeLength)
        return false;
    // The probe text may sit at any offset. An 18-byte datagram is tried at offsets 0, 1 and 2, so
    // memcmp stays inside the buffer.
    for (size_t i = 0; i + probeLength <= nLength; i++) {
        if (std::memcmp(pData + i, PROBE, probeLength) == 0)
            return true;
    }
    return false;
}

std::string discoveryReply(int nHttpPort)
{
    return "{\"AlpacaPort\":" + std::to_string(nHttpPort) + "}";
}

DiscoveryResponder::~DiscoveryResponder()
{
    stop();
}

// Returns false with strError filled when the IPv4 socket, its bind or the pipe fails; IPv6
// trouble is not an error. Call stop() before a second start(): assigning to a thread that is
// still joinable terminates the program.
bool DiscoveryResponder::start(int nUdpPort, int nHttpPort, std::string& strError)
{
    httpPort = nHttpPort;
    socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        strError = std::string("no UDP socket: ") + std::strerror(errno);
        return false;
    }
    // Several Alpaca servers on one computer share the port.
    const int yes = 1;
    setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(socketFd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    setsockopt(socketFd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(nUdpPort));
    if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        strError = "cannot take UDP port " + std::to_string(nUdpPort) + " for discovery: " + std::strerror(errno);
        ::close(socketFd);
        socketFd = -1;
        return false;
    }
    // With port 0 the system picks the port at bind, so the real number is read back here for
    // port() and for the IPv6 bind below.
    socklen_t length = sizeof(address);
    getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    // IPv6 beside it, on the same port; a computer without IPv6 answers on IPv4 alone.
    socket6Fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket6Fd >= 0) {
        setsockopt(socket6Fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        setsockopt(socket6Fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
        // Keeps this socket to IPv6 traffic, since socketFd already serves IPv4 on the same port.
        setsockopt(socket6Fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof(yes));
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_addr = in6addr_any;
        address6.sin6_port = htons(static_cast<uint16_t>(boundPort));
        if (::bind(socket6Fd, reinterpret_cast<sockaddr*>(&address6), sizeof(address6)) != 0) {
            ::close(socket6Fd);
            socket6Fd = -1;
        } else if (struct if_nameindex* interfaces = if_nameindex()) {
            // The array ends with an entry whose index is 0. The group is joined once per
            // interface because a link-local group has no meaning without one.
            for (struct if_nameindex* i = interfaces; i->if_index != 0; i++) {
                ipv6_mreq group{};
                inet_pton(AF_INET6, IPV6_GROUP, &group.ipv6mr_multiaddr);
                group.ipv6mr_interface = i->if_index;
                // An interface without multicast is left out.
                setsockopt(socket6Fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group));
            }
            if_freenameindex(interfaces);
        }
    }
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        strError = std::string("no pipe: ") + std::strerror(errno);
        ::close(socketFd);
        socketFd = -1;
        return false;
    }
    thread = std::thread([this] { serve(); });
    return true;
}

// Can be called repeatedly: after the first call the thread is no longer joinable and the
// descriptors are -1. The byte makes the pipe readable, which ends the otherwise endless poll.
void DiscoveryResponder::stop()
{
    if (thread.joinable()) {
        const char byte = 0;
        const ssize_t written = ::write(stopPipe[1], &byte, 1);
        (void)written;
        thread.join();
    }
    for (int* fd : {&socketFd, &socket6Fd, &stopPipe[0], &stopPipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Runs on the responder's thread until the pipe stirs or poll fails for a reason other than an
// interrupting signal.
void DiscoveryResponder::serve()
{
    const std::string reply = discoveryReply(httpPort);
    auto windowStart = std::chrono::steady_clock::now();
    int repliesInWindow = 0;
    for (;;) {
        // Without IPv6 the third entry holds -1 and is left out of the count; the loop below skips
        // it as well.
        pollfd fds[3] = {{stopPipe[0], POLLIN, 0}, {socketFd, POLLIN, 0}, {socket6Fd, POLLIN, 0}};
        if (::poll(fds, socket6Fd >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        for (int i = 1; i < 3; i++) {
            if (fds[i].fd < 0 || (fds[i].revents & POLLIN) == 0)
                continue;
            // Longer datagrams are cut to 512 bytes, so a probe text beyond that is not found.
            char buffer[512];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t got =
                ::recvfrom(fds[i].fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0 || !isDiscoveryProbe(buffer, static_cast<size_t>(got)))
                continue;
            const auto now = std::chrono::steady_clock::now();
            // One window and one count serve both sockets. Once 20 replies have gone out, further
            // probes are read and dropped until one arrives at least a second after the window
            // began.
            if (now - windowStart >= std::chrono::seconds(1)) {
                windowStart = now;
                repliesInWindow = 0;
            }
            if (repliesInWindow >= REPLIES_PER_SECOND)
                continue;
            repliesInWindow++;
            ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }
}

} // namespace tarvion::alpaca
