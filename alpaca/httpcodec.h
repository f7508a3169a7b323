#pragma once

#include <string>
#include <vector>

#include "alpacaapi.h"

// The text rules of HTTP the server applies, without sockets: percent
// decoding of paths and forms, the Basic credentials, and which names a
// request may give as Host or Origin. The server and the fuzz targets use
// the same code, so what is fuzzed is what serves.

namespace tarvion::alpaca::http {

// %XX decoded; an incomplete or non-hex escape stays as sent. With
// plusIsSpace (forms and queries) '+' is a space; in a path it is a '+'.
std::string percentDecode(const std::string& text, bool plusIsSpace);

// application/x-www-form-urlencoded: NAME=VALUE pairs split at '&', the
// value after the first '='; a pair without a name is left out. Order and
// repeats are kept as sent.
Params parseForm(const std::string& text);

// The request target split at '?' and decoded; false (with the reason)
// for a path that is not one the server can take: not starting with '/',
// a "." or ".." segment, a NUL or a '\' once decoded.
bool splitTarget(const std::string& target, std::string& path, Params& query, std::string& problem);

// The Authorization header a client sends for USER:PASSWORD.
std::string basicAuthorization(const std::string& user, const std::string& password);

// The names a request may address the server by. An IP literal is always
// taken: a browser sends one only when its page was loaded from that
// address, so it cannot come from a name rebound to this computer. A name
// must be localhost (or under .localhost) or one of this computer's own.
class HostRule
{
public:
    // ownNames: this computer's names (host name, its .local form, the
    // fully qualified one); matched without case and a trailing dot.
    explicit HostRule(const std::vector<std::string>& ownNames);

    // Empty when the request may be served, otherwise why not (for the
    // client). host and origin are the headers' values, hostGiven and
    // originGiven whether they were sent; changes says whether the method
    // changes anything (all but GET, HEAD and OPTIONS).
    std::string problem(bool hostGiven, const std::string& host, bool originGiven, const std::string& origin,
                        bool changes) const;

    // Splits "name", "name:port", "[v6]:port"; false for anything else.
    static bool splitAuthority(const std::string& authority, std::string& name, std::string& port);
    static bool isIpLiteral(const std::string& name);

private:
    bool isOwnName(const std::string& name) const;
    std::vector<std::string> names;
};

struct Message;

// A plain-text answer of the HTTP layer itself.
Response plainResponse(int status, const std::string& text);

// The handler's answer to a request cut out of the stream: the Host and
// Origin rule first, then the target decoded, then AlpacaApi::handle().
Response answer(AlpacaApi& api, const HostRule& rule, const Message& message, bool fromLoopback);

} // namespace tarvion::alpaca::http
