#include "failures.h"

#include "serialport.h"

namespace tarvion {

const char* resultText(int nCode)
{
    // The three lists are disjoint but for 0, which means "ok" in each.
    static const char* (*const texts[])(int) = {tarvionResultText, serialResultText, hostExitText};
    for (const auto text : texts) {
        if (const char* psz = text(nCode))
            return psz;
    }
    return "unknown error";
}

int exitStatusFor(int nCode)
{
    if (nCode >= 0 && nCode < 256)
        return nCode;
    return 1;
}

bool isLineLost(int nCode)
{
    return nCode == SERIAL_READ_FAILED || nCode == SERIAL_WRITE_FAILED || nCode == SERIAL_NOT_OPEN;
}

void CallReport::beginCall()
{
    ullWrittenBefore = pSerial ? pSerial->bytesWritten() : 0;
}

std::string CallReport::reply()
{
    // A call that sent nothing has no reply of its own.
    if (!pSerial || pSerial->bytesWritten() == ullWrittenBefore)
        return std::string();
    return pSerial->lastReply(REPLY_WAIT_MS);
}

std::string CallReport::detail(int nCode)
{
    // A serial port failure has the operating system's reason, not a reply.
    if (serialResultText(nCode) && pSerial && !pSerial->lastError().empty())
        return ": " + pSerial->lastError();
    const std::string strReply = reply();
    if (strReply.empty())
        return std::string();
    return "; the controller answered \"" + strReply + "\"";
}

std::string CallReport::failure(const std::string& strWhat, int nCode)
{
    return strWhat + " failed: error " + std::to_string(nCode) + ", " + resultText(nCode) + detail(nCode) + ".";
}

std::string CallReport::lineLostReason(int nCode) const
{
    // The serial port's reason says the controller is gone and what to check.
    std::string strReason = pSerial && !pSerial->lastReason().empty() ? pSerial->lastReason() : resultText(nCode);
    if (strReason.find("gone") == std::string::npos)
        strReason += ": the controller is gone (check the cable and its power)";
    return strReason;
}

std::string CallReport::lineLost(const std::string& strPort, int nCode) const
{
    return "the line to the controller on " + strPort + " failed: " + lineLostReason(nCode);
}

} // namespace tarvion
