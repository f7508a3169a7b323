// The HTTP layer's text rules without a socket: decoding, the Host and
// Origin rule, Basic credentials, and the reader's handling of requests that
// arrive in pieces. The server-level cases (smuggling, limits, deadlines)
// are in http_test.py.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpcodec.h"
#include "httpframing.h"

using namespace tarvion::alpaca;

TEST(HttpCodec, DecodesPathsAndFormsAsSent)
{
    // With the flag true a plus sign decodes to a space, so a literal plus has to arrive as %2B.
    EXPECT_EQ(http::percentDecode("a%20b+c%2Bd", true), "a b c+d");
    EXPECT_EQ(http::percentDecode("a+b%2", false), "a+b%2"); // '+' is itself in a path; a cut escape stays
    EXPECT_EQ(http::percentDecode("%zz%4", true), "%zz%4");
    // The expected string is built with an explicit length, because a literal "\0" would convert
    // to an empty string.
    EXPECT_EQ(http::percentDecode("%00", true), std::string(1, '\0'));

    // The empty piece between the two ampersands and the piece without a name (=x) leave no entry,
    // while C without an equals sign gets an empty value. The escapes in D are decoded after the
    // split, so they do not act as separators.
    const Params form = http::parseForm("B=2&A=1=one&&=x&C&A=again&D=%26%3D");
    const Params expected = {{"B", "2"}, {"A", "1=one"}, {"C", ""}, {"A", "again"}, {"D", "&="}};
    EXPECT_EQ(form, expected); // order and repeats kept, the value after the first '='
}

TEST(HttpCodec, SplitsTargetsAndRefusesPathsThatClimb)
{
    struct Case
    {
        const char* target;
        bool ok;
        const char* path;
    };
    // The path comes back decoded and without its query. The %2e%2e row shows that dot segments
    // are refused in escaped form too, and an escaped NUL or backslash is refused as well. The
    // last two rows fail for want of a leading slash.
    const Case cases[] = {
        {"/api/v1/telescope/0/name?ClientID=1", true, "/api/v1/telescope/0/name"},
        {"/setup/", true, "/setup/"},
        {"/a%2Fb", true, "/a/b"},
        {"/setup/../api", false, ""},
        {"/%2e%2e/api", false, ""},
        {"/./x", false, ""},
        {"/x/..", false, ""},
        {"/a%00b", false, ""},
        {"/a%5cb", false, ""},
        {"api", false, ""},
        {"*", false, ""},
    };
    for (const Case& c : cases) {
        std::string path;
        Params query;
        std::string problem;
        EXPECT_EQ(http::splitTarget(c.target, path, query, problem), c.ok) << c.target;
        // The path is compared for accepted targets; a refused one has to give a reason instead.
        if (c.ok)
            EXPECT_EQ(path, c.path) << c.target;
        else
            EXPECT_FALSE(problem.empty()) << c.target;
    }
}

TEST(HttpCodec, BasicCredentialsAreBase64)
{
    // The three inputs cover each base64 padding: "observer:clear skies" is 20 bytes and ends in
    // one equals sign, "a:b" is 3 bytes and needs none, "ab:c" is 4 bytes and needs two.
    EXPECT_EQ(http::basicAuthorization("observer", "clear skies"), "Basic b2JzZXJ2ZXI6Y2xlYXIgc2tpZXM=");
    EXPECT_EQ(http::basicAuthorization("a", "b"), "Basic YTpi");
    EXPECT_EQ(http::basicAuthorization("ab", "c"), "Basic YWI6Yw==");
}

TEST(HttpCodec, HostRuleTakesAddressesLocalhostAndOwnNamesOnly)
{
    // The last name is given with a trailing dot, yet the table expects the host to match without
    // it.
    const http::HostRule rule({"pi", "pi.local", "pi.example.org."});
    struct Case
    {
        const char* host;
        bool served;
    };
    // Names match whatever their case, and localhost also covers names that end in .localhost. An
    // allowed name at the front of a longer foreign one does not count. The refused addresses have
    // an unclosed bracket, nine groups or two "::" gaps, and the refused ports are above 65535,
    // empty or doubled.
    const Case cases[] = {
        {"192.168.1.20:11111", true},
        {"10.0.0.1", true},
        {"[::1]:11111", true},
        {"[fe80::1:2]", true},
        {"[::ffff:192.168.1.2]:80", true},
        {"localhost:11111", true},
        {"LOCALHOST.", true},
        {"dome.localhost", true},
        {"PI:11111", true},
        {"pi.local", true},
        {"pi.example.org", true},
        {"rebound.example:11111", false},
        {"pi.rebound.example", false},
        {"localhost.rebound.example", false},
        {"192.168.1.256", false}, // not an address, so a name, and not ours
        {"1.2.3", false},
        {"[::1", false},
        {"[1:2:3:4:5:6:7:8:9]", false},
        {"[1::2::3]", false},
        {"pi:99999", false},
        {"pi:", false},
        {"pi:11111:1", false},
        {"", false},
        {"a b", false},
    };
    // An empty problem text means the request is served. The origin is marked absent here, so the
    // host alone decides, even for a change.
    for (const Case& c : cases)
        EXPECT_EQ(rule.problem(true, c.host, false, "", true).empty(), c.served) << c.host;
    EXPECT_TRUE(rule.problem(false, "", false, "", true).empty()) << "HTTP/1.0 without Host";
}

