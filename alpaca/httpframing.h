#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "alpacaapi.h"

// HTTP/1.1 requests cut out of a connection's byte stream, strictly: what
// two parsers could read two ways (a proxy in front and this server) is
// refused, so no second request can hide in the first. No sockets: the
// server feeds it what it read, and the fuzz target feeds it anything.

namespace tarvion::alpaca::http {

struct Limits
{
    size_t headerBytes = 16 * 1024; // request line and header fields together
    size_t headerFields = 100;
    size_t bodyBytes = 64 * 1024;
};

struct Message
{
    std::string method;
    std::string target; // as sent
    int version = 11;   // 10 or 11
    bool keepAlive = true;
    bool hostGiven = false;
    std::string host;
    bool originGiven = false;
    std::string origin;
    std::string authorization;
    std::string body;
};

class RequestReader
{
public:
    enum class Event {
        NeedMore,     // read on
        SendContinue, // answer "100 Continue", then read on: the client waits for it before its body
        Request,      // a whole request: take() it
        Refused,      // answer refusalStatus() and close: nothing after it on the connection can be trusted
    };

    explicit RequestReader(const Limits& limits = Limits());
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // What the peer sent; next() tells what it makes.
    void add(const char* data, size_t size);
    // Works on what is buffered: after add(), and after a request was
    // answered, for one the client sent behind it (pipelining).
    Event next();
    // After Request: the request, and the reader ready for the next one.
    Message take();

    int refusalStatus() const { return status; }
    const std::string& refusalReason() const { return reason; }
    // A byte of a request (other than the empty lines allowed before one) is in.
    bool started() const;
    // The request's header is in; its body is not yet.
    bool inBody() const;
    size_t buffered() const { return input.size() - used; }

private:
    struct Parser;
    Event refuse(int refusal, std::string why);
    Event checkHeader();
    void compact();

    Limits limits;
    std::unique_ptr<Parser> parser;
    std::string input;
    size_t used = 0;
    bool requestStarted = false;
    bool continueSent = false;
    char lastHeaderByte = 0; // of what the parser took of the header so far
    int status = 0;
    std::string reason;
};

// The answer as sent: status line, the response's own headers (a name or
// value that could break the header is left out), Content-Type,
// Content-Length, and "Connection: close" when the connection ends after
// it. A HEAD answer carries the length without the body.
std::string formatResponse(const Response& response, bool head, bool close);

} // namespace tarvion::alpaca::http
