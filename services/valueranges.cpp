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
    // tarvion-host has always taken 0..360 east as well as -180..180.
    {Value::LongitudeEast, {"longitude", -180.0, 360.0, true, true, false, "degrees east"}},
    {Value::LongitudeEastIndi, {"longitude", 0.0, 360.0, true, true, false, "degrees east"}},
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
    return std::string();
}

} // namespace tarvion
