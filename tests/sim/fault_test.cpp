// The command set, reply modes and reply forms: docs/protocol.md.
// Faults: each one bends the reply the way a broken controller or cable would.
#include "sim_fixture.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace simtest;
using tarvion::Fault;
using tarvion::SimOptions;
using tarvion::Simulator;

// Sends commands to a simulator with faults set and compares what arrives, byte for byte, with
// what each fault should leave of the reply. The table runs through one parameterised test: it
// sets the row's fault for the row's command, collects bytes for a fixed window and hands them,
// with the simulator, to the row's check, which can also look at the controller's state. The
// separate tests after it cover what a single window cannot show: timing between bytes, replies
// that run into the next command, how faults are matched and replaced, and a hang-up followed by a
// restart. A fault must be set before the command it is to bend.
struct FaultCase
{
    const char* name;
    Fault fault;
    const char* command;
    // Checks what the client read within a short while after sending the command.
    std::function<void(const std::string& got, Simulator& sim)> check;
};

// Found by GoogleTest through argument-dependent lookup, so a failing row shows its name instead
// of the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultReply : public SimFixture, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(FaultReply, BendsTheReply)
{
    SimOptions o = fastOptions();
    // Both delays are sized to the read windows below: two slow bytes take about 0.3 s of the 700
    // ms, and a 50 ms stall ends well inside the 150 ms.
    o.slowByteSeconds = 0.15;
    o.stallSeconds = 0.05;
    startSim(o);
    const FaultCase& c = GetParam();
    // Set without the once flag, so it is still in force when the last line of this test asks
    // another command.
    sim->setFault(c.fault, c.command);
    client->send(c.command);
    // Reads for a fixed time rather than up to a "#", since several faults remove the "#", and
    // bytes after it must be caught too.
    const std::string got = client->readFor(c.fault == Fault::Slow ? 700 : 150);
    c.check(got, *sim);
    // Faults are not framing errors: the client did nothing wrong.
    EXPECT_EQ(sim->framingErrors(), 0);
    // A fault set for one command leaves the others alone.
    EXPECT_EQ(client->ask("#:YGh#"), "1#");
}

bool hasChar(const std::string& s, char c)
{
    return s.find(c) != std::string::npos;
}

