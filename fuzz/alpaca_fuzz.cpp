// Arbitrary HTTP requests into the Alpaca server's request handler: method,
// path, query and body as the HTTP layer hands them over, against a mount
// that keeps its state between requests, as the server's does.
//
// Input: byte 0 picks the method (low 3 bits) and whether the peer is this
// computer (bit 3); the rest is "path\nquery\nbody", each split off at the
// first newline, the query and the body decoded as form fields.

#include <cstddef>
#include <cstdint>
#include <string>

#include "alpacaapi.h"
#include "fuzz_mount.h"
#include "httpcodec.h"
#include "valueranges.h"

using namespace tarvion::alpaca;

namespace {

const char* const METHODS[8] = {"GET", "PUT", "POST", "DELETE", "GET", "PUT", "HEAD", "OPTIONS"};

std::string cut(std::string& rest)
{
    const size_t newline = rest.find('\n');
    std::string part = rest.substr(0, newline);
    rest = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    AlpacaApi& api = fuzzApi();
    if (size == 0)
        return 0;
    Request request;
    request.method = METHODS[data[0] & 7];
    request.fromLoopback = (data[0] & 8) != 0;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    request.path = http::percentDecode(cut(rest), false);
    request.query = http::parseForm(cut(rest));
    request.form = http::parseForm(rest);
    const Response response = api.handle(request);
    // A client's mistake is never the server's fault.
    if (response.status >= 500)
        __builtin_trap();
    if (response.contentType.empty())
        __builtin_trap();
    // Every reply says it is UTF-8, whatever bytes the request held.
    if (tarvion::firstNonUtf8(response.body) != std::string::npos)
        __builtin_trap();
    return 0;
}
