/*
 * Turns one parsed HTTP message into an Alpaca API request, or into a plain-text refusal before
 * the API is reached. The flow starts in answer: the host rule judges the Host and Origin headers,
 * then the target is split and percent-decoded into path and query, the body is parsed as form
 * fields, and the result goes to the API handler. The host rule rests on strict parsers for IPv4,
 * IPv6 and ports, and compares names in one canonical form. Building a Basic authorization value
 * stands apart from that path. The functions share no mutable state; a host rule's names are
 * filled in by its constructor.
 */
#include "httpcodec.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "httpframing.h"

namespace tarvion::alpaca::http {

namespace {

// Gives 0 to 15, or -1 for anything but a hex digit; percentDecode and isIpv6 also use the sign as
// their test for a hex digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string lowered(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Lower case, without the trailing dot of a fully qualified name.
std::string canonicalName(const std::string& name)
{
    std::string result = lowered(name);
    // Just one dot goes, so "Mount.Local." becomes "mount.local" while "mount.." keeps a dot and
    // matches neither.
    if (!result.empty() && result.back() == '.')
        result.pop_back();
    return result;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
    // than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts exactly four decimal parts of 0 to 255, each one to three digits long; leading zeros
// pass.
bool isIpv4(const std::string& text)
{
    int parts = 0;
    size_t i = 0;
    // The bound is <= so that a text ending in a dot gets one more pass, finds no digits and is
    // refused.
    while (i <= text.size()) {
        size_t digits = 0;
        int value = 0;
        // Reading stops at a fourth digit, which is enough to refuse the part and keeps the value
        // at 9999 or less, so a long run of digits cannot overflow it.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        parts++;
        if (i == text.size())
            return parts == 4;
        if (text[i] != '.' || parts == 4)
            return false;
        i++;
    }
    return false;
}

bool isIpv6(const std::string& text)
{
    // 45 characters is the longest spelling: six groups of four digits with their colons (30) and
    // a 15-character IPv4 tail.
    if (text.size() < 2 || text.size() > 45)
        return false;
    int groups = 0;
    bool doubleColon = false;
    size_t i = 0;
    if (text.compare(0, 2, "::") == 0) {
        doubleColon = true;
        i = 2;
        if (i == text.size())
            return true;
    } else if (text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        size_t end = i;
        while (end < text.size() && hexValue(text[end]) >= 0)
            end++;
        if (end < text.size() && text[end] == '.') {
            // An IPv4 tail takes the place of the last two groups.
            if (!isIpv4(text.substr(i)))
                return false;
            groups += 2;
            break;
        }
        if (end == i || end - i > 4)
            return false;
        groups++;
        if (end == text.size())
            break;
        if (text[end] != ':')
            return false;
        // A second "::" is refused, since the zeros could then be shared out in more than one way.
        // A text may end in "::" but not in a single colon.
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (doubleColon)
                return false;
            doubleColon = true;
            i = end + 2;
            if (i == text.size())
                break;
        } else {
            i = end + 1;
            if (i == text.size())
                return false;
        }
    }
    // Without "::" all eight groups must be written out; with it at most seven, as it stands for
    // at least one group.
    return doubleColon ? groups < 8 : groups == 8;
}

bool isPort(const std::string& text)
{
    // The order matters: std::stoul throws on an empty or non-numeric text, and the five-digit
    // limit keeps the number within its range.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoul(text) <= 65535;
}

} // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and is not decoded again. A '%' without two
// hex digits after it is kept as it stands rather than refused.
std::string percentDecode(const std::string& text, bool plusIsSpace)
{
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            result += ' ';
        } else {
            result += c;
        }
    }
    return result;
}