// Replies come in two forms, and rows pair them on purpose: queries end in "#", set commands
// answer with one bare byte. Truncate keeps half, rounded down: 7 of the 14 characters of "TARVIO
// V5.74a#", 1 of the 2 in "1#", and none of a single byte.
INSTANTIATE_TEST_SUITE_P(Table, FaultReply,
                         ::testing::Values(FaultCase{"Silent", Fault::Silent, ":GR#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, ""); }},
                                           FaultCase{"SilentSetIsNotApplied", Fault::Silent, "#:YSS3,0#",
                                                     [](const std::string& got, Simulator& sim) {
                                                         EXPECT_EQ(got, "");
                                                         // The command asked for mode 3. A silent controller
                                                         // has not carried it out, so the mode it started
                                                         // with must remain.
                                                         EXPECT_EQ(sim.state().trackingMode, 1);
                                                     }},
                                           FaultCase{
                                               "Nak", Fault::Nak, ":GD#",
                                               [](const std::string& got, Simulator&) { EXPECT_EQ(got, "\x15"); }},
                                           FaultCase{"NakOnSet", Fault::Nak, "#:YSR0,0#",
                                                     [](const std::string& got, Simulator& sim) {
                                                         EXPECT_EQ(got, "\x15");
                                                         // The set command would have switched refraction
                                                         // off; a NAK must leave it on.
                                                         EXPECT_TRUE(sim.state().refraction);
                                                     }},
                                           FaultCase{"DropHash", Fault::DropHash, "#:YGS#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1"); }},
                                           FaultCase{"DropHashOnBanner", Fault::DropHash, "#:YV#",
                                                     [](const std::string& got, Simulator&) {
                                                         // The 14-character banner less its "#". A reader
                                                         // that waits for the terminator gets all the text
                                                         // and still times out.
                                                         EXPECT_EQ(got, "TARVIO V5.74a");
                                                     }},
                                           FaultCase{"DropHashOnSync", Fault::DropHash, "#:CM#",
                                                     [](const std::string& got, Simulator&) {
                                                         // The length is checked as well, so that losing the
                                                         // text along with the "#" would not pass.
                                                         EXPECT_EQ(got.size(), 17u);
                                                         EXPECT_FALSE(hasChar(got, '#'));
                                                     }},
                                           FaultCase{"RefuseSet", Fault::RefuseSet, "#:YSS3,0#",
                                                     [](const std::string& got, Simulator& sim) {
                                                         EXPECT_EQ(got, "0");
                                                         // The refusal has to be real: answering "0" but
                                                         // still changing to mode 3 would fail here.
                                                         EXPECT_EQ(sim.state().trackingMode, 1);
                                                     }},
                                           FaultCase{"RefuseSetRates", Fault::RefuseSet, "#:YSB20,20#",
                                                     [](const std::string& got, Simulator& sim) {
                                                         EXPECT_EQ(got, "0");
                                                         // Still 8, not the 20 that was sent.
                                                         EXPECT_EQ(sim.state().wireRates[1].ra, 8);
                                                     }},
                                           FaultCase{"RefuseSetSparesQueries", Fault::RefuseSet, "#:YGS#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#"); }},
                                           FaultCase{"Garble", Fault::Garble, ":GD#",
                                                     [](const std::string& got, Simulator&) {
                                                         ASSERT_EQ(got.size(), 7u); // short form "+20*00#"
                                                         EXPECT_EQ(got.back(), '#');
                                                         // The length and the closing "#" survive, so only
                                                         // the content gives the damage away: none of the six
                                                         // characters before it could belong to a coordinate.
                                                         for (char ch : got.substr(0, 6))
                                                             EXPECT_FALSE(hasChar("0123456789+-*:.#", ch)) << got;
                                                     }},
                                           FaultCase{"GarbleSingleByte", Fault::Garble, "#:Sr 10:00:00#",
                                                     [](const std::string& got, Simulator&) {
                                                         ASSERT_EQ(got.size(), 1u);
                                                         // "1" accepts and "0" refuses, so a garbled answer
                                                         // must be neither, or the client would take it for a
                                                         // real one.
                                                         EXPECT_NE(got, "1");
                                                         EXPECT_NE(got, "0");
                                                     }},
                                           FaultCase{
                                               "Truncate", Fault::Truncate, "#:YV#",
                                               [](const std::string& got, Simulator&) { EXPECT_EQ(got, "TARVIO "); }},
                                           FaultCase{
                                               "TruncateShortReply", Fault::Truncate, "#:YGS#",
                                               [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1"); }},
                                           FaultCase{"TruncateSingleByte", Fault::Truncate, "#:YSR0,0#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, ""); }},
                                           FaultCase{
                                               "LongReply", Fault::LongReply, "#:YGS#",
                                               [](const std::string& got, Simulator&) {
                                                   // More than 64 bytes come before the "#", so a
                                                   // 64-byte buffer fills up without meeting a
                                                   // terminator.
                                                   EXPECT_GT(got.find('#'), 64u);
                                                   // Needed beside the check above: find returns npos
                                                   // when there is no "#", and npos is greater than 64
                                                   // too.
                                                   EXPECT_EQ(got.back(), '#');
                                                   EXPECT_EQ(got[0], '1');
                                               }},
                                           FaultCase{"Slow", Fault::Slow, "#:YGS#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#"); }},
                                           FaultCase{"HashAfterByte", Fault::HashAfterByte, "#:YSR0,0#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#"); }},
                                           FaultCase{"HashAfterByteSparesTerminatedReplies", Fault::HashAfterByte,
                                                     "#:YGS#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#"); }},
                                           FaultCase{
                                               "Trailing", Fault::Trailing, "#:YGS#",
                                               [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#XYZ"); }},
                                           FaultCase{"TrailingSparesSingleBytes", Fault::Trailing, "#:YSR0,0#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1"); }},
                                           FaultCase{"Stall", Fault::Stall, "#:YGS#",
                                                     [](const std::string& got, Simulator&) { EXPECT_EQ(got, "1#"); }}),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(SimFixture, SlowFaultSpacesTheBytes)
{
    SimOptions o = fastOptions();
    o.slowByteSeconds = 0.12;
    startSim(o);
    sim->setFault(Fault::Slow, ":GR#");
    client->send(":GR#");
    std::vector<double> times;
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    for (int i = 0; i < 8; ++i) {
        // One byte per call, so each gets its own arrival time. The 400 ms limit is over three
        // times the 120 ms spacing.
        got += client->readBytes(1, 400);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Eight bytes mean that no read timed out, so each recorded time belongs to a byte.
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got.back(), '#');
    // The margin under 0.12 s allows for a late wake-up: noticing one byte late shortens the
    // measured gap to the next.
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 0.09) << "byte " << i;
    // Eight spacings, not seven, because the first byte is delayed as well. The 5 % covers the
    // clock being started just after the send: 0.912 s instead of 0.96 s.
    EXPECT_GE(times.back(), 8 * 0.12 * 0.95);
}

