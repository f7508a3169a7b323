#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace tarvion::alpaca {

// Whether a datagram is an Alpaca discovery probe (clients may pad it).
bool isDiscoveryProbe(const char* pData, size_t nLength);
// The answer to a probe: the HTTP port, as the reference spells its key.
std::string discoveryReply(int nHttpPort);

// Answers Alpaca discovery probes on a UDP port, IPv4 (broadcast and unicast)
// and IPv6 (the Alpaca multicast group on every interface, where it can be
// joined), at most a few a second, so the responder cannot be used to flood
// another machine.
class DiscoveryResponder
{
public:
    DiscoveryResponder() = default;
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // nUdpPort 0 takes any free port (see port()).
    bool start(int nUdpPort, int nHttpPort, std::string& strError);
    void stop();
    int port() const { return boundPort; }

private:
    void serve();

    int socketFd = -1;
    int socket6Fd = -1; // -1 when this computer has no IPv6
    int stopPipe[2] = {-1, -1};
    int httpPort = 0;
    int boundPort = 0;
    std::thread thread;
};

} // namespace tarvion::alpaca
