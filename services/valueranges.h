#pragma once

#include <cstddef>
#include <string>

// Every value that reaches a host from outside (command line, INDI and Alpaca
// clients, the settings file) is checked against one range here before it is
// sent to the controller or stored. A value outside its range, or not a finite
// number, is refused with a message that names the value and the range.
//
// Rates come in two ranges: what a client may set (GuideRate, MotionRate:
// INDI's and Alpaca's properties) and what the plug-in's dialog can hold and
// therefore store (the ...Stored values: the settings store's check at start,
// which must accept whatever the dialog saved).

namespace tarvion {

enum class Value {
    Ra,               // hours, 0 up to 24 (24 itself is 0 h)
    Dec,              // degrees
    HourAngle,        // hours, west positive (tarvion-host's ha: targets)
    Latitude,         // degrees, north positive: every host
    LongitudeEast,    // degrees, east positive: a site as every host takes it and reads it stored
    LongitudeAlpaca,  // degrees, east positive (west negative): ASCOM's SiteLongitude, as clients write it
    EastLimit,        // hours: the dialog's east meridian limit (HOURSEAST)
    WestLimit,        // hours: the dialog's west meridian limit (HOURSWEST)
    FlipHour,         // hours: the dialog's flip hour angle (FLIPHOUR)
    MeridianMode,     // 0 stop, 1 flip, 2 continue then stop, 3 continue then flip (MERIDIAN)
    GuideRate,        // times sidereal, as clients set it (the controller works in tenths)
    GuideRateStored,  // times sidereal, what the dialog can hold and store (GUIDE_RA, GUIDE_DEC)
    MotionRate,       // centre, find, slew pair, the plug-in's units, as clients set them
    MotionRateStored, // the same, what the dialog can hold and store (CENTRE_*, FIND_*, SLEW_*)
    SwitchStored,     // SYNC_TIME, SYNC_LOCATION: any integer, not 0 is on
    PollPeriod,       // milliseconds between the INDI driver's position polls
    GuidePulse,       // milliseconds of one guide pulse (INDI, Alpaca)
    MoveSeconds,      // tarvion-host's move, monitor and wait steps
    WaitLimit,        // seconds: tarvion-host --timeout
    ClockSpeed,       // times real time: tarvion-host --simulate --speed
};

struct ValueRange
{
    const char* pszName; // as messages name the value: "latitude"
    double dMin;
    double dMax;
    bool bMinIncluded;
    bool bMaxIncluded;
    bool bWhole;         // whole numbers only
    const char* pszUnit; // "degrees", "h", "ms", ...; empty for none
};

const ValueRange& rangeOf(Value value);

// Empty when dValue lies in the range; otherwise a message that names the
// value and the range: "latitude 91 is outside -90 to 90 degrees", "RA 24 is
// outside 0 to 24 h (24 excluded)", "latitude is not a number (it takes -90 to
// 90 degrees)". strName replaces the table's
// name where the caller knows better ("centre rate RA"); strWritten shows the
// value as the user wrote it ("RA 24:30:00"), and with NaN stands for text
// that is no number at all.
std::string checkValue(Value value, double dValue, const std::string& strName = std::string(),
                       const std::string& strWritten = std::string());

// The plug-in's settings section, and where the hosts keep their site beside it
// (tarvion-host's name: files already written have it).
constexpr const char* PLUGIN_SECTION = "TarvionX2";
constexpr const char* PORT_KEY = "SERIALPORT";
constexpr const char* SITE_SECTION = "tarvion-host";
constexpr const char* SITE_LATITUDE_KEY = "LATITUDE";
constexpr const char* SITE_LONGITUDE_KEY = "LONGITUDE_EAST";

// A longitude east as every host holds, stores and hands on a site, from one
// it took or read in -180 to 360 east (Value::LongitudeEast): -180 to 180
// east, the same place; -180 and 180 stay as given. Each protocol shows it
// its own way (INDI with indiLongitudeEast), ASCOM's SiteLongitude as it is.
//
// Hosts store this form, not the one given: -180 to 180 is the range every
// version of every host reads back (older Alpaca servers refused a stored
// 200), so a site one host stores is never refused by another. What a file
// already holds is read the same way and never written back normalised:
// 0 to 360, as tarvion-host stored it before, is the same place to every host.
double siteLongitudeEast(double dLongitudeEast);
// The same place as INDI shows and keeps a longitude: 0 to 360 east (360 is 0).
double indiLongitudeEast(double dLongitudeEast);

// Every stored number a host reads back, with its range. SERIALPORT is text
// (see checkPortName).
struct StoredSetting
{
    const char* pszSection;
    const char* pszKey;
    Value value;
};
inline constexpr StoredSetting STORED_SETTINGS[] = {
    {PLUGIN_SECTION, "HOURSEAST", Value::EastLimit},        {PLUGIN_SECTION, "HOURSWEST", Value::WestLimit},
    {PLUGIN_SECTION, "FLIPHOUR", Value::FlipHour},          {PLUGIN_SECTION, "MERIDIAN", Value::MeridianMode},
    {PLUGIN_SECTION, "GUIDE_RA", Value::GuideRateStored},   {PLUGIN_SECTION, "GUIDE_DEC", Value::GuideRateStored},
    {PLUGIN_SECTION, "CENTRE_RA", Value::MotionRateStored}, {PLUGIN_SECTION, "CENTRE_DEC", Value::MotionRateStored},
    {PLUGIN_SECTION, "FIND_RA", Value::MotionRateStored},   {PLUGIN_SECTION, "FIND_DEC", Value::MotionRateStored},
    {PLUGIN_SECTION, "SLEW_RA", Value::MotionRateStored},   {PLUGIN_SECTION, "SLEW_DEC", Value::MotionRateStored},
    {PLUGIN_SECTION, "SYNC_TIME", Value::SwitchStored},     {PLUGIN_SECTION, "SYNC_LOCATION", Value::SwitchStored},
    {SITE_SECTION, SITE_LATITUDE_KEY, Value::Latitude},     {SITE_SECTION, SITE_LONGITUDE_KEY, Value::LongitudeEast},
};

// The range of a stored key; null for a key without one.
const ValueRange* storedSettingRange(const std::string& strSection, const std::string& strKey);
// The stored value's check, naming the key ("HOURSEAST 13 is outside -12 to
// 12 h"); empty also for a key without a range.
std::string checkStoredSetting(const std::string& strSection, const std::string& strKey, double dValue);

// The plug-in keeps a port name in a buffer of this many bytes, the last
// for the terminating zero: a longer name would be cut and open another path.
constexpr size_t PORT_NAME_BUFFER = 1000;
constexpr size_t PORT_NAME_LONGEST = PORT_NAME_BUFFER - 1;

// Empty when the port name can be used and stored; otherwise why not (empty,
// longer than the plug-in keeps, holding a zero byte, or not UTF-8 text).
std::string checkPortName(const std::string& strPort);

// Text a host keeps or hands on is UTF-8: the settings file is read back as
// UTF-8, so other bytes would come back as U+FFFD, a value nobody gave.
// The offset of the first byte that starts no well-formed character
// (overlong forms, surrogates, code points above U+10FFFF and cut sequences
// are not), or npos when all of strText is UTF-8.
size_t firstNonUtf8(const std::string& strText);
// Empty when strText is UTF-8; otherwise "<strName> is not UTF-8 text (byte 2
// of 5 is 0xFF)".
std::string checkUtf8(const std::string& strName, const std::string& strText);

// How many characters of an outside text a message shows unless it says otherwise.
constexpr size_t ECHO_CHARACTERS = 40;

// Outside text (a client's value, a path, a stored value) as a message shows
// it, whatever its bytes: at most nCharacters characters, then "..." when
// there were more; control characters (U+0000 to U+001F, U+007F to U+009F),
// the line and paragraph separators, '"' and '\' escaped as \x0d, \u0085,
// \u2028, \" and \\; each byte that starts no well-formed character counts as
// one and is shown as \xff. The result is UTF-8 of at most 6 * nCharacters + 3
// bytes, never cut inside a character, and may go between quotes as it is.
std::string echoText(const std::string& strText, size_t nCharacters = ECHO_CHARACTERS);

} // namespace tarvion