TEST_F(SimFixture, DefaultSlowFaultOutlastsNoByteTimeOut)
{
    startSim(); // 1.9 s a byte: under the plug-in's 2 s per-byte time-out, so the reply still arrives
    // A prefix is enough to match: "#:Sr" catches the command whatever time it carries.
    sim->setFault(Fault::Slow, "#:Sr");
    client->send("#:Sr 10:00:00#");
    // The two reads bracket the delay: nothing in the first 1.5 s, then the byte before 2.5 s,
    // with 1.9 s in between.
    EXPECT_EQ(client->readBytes(1, 1500), "") << "arrived too early";
    EXPECT_EQ(client->readBytes(1, 1000), "1");
}

TEST_F(SimFixture, OverlongReplyStopsAtTheNextCommand)
{
    SimOptions o = fastOptions();
    o.baud = 38400; // paced: the reply is still coming when the reader's buffer is full
    startSim(o);
    sim->setFault(Fault::LongReply, ":GR#", true);
    client->send(":GR#");
    // 64 of the 81 bytes are in, so 17 are still to come when the next command goes out.
    ASSERT_EQ(client->readBytes(64).size(), 64u);
    // As the plug-in does: purge, next command. Its reply must not start with the old tail.
    EXPECT_EQ(client->ask(":GD#"), "+20*00#");
    // The silence shows that the old tail was dropped, not merely sent after the new answer.
    EXPECT_EQ(client->readFor(50), "");
    EXPECT_EQ(sim->framingErrors(), 0);
}

TEST_F(SimFixture, StallHoldsTheWholeReplyThenSendsIt)
{
    SimOptions o = fastOptions();
    o.stallSeconds = 0.4;
    startSim(o);
    sim->setFault(Fault::Stall, "#:YGS#", true);
    client->send("#:YGS#");
    // Not even the first byte may come during the stall. 250 ms stays clear of the 400 ms at which
    // the reply is due.
    EXPECT_EQ(client->readBytes(1, 250), "") << "arrived too early";
    EXPECT_EQ(client->readFor(1000), "1#");
}

TEST_F(SimFixture, AFinishingControllerSendsAllOfAnOverlongReply)
{
    SimOptions o = fastOptions();
    o.baud = 38400;
    // The one option that differs from the test of the cut reply above; it makes the controller
    // send a started reply to its end.
    o.finishReplies = true;
    startSim(o);
    sim->setFault(Fault::LongReply, ":GR#", true);
    client->send(":GR#");
    ASSERT_EQ(client->readBytes(64).size(), 64u);
    // The next command (without the purge that would hide it) does not cut it: the tail
    // comes first, then the answer.
    client->writeRaw(":GD#");
    // Waits for two "#": the first closes the overlong reply, the second the declination.
    const std::string rest = client->readHash(2, 2000);
    // 81 less the 64 already read leaves 17, and "+20*00#" adds 7.
    ASSERT_EQ(rest.size(), 17u + 7u) << rest;
    // Index 16 is the last byte of the tail, its "#". Starting there shows that the answer follows
    // directly, with nothing lost or mixed in between.
    EXPECT_EQ(rest.substr(16), "#+20*00#") << rest;
}

