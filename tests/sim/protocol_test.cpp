// The command set, reply modes and reply forms: docs/protocol.md.
// The controller's replies over the pseudo-terminal: forms, reply modes, format switch,
// framing and pacing.
#include "sim_fixture.h"

#include <algorithm>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace {

using namespace simtest;
using tarvion::SimOptions;
using tarvion::SimState;

enum class Mode { Hash, Byte, None };

struct ReplyCase
{
    const char* command;
    Mode mode;
    const char* pattern; // the whole reply, as a regular expression
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.command;
}

class ReplyForm : public SimFixture, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(ReplyForm, HasTheFormTheReaderExpects)
{
    startSim();
    const ReplyCase& c = GetParam();
    std::string reply;
    if (c.mode == Mode::Hash)
        reply = client->ask(c.command);
    else if (c.mode == Mode::Byte)
        reply = client->askByte(c.command);
    // Nothing may follow: a stray byte would be the next command's problem.
    reply += client->readFor(c.mode == Mode::None ? 150 : 60);
    EXPECT_TRUE(std::regex_match(reply, std::regex(c.pattern))) << c.command << " gave '" << reply << "'";
    EXPECT_EQ(sim->framingErrors(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HashTerminated, ReplyForm,
    ::testing::Values(ReplyCase{"#:YV#", Mode::Hash, R"(TARVIO V5\.74a#)"},
                      ReplyCase{":GR#", Mode::Hash, R"(\d\d:\d\d\.\d#)"},
                      ReplyCase{":GD#", Mode::Hash, R"([+-]\d\d\*\d\d#)"},
                      ReplyCase{":GA#", Mode::Hash, R"([+-]\d\d\*\d\d:\d\d#)"},
                      ReplyCase{":GZ#", Mode::Hash, R"(\d\d\d\*\d\d:\d\d#)"}, ReplyCase{"#:YGi#", Mode::Hash, "0#"},
                      ReplyCase{"#:YGS#", Mode::Hash, "1#"}, ReplyCase{"#:YGN#", Mode::Hash, "0#"},
                      ReplyCase{"#:YW#", Mode::Hash, "1#"}, ReplyCase{"#:YGh#", Mode::Hash, "1#"},
                      ReplyCase{"#:YGk#", Mode::Hash, "0#"}, ReplyCase{"#:YGj#", Mode::Hash, "0#"},
                      ReplyCase{"#:YH#", Mode::Hash, "1#"}, ReplyCase{"#:YL#", Mode::Hash, "1#"},
                      ReplyCase{"#:YGR#", Mode::Hash, "1#"}, ReplyCase{"#:YGA#", Mode::Hash, "3,3#"},
                      ReplyCase{"#:YGB#", Mode::Hash, "8,8#"}, ReplyCase{"#:YGC#", Mode::Hash, "64,64#"},
                      ReplyCase{"#:YGD#", Mode::Hash, "600,600#"}, ReplyCase{"#:YGE#", Mode::Hash, "900,900#"},
                      ReplyCase{"#:CM#", Mode::Hash, R"(\d\d:\d\d:\d\d#[+-]\d\d\*\d\d:\d\d#)"}));

INSTANTIATE_TEST_SUITE_P(
    SingleByte, ReplyForm,
    ::testing::Values(ReplyCase{"#:Sr 12:34:56#", Mode::Byte, "1"}, ReplyCase{"#:Sd -05*07:30#", Mode::Byte, "1"},
                      ReplyCase{"#:Sd +90*00:00#", Mode::Byte, "1"}, ReplyCase{"#:YSS2,0#", Mode::Byte, "1"},
                      ReplyCase{"#:YSX+45.5000,180.2500#", Mode::Byte, "1"},
                      ReplyCase{"#:YSX-05.2500,  5.0000#", Mode::Byte, "1"}, ReplyCase{"#:YSA5,3#", Mode::Byte, "1"},
                      ReplyCase{"#:YSB20,20#", Mode::Byte, "1"}, ReplyCase{"#:YSC30,30#", Mode::Byte, "1"},
                      ReplyCase{"#:YSD200,200#", Mode::Byte, "1"}, ReplyCase{"#:YSE10,10#", Mode::Byte, "1"},
                      ReplyCase{"#:YSR0,0#", Mode::Byte, "1"}, ReplyCase{"#:YSR1,1#", Mode::Byte, "1"},
                      ReplyCase{"#:SC 03/05/24#", Mode::Byte, "1"}, ReplyCase{"#:SL 21:07:43#", Mode::Byte, "1"},
                      ReplyCase{"#:Sg 284*30:00#", Mode::Byte, "1"}, ReplyCase{"#:St +5*30:00#", Mode::Byte, "1"},
                      ReplyCase{"#:St -33*30:00#", Mode::Byte, "1"}));

// Known set commands with values a controller cannot take: refused, yet not a framing error.
INSTANTIATE_TEST_SUITE_P(
    Refused, ReplyForm,
    ::testing::Values(ReplyCase{"#:Sr 24:00:00#", Mode::Byte, "0"}, ReplyCase{"#:Sr 100:15:00#", Mode::Byte, "0"},
                      ReplyCase{"#:Sr -1:30:00#", Mode::Byte, "0"}, ReplyCase{"#:Sd +91*30:00#", Mode::Byte, "0"},
                      ReplyCase{"#:Sd 45*30:00x#", Mode::Byte, "0"}, ReplyCase{"#:YSS7,0#", Mode::Byte, "0"},
                      ReplyCase{"#:YSR1,0#", Mode::Byte, "0"}, ReplyCase{"#:SC 13/05/24#", Mode::Byte, "0"},
                      ReplyCase{"#:SL 25:00:00#", Mode::Byte, "0"}, ReplyCase{"#:YSB-1,5#", Mode::Byte, "0"},
                      ReplyCase{"#:YSB5#", Mode::Byte, "0"}, ReplyCase{"#:YSX+95.0000,10.0000#", Mode::Byte, "0"}));

INSTANTIATE_TEST_SUITE_P(NoReply, ReplyForm,
                         ::testing::Values(ReplyCase{"#:U#", Mode::None, ""}, ReplyCase{":Q#", Mode::None, ""},
                                           ReplyCase{"#:RG#", Mode::None, ""}, ReplyCase{"#:RC#", Mode::None, ""},
                                           ReplyCase{"#:RM#", Mode::None, ""}, ReplyCase{"#:RS#", Mode::None, ""},
                                           ReplyCase{":Mn#", Mode::None, ""}, ReplyCase{":Ms#", Mode::None, ""},
                                           ReplyCase{":Me#", Mode::None, ""}, ReplyCase{":Mw#", Mode::None, ""},
                                           ReplyCase{":Qn#", Mode::None, ""}, ReplyCase{":Qs#", Mode::None, ""},
                                           ReplyCase{":Qe#", Mode::None, ""}, ReplyCase{":Qw#", Mode::None, ""}));

// Every set command stores what it was given.
struct StoreCase
{
    const char* command;
    std::function<bool(const SimState&)> check;
    const char* what;
};

void PrintTo(const StoreCase& c, std::ostream* os)
{
    *os << c.command;
}

class SetCommandStores : public SimFixture, public ::testing::WithParamInterface<StoreCase>
{
};

TEST_P(SetCommandStores, StateFollows)
{
    startSim();
    const StoreCase& c = GetParam();
    EXPECT_FALSE(c.check(sim->state())) << "already so before " << c.command;
    ASSERT_EQ(client->askByte(c.command), "1");
    EXPECT_TRUE(c.check(sim->state())) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetCommandStores,
    ::testing::Values(
        StoreCase{"#:YSS3,0#", [](const SimState& s) { return s.trackingMode == 3; }, "solar tracking"},
        StoreCase{"#:YSS0,0#", [](const SimState& s) { return s.trackingMode == 0; }, "tracking off"},
        StoreCase{"#:YSR0,0#", [](const SimState& s) { return !s.refraction; }, "refraction off"},
        StoreCase{"#:YSX-05.2500,  5.0000#",
                  [](const SimState& s) { return s.parkAltDeg == -5.25 && s.parkAzDeg == 5.0; }, "park position"},
        StoreCase{"#:YSA5,3#", [](const SimState& s) { return s.wireRates[0].ra == 5 && s.wireRates[0].dec == 3; },
                  "guide rates"},
        StoreCase{"#:YSE120,110#",
                  [](const SimState& s) { return s.wireRates[4].ra == 120 && s.wireRates[4].dec == 110; },
                  "go-to rates"},
        StoreCase{"#:SC 03/05/24#", [](const SimState& s) { return s.dateText == "03/05/24"; }, "date"},
        StoreCase{"#:SL 21:07:43#", [](const SimState& s) { return s.timeText == "21:07:43"; }, "time"},
        // West-positive on the wire: 284.5 west is 75.5 east.
        StoreCase{"#:Sg 284*30:00#", [](const SimState& s) { return std::fabs(s.longitudeEastDeg - 75.5) < 1e-9; },
                  "longitude"},
        StoreCase{"#:Sg 075*30:00#", [](const SimState& s) { return std::fabs(s.longitudeEastDeg + 75.5) < 1e-9; },
                  "longitude"},
        StoreCase{"#:St -33*30:00#", [](const SimState& s) { return std::fabs(s.latitudeDeg + 33.5) < 1e-9; },
                  "latitude"},
        StoreCase{"#:Sr 05:30:00#", [](const SimState& s) { return std::fabs(s.targetRaHours - 5.5) < 1e-9; },
                  "target RA"},
        StoreCase{"#:Sd -00*30:00#", [](const SimState& s) { return std::fabs(s.targetDecDeg + 0.5) < 1e-9; },
                  "target Dec"}));

// The position in both forms, and "#:U#" switching between them.
struct FormCase
{
    const char* ra; // sync target
    const char* dec;
    const char *longRa, *longDec, *shortRa, *shortDec;
};

void PrintTo(const FormCase& c, std::ostream* os)
{
    *os << c.ra << " " << c.dec;
}

class FormatSwitch : public SimFixture, public ::testing::WithParamInterface<FormCase>
{
};

TEST_P(FormatSwitch, ToggleSwitchesBothReplies)
{
    startSim();
    const FormCase& c = GetParam();
    ASSERT_EQ(client->askByte(std::string("#:Sr ") + c.ra + "#"), "1");
    ASSERT_EQ(client->askByte(std::string("#:Sd ") + c.dec + "#"), "1");
    // Sync answers in the long forms whatever the current form.
    EXPECT_EQ(client->ask("#:CM#", 2), std::string(c.longRa) + c.longDec);

    EXPECT_FALSE(sim->state().longFormat);
    EXPECT_EQ(client->ask(":GR#"), c.shortRa);
    EXPECT_EQ(client->ask(":GD#"), c.shortDec);
    quiet("#:U#");
    EXPECT_EQ(client->ask(":GR#"), c.longRa);
    EXPECT_EQ(client->ask(":GD#"), c.longDec);
    EXPECT_TRUE(sim->state().longFormat);
    quiet("#:U#");
    EXPECT_EQ(client->ask(":GD#"), c.shortDec);
    EXPECT_EQ(sim->framingErrors(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatSwitch,
    ::testing::Values(FormCase{"12:34:56", "+45*30:15", "12:34:56#", "+45*30:15#", "12:34.9#", "+45*30#"},
                      FormCase{"05:07:30", "-05*07:30", "05:07:30#", "-05*07:30#", "05:07.5#", "-05*08#"},
                      FormCase{"00:00:00", "-00*00:20", "00:00:00#", "-00*00:20#", "00:00.0#", "+00*00#"},
                      FormCase{"23:59:59", "+90*00:00", "23:59:59#", "+90*00:00#", "00:00.0#", "+90*00#"}));

TEST_F(SimFixture, AltitudeAndAzimuthFollowThePosition)
{
    startSim();
    // On the meridian, south of the zenith: altitude 90 - lat + dec, azimuth 180.
    ASSERT_TRUE(target(raAtHa(0.0), 10.0));
    client->ask("#:CM#", 2);
    // The target's RA went out in whole seconds, so allow for a second of hour angle.
    const std::string alt = client->ask(":GA#");
    const std::string az = client->ask(":GZ#");
    ASSERT_TRUE(std::regex_match(alt, std::regex(R"(\+52\*00:\d\d#)"))) << alt;
    ASSERT_TRUE(std::regex_match(az, std::regex(R"((179\*59|180\*00):\d\d#)"))) << az;
    const SimState s = sim->state();
    EXPECT_NEAR(s.altitudeDeg, 52.0, 1e-3);
    EXPECT_NEAR(s.azimuthDeg, 180.0, 1e-2);
}

// Framing: the reader counts what a well-behaved client never does.
struct FramingCase
{
    const char* name;
    std::string bytes;   // written in one go
    int nExpected;       // framing errors
    std::string replies; // everything the client then reads
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class Framing : public SimFixture, public ::testing::WithParamInterface<FramingCase>
{
};

TEST_P(Framing, CountsOnlyMisbehaviour)
{
    startSim();
    const FramingCase& c = GetParam();
    client->writeRaw(c.bytes);
    EXPECT_EQ(client->readFor(150), c.replies);
    EXPECT_EQ(sim->framingErrors(), c.nExpected);
    // The line is still usable afterwards.
    EXPECT_EQ(client->ask("#:YGS#"), "1#");
    EXPECT_EQ(sim->framingErrors(), c.nExpected);
}

INSTANTIATE_TEST_SUITE_P(Table, Framing,
                         ::testing::Values(FramingCase{"OneCommand", "#:YGS#", 0, "1#"},
                                           FramingCase{"NoReplyCommandsBackToBack", "#:RC#:Mn#", 0, ""},
                                           FramingCase{"UnknownCommand", "#:XY#", 1, "0"},
                                           FramingCase{"StrayBytes", "\x06\x06zz", 1, ""},
                                           FramingCase{"StrayBeforeCommand", "x#:YGh#", 1, "1#"},
                                           FramingCase{"LoneHash", "#x", 1, ""},
                                           FramingCase{"SecondCommandBeforeReply", "#:YGS##:YGk#", 1, "1#0#"},
                                           FramingCase{"Overlong", ":" + std::string(70, 'A') + "#", 2, ""}));

TEST_F(SimFixture, UnfinishedCommandIsDroppedAfterAPause)
{
    SimOptions o = fastOptions();
    o.staleCommandSeconds = 0.1;
    startSim(o);
    client->writeRaw(":GR");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(sim->framingErrors(), 1);
    // The old bytes must not glue onto the next command.
    EXPECT_EQ(client->ask("#:YGk#"), "0#");
}

TEST_F(SimFixture, ReceivedCommandsAreKeptInOrder)
{
    startSim();
    const double dBefore = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    client->ask("#:YV#");
    client->send("#:U#");
    client->askByte("#:XY#");
    client->ask(":GD#");
    const double dAfter = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    const std::vector<std::string> expected{"#:YV#", "#:U#", "#:XY#", ":GD#"};
    EXPECT_EQ(sim->receivedCommands(), expected);
    // The times are the steady clock's, in order, within the exchanges.
    const std::vector<tarvion::ReceivedCommand> timeline = sim->receivedTimeline();
    ASSERT_EQ(timeline.size(), expected.size());
    double dPrev = dBefore;
    for (size_t i = 0; i < timeline.size(); ++i) {
        EXPECT_EQ(timeline[i].text, expected[i]);
        EXPECT_GE(timeline[i].monoSeconds, dPrev) << timeline[i].text;
        dPrev = timeline[i].monoSeconds;
    }
    EXPECT_LE(dPrev, dAfter);
}

// Pacing: each byte takes its wire time, commands as well as replies.
class Pacing : public SimFixture, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(Pacing, ExchangeTakesItsWireTime)
{
    SimOptions o = fastOptions();
    o.baud = GetParam();
    startSim(o);
    const double dByte = 10.0 / o.baud;
    const double dWire = (5 + 14) * dByte;
    // Never faster than the wire; and, in the quickest of a few exchanges, not much slower. A
    // busy machine may hold up any byte, and a late byte holds up the ones after it, so the
    // bound leaves room for that, still short of a second wire time.
    double dQuickest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        client->send("#:YV#");
        const std::string first = client->readBytes(1);
        const auto tFirst = std::chrono::steady_clock::now();
        const std::string rest = client->readHash();
        const auto tEnd = std::chrono::steady_clock::now();
        ASSERT_EQ(first + rest, "TARVIO V5.74a#");
        const double dTotal = std::chrono::duration<double>(tEnd - t0).count();
        const double dSpread = std::chrono::duration<double>(tEnd - tFirst).count();
        EXPECT_GE(dTotal, 0.95 * dWire);
        dQuickest = std::min(dQuickest, dTotal);
        // The reply trickles in rather than coming at once. Checked where a byte takes long
        // enough that a client held up by a busy machine still sees it.
        if (o.baud <= 1200) {
            EXPECT_GE(dSpread, 0.5 * 13 * dByte);
        }
    }
    EXPECT_LE(dQuickest, 1.5 * dWire + 0.040);
}

INSTANTIATE_TEST_SUITE_P(Bauds, Pacing, ::testing::Values(38400u, 9600u, 2400u, 1200u));

TEST_F(SimFixture, CommandDuringAPacedReplyIsAFramingError)
{
    SimOptions o = fastOptions();
    o.baud = 1200; // 8.3 ms a byte
    startSim(o);
    client->writeRaw("#:YV#");
    std::this_thread::sleep_for(std::chrono::milliseconds(80)); // the reply is half out
    client->writeRaw("#:YGS#");
    client->readFor(400);
    EXPECT_EQ(sim->framingErrors(), 1);

    // Waiting for the whole reply, as the plug-in does, is clean.
    EXPECT_EQ(client->ask("#:YGk#"), "0#");
    EXPECT_EQ(client->ask("#:YGh#"), "1#");
    EXPECT_EQ(sim->framingErrors(), 1);
}

TEST_F(SimFixture, FirmwareBannerIsSettable)
{
    SimOptions o = fastOptions();
    o.firmware = "V4.20b";
    startSim(o);
    EXPECT_EQ(client->ask("#:YV#"), "TARVIO V4.20b#");
    EXPECT_EQ(sim->state().firmwareMajor, 4);
}

} // namespace