// Splits at '&' and the first '=' before decoding, so an encoded "%26" or "%3D" stays part of its
// name or value. Order and duplicates are kept and pairs with an empty name are dropped: "a=1&&b"
// gives a with "1" and b with an empty value.
Params parseForm(const std::string& text)
{
    Params params;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string pair = text.substr(start, end - start);
        const size_t equals = pair.find('=');
        std::string name = percentDecode(pair.substr(0, equals), true);
        if (!name.empty())
            params.emplace_back(std::move(name), equals == std::string::npos
                                                     ? std::string()
                                                     : percentDecode(pair.substr(equals + 1), true));
        start = end + 1;
    }
    return params;
}

// On false the problem is set and the query is left untouched, though the path may already have
// been overwritten.
bool splitTarget(const std::string& target, std::string& path, Params& query, std::string& problem)
{
    const size_t question = target.find('?');
    const std::string rawPath = target.substr(0, question);
    if (rawPath.empty() || rawPath[0] != '/') {
        problem = "the request target must be a path starting with '/'";
        return false;
    }
    // Decoding comes before the checks below, so "%2e%2e" is caught as ".." and "%2F" counts as a
    // separator. A '+' in a path stays a plus.
    path = percentDecode(rawPath, false);
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        problem = "the path holds a NUL or a backslash";
        return false;
    }
    // No file is served, but a path that climbs out of a folder is never a request of a client
    // that means well, and a proxy in front may read it otherwise than we do.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") {
            problem = "the path holds a \".\" or \"..\" segment";
            return false;
        }
        start = end + 1;
    }
    query = question == std::string::npos ? Params() : parseForm(target.substr(question + 1));
    return true;
}

// Base64 of "user:password" after the scheme name: "a" and "b" give the bytes of "a:b", encoded as
// "YTpi".
std::string basicAuthorization(const std::string& user, const std::string& password)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string plain = user + ":" + password;
    std::string encoded;
    size_t i = 0;
    for (; i + 2 < plain.size(); i += 3) {
        // Three bytes are packed into 24 bits and read back as four 6-bit indexes. The casts to
        // unsigned char keep bytes above 127 from being sign-extended over their neighbours.
        const unsigned n = static_cast<unsigned char>(plain[i]) << 16U |
                           static_cast<unsigned char>(plain[i + 1]) << 8U | static_cast<unsigned char>(plain[i + 2]);
        encoded += alphabet[(n >> 18U) & 63U];
        encoded += alphabet[(n >> 12U) & 63U];
        encoded += alphabet[(n >> 6U) & 63U];
        encoded += alphabet[n & 63U];
    }
    // One or two bytes may be left; missing bits are zero and '=' pads to four characters. An
    // empty user and password leave just ":", which becomes "Og==".
    const size_t rest = plain.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(plain[i]) << 16U;
        if (rest == 2)
            n |= static_cast<unsigned char>(plain[i + 1]) << 8U;
        encoded += alphabet[(n >> 18U) & 63U];
        encoded += alphabet[(n >> 12U) & 63U];
        encoded += rest == 2 ? alphabet[(n >> 6U) & 63U] : '=';
        encoded += '=';
    }
    return "Basic " + encoded;
}

HostRule::HostRule(const std::vector<std::string>& ownNames)
{
    // Names are stored in canonical form, without empties or duplicates, because isOwnName looks
    // up the canonical form of what it is given.
    for (const std::string& name : ownNames) {
        const std::string canonical = canonicalName(name);
        if (!canonical.empty() && std::find(names.begin(), names.end(), canonical) == names.end())
            names.push_back(canonical);
    }
}

// Splits "name", "name:port" or "[IPv6]:port". The name comes back without brackets and the port
// is empty when none was given; a colon with nothing after it is refused. On false the outputs may
// be partly written.
bool HostRule::splitAuthority(const std::string& authority, std::string& name, std::string& port)
{
    if (authority.empty())
        return false;
    std::string rest;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        name = authority.substr(1, close - 1);
        if (!isIpv6(name))
            return false;
        rest = authority.substr(close + 1);
    } else {
        // An IPv6 address without brackets fails here: it is cut at its first colon, and what
        // follows is not a port.
        const size_t colon = authority.find(':');
        name = authority.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : authority.substr(colon);
        // A registered name: letters, digits, '-', '.' (and '_', which some LANs use).
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
            }))
            return false;
    }
    if (rest.empty()) {
        port.clear();
        return true;
    }
    if (rest[0] != ':' || !isPort(rest.substr(1)))
        return false;
    port = rest.substr(1);
    return true;
}

