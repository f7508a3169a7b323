/*
 * Turns typed angles into doubles and doubles back into display text. parseHours and parseDegrees
 * put a range check on top of parseSignedSexagesimal, which splits the text into fields and passes
 * each to parseNumber. These three write their output only on success.
 */
#include "coordinates.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tarvion {

namespace {

bool parseNumber(const std::string& strField, bool bAllowFraction, double& dValue)
{
    if (strField.empty())
        return false;
    for (char c : strField) {
        // Signs, exponents and words such as "inf" stop here; "1.2.3" gets through and fails on
        // pEnd below.
        if (!(c >= '0' && c <= '9') && !(bAllowFraction && c == '.'))
            return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    dValue = std::strtod(strField.c_str(), &pEnd);
    return errno == 0 && pEnd && *pEnd == 0 && std::isfinite(dValue);
}

} // namespace

bool parseSignedSexagesimal(const std::string& strText, double& dValue)
{
    if (strText.empty())
        return false;
    size_t nPos = 0;
    bool bNegative = false;
    if (strText[0] == '-' || strText[0] == '+') {
        bNegative = strText[0] == '-';
        nPos = 1;
    }
    std::vector<std::string> fields(1);
    for (size_t i = nPos; i < strText.size(); i++) {
        const char c = strText[i];
        // A doubled or trailing separator leaves an empty field, which parseNumber refuses.
        if (c == ':' || c == '*')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    if (fields.size() > 3)
        return false;
    double dTotal = 0.0;
    double dScale = 1.0;
    for (size_t i = 0; i < fields.size(); i++) {
        const bool bLast = i + 1 == fields.size();
        double dField = 0.0;
        // Only the last field may carry a fraction: "12:34.5" but not "12.5:30".
        if (!parseNumber(fields[i], bLast, dField))
            return false;
        if (i > 0 && dField >= 60.0)
            return false;
        // "-5:07:30" adds 5 + 7/60 + 30/3600 = 5.125; the sign waits until the end so that "-0:03"
        // still comes out negative.
        dTotal += dField / dScale;
        dScale *= 60.0;
    }
    dValue = bNegative ? -dTotal : dTotal;
    return true;
}

bool parseHours(const std::string& strText, double& dHours)
{
    double dValue = 0.0;
    // Looking at the character also refuses "-0", which a test of the value for below zero would
    // let pass.
    if (strText.empty() || strText[0] == '-' || !parseSignedSexagesimal(strText, dValue))
        return false;
    if (dValue >= 24.0)
        return false;
    dHours = dValue;
    return true;
}

bool parseDegrees(const std::string& strText, double& dDegrees)
{
    double dValue = 0.0;
    if (!parseSignedSexagesimal(strText, dValue))
        return false;
    if (dValue < -90.0 || dValue > 90.0)
        return false;
    dDegrees = dValue;
    return true;
}

std::string formatHours(double dHours)
{
    if (!std::isfinite(dHours))
        return "--:--:--.-";
    // Tenths of a second, rounded once so that 59.96 s carries into the minute.
    long long llTenths = std::llround(std::fmod(std::fmod(dHours, 24.0) + 24.0, 24.0) * 36000.0);
    // 23:59:59.96 rounds up to 864000 tenths, a full day, and must wrap to 00:00:00.0.
    llTenths %= 24LL * 36000LL;
    char sz[32];
    snprintf(sz, sizeof(sz), "%02lld:%02lld:%02lld.%01lld", llTenths / 36000, (llTenths / 600) % 60,
             (llTenths / 10) % 60, llTenths % 10);
    return sz;
}

std::string formatDegrees(double dDegrees)
{
    if (!std::isfinite(dDegrees))
        return "---*--:--";
    const char cSign = dDegrees < 0 ? '-' : '+';
    // Rounding to whole seconds before the split carries properly: -5.125 gives 18450 s, shown as
    // -05*07:30.
    long long llSeconds = std::llround(std::fabs(dDegrees) * 3600.0);
    char sz[32];
    snprintf(sz, sizeof(sz), "%c%02lld*%02lld:%02lld", cSign, llSeconds / 3600, (llSeconds / 60) % 60, llSeconds % 60);
    return sz;
}

} // namespace tarvion
