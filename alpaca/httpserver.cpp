#include "httpserver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "httpcodec.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace tarvion::alpaca::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// How often deadlines are looked at; a deadline is kept to within this.
constexpr std::chrono::milliseconds SWEEP_PERIOD{100};
// After an answer that ends the connection, what the client still sends is read and dropped for
// this long (or up to DRAIN_BYTES), so the close does not reset the connection before the client
// has read the answer.
constexpr std::chrono::milliseconds DRAIN_TIME{2000};
const size_t DRAIN_BYTES = size_t{4} << 20;
// Descriptors kept free of connections: the serial port, the settings file, the logs, discovery.
const size_t RESERVED_DESCRIPTORS = 64;
// Reads per readiness, so one fast sender does not hold the thread.
const int READS_PER_TURN = 4;
const size_t READ_CHUNK = size_t{16} * 1024;
// After a failed accept (out of descriptors), the next try.
constexpr std::chrono::milliseconds ACCEPT_RETRY{50};

// Handler threads, started as requests wait for one, up to a limit (then requests queue). The
// thread idle the shortest takes the next request, so after a burst the ones it started stay idle
// and end: no threads are left behind.
class HandlerPool
{
public:
    explicit HandlerPool(size_t maxThreads) : maxThreads(std::max<size_t>(maxThreads, 1)) {}
    ~HandlerPool() { stop(); }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void run(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        joinEnded();
        tasks.push_back(std::move(task));
        if (!idle.empty()) {
            idle.back()->notify_one();
            idle.pop_back();
            return;
        }
        if (threads.size() >= maxThreads)
            return; // the first thread done takes it
        try {
            const size_t id = nextId++;
            threads.emplace(id, std::thread([this, id] { work(id); }));
        } catch (const std::system_error& e) {
            // The threads there take the queue in turn.
            std::fprintf(stderr, "tarvion-alpaca: no further handler thread: %s\n", e.what());
            if (threads.empty())
                tasks.clear();
        }
    }

    // Lets the running tasks end, drops the queued ones.
    void stop()
    {
        std::map<size_t, std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            tasks.clear();
            for (std::condition_variable* waiting : idle)
                waiting->notify_one();
            idle.clear();
            all.swap(threads);
        }
        for (auto& entry : all)
            entry.second.join();
    }

private:
    void work(size_t id)
    {
        std::condition_variable wake;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (nothingToDo()) {
                idle.push_back(&wake);
                const bool timedOut = wake.wait_for(lock, IDLE_THREAD_END) == std::cv_status::timeout;
                // Taken off the list by whoever woke it; not when the wait ended by itself. Woken
                // for a request another thread took meanwhile, it goes back on the list.
                const auto self = std::find(idle.begin(), idle.end(), &wake);
                if (self != idle.end())
                    idle.erase(self);
                if (timedOut && nothingToDo() && threads.size() - ended.size() > KEPT_THREADS) {
                    ended.push_back(id);
                    return;
                }
            }
            if (stopping)
                return;
            std::function<void()> task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    // Under the lock; other threads change it while a wait has the lock released.
    bool nothingToDo() const { return !stopping && tasks.empty(); }

    // Under the lock. An ended thread has left work(), so its join does not wait for the lock.
    void joinEnded()
    {
        for (size_t id : ended) {
            const auto thread = threads.find(id);
            if (thread != threads.end()) {
                thread->second.join();
                threads.erase(thread);
            }
        }
        ended.clear();
    }

    static constexpr std::chrono::seconds IDLE_THREAD_END{10};
    static constexpr size_t KEPT_THREADS = 2;
    const size_t maxThreads;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::map<size_t, std::thread> threads;
    std::vector<std::condition_variable*> idle; // the threads waiting, the latest last
    std::vector<size_t> ended;
    size_t nextId = 0;
    bool stopping = false;
};

struct Connection
{
    enum class Phase {
        Idle,     // waiting for a request's first byte
        Reading,  // a request is coming in
        Handling, // a handler thread answers it
        Writing,  // the answer goes out
        Draining, // answered and closing: what comes is dropped
    };

    Connection(tcp::socket socket, Peer peer, std::string group, const Limits& limits)
        : socket(std::move(socket)), peer(std::move(peer)), group(std::move(group)), reader(limits)
    {}

