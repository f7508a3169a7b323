#pragma once

// Lists of text lines (commands on the wire, diagnostic-log lines, call
// traces), and the lines the controller's transport writes to the diagnostic
// log when a reply fails, without their time stamps.

#include <initializer_list>
#include <string>
#include <vector>

using Lines = std::vector<std::string>;

// The parts one after the other.
inline Lines cat(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The reply reader's lines for a time-out and for a failed read, with what
// had arrived by then.
inline Lines timeoutLines(const std::string& buffer, unsigned long count)
{
    return {"[CTarvionController::readResponse] Timeout while waiting for response from controller",
            "[CTarvionController::readResponse] szRespBuffer = " + buffer,
            "[CTarvionController::readResponse] ulTotalBytesRead = " + std::to_string(count)};
}

inline Lines readErrorLines(const std::string& buffer, unsigned long count)
{
    return {"[CTarvionController::readResponse] readFile error",
            "[CTarvionController::readResponse] szRespBuffer = " + buffer,
            "[CTarvionController::readResponse] ulTotalBytesRead = " + std::to_string(count)};
}

// The transport's own line after a failed reply.
inline std::string transportLine(int code, const std::string& response)
{
    return "[CTarvionController::sendCommand] ***** ERROR READING RESPONSE **** error = " + std::to_string(code) +
           " , response : " + response;
}

// A controller that never answers: the time-out with nothing read, then 209.
inline Lines silenceLines()
{
    return cat({timeoutLines("", 0), {transportLine(209, "")}});
}
