// The ranges every host checks outside values against.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "valueranges.h"

namespace {

using tarvion::Value;

// Every comparison with NaN is false, so a check written as "below the low end or above the high
// end" would let it pass. It therefore has rows and a message of its own.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// One value, the number tried and the complete message expected, so the wording is held fixed as
// well.
struct Case
{
    Value value;
    double dValue;
    const char* pszMessage; // empty: accepted
};

TEST(ValueRanges, EachValueAtAndBeyondItsEnds)
{
    // Ends belong to the range unless the message says otherwise: Dec -90 passes, while RA 24 and
    // a timeout of 0 do not. The Stored kinds are wider than their counterparts: a rate of 0
    // passes as MotionRateStored and fails as MotionRate. Values that must be whole have a third
    // message, as for a mode of 1.5, and infinity is reported as outside, not as no number.
    const Case cases[] = {
        {Value::Ra, 0.0, ""},
        {Value::Ra, 23.9999, ""},
        {Value::Ra, 24.0, "RA 24 is outside 0 to 24 h (24 excluded)"},
        {Value::Ra, -0.5, "RA -0.5 is outside 0 to 24 h (24 excluded)"},
        {Value::Ra, NaN, "RA is not a number (it takes 0 to 24 h, 24 excluded)"},
        {Value::Dec, -90.0, ""},
        {Value::Dec, 90.5, "Dec 90.5 is outside -90 to 90 degrees"},
        {Value::HourAngle, 12.0, ""},
        {Value::HourAngle, -12.01, "hour angle -12.01 is outside -12 to 12 h"},
        {Value::Latitude, 91.0, "latitude 91 is outside -90 to 90 degrees"},
        {Value::Latitude, NaN, "latitude is not a number (it takes -90 to 90 degrees)"},
        {Value::Latitude, Inf, "latitude inf is outside -90 to 90 degrees"},
        {Value::Latitude, -Inf, "latitude -inf is outside -90 to 90 degrees"},
        {Value::LongitudeEast, -180.0, ""},
        {Value::LongitudeEast, 360.0, ""},
        {Value::LongitudeEast, 360.5, "longitude 360.5 is outside -180 to 360 degrees east"},
        {Value::LongitudeEast, -20.0, ""},
        {Value::LongitudeEast, -180.5, "longitude -180.5 is outside -180 to 360 degrees east"},
        {Value::LongitudeAlpaca, 181.0, "longitude 181 is outside -180 to 180 degrees east"},
        {Value::EastLimit, -12.0, ""},
        {Value::WestLimit, 12.25, "west limit 12.25 is outside -12 to 12 h"},
        {Value::FlipHour, NaN, "flip hour is not a number (it takes -12 to 12 h)"},
        {Value::MeridianMode, 3.0, ""},
        {Value::MeridianMode, 4.0, "meridian mode 4 is outside 0 to 3"},
        {Value::MeridianMode, 1.5, "meridian mode 1.5 is not a whole number (it takes 0 to 3)"},
        {Value::GuideRate, 0.1, ""},
        {Value::GuideRate, 0.9, ""},
        {Value::GuideRate, 0.0, "guide rate 0 is outside 0.1 to 0.9 times sidereal"},
        {Value::GuideRateStored, 9.99, ""},
        {Value::GuideRateStored, 10.0, "guide rate 10 is outside 0 to 9.99 times sidereal"},
        {Value::MotionRate, 1.0, ""},
        {Value::MotionRate, 9999.0, ""},
        {Value::MotionRate, 0.0, "rate 0 is outside 1 to 9999 times sidereal"},
        {Value::MotionRate, -2147483648.0, "rate -2147483648 is outside 1 to 9999 times sidereal"},
        {Value::MotionRate, 20.5, "rate 20.5 is not a whole number (it takes 1 to 9999 times sidereal)"},
        {Value::MotionRateStored, 0.0, ""},
        {Value::MotionRateStored, 214748364.0, ""},
        {Value::MotionRateStored, 214748365.0, "rate 214748365 is outside 0 to 214748364 times sidereal"},
        {Value::SwitchStored, 5.0, ""},
        {Value::PollPeriod, 1000.0, ""},
        {Value::PollPeriod, NaN, "poll period is not a number (it takes 100 to 600000 ms)"},
        {Value::PollPeriod, 0.0, "poll period 0 is outside 100 to 600000 ms"},
        {Value::GuidePulse, 0.0, ""},
        {Value::GuidePulse, 60001.0, "guide pulse 60001 is outside 0 to 60000 ms"},
        {Value::MoveSeconds, 86400.0, ""},
        {Value::WaitLimit, 0.0, "timeout 0 is outside 0 to 604800 s (0 excluded)"},
        {Value::WaitLimit, 0.001, ""},
        {Value::ClockSpeed, 1e7, "speed 10000000 is outside 0 to 1000000 times real time (0 excluded)"},
    };
    // An accepted value gives an empty string, so one comparison covers both outcomes. The range's
    // own name is printed to find the row.
    for (const Case& c : cases)
        EXPECT_EQ(tarvion::checkValue(c.value, c.dValue), c.pszMessage)
            << tarvion::rangeOf(c.value).pszName << " " << c.dValue;
}

TEST(ValueRanges, TheCallerNamesTheValueAndShowsItAsWritten)
{
    // The third argument replaces the range's own name, here "rate", at the start of the message.
    EXPECT_EQ(tarvion::checkValue(Value::MotionRate, NaN, "centre rate RA"),
              "centre rate RA is not a number (it takes 1 to 9999 times sidereal)");
    // The fourth argument is shown in place of the number: 24.5 is judged, but the user reads the
    // 24:30:00 that was typed.
    EXPECT_EQ(tarvion::checkValue(Value::Ra, 24.5, "RA", "24:30:00"), "RA 24:30:00 is outside 0 to 24 h (24 excluded)");
    EXPECT_EQ(tarvion::checkValue(Value::Ra, 12.5, "RA", "12:30:00"), "");
    // Given text is shown even when it yielded no number. Without it the message has nothing to
    // show between the name and "is not a number".
    EXPECT_EQ(tarvion::checkValue(Value::WaitLimit, NaN, "--timeout", "soon"),
              "--timeout soon is not a number (it takes 0 to 604800 s, 0 excluded)");
}

TEST(ValueRanges, StoredSettingsByKey)
{
    // Section and key together choose the range, and the message names the key, so a user can find
    // the entry in the settings.
    struct StoredCase
    {
        const char* pszSection;
        const char* pszKey;
        double dValue;
        const char* pszMessage;
    };
    // HOURSEAST passes even as NaN under "Other": a key known in one section means nothing in
    // another. SERIALPORT has no numeric range, so it is accepted the same way.
    const StoredCase cases[] = {
        {"TarvionX2", "HOURSEAST", 13.0, "HOURSEAST 13 is outside -12 to 12 h"},
        {"TarvionX2", "FLIPHOUR", NaN, "FLIPHOUR is not a number (it takes -12 to 12 h)"},
        {"TarvionX2", "FLIPHOUR", -11.75, ""},
        {"TarvionX2", "MERIDIAN", 7.0, "MERIDIAN 7 is outside 0 to 3"},
        {"TarvionX2", "GUIDE_DEC", 0.0, ""},
        {"TarvionX2", "CENTRE_RA", -2147483648.0, "CENTRE_RA -2147483648 is outside 0 to 214748364 times sidereal"},
        {"TarvionX2", "SLEW_DEC", 800.0, ""},
        {"TarvionX2", "SYNC_LOCATION", -3.0, ""},
        {"tarvion-host", "LATITUDE", 91.0, "LATITUDE 91 is outside -90 to 90 degrees"},
        {"tarvion-host", "LONGITUDE_EAST", NaN, "LONGITUDE_EAST is not a number (it takes -180 to 360 degrees east)"},
        // Text, or a key of no host: no range to hold it to.
        {"TarvionX2", "SERIALPORT", NaN, ""},
        {"Other", "HOURSEAST", NaN, ""},
    };
    for (const StoredCase& c : cases)
        EXPECT_EQ(tarvion::checkStoredSetting(c.pszSection, c.pszKey, c.dValue), c.pszMessage) << c.pszKey;
    // Every number the plug-in stores has a range.
    size_t nPluginKeys = 0;
    // Walks the table itself, so an entry added without a range fails here and is named by its
    // key.
    for (const tarvion::StoredSetting& setting : tarvion::STORED_SETTINGS) {
        EXPECT_NE(tarvion::storedSettingRange(setting.pszSection, setting.pszKey), nullptr) << setting.pszKey;
        // Compared as std::string because == on two char pointers would compare addresses.
        nPluginKeys += std::string(setting.pszSection) == tarvion::PLUGIN_SECTION ? 1 : 0;
    }
    // Holds the number of plug-in keys fixed, so adding or removing one has to be matched here.
    EXPECT_EQ(nPluginKeys, 14u);
}

// One place, whichever form a host took or read it in: every host holds it
// in ASCOM's range, INDI shows it in its own.
TEST(ValueRanges, LongitudeEastOfEveryFormIsOnePlace)
{
    struct LongitudeCase
    {
        double dGiven;
        double dSite; // siteLongitudeEast
        double dIndi; // indiLongitudeEast
    };
    // The site form subtracts 360 above 180: 200 becomes -160 and 359.75 becomes -0.25. The INDI
    // form adds 360 below 0: -20 becomes 340. At the seam, 180 and -180 both stay as given for the
    // site, while INDI shows 180 for both. 360 becomes 0 in either form.
    const LongitudeCase cases[] = {
        {0.0, 0.0, 0.0},         {-0.0, 0.0, 0.0},        {11.5, 11.5, 11.5},     {-20.0, -20.0, 340.0},
        {180.0, 180.0, 180.0},   {-180.0, -180.0, 180.0}, {180.5, -179.5, 180.5}, {200.0, -160.0, 200.0},
        {359.75, -0.25, 359.75}, {360.0, 0.0, 0.0},       {-71.5, -71.5, 288.5},  {-179.5, -179.5, 180.5},
    };
    for (const LongitudeCase& c : cases) {
        const double dSite = tarvion::siteLongitudeEast(c.dGiven);
        // Exact equality works because every value in the table is a multiple of a quarter, which
        // a double holds without rounding.
        EXPECT_EQ(dSite, c.dSite) << c.dGiven;
        EXPECT_EQ(tarvion::indiLongitudeEast(c.dGiven), c.dIndi) << c.dGiven;
        // What a host holds passes every protocol's range it answers in, and every reader's.
        EXPECT_EQ(tarvion::checkValue(Value::LongitudeAlpaca, dSite), "") << c.dGiven;
        EXPECT_EQ(tarvion::checkValue(Value::LongitudeEast, dSite), "") << c.dGiven;
        // -0.0 equals 0.0, so the comparisons above cannot tell them apart; only the sign bit
        // shows a zero that would print as "-0".
        EXPECT_FALSE(std::signbit(tarvion::indiLongitudeEast(c.dGiven))) << c.dGiven;
        // Normalised twice is normalised once.
        EXPECT_EQ(tarvion::siteLongitudeEast(dSite), dSite) << c.dGiven;
    }
    // NaN comes through as NaN and does not turn into a place, so a range check afterwards can
    // still refuse it.
    EXPECT_TRUE(std::isnan(tarvion::siteLongitudeEast(NaN)));
}

TEST(ValueRanges, PortNames)
{
    EXPECT_EQ(tarvion::checkPortName("/dev/ttyUSB0"), "");
    // 999 characters is the longest name accepted and 1000 the first refused.
    EXPECT_EQ(tarvion::checkPortName(std::string(999, 'a')), "");
    EXPECT_EQ(tarvion::checkPortName(""), "the port name is empty");
    EXPECT_EQ(tarvion::checkPortName(std::string(1000, 'a')),
              "the port name is 1000 characters long; the plug-in keeps 999 at most, and a shortened name could "
              "open another port");
    // The length of 13 is 8 characters, the zero byte and 4 more. Without it the string would end
    // at the zero and be the valid name "/dev/tty".
    EXPECT_EQ(tarvion::checkPortName(std::string("/dev/tty\0USB0", 13)), "the port name holds a zero byte");
    // Messages count bytes from 1, while firstNonUtf8 counts from 0: index 0 here is "byte 1 of
    // 5".
    EXPECT_EQ(tarvion::checkPortName("\xff\xfetty"), "the port name is not UTF-8 text (byte 1 of 5 is 0xFF)");
    EXPECT_EQ(tarvion::checkPortName("/dev/serial/by-id/usb-Ger\xc3\xa4t"), "");
}

TEST(ValueRanges, Utf8TextAndWhereItEnds)
{
    struct Utf8Case
    {
        const char* pszWhat;
        std::string strText;
        // The index is that of the first byte of the bad sequence, not of the byte that gives it
        // away: in "ab\xe0\x9f\xbf" the 0x9f makes the form overlong, but the answer is 2, where
        // the 0xe0 stands.
        size_t nFirstBad; // npos: all UTF-8
    };
    const size_t ALL = std::string::npos;
    // The rows come in pairs around each limit: 0xed 0x9f 0xbf is the last character before the
    // surrogates and passes, 0xed 0xa0 0x80 is the first surrogate and fails. A sequence cut off
    // by an ordinary letter fails at its lead byte.
    const Utf8Case cases[] = {
        {"empty", "", ALL},
        {"ASCII with controls", "a\tb\x7f", ALL},
        {"two bytes, smallest", "\xc2\x80", ALL},
        {"three bytes, smallest", "\xe0\xa0\x80", ALL},
        {"last before the surrogates", "\xed\x9f\xbf", ALL},
        {"first after the surrogates", "\xee\x80\x80", ALL},
        {"U+FFFF", "\xef\xbf\xbf", ALL},
        {"four bytes, smallest", "\xf0\x90\x80\x80", ALL},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", ALL},
        {"overlong slash, two bytes", "/\xc0\xaf", 1},
        {"overlong, C1 lead", "\xc1\xbf", 0},
        {"overlong, three bytes", "ab\xe0\x9f\xbf", 2},
        {"overlong, four bytes", "\xf0\x8f\xbf\xbf", 0},
        {"high surrogate", "x\xed\xa0\x80", 1},
        {"low surrogate", "\xed\xbf\xbf", 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"lead F5", "\xf5\x80\x80\x80", 0},
        {"lead FF", "tty\xff", 3},
        {"continuation alone", "\x80", 0},
        {"cut at the end, two bytes", "a\xc3", 1},
        {"cut at the end, four bytes", "\xf0\x9f\x98", 0},
        {"cut by ASCII",
         "\xe2\x82"
         "A",
         0},
        {"good, then bad", "\xc3\xa4\xc3", 2},
        {"a zero byte is a character", std::string("a\0b", 3), ALL},
    };
    for (const Utf8Case& c : cases)
        EXPECT_EQ(tarvion::firstNonUtf8(c.strText), c.nFirstBad) << c.pszWhat;
    EXPECT_EQ(tarvion::checkUtf8("Serial port", "ab\xe0\x9f\xbf"),
              "Serial port is not UTF-8 text (byte 3 of 5 is 0xE0)");
    EXPECT_EQ(tarvion::checkUtf8("Serial port", "/dev/ttyUSB0"), "");
}

TEST(ValueRanges, EchoedTextIsVisibleBoundedAndWholeCharacters)
{
    struct EchoCase
    {
        const char* pszWhat;
        std::string strText;
        // Counts characters of the input, not bytes of the output. A byte that belongs to no
        // character counts as one.
        size_t nCharacters;
        const char* pszShown;
    };
    // The backslash is escaped so that the output can be read only one way: a zero byte shows as
    // \x00, while those four characters typed out show as \\x00. The dots come on top of the limit
    // and only when something was left out: "abcd" at 4 has none.
    const EchoCase cases[] = {
        {"empty", "", 40, ""},
        {"plain", "axisrates", 40, "axisrates"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"one past the limit", "abcde", 4, "abcd..."},
        {"nothing shown of a text", "a", 0, "..."},
        {"zero byte", std::string("a\0b", 3), 40, "a\\x00b"},
        {"CR, LF, tab, escape, DEL", "\r\n\t\x1b\x7f", 40, "\\x0d\\x0a\\x09\\x1b\\x7f"},
        {"quotes and backslashes", "say \"\\x00\"", 40, "say \\\"\\\\x00\\\""},
        {"bytes of no character", "tty\xff\xfe", 40, "tty\\xff\\xfe"},
        {"an overlong slash, byte by byte", "/\xc0\xaf", 40, "/\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", 40, "\\xed\\xa0\\x80"},
        {"cut short at the end", "a\xe2\x82", 40, "a\\xe2\\x82"},
        {"a bad byte is one character", "\xff\xff\xff", 2, "\\xff\\xff..."},
        {"two-byte characters count once", "\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6..."},
        {"never half a character", "a\xe2\x82\xac\xe2\x82\xac", 2, "a\xe2\x82\xac..."},
        {"four bytes, one character", "\xf0\x9f\x94\xad!", 1, "\xf0\x9f\x94\xad..."},
        {"C1 controls", "\xc2\x85\xc2\x9f\xc2\xa0", 40, "\\u0085\\u009f\xc2\xa0"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa6", 40, "\\u2028\\u2029\xe2\x80\xa6"},
    };
    for (const EchoCase& c : cases)
        EXPECT_EQ(tarvion::echoText(c.strText, c.nCharacters), c.pszShown) << c.pszWhat;
    // With no limit given, 40 characters are shown.
    EXPECT_EQ(tarvion::echoText(std::string(41, 'x')), std::string(40, 'x') + "...");
}

TEST(ValueRanges, EchoedTextIsUtf8OfBoundedLengthWhateverItsBytes)
{
    // Every one- and two-byte text, and texts of mixed widths cut at every length.
    auto check = [](const std::string& strText, size_t nCharacters) {
        // Only properties are checked here, as the inputs are too many to list a result for each.
        const std::string strShown = tarvion::echoText(strText, nCharacters);
        EXPECT_EQ(tarvion::firstNonUtf8(strShown), std::string::npos) << strShown;
        EXPECT_LE(strShown.size(), 6 * nCharacters + 3) << strShown;
        // The cast matters where char is signed: bytes from 0x80 up would be negative and wrongly
        // count as below 0x20.
        for (char c : strShown)
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << strShown;
    };
    for (unsigned a = 0; a < 256; a++) {
        check(std::string(1, static_cast<char>(a)), 1);
        // All 65536 pairs, once with a limit that cuts most of them after the first character and
        // once with room for both.
        for (unsigned b = 0; b < 256; b++) {
            check(std::string{static_cast<char>(a), static_cast<char>(b)}, 1);
            check(std::string{static_cast<char>(a), static_cast<char>(b)}, 2);
        }
    }
    // Nine characters: one each of one, two, three and four bytes, a stray byte, a CR, a C1
    // control, a line separator and a quote. Doubled they make 18, so limits from 0 to 20 cut at
    // every character and also leave the text whole.
    const std::string strMixed = "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x94\xad\xff\r\xc2\x85\xe2\x80\xa8\"";
    for (size_t n = 0; n <= 20; n++)
        check(strMixed + strMixed, n);
}

} // namespace