    tcp::socket socket;
    const Peer peer;
    const std::string group; // what the per-address limit counts
    RequestReader reader;
    std::list<std::shared_ptr<Connection>>::iterator position;
    Phase phase = Phase::Idle;
    bool open = true;
    bool waitingToRead = false;
    bool bodyTimed = false;
    bool head = false;
    bool closeAfterAnswer = false;
    bool writing = false;
    Clock::time_point since;    // the current wait's start: ranks the idle and the slow
    Clock::time_point deadline; // the current wait's end
    std::deque<std::string> outgoing;
    size_t drained = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// What one machine's connections are counted under: its address, or for an IPv6 address beyond
// its link the /64 it is in, since a machine takes new addresses from its network at will.
std::string addressGroup(const asio::ip::address& address)
{
    if (!address.is_v6() || address.is_loopback() || address.to_v6().is_link_local())
        return address.to_string();
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace

struct Server::Impl
{
    Impl(Handler handler, const ServerLimits& limits)
        : handler(std::move(handler)), limits(limits), pool(limits.handlerThreads), readBuffer(READ_CHUNK)
    {}

    // Everything below runs on the io thread, except the handler's call.
    void accept();
    void admit(tcp::socket socket);
    ConnectionPtr victim(const std::string& group);
    void startReading(const ConnectionPtr& c);
    void readable(const ConnectionPtr& c);
    bool work(const ConnectionPtr& c);
    void dispatch(const ConnectionPtr& c, Message message);
    void answered(const ConnectionPtr& c, const Response& response);
    void refuse(const ConnectionPtr& c, const Response& response);
    void send(const ConnectionPtr& c, std::string text);
    void writeNext(const ConnectionPtr& c);
    void written(const ConnectionPtr& c);
    void close(const ConnectionPtr& c);
    void sweep();
    void expire(const ConnectionPtr& c);
    void armSweep();

    Handler handler;
    ServerLimits limits;
    size_t maxConnections = 0;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer sweepTimer{io};
    asio::steady_timer acceptRetry{io};
    std::list<ConnectionPtr> connections;
    std::map<std::string, size_t> perAddress;
    HandlerPool pool;
    std::vector<char> readBuffer;
    // For a connection there is no room for: written at once, best effort, and closed.
    const std::string tooMany = formatResponse(
        plainResponse(503, "too many connections are being answered now; try again in a moment"), false, true);
    std::thread ioThread;
    bool stopping = false;
    int boundPort = 0;
};

void Server::Impl::accept()
{
    acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            // Out of descriptors, most likely: make room and try again shortly, without spinning.
            if (ConnectionPtr c = victim(std::string()))
                close(c);
            acceptRetry.expires_after(ACCEPT_RETRY);
            acceptRetry.async_wait([this](const ErrorCode& waited) {
                if (!waited && !stopping)
                    accept();
            });
            return;
        }
        accept();
        try {
            admit(std::move(socket));
        } catch (const std::exception& e) {
            // Out of memory, most likely: this connection is dropped, the next are taken.
            std::fprintf(stderr, "tarvion-alpaca: a connection could not be taken: %s\n", e.what());
        }
    });
}

// The connection to drop for a new one: of this address group (or of the group holding the most
// when empty), the longest idle, else the one whose request has been coming in the longest.
ConnectionPtr Server::Impl::victim(const std::string& group)
{
    ConnectionPtr best;
    auto rank = [this](const Connection& c) {
        return std::make_tuple(-static_cast<long long>(perAddress[c.group]), c.phase == Connection::Phase::Idle ? 0 : 1,
                               c.since);
    };
    for (const ConnectionPtr& c : connections) {
        if (c->phase != Connection::Phase::Idle && c->phase != Connection::Phase::Reading)
            continue;
        if (!group.empty() && c->group != group)
            continue;
        if (!best || rank(*c) < rank(*best))
            best = c;
    }
    return best;
}

void Server::Impl::admit(tcp::socket socket)
{
    ErrorCode ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    Peer peer;
    peer.address = address.to_string();
    peer.loopback = address.is_loopback();
    const std::string group = addressGroup(address);

    const auto held = perAddress.find(group);
    if (held != perAddress.end() && held->second >= limits.connectionsPerAddress) {
        ConnectionPtr c = victim(group);
        if (!c) {
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(tooMany), ec);
            return;
        }
        close(c);
    }
    if (connections.size() >= maxConnections) {
        ConnectionPtr c = victim(std::string());
        if (!c) {
            socket.non_blocking(true, ec);
            socket.write_some(asio::buffer(tooMany), ec);
            return;
        }
        close(c);
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.non_blocking(true, ec);
    auto c = std::make_shared<Connection>(std::move(socket), std::move(peer), group, limits.request);
    c->since = Clock::now();
    c->deadline = c->since + limits.firstRequest;
    perAddress[c->group]++;
    c->position = connections.insert(connections.end(), c);
    startReading(c);
}

void Server::Impl::startReading(const ConnectionPtr& c)
{
    if (c->waitingToRead || !c->open)
        return;
    c->waitingToRead = true;
    c->socket.async_wait(tcp::socket::wait_read, [this, c](const ErrorCode& ec) {
        c->waitingToRead = false;
        if (!c->open)
            return;
        if (ec) {
            close(c);
            return;
        }
        readable(c);
    });
}

