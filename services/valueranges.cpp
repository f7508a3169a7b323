#include "valueranges.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace tarvion {

namespace {

struct Entry
{
    Value value;
    ValueRange range;
};

// In the order of the enum (checked below).
constexpr Entry RANGES[] = {
    {Value::Ra, {"RA", 0.0, 24.0, true, false, false, "h"}},
    {Value::Dec, {"Dec", -90.0, 90.0, true, true, false, "degrees"}},
    {Value::HourAngle, {"hour angle", -12.0, 12.0, true, true, false, "h"}},
    {Value::Latitude, {"latitude", -90.0, 90.0, true, true, false, "degrees"}},
    // ASCOM's -180..180 and INDI's 0..360 at once: tarvion-host has always
    // taken and stored both, and a host takes what another one stored.
    {Value::LongitudeEast, {"longitude", -180.0, 360.0, true, true, false, "degrees east"}},
    {Value::LongitudeAlpaca, {"longitude", -180.0, 180.0, true, true, false, "degrees east"}},
    // The dialog's spin boxes hold -12..12 h; the plug-in's meridian handling
    // compares hour angles in that span.
    {Value::EastLimit, {"east limit", -12.0, 12.0, true, true, false, "h"}},
    {Value::WestLimit, {"west limit", -12.0, 12.0, true, true, false, "h"}},
    {Value::FlipHour, {"flip hour", -12.0, 12.0, true, true, false, "h"}},
    {Value::MeridianMode, {"meridian mode", 0.0, 3.0, true, true, true, ""}},
    // The controller takes guide speeds in whole tenths of sidereal. Below 0.1
    // a pulse does nothing; from 1 up a pulse east stops or reverses the RA axis.
    {Value::GuideRate, {"guide rate", 0.1, 0.9, true, true, false, "times sidereal"}},
    // What the dialog's spin box holds (0 to 9.99), so what the dialog may have stored.
    {Value::GuideRateStored, {"guide rate", 0.0, 9.99, true, true, false, "times sidereal"}},
    // The controller counts these in whole multiples of sidereal; 0 would
    // stop the axis for that motion. Old firmware gets ten times the value,
    // which stays far inside the command's integer.
    {Value::MotionRate, {"rate", 1.0, 9999.0, true, true, true, "times sidereal"}},
    // The dialog's spin boxes: 0 up to the largest value that ten times still fits an int.
    {Value::MotionRateStored, {"rate", 0.0, INT_MAX / 10, true, true, true, "times sidereal"}},
    {Value::SwitchStored, {"switch", INT_MIN, INT_MAX, true, true, true, ""}},
    // Each poll takes tens of milliseconds on the line; faster would only queue.
    {Value::PollPeriod, {"poll period", 100.0, 600000.0, true, true, false, "ms"}},
    {Value::GuidePulse, {"guide pulse", 0.0, 60000.0, true, true, false, "ms"}},
    {Value::MoveSeconds, {"seconds", 0.0, 86400.0, true, true, false, "s"}},
    {Value::WaitLimit, {"timeout", 0.0, 604800.0, false, true, false, "s"}},
    {Value::ClockSpeed, {"speed", 0.0, 1e6, false, true, false, "times real time"}},
};

constexpr bool inEnumOrder()
{
    for (size_t i = 0; i < std::size(RANGES); i++) {
        if (RANGES[i].value != static_cast<Value>(i))
            return false;
    }
    return true;
}
static_assert(std::size(RANGES) == static_cast<size_t>(Value::ClockSpeed) + 1, "one range for each value");
static_assert(inEnumOrder(), "the ranges in the order of the enum");

std::string number(double dValue)
{
    char sz[48];
    std::snprintf(sz, sizeof(sz), "%.10g", dValue);
    return sz;
}

// "0 to 24 h", and which ends are excluded ("24 excluded"), empty for none.
std::string rangeText(const ValueRange& range, std::string& strExcluded)
{
    std::string strText = number(range.dMin) + " to " + number(range.dMax);
    if (range.pszUnit[0] != 0)
        strText += std::string(" ") + range.pszUnit;
    strExcluded.clear();
    if (!range.bMinIncluded && !range.bMaxIncluded)
        strExcluded = number(range.dMin) + " and " + number(range.dMax) + " excluded";
    else if (!range.bMinIncluded)
        strExcluded = number(range.dMin) + " excluded";
    else if (!range.bMaxIncluded)
        strExcluded = number(range.dMax) + " excluded";
    return strText;
}

std::string check(const ValueRange& range, double dValue, const std::string& strName, const std::string& strWritten)
{
    std::string strExcluded;
    const std::string strRange = rangeText(range, strExcluded);
    // "(it takes 0 to 24 h, 24 excluded)"
    const std::string strTakes = " (it takes " + strRange + (strExcluded.empty() ? "" : ", " + strExcluded) + ")";
    const std::string strShown = strName + " " + (strWritten.empty() ? number(dValue) : strWritten);
    if (std::isnan(dValue))
        return (strWritten.empty() ? strName : strShown) + " is not a number" + strTakes;
    const bool bBelow = range.bMinIncluded ? dValue < range.dMin : dValue <= range.dMin;
    const bool bAbove = range.bMaxIncluded ? dValue > range.dMax : dValue >= range.dMax;
    if (bBelow || bAbove)
        return strShown + " is outside " + strRange + (strExcluded.empty() ? "" : " (" + strExcluded + ")");
    if (range.bWhole && std::floor(dValue) != dValue)
        return strShown + " is not a whole number" + strTakes;
    return std::string();
}

} // namespace

