/*
 * Converts typed hours and degrees to a double and formats them back as text. parseFields does the
 * parsing for all the entry points: it takes the sign off, splits the rest into fields, has
 * parseNumber check each one and adds them up in units of the first. parseHours and parseDegrees
 * then give the sum to checkValue for the range, while parseSignedSexagesimal leaves the range
 * open. A failed parse leaves the caller's number as it was, since it is written after the last
 * check.
 */
#include "coordinates.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "valueranges.h"

namespace tarvion {

namespace {

// Digits, and a point where allowed, are let through to strtod, so the signs, blanks, exponents
// and "nan" that strtod would take are refused here. dValue may be overwritten even on failure, so
// pass a scratch variable.
bool parseNumber(const std::string& strField, bool bAllowFraction, double& dValue)
{
    if (strField.empty())
        return false;
    for (char c : strField) {
        if (!(c >= '0' && c <= '9') && !(bAllowFraction && c == '.'))
            return false;
    }
    // strtod reports overflow through errno but never clears it, so an old error would refuse a
    // good number.
    errno = 0;
    char* pEnd = nullptr;
    dValue = std::strtod(strField.c_str(), &pEnd);
    // The end check catches "1.2.3", where strtod stops at the second point, and ".", where it
    // converts nothing.
    return errno == 0 && pEnd && *pEnd == 0 && std::isfinite(dValue);
}

const char* const DEGREE_SIGN = "\xC2\xB0";
const char* const FIELD_NAMES[3] = {"the first field", "minutes", "seconds"};

// The unit mark that may end field i of an angle: d or the degree sign, m or ', s or ".
bool isUnitOf(const std::string& strText, size_t nPos, size_t nField, size_t& nLength)
{
    nLength = 1;
    const char c = strText[nPos];
    switch (nField) {
    case 0:
        if (strText.compare(nPos, 2, DEGREE_SIGN) == 0) {
            nLength = 2;
            return true;
        }
        return c == 'd' || c == 'D';
    case 1: return c == 'm' || c == 'M' || c == '\'';
    default: return c == 's' || c == 'S' || c == '"';
    }
}

// Fields split at ":" and "*"; with bUnits also at the angle's unit marks,
// which may end the text after the field they name.
bool parseFields(const std::string& strText, bool bUnits, double& dValue, std::string& strWhy)
{
    if (strText.empty()) {
        strWhy = "is empty";
        return false;
    }
    size_t nPos = 0;
    bool bNegative = false;
    // The sign is kept aside and applied to the sum: "-0:03" gives -0.05, while a sign on the
    // first field would be lost in its zero.
    if (strText[0] == '-' || strText[0] == '+') {
        bNegative = strText[0] == '-';
        nPos = 1;
    }
    // Starting with one empty field keeps back() valid; "12:" ends with an empty second field and
    // is refused for missing minutes.
    std::vector<std::string> fields(1);
    bool bEnded = false;
    for (size_t i = nPos; i < strText.size(); i++) {
        const char c = strText[i];
        size_t nUnit = 0;
        if (bEnded) {
            strWhy = "has text after its last unit";
            return false;
        }
        if (c == ':' || c == '*') {
            fields.emplace_back();
        } else if (bUnits && fields.size() <= 3 && isUnitOf(strText, i, fields.size() - 1, nUnit)) {
            // The degree sign is two bytes long: this passes the first and the loop's own step the
            // second.
            i += nUnit - 1;
            // The seconds mark ends the text; a degree or minute mark with nothing after it does too.
            if (fields.size() == 3 || i + 1 == strText.size())
                bEnded = true;
            else
                fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    if (fields.size() > 3) {
        strWhy = "has more than three fields";
        return false;
    }
    double dTotal = 0.0;
    double dScale = 1.0;
    // At most three fields are left here, one for each name.
    for (size_t i = 0; i < fields.size() && i < std::size(FIELD_NAMES); i++) {
        const bool bLast = i + 1 == fields.size();
        double dField = 0.0;
        // Only the last field may carry a fraction: "12:34.5" but not "12.5:30".
        if (!parseNumber(fields[i], bLast, dField)) {
            strWhy = fields[i].empty() ? std::string(FIELD_NAMES[i]) + " are missing"
                                       : "\"" + fields[i] + "\" is not a number";
            if (i == 0 && fields[i].empty())
                strWhy = "has no number";
            return false;
        }
        // The first field has no limit here; its range is left to the callers.
        if (i > 0 && dField >= 60.0) {
            strWhy = std::string(FIELD_NAMES[i]) + " must be below 60";
            return false;
        }
        // "5:07:30" adds 5, 7/60 and 30/3600, which makes 5.125.
        dTotal += dField / dScale;
        dScale *= 60.0;
    }
    dValue = bNegative ? -dTotal : dTotal;
    return true;
}

} // namespace

bool parseSignedSexagesimal(const std::string& strText, double& dValue, std::string& strWhy)
{
    return parseFields(strText, false, dValue, strWhy);
}

bool parseSignedSexagesimal(const std::string& strText, double& dValue)
{
    std::string strWhy;
    return parseSignedSexagesimal(strText, dValue, strWhy);
}

bool parseHours(const std::string& strText, double& dHours, std::string& strWhy)
{
    double dValue = 0.0;
    if (!parseFields(strText, false, dValue, strWhy)) {
        strWhy = "RA " + strText + (strWhy.compare(0, 3, "is ") == 0 ? " " : ": ") + strWhy;
        return false;
    }
    strWhy = checkValue(Value::Ra, dValue, "RA", strText);
    if (!strWhy.empty())
        return false;
    dHours = dValue;
    return true;
}

bool parseHours(const std::string& strText, double& dHours)
{
    std::string strWhy;
    return parseHours(strText, dHours, strWhy);
}

bool parseDegrees(const std::string& strText, double& dDegrees, std::string& strWhy)
{
    double dValue = 0.0;
    if (!parseFields(strText, true, dValue, strWhy)) {
        strWhy = "Dec " + strText + (strWhy.compare(0, 3, "is ") == 0 ? " " : ": ") + strWhy;
        return false;
    }
    strWhy = checkValue(Value::Dec, dValue, "Dec", strText);
    if (!strWhy.empty())
        return false;
    dDegrees = dValue;
    return true;
}

bool parseDegrees(const std::string& strText, double& dDegrees)
{
    std::string strWhy;
    return parseDegrees(strText, dDegrees, strWhy);
}

std::string formatHours(double dHours)
{
    if (!std::isfinite(dHours))
        return "--:--:--.-";
    // Tenths of a second, rounded once so that 59.96 s carries into the minute.
    long long llTenths = std::llround(std::fmod(std::fmod(dHours, 24.0) + 24.0, 24.0) * 36000.0);
    // Rounding can reach a full day: 23.99999 h becomes 864000 tenths, which wraps to 00:00:00.0
    // instead of showing hour 24.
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
    // Taken before the split, because the whole degrees of -0.5 are 0 and carry no sign; it prints
    // as -00*30:00.
    const char cSign = dDegrees < 0 ? '-' : '+';
    // Rounding the whole angle once lets the seconds carry: 20.24999 becomes 72900 s and prints as
    // +20*15:00.
    long long llSeconds = std::llround(std::fabs(dDegrees) * 3600.0);
    char sz[32];
    snprintf(sz, sizeof(sz), "%c%02lld*%02lld:%02lld", cSign, llSeconds / 3600, (llSeconds / 60) % 60, llSeconds % 60);
    return sz;
}

} // namespace tarvion