void Server::Impl::readable(const ConnectionPtr& c)
{
    using Phase = Connection::Phase;
    for (int turn = 0; turn < READS_PER_TURN; turn++) {
        if (c->phase != Phase::Idle && c->phase != Phase::Reading && c->phase != Phase::Draining)
            return;
        ErrorCode ec;
        const size_t got = c->socket.read_some(asio::buffer(readBuffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again)
            break;
        if (ec) {
            // The end of the stream, or a reset: nothing to answer.
            close(c);
            return;
        }
        if (c->phase == Phase::Draining) {
            c->drained += got;
            if (c->drained > DRAIN_BYTES) {
                close(c);
                return;
            }
            continue;
        }
        c->reader.add(readBuffer.data(), got);
        if (!work(c))
            return;
        if (got < readBuffer.size())
            break;
    }
    startReading(c);
}

// Takes what the reader holds as far as it goes; true when more is to be read.
bool Server::Impl::work(const ConnectionPtr& c)
{
    using Event = RequestReader::Event;
    for (;;) {
        const Event event = c->reader.next();
        const Clock::time_point now = Clock::now();
        if (c->phase == Connection::Phase::Idle && c->reader.started()) {
            // The header's deadline runs from its first byte; later bytes do not move it.
            c->phase = Connection::Phase::Reading;
            c->since = now;
            c->deadline = now + limits.header;
        }
        if (c->reader.inBody() && !c->bodyTimed) {
            c->bodyTimed = true;
            c->deadline = now + limits.body;
        }
        switch (event) {
        case Event::NeedMore: return true;
        case Event::SendContinue: send(c, "HTTP/1.1 100 Continue\r\n\r\n"); continue;
        case Event::Refused:
            refuse(c, plainResponse(c->reader.refusalStatus(), c->reader.refusalReason()));
            return false;
        case Event::Request: dispatch(c, c->reader.take()); return false;
        }
    }
}

void Server::Impl::dispatch(const ConnectionPtr& c, Message message)
{
    c->phase = Connection::Phase::Handling;
    c->head = message.method == "HEAD";
    // HTTP/1.0 clients are answered once per connection: they rarely keep one, and never pipeline.
    c->closeAfterAnswer = !message.keepAlive || message.version < 11;
    pool.run([this, c, message = std::move(message)] {
        Response response;
        try {
            response = handler(message, c->peer);
        } catch (const std::exception& e) {
            response = plainResponse(500, std::string("internal error: ") + e.what());
        } catch (...) {
            response = plainResponse(500, "internal error");
        }
        asio::post(io, [this, c, response = std::move(response)] { answered(c, response); });
    });
}

void Server::Impl::answered(const ConnectionPtr& c, const Response& response)
{
    if (!c->open)
        return;
    c->phase = Connection::Phase::Writing;
    c->deadline = Clock::now() + limits.write;
    send(c, formatResponse(response, c->head, c->closeAfterAnswer));
}

void Server::Impl::refuse(const ConnectionPtr& c, const Response& response)
{
    c->phase = Connection::Phase::Writing;
    c->closeAfterAnswer = true;
    c->deadline = Clock::now() + limits.write;
    send(c, formatResponse(response, false, true));
}

void Server::Impl::send(const ConnectionPtr& c, std::string text)
{
    c->outgoing.push_back(std::move(text));
    if (!c->writing)
        writeNext(c);
}

void Server::Impl::writeNext(const ConnectionPtr& c)
{
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->outgoing.front()), [this, c](const ErrorCode& ec, size_t) {
        c->writing = false;
        if (!c->open)
            return;
        if (ec) {
            close(c);
            return;
        }
        c->outgoing.pop_front();
        if (!c->outgoing.empty())
            writeNext(c);
        else if (c->phase == Connection::Phase::Writing)
            written(c);
    });
}

void Server::Impl::written(const ConnectionPtr& c)
{
    const Clock::time_point now = Clock::now();
    if (c->closeAfterAnswer) {
        ErrorCode ec;
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
        c->phase = Connection::Phase::Draining;
        c->deadline = now + DRAIN_TIME;
        startReading(c);
        return;
    }
    c->phase = Connection::Phase::Idle;
    c->since = now;
    c->deadline = now + limits.keepAlive;
    c->bodyTimed = false;
    // A request the client sent behind the last one is taken now, in its turn.
    if (work(c))
        startReading(c);
}

// c must not be the list's own element, which the erase destroys.
void Server::Impl::close(const ConnectionPtr& c)
{
    if (!c->open)
        return;
    c->open = false;
    ErrorCode ec;
    c->socket.close(ec);
    connections.erase(c->position);
    const auto held = perAddress.find(c->group);
    if (held != perAddress.end() && --held->second == 0)
        perAddress.erase(held);
}