const ValueRange& rangeOf(Value value)
{
    return RANGES[static_cast<size_t>(value)].range;
}

std::string checkValue(Value value, double dValue, const std::string& strName, const std::string& strWritten)
{
    const ValueRange& range = rangeOf(value);
    return check(range, dValue, strName.empty() ? std::string(range.pszName) : strName, strWritten);
}

double siteLongitudeEast(double dLongitudeEast)
{
    // Exact, and keeps -180 and 180 as they were given: both are in every range.
    return std::remainder(dLongitudeEast, 360.0);
}

double indiLongitudeEast(double dLongitudeEast)
{
    const double dEast = siteLongitudeEast(dLongitudeEast);
    // + 0.0: a longitude of -0 is shown as 0.
    return dEast < 0.0 ? dEast + 360.0 : dEast + 0.0;
}

const ValueRange* storedSettingRange(const std::string& strSection, const std::string& strKey)
{
    for (const StoredSetting& setting : STORED_SETTINGS) {
        if (strSection == setting.pszSection && strKey == setting.pszKey)
            return &rangeOf(setting.value);
    }
    return nullptr;
}

std::string checkStoredSetting(const std::string& strSection, const std::string& strKey, double dValue)
{
    const ValueRange* pRange = storedSettingRange(strSection, strKey);
    return pRange ? check(*pRange, dValue, strKey, std::string()) : std::string();
}

std::string checkPortName(const std::string& strPort)
{
    if (strPort.empty())
        return "the port name is empty";
    if (strPort.find('\0') != std::string::npos)
        return "the port name holds a zero byte";
    if (strPort.size() > PORT_NAME_LONGEST)
        return "the port name is " + std::to_string(strPort.size()) + " characters long; the plug-in keeps " +
               std::to_string(PORT_NAME_LONGEST) + " at most, and a shortened name could open another port";
    return checkUtf8("the port name", strPort);
}

namespace {

// The length of the well-formed character at pBytes, 0 for none. The
// sequences of the Unicode standard (its table 3-7): the second byte's range
// is narrower after E0, ED, F0 and F4, which is what keeps out overlong forms,
// surrogates and code points past U+10FFFF.
size_t characterLength(const unsigned char* pBytes, size_t nLeft)
{
    const unsigned nLead = pBytes[0];
    if (nLead < 0x80)
        return 1;
    size_t nLength = 0;
    unsigned nSecondMin = 0x80;
    unsigned nSecondMax = 0xBF;
    if (nLead >= 0xC2 && nLead <= 0xDF) {
        nLength = 2;
    } else if (nLead >= 0xE0 && nLead <= 0xEF) {
        nLength = 3;
        nSecondMin = nLead == 0xE0 ? 0xA0 : 0x80;
        nSecondMax = nLead == 0xED ? 0x9F : 0xBF;
    } else if (nLead >= 0xF0 && nLead <= 0xF4) {
        nLength = 4;
        nSecondMin = nLead == 0xF0 ? 0x90 : 0x80;
        nSecondMax = nLead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (nLeft < nLength || pBytes[1] < nSecondMin || pBytes[1] > nSecondMax)
        return 0;
    for (size_t k = 2; k < nLength; k++) {
        if ((pBytes[k] & 0xC0) != 0x80)
            return 0;
    }
    return nLength;
}

const char* const HEX_DIGITS = "0123456789abcdef";

} // namespace

size_t firstNonUtf8(const std::string& strText)
{
    const auto* pBytes = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t nSize = strText.size();
    size_t i = 0;
    while (i < nSize) {
        const size_t nLength = characterLength(pBytes + i, nSize - i);
        if (nLength == 0)
            return i;
        i += nLength;
    }
    return std::string::npos;
}

std::string checkUtf8(const std::string& strName, const std::string& strText)
{
    const size_t nAt = firstNonUtf8(strText);
    if (nAt == std::string::npos)
        return std::string();
    char sz[80];
    std::snprintf(sz, sizeof(sz), " is not UTF-8 text (byte %zu of %zu is 0x%02X)", nAt + 1, strText.size(),
                  static_cast<unsigned>(static_cast<unsigned char>(strText[nAt])));
    return strName + sz;
}

std::string echoText(const std::string& strText, size_t nCharacters)
{
    const auto* pBytes = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t nSize = strText.size();
    std::string strOut;
    size_t i = 0;
    for (size_t nShown = 0; i < nSize && nShown < nCharacters; nShown++) {
        const size_t nLength = characterLength(pBytes + i, nSize - i);
        const unsigned c = pBytes[i];
        if (nLength == 0 || c < 0x20 || c == 0x7F) {
            // A control byte, or one of no character: visible, and never half of one.
            strOut += "\\x";
            strOut += HEX_DIGITS[c >> 4];
            strOut += HEX_DIGITS[c & 0xF];
            i++;
            continue;
        }
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (nLength == 2 && c == 0xC2 && pBytes[i + 1] < 0xA0) {
            // U+0080 to U+009F; NEL among them ends a line for some readers.
            strOut += "\\u00";
            strOut += HEX_DIGITS[pBytes[i + 1] >> 4];
            strOut += HEX_DIGITS[pBytes[i + 1] & 0xF];
        } else if (nLength == 3 && c == 0xE2 && pBytes[i + 1] == 0x80 &&
                   (pBytes[i + 2] == 0xA8 || pBytes[i + 2] == 0xA9)) {
            strOut += pBytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            strOut.append(strText, i, nLength);
        }
        i += nLength;
    }
    if (i < nSize)
        strOut += "...";
    return strOut;
}

} // namespace tarvion
