/*
 * Cuts requests out of a buffered byte stream with Beast's parser, adds stricter checks on the
 * header, and turns answers into text. add() only appends to the buffer; next() feeds the part
 * from used on to the parser and, once the header is complete, has checkHeader() judge it before
 * any body byte is parsed. take() hands out the finished request and sets up a new parser, so it
 * must follow each Request event: until then next() reports the same request again. A refusal is
 * final: with status set, next() returns Refused whatever is added.
 */
#include "httpframing.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarvion::alpaca::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

struct RequestReader::Parser
{
    bhttp::request_parser<bhttp::string_body> beast;
};

namespace {

// The sizes are compared first so std::equal does not run past the end of b. tolower() is
// undefined for negative char values, hence the casts.
bool equalNoCase(beast::string_view a, const char* b)
{
    const beast::string_view other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The result is a view into the caller's text and is valid only as long as that text is.
beast::string_view trimmed(beast::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Pairs a parser error with the status and text the client gets. An error without a row in the
// table below is answered 400 with Beast's own message.
struct ParseRefusal
{
    bhttp::error error;
    int status;
    const char* reason;
};

// What the parser found, for the client: the line or header that is wrong, in its words.
const ParseRefusal PARSE_REFUSALS[] = {
    {bhttp::error::header_limit, 431, "the request line and header are too large"},
    {bhttp::error::body_limit, 413, "the request body is too large"},
    {bhttp::error::bad_method, 400, "the request line must be METHOD PATH HTTP/1.1 with single spaces"},
    {bhttp::error::bad_target, 400, "the request line must be METHOD PATH HTTP/1.1 with single spaces"},
    {bhttp::error::bad_version, 400, "the request line must be METHOD PATH HTTP/1.1 with single spaces"},
    {bhttp::error::bad_line_ending, 400, "a line of the header ends in a CR without LF"},
    {bhttp::error::bad_field, 400, "a header name holds a character a name cannot hold (NUL, space, control)"},
    {bhttp::error::bad_value, 400, "a header value holds a control character (NUL, CR or LF alone)"},
    {bhttp::error::bad_content_length, 400,
     "Content-Length must be one number, sent once, and never with Transfer-Encoding"},
    {bhttp::error::bad_transfer_encoding, 400, "Transfer-Encoding is sent twice or with Content-Length"},
    {bhttp::error::bad_chunk, 400, "the chunked body is malformed"},
    {bhttp::error::bad_chunk_extension, 400, "the chunked body is malformed"},
};

// The methods whose body the server reads; any other with a body is refused, since a body
// left unread would be taken for the next request.
bool readsBody(beast::string_view method)
{
    // The comparison is case-sensitive, as HTTP methods are: "put" counts as a method without a
    // body.
    return method == "PUT" || method == "POST";
}

} // namespace

// Called for its second half, which builds the parser. There is no parser yet, so the message it
// returns is empty and dropped.
RequestReader::RequestReader(const Limits& limits) : limits(limits)
{
    take();
}

// Defined here because unique_ptr needs the complete Parser to delete it, and the header only
// declares it.
RequestReader::~RequestReader() = default;

void RequestReader::add(const char* data, size_t size)
{
    input.append(data, size);
}

bool RequestReader::started() const
{
    return requestStarted;
}

// The null check matters after a refusal, which drops the parser.
bool RequestReader::inBody() const
{
    return parser && parser->beast.is_header_done() && !parser->beast.is_done();
}

// Erasing at the front moves the rest, so it waits until over 4096 bytes and more than half of the
// buffer are used up. With 12000 bytes buffered, 5000 used stay in place; 7000 used are erased and
// 5000 move.
void RequestReader::compact()
{
    if (used == input.size()) {
        input.clear();
        used = 0;
    } else if (used > 4096 && used * 2 > input.size()) {
        input.erase(0, used);
        used = 0;
    }
}

// The status doubles as the flag next() tests first, so it must not be 0. input and used are reset
// together, since buffered() is their difference and would wrap around.
RequestReader::Event RequestReader::refuse(int refusal, std::string why)
{
    status = refusal;
    reason = std::move(why);
    // Nothing more is read: what remains cannot be trusted, and its memory goes now.
    input.clear();
    input.shrink_to_fit();
    used = 0;
    parser.reset();
    return Event::Refused;
}

RequestReader::Event RequestReader::next()
{
    if (status != 0)
        return Event::Refused;
    for (;;) {
        if (!requestStarted) {
            // Empty lines before a request line are allowed and skipped.
            while (buffered() >= 2 && input[used] == '\r' && input[used + 1] == '\n')
                used += 2;
            // A lone CR may be the first half of another empty line, so it waits for its next
            // byte. The request does not count as started until something else arrives.
            if (buffered() == 0 || (buffered() == 1 && input[used] == '\r')) {
                compact();
                return Event::NeedMore;
            }
            requestStarted = true;
        }
        auto& beastParser = parser->beast;
        if (beastParser.is_done())
            return Event::Request;
        if (buffered() == 0)
            return Event::NeedMore;
        // Read before put(), which may finish the header: the pass that completes it must still
        // get the fold check and checkHeader().
        const bool headerWasDone = beastParser.is_header_done();
        beast::error_code ec;
        const size_t taken = beastParser.put(boost::asio::buffer(input.data() + used, buffered()), ec);
        if (!headerWasDone && taken > 0 && (!ec || ec == bhttp::error::need_more)) {
            // A folded line (a header line starting with a space) is read as one value by some
            // parsers and as two by others. The parser takes a header that trickles in a field at
            // a time, so each piece it takes is looked at, with the last byte of the one before.
            const auto header = beast::string_view(input.data() + used, taken);
            // Example: one piece ends in "A: b\r\n" and the next starts with " c"; neither holds
            // "\n ", but lastHeaderByte is '\n' and the first byte is a space. Until checkHeader()
            // turns eager on, put() stops at the end of the header, so body bytes are not
            // searched.
            if (header.find("\n ") != beast::string_view::npos || header.find("\n\t") != beast::string_view::npos ||
                (lastHeaderByte == '\n' && (header[0] == ' ' || header[0] == '\t')))
                return refuse(400, "a header line is folded (starts with a space or tab)");
            lastHeaderByte = header.back();
        }
        used += taken;
        // Not a failure: the parser lacks the rest of an element. Bytes it did not take stay in
        // the buffer and are offered again together with what add() brings.
        if (ec == bhttp::error::need_more) {
            compact();
            return Event::NeedMore;
        }
        if (ec) {
            for (const ParseRefusal& known : PARSE_REFUSALS) {
                if (ec == known.error)
                    return refuse(known.status, known.reason);
            }
            return refuse(400, "the request is malformed: " + ec.message());
        }
        // True in one pass per request. NeedMore from checkHeader() means no objection here, and
        // the loop goes on to the body.
        if (!headerWasDone && beastParser.is_header_done()) {
            const Event checked = checkHeader();
            if (checked != Event::NeedMore)
                return checked;
        }
        if (beastParser.is_done()) {
            compact();
            return Event::Request;
        }
        if (taken == 0 && buffered() == 0)
            return Event::NeedMore;
    }
}

// Runs between header and body, while the parser still has an unlimited body size. Returns
// Refused, SendContinue, or NeedMore when the header passes.
RequestReader::Event RequestReader::checkHeader()
{
    auto& beastParser = parser->beast;
    const auto& header = beastParser.get();
    // Repeated names count each time. With the default limit 100 fields pass and 101 are refused.
    if (static_cast<size_t>(std::distance(header.begin(), header.end())) > limits.headerFields)
        return refuse(431, "the request has more than " + std::to_string(limits.headerFields) + " header fields");
    const beast::string_view target = header.target();
    // "*" is taken for OPTIONS alone; a full URL or a host:port target is refused.
    if (target.empty() || (target[0] != '/' && !(target == "*" && header.method() == bhttp::verb::options)))
        return refuse(400, "the request target must be a path starting with '/'");
    const size_t hosts = header.count(bhttp::field::host);
    if (hosts > 1)
        return refuse(400, "the request has more than one Host header");
    // Version 11 stands for HTTP/1.1; an HTTP/1.0 request may come without Host.
    if (hosts == 0 && header.version() >= 11)
        return refuse(400, "an HTTP/1.1 request must name the server in a Host header");

    // Two ways to delimit a body are two ways to read it: only one Content-Length, once, or
    // chunked alone.
    const size_t lengths = header.count(bhttp::field::content_length);
    if (lengths > 1)
        return refuse(400, "the request has more than one Content-Length header");
    // A list such as "5, 5" is a single header, so the count above lets it through.
    if (lengths == 1 && header[bhttp::field::content_length].find(',') != beast::string_view::npos)
        return refuse(400, "Content-Length must be one number");
    const size_t encodings = header.count(bhttp::field::transfer_encoding);
    if (encodings > 0) {
        // The whole value must be "chunked", in any case: "gzip, chunked" is refused too.
        if (encodings > 1 || lengths > 0 || header.version() < 11 ||
            !equalNoCase(trimmed(header[bhttp::field::transfer_encoding]), "chunked"))
            return refuse(400, "Transfer-Encoding must be chunked alone, sent once, in HTTP/1.1, and never with "
                               "Content-Length");
    }
    // "Content-Length: 0" is no body, so a GET may carry it. Chunked counts as a body even if it
    // turns out empty, as its length is not known yet.
    const bool hasBody = encodings > 0 || (beastParser.content_length() && *beastParser.content_length() > 0);
    // The method is client text of any length, so the answer quotes at most 20 characters.
    if (hasBody && !readsBody(header.method_string()))
        return refuse(400, "a " + std::string(header.method_string().substr(0, 20)) + " request carries no body here");
    if (beastParser.content_length() && *beastParser.content_length() > limits.bodyBytes)
        return refuse(413, "the request body is larger than " + std::to_string(limits.bodyBytes) + " bytes");
    // Must be set before the first body byte is parsed. A chunked body declares no length, so the
    // parser counts it against this limit and its body_limit error becomes a 413.
    beastParser.body_limit(limits.bodyBytes);
    // From here one put() may take several body pieces instead of stopping after each.
    beastParser.eager(true);

    const size_t expects = header.count(bhttp::field::expect);
    if (expects > 0) {
        if (expects > 1 || !equalNoCase(trimmed(header[bhttp::field::expect]), "100-continue"))
            return refuse(417, "the only expectation this server meets is 100-continue");
        // Without a body the client has nothing to hold back, so no interim answer is due. The
        // next call of next() finds the header done and goes straight to the body.
        if (hasBody && !continueSent) {
            continueSent = true;
            return Event::SendContinue;
        }
    }
    return Event::NeedMore;
}

// Leaves input alone, so a request pipelined behind this one is still there for next(). Without a
// finished request the message keeps its defaults.
Message RequestReader::take()
{
    Message message;
    if (parser && parser->beast.is_done()) {
        auto request = parser->beast.release();
        message.method = std::string(request.method_string());
        message.target = std::string(request.target());
        message.version = static_cast<int>(request.version());
        // For HTTP/1.1 true unless the client sent "Connection: close"; for HTTP/1.0 only if it
        // asked for keep-alive.
        message.keepAlive = request.keep_alive();
        const auto host = request.find(bhttp::field::host);
        message.hostGiven = host != request.end();
        if (message.hostGiven)
            message.host = std::string(trimmed(host->value()));
        const auto origin = request.find(bhttp::field::origin);
        message.originGiven = origin != request.end();
        if (message.originGiven)
            message.origin = std::string(trimmed(origin->value()));
        const auto authorization = request.find(bhttp::field::authorization);
        if (authorization != request.end())
            message.authorization = std::string(authorization->value());
        message.body = std::move(request.body());
    }
    // A Beast parser reads one message only, so each request gets a new one.
    parser = std::make_unique<Parser>();
    parser->beast.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    // Set once the header is checked: a declared length above it is answered at once, before any body.
    parser->beast.body_limit(std::numeric_limits<std::uint64_t>::max());
    requestStarted = false;
    continueSent = false;
    // The last header ended in '\n'; left there, it would make a leading space in the next request
    // look like a fold.
    lastHeaderByte = 0;
    return message;
}

std::string formatResponse(const Response& response, bool head, bool close)
{
    // A CR LF inside a value would end its line, and the rest would be read as a header of its
    // own.
    const auto fits = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    };
    // int_to_status() maps a code it does not know to unknown, whose reason is the text tested
    // below.
    std::string reason(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(response.status))));
    if (reason == "<unknown-status>")
        reason = "Status";
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
    for (const auto& header : response.headers) {
        // Only the unfit header is skipped; the others still go out. A ':' in a name would move
        // the split between name and value.
        if (!header.first.empty() && fits(header.first) && fits(header.second) &&
            header.first.find(':') == std::string::npos)
            text += header.first + ": " + header.second + "\r\n";
    }
    if (!response.contentType.empty() && fits(response.contentType))
        text += "Content-Type: " + response.contentType + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    // The empty line ends the header, so every field must be added before it.
    text += "\r\n";
    if (!head)
        text += response.body;
    return text;
}

} // namespace tarvion::alpaca::http
