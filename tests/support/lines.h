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

// The reply reader's lines for a time-out and for a failed read: the first
// as it is, the two after it as they start, before what had arrived by then.
inline const std::string kTimeoutLine =
    "[CTarvionController::readResponse] Timeout while waiting for response from controller";
inline const std::string kReadFailedLine = "[CTarvionController::readResponse] readFile error";
inline const std::string kBufferLineStart = "[CTarvionController::readResponse] szRespBuffer = ";
inline const std::string kCountLineStart = "[CTarvionController::readResponse] ulTotalBytesRead = ";

inline Lines timeoutLines(const std::string& buffer, unsigned long count)
{
    return {kTimeoutLine, kBufferLineStart + buffer, kCountLineStart + std::to_string(count)};
}

inline Lines readErrorLines(const std::string& buffer, unsigned long count)
{
    return {kReadFailedLine, kBufferLineStart + buffer, kCountLineStart + std::to_string(count)};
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