TEST_F(SimFixture, OnceFaultHitsOnlyTheNextMatchingCommand)
{
    startSim();
    sim->setFault(Fault::Nak, ":GD#", true);
    // A command that does not match must not use up the single shot either: the next line still
    // gets the NAK.
    EXPECT_EQ(client->ask(":GR#").size(), 8u); // not matching: untouched, short form
    EXPECT_EQ(client->ask(":GD#"), "\x15");
    EXPECT_EQ(client->ask(":GD#").size(), 7u);
}

TEST_F(SimFixture, LatestFaultWinsAndNoneRemoves)
{
    startSim();
    // With no command given the fault applies to all of them; "*" below names this same entry.
    sim->setFault(Fault::Silent);        // everything
    sim->setFault(Fault::Nak, "#:YGS#"); // newer, narrower
    EXPECT_EQ(client->ask("#:YGS#"), "\x15");
    client->send("#:YGh#");
    // Still silent: the newer fault takes precedence for its own command and does not replace the
    // older one elsewhere.
    EXPECT_EQ(client->readFor(150), "");
    sim->setFault(Fault::None, "*");
    EXPECT_EQ(client->ask("#:YGh#"), "1#");
    // Removing the general fault leaves the one set for this command in place. Only clearFaults
    // drops both.
    EXPECT_EQ(client->ask("#:YGS#"), "\x15");
    sim->clearFaults();
    EXPECT_EQ(client->ask("#:YGS#"), "1#");
}

TEST_F(SimFixture, HangupFailsTheReadAndTheSimulatorRestarts)
{
    startSim();
    // Moves tracking away from its starting mode 1, so that the "2#" after the restart can only
    // come from kept state.
    ASSERT_EQ(client->askByte("#:YSS2,0#"), "1");
    // Once only, because the same command is asked again after the restart and must then be
    // answered.
    sim->setFault(Fault::Hangup, "#:YV#", true);
    client->send("#:YV#");
    const std::string got = client->readHash(1, 1000);
    EXPECT_TRUE(client->failed()) << "the read timed out instead of failing";
    // Some of the banner may get through before the line drops, but not all 14 characters.
    EXPECT_LT(got.size(), 14u);
    // The client can see the failure before running() turns false, so this waits, for about half a
    // second at most.
    for (int i = 0; i < 100 && sim->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(sim->running());
    EXPECT_TRUE(sim->hungUp());

    std::string error;
    // The same Simulator object is started again, not a new one; that is what lets its state carry
    // over.
    ASSERT_TRUE(sim->start(error)) << error;
    EXPECT_FALSE(sim->hungUp());
    // The first client's descriptor belongs to the terminal that hung up, so a new client opens
    // the path asked for after the restart.
    PtyClient again(sim->slavePath());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.ask("#:YV#"), "TARVIO V5.74a#");
    // The controller kept its state across the unplugging.
    EXPECT_EQ(again.ask("#:YGS#"), "2#");
}

TEST(FaultNames, RoundTrip)
{
    // Kept by hand: a new Fault value is tested here only once it is added to this list.
    const Fault all[] = {Fault::None,          Fault::Silent,   Fault::Nak,  Fault::DropHash,  Fault::RefuseSet,
                         Fault::Garble,        Fault::Truncate, Fault::Slow, Fault::LongReply, Fault::Hangup,
                         Fault::HashAfterByte, Fault::Trailing, Fault::Stall};
    for (Fault f : all) {
        Fault back = Fault::None;
        ASSERT_TRUE(tarvion::faultFromName(tarvion::faultName(f), back)) << tarvion::faultName(f);
        EXPECT_EQ(back, f);
    }
    // Starts at a value other than None, so a failed look-up that reset its output would show: the
    // caller's variable must stay as it was.
    Fault f = Fault::Nak;
    EXPECT_FALSE(tarvion::faultFromName("bogus", f));
    EXPECT_EQ(f, Fault::Nak);
}

} // namespace
