// Arbitrary bytes on a connection into the Alpaca server's HTTP reader, and
// each request it cuts out through the Host rule and the request handler, as
// the server does with what a client sends.
//
// Input: byte 0 is the size of the pieces the stream arrives in (1 to 64,
// low 6 bits) and whether the peer is this computer (bit 6); the rest is the
// stream. It is read twice: whole, and in those pieces. What a request is
// must not depend on how its bytes were split by the network, so both reads
// must give the same requests. (Where it ends may differ: a malformed start
// is refused at once when it comes whole, and at its header's end, or its
// deadline, when it trickles in.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "alpacaapi.h"
#include "fuzz_mount.h"
#include "httpcodec.h"
#include "httpframing.h"

using namespace tarvion::alpaca;

namespace {

struct Seen
{
    std::vector<std::string> described; // each request's parts, in one line
    std::vector<http::Message> requests;
};

std::string describe(const http::Message& m)
{
    return m.method + " " + m.target + " " + std::to_string(m.version) + (m.keepAlive ? " k" : " c") +
           (m.hostGiven ? " H" + m.host : "") + (m.originGiven ? " O" + m.origin : "") + " A" + m.authorization + " B" +
           m.body;
}

Seen readAll(const std::string& stream, size_t piece)
{
    const http::Limits limits;
    http::RequestReader reader(limits);
    Seen seen;
    size_t at = 0;
    for (;;) {
        const auto event = reader.next();
        // What is held is bounded whatever comes: a header's worth and one piece.
        if (reader.buffered() > limits.headerBytes + piece)
            __builtin_trap();
        if (event == http::RequestReader::Event::Request) {
            http::Message message = reader.take();
            if (message.body.size() > limits.bodyBytes)
                __builtin_trap();
            if (message.target.empty() || (message.target[0] != '/' && message.target != "*"))
                __builtin_trap();
            seen.described.push_back(describe(message));
            seen.requests.push_back(std::move(message));
            continue;
        }
        if (event == http::RequestReader::Event::Refused) {
            if (reader.refusalStatus() < 400 || reader.refusalStatus() >= 500 || reader.refusalReason().empty())
                __builtin_trap();
            // A refusal is final.
            if (reader.next() != http::RequestReader::Event::Refused)
                __builtin_trap();
            return seen;
        }
        if (event == http::RequestReader::Event::SendContinue)
            continue;
        if (at >= stream.size())
            return seen;
        const size_t n = std::min(piece, stream.size() - at);
        reader.add(stream.data() + at, n);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AlpacaApi& api = fuzzApi();
    static const http::HostRule rule({"observatory", "observatory.local"});
    if (size == 0)
        return 0;
    const size_t piece = 1 + (data[0] & 63U);
    const bool loopback = (data[0] & 64U) != 0;
    const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

    const Seen whole = readAll(stream, stream.size() + 1);
    const Seen pieces = readAll(stream, piece);
    if (whole.described != pieces.described)
        __builtin_trap();
    for (const http::Message& message : whole.requests) {
        const Response response = http::answer(api, rule, message, loopback);
        // A client's mistake is never the server's fault.
        if (response.status >= 500 || response.contentType.empty())
            __builtin_trap();
        const std::string sent = http::formatResponse(response, message.method == "HEAD", !message.keepAlive);
        const size_t end = sent.find("\r\n\r\n");
        if (end == std::string::npos || sent.compare(0, 9, "HTTP/1.1 ") != 0)
            __builtin_trap();
        // Every line of the header ends in CRLF and nothing else breaks one: no text of a request
        // becomes a header of the answer.
        for (size_t i = 0; i < end; i++) {
            if ((sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r')) || (sent[i] == '\r' && sent[i + 1] != '\n'))
                __builtin_trap();
        }
    }
    return 0;
}