bool HostRule::isIpLiteral(const std::string& name)
{
    return isIpv4(name) || isIpv6(name);
}

bool HostRule::isOwnName(const std::string& name) const
{
    const std::string canonical = canonicalName(name);
    // The dot in the suffix matters: "a.localhost" passes, "notlocalhost" does not.
    if (canonical == "localhost" || endsWith(canonical, ".localhost"))
        return true;
    return std::find(names.begin(), names.end(), canonical) != names.end();
}

// Returns an empty string when the request may go on, otherwise the text for the refusal.
std::string HostRule::problem(bool hostGiven, const std::string& host, bool originGiven, const std::string& origin,
                              bool changes) const
{
    // HTTP/1.0 clients may send no Host; they cannot be a browser's rebound page either.
    if (!hostGiven)
        return std::string();
    std::string name;
    std::string port;
    if (!splitAuthority(host, name, port))
        return "the Host header \"" + host.substr(0, 100) + "\" is not a host name or address";
    // A page whose name has been pointed at this computer still sends that name as Host, so
    // unknown names are refused. An IP literal needs no such check, as no name lookup is involved.
    if (!isIpLiteral(name) && !isOwnName(name))
        return "this server does not serve the name \"" + name.substr(0, 100) +
               "\": address it by its IP address, as localhost, or by this computer's own name";
    if (!originGiven || !changes)
        return std::string();
    // A change from a browser must come from a page this server served at the same address.
    const std::string schemeEnd = "://";
    const size_t colon = origin.find(schemeEnd);
    const std::string scheme = colon == std::string::npos ? std::string() : lowered(origin.substr(0, colon));
    std::string originName;
    std::string originPort;
    // The scheme test must stay first: for an Origin such as "null" no "://" is found, and the
    // position used in the substr would be meaningless.
    if ((scheme != "http" && scheme != "https") ||
        !splitAuthority(origin.substr(colon + schemeEnd.size()), originName, originPort))
        return "a change from a page of another site (Origin \"" + origin.substr(0, 100) + "\") is refused";
    const std::string defaultPort = scheme == "https" ? "443" : "80";
    if (originPort.empty())
        originPort = defaultPort;
    if (port.empty())
        port = "80";
    if (canonicalName(originName) != canonicalName(name) || originPort != port)
        return "a change from a page of another site (Origin \"" + origin.substr(0, 100) + "\") is refused";
    return std::string();
}

Response plainResponse(int status, const std::string& text)
{
    Response response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = text + "\n";
    return response;
}

Response answer(AlpacaApi& api, const HostRule& rule, const Message& message, bool fromLoopback)
{
    // Any method other than these three counts as a change, so an unfamiliar one gets the stricter
    // Origin check.
    const bool changes = message.method != "GET" && message.method != "HEAD" && message.method != "OPTIONS";
    // The host rule runs before the target is parsed, so a request failing both gets the 403, not
    // the 400.
    const std::string refused =
        rule.problem(message.hostGiven, message.host, message.originGiven, message.origin, changes);
    if (!refused.empty())
        return plainResponse(403, refused);
    Request request;
    std::string problem;
    if (!splitTarget(message.target, request.path, request.query, problem))
        return plainResponse(400, problem);
    request.method = message.method;
    // The body is read as form fields whatever the method.
    if (!message.body.empty())
        request.form = parseForm(message.body);
    request.fromLoopback = fromLoopback;
    request.authorization = message.authorization;
    return api.handle(request);
}

} // namespace tarvion::alpaca::http
