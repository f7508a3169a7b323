#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alpacaapi.h"
#include "httpframing.h"

// The HTTP server: one thread owns every socket and never waits on a
// client, so a client that sends slowly, stalls or sits idle costs a few
// hundred bytes, not a thread. Requests are answered by a pool of handler
// threads, since an answer may wait for a plug-in call: at most one per
// connection at a time, so pipelined requests are answered in order.
//
// Every wait on a client has a deadline that its bytes do not extend:
// the first byte of a request, the whole header from that byte, the body
// from the header's end, the answer's write. When the connections are at
// their limit (in all, or from one address: an IPv6 /64 beyond the link
// counts as one), the longest idle connection goes first, then the one whose
// request has been coming in the longest; one being answered is never
// dropped.

namespace tarvion::alpaca::http {

struct ServerLimits
{
    Limits request;
    size_t connections = 1024;
    size_t connectionsPerAddress = 256;
    std::chrono::milliseconds firstRequest{10000}; // from the connection's start to its first byte
    std::chrono::milliseconds keepAlive{30000};    // from an answer to the next request's first byte
    std::chrono::milliseconds header{10000};       // from the request's first byte to its header's end
    std::chrono::milliseconds body{10000};         // from the header's end to the body's end
    std::chrono::milliseconds write{10000};        // for the answer to leave
    size_t handlerThreads = 32;
};

struct Peer
{
    std::string address;
    bool loopback = false;
};

class Server
{
public:
    // Runs on a handler thread; never throws.
    using Handler = std::function<Response(const Message&, const Peer&)>;

    explicit Server(Handler handler, const ServerLimits& limits = ServerLimits());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds address (a name or a literal) and port (0: a free one); false with the reason.
    bool listen(const std::string& address, int port, std::string& error);
    // The port bound.
    int port() const;
    // Serves on threads of its own until stop().
    void start();
    // Closes every connection and waits for the threads; an answer being made is let finish.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// This computer's own names, for HostRule: its host name, that name under
// .local, and its fully qualified name.
std::vector<std::string> ownHostNames();

} // namespace tarvion::alpaca::http