TEST(HttpCodec, OriginOfAChangeMustBeThisServersAddress)
{
    const http::HostRule rule({"pi"});
    struct Case
    {
        const char* host;
        const char* origin;
        bool changes;
        bool served;
    };
    // A missing port counts as 80 for http, so a bare host matches an origin with :80, while host
    // port 11111 does not match an origin without a port. Name and address are compared as
    // written: an origin given by address does not match the host pi.
    const Case cases[] = {
        {"pi:11111", "http://pi:11111", true, true},
        {"PI:11111", "http://pi:11111", true, true},
        {"192.168.1.20", "http://192.168.1.20:80", true, true},
        {"192.168.1.20:11111", "http://192.168.1.20", true, false},
        {"pi:11111", "http://192.168.1.20:11111", true, false},
        {"pi:11111", "http://rebound.example", true, false},
        {"pi:11111", "null", true, false},
        {"pi:11111", "file://", true, false},
        {"pi:11111", "http://rebound.example", false, true}, // a read: the browser keeps the answer from the page
    };
    for (const Case& c : cases)
        EXPECT_EQ(rule.problem(true, c.host, true, c.origin, c.changes).empty(), c.served) << c.host << " " << c.origin;
}

// Every byte on its own, as the slowest network would hand it over: the same requests.
TEST(HttpReader, ARequestInPiecesIsTheSameRequest)
{
    // The stream opens with a stray line break that must be skipped. The chunks carry 5 and 8
    // bytes, "Track" and "ing=True", the second with an extension, and a trailer follows the zero
    // chunk. The second request comes straight behind, so the reader must find the exact end of
    // the first.
    const std::string stream = "\r\nPUT /api/v1/telescope/0/tracking HTTP/1.1\r\nHost: pi\r\n"
                               "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                               "5\r\nTrack\r\n8;x=y\r\ning=True\r\n0\r\nTrailer: 1\r\n\r\n"
                               "GET /x HTTP/1.1\r\nHost: pi\r\nConnection: close\r\n\r\n";
    http::RequestReader reader;
    std::vector<http::Message> requests;
    int continues = 0;
    for (char c : stream) {
        reader.add(&c, 1);
        // Drains the events after each byte until the reader has nothing more to hand out. A
        // refusal also leaves this loop, and the assertion below catches it by asking next()
        // again.
        for (;;) {
            const auto event = reader.next();
            if (event == http::RequestReader::Event::Request)
                requests.push_back(reader.take());
            else if (event == http::RequestReader::Event::SendContinue)
                continues++;
            else
                break;
        }
        ASSERT_NE(reader.next(), http::RequestReader::Event::Refused) << reader.refusalReason();
    }
    ASSERT_EQ(requests.size(), 2U);
    // The reader is asked after every byte, yet the Expect header may produce a single go-ahead.
    EXPECT_EQ(continues, 1);
    EXPECT_EQ(requests[0].method, "PUT");
    // The joined chunks hold neither the extension nor the trailer.
    EXPECT_EQ(requests[0].body, "Tracking=True");
    // HTTP/1.1 keeps the connection unless told otherwise, as the second request does with its
    // close.
    EXPECT_TRUE(requests[0].keepAlive);
    EXPECT_EQ(requests[1].target, "/x");
    EXPECT_FALSE(requests[1].keepAlive);
    // No bytes of a third request may be left pending.
    EXPECT_FALSE(reader.started());
}

// The parser takes a trickling header a field at a time: a fold in an early field is still seen.
TEST(HttpReader, AFoldedHeaderIsRefusedHoweverItArrives)
{
    const std::string stream = "GET /x HTTP/1.1\r\nHost: pi\r\nX-A: a\r\n b\r\nX-B: c\r\n\r\n";
    // The fold is the line that starts with a space. With pieces of 20 the first cut falls inside
    // the Host line and the second one byte into X-B, just after the fold; the 49 bytes arrive as
    // 20, 20 and 9.
    for (const size_t piece : {stream.size(), size_t{1}, size_t{20}}) {
        http::RequestReader reader;
        auto event = http::RequestReader::Event::NeedMore;
        // Feeding stops at the first event other than NeedMore, so the refusal may come before the
        // stream ends.
        for (size_t at = 0; at < stream.size() && event == http::RequestReader::Event::NeedMore; at += piece) {
            reader.add(stream.data() + at, std::min(piece, stream.size() - at));
            event = reader.next();
        }
        EXPECT_EQ(event, http::RequestReader::Event::Refused) << "pieces of " << piece;
        EXPECT_EQ(reader.refusalStatus(), 400);
    }
}

TEST(HttpReader, AnAnswerHeaderCarriesNoLineBreakFromItsValues)
{
    Response response;
    response.status = 401;
    response.contentType = "text/plain";
    response.body = "no";
    // The second header has a line break in its value and the third a colon in its name. Both are
    // dropped whole, not escaped, while the quotes in the first pass unchanged.
    response.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}, {"X-Bad", "a\r\nSet-Cookie: y"}, {"X:Y", "z"}};
    // The first flag leaves out the body, the second adds the Connection: close line.
    const std::string sent = http::formatResponse(response, false, true);
    EXPECT_EQ(sent, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 2\r\nConnection: close\r\n\r\nno");
    // A HEAD answer: the length of the body it leaves out, and the connection kept.
    EXPECT_EQ(http::formatResponse(response, true, false),
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Type: text/plain\r\n"
              "Content-Length: 2\r\n\r\n");
}