void Server::Impl::expire(const ConnectionPtr& c)
{
    switch (c->phase) {
    case Connection::Phase::Reading:
        refuse(c, plainResponse(408, c->reader.inBody() ? "the request's body did not come in time"
                                                        : "the request's header did not come in time"));
        break;
    case Connection::Phase::Handling: break;
    default: close(c); break;
    }
}

void Server::Impl::sweep()
{
    const Clock::time_point now = Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
        const ConnectionPtr c = *it++;
        if (c->phase != Connection::Phase::Handling && now >= c->deadline)
            expire(c);
    }
    armSweep();
}

void Server::Impl::armSweep()
{
    sweepTimer.expires_after(SWEEP_PERIOD);
    sweepTimer.async_wait([this](const ErrorCode& ec) {
        if (!ec && !stopping)
            sweep();
    });
}

Server::Server(Handler handler, const ServerLimits& limits) : impl(std::make_unique<Impl>(std::move(handler), limits))
{}

Server::~Server()
{
    try {
        stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvion-alpaca: the HTTP server's stop failed: %s\n", e.what());
    }
}

bool Server::listen(const std::string& address, int port, std::string& error)
{
    size_t descriptors = impl->limits.connections + RESERVED_DESCRIPTORS;
#if !defined(_WIN32)
    // The usual soft limit (1024) is below what the connections and the rest need; the hard one is not.
    struct rlimit files
    {
    };
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < descriptors) {
            files.rlim_cur =
                files.rlim_max == RLIM_INFINITY ? descriptors : std::min<rlim_t>(files.rlim_max, descriptors);
            setrlimit(RLIMIT_NOFILE, &files);
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY)
            descriptors = static_cast<size_t>(files.rlim_cur);
    }
#endif
    impl->maxConnections = std::max<size_t>(std::min(impl->limits.connections, descriptors > RESERVED_DESCRIPTORS * 2
                                                                                   ? descriptors - RESERVED_DESCRIPTORS
                                                                                   : descriptors / 2),
                                            1);

    ErrorCode ec;
    tcp::resolver resolver(impl->io);
    const auto endpoints =
        resolver.resolve(address, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    for (const auto& entry : endpoints) {
        tcp::acceptor& acceptor = impl->acceptor;
        ErrorCode failed;
        acceptor.open(entry.endpoint().protocol(), failed);
        if (!failed)
            acceptor.set_option(tcp::acceptor::reuse_address(true), failed);
        if (!failed)
            acceptor.bind(entry.endpoint(), failed);
        if (!failed)
            acceptor.listen(asio::socket_base::max_listen_connections, failed);
        if (!failed) {
            impl->boundPort = acceptor.local_endpoint(failed).port();
            if (!failed)
                return true;
        }
        ErrorCode ignored;
        acceptor.close(ignored);
        error = failed.message();
    }
    if (error.empty())
        error = "no address to listen on";
    return false;
}

int Server::port() const
{
    return impl->boundPort;
}

void Server::start()
{
    impl->accept();
    impl->armSweep();
    impl->ioThread = std::thread([this] {
        auto work = asio::make_work_guard(impl->io);
        // A fault in one connection's step (out of memory) must not end the serving of all.
        for (;;) {
            try {
                impl->io.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tarvion-alpaca: HTTP: %s\n", e.what());
            }
        }
    });
}

void Server::stop()
{
    if (!impl->ioThread.joinable())
        return;
    std::promise<void> closed;
    asio::post(impl->io, [this, &closed] {
        impl->stopping = true;
        ErrorCode ec;
        impl->acceptor.close(ec);
        impl->sweepTimer.cancel();
        impl->acceptRetry.cancel();
        while (!impl->connections.empty()) {
            const ConnectionPtr first = impl->connections.front();
            impl->close(first);
        }
        closed.set_value();
    });
    closed.get_future().wait();
    // A handler still busy finishes; its answer finds its connection closed.
    impl->pool.stop();
    impl->io.stop();
    impl->ioThread.join();
    // What the handlers posted last, run here so that nothing outlives the sockets' service.
    impl->io.restart();
    impl->io.poll();
}

std::vector<std::string> ownHostNames()
{
    std::vector<std::string> names;
    ErrorCode ec;
    const std::string name = asio::ip::host_name(ec);
    if (ec || name.empty())
        return names;
    names.push_back(name);
    const std::string shortName = name.substr(0, name.find('.'));
    names.push_back(shortName);
    names.push_back(shortName + ".local");
    asio::io_context io;
    tcp::resolver resolver(io);
    const auto found = resolver.resolve(name, "", tcp::resolver::canonical_name, ec);
    if (!ec) {
        for (const auto& entry : found) {
            if (!entry.host_name().empty())
                names.push_back(entry.host_name());
        }
    }
    return names;
}

} // namespace tarvion::alpaca::http
