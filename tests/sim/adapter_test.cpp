// The USB-serial adapter model: what leaves the controller, at the line's pace, is held until a
// packet is full or the adapter's latency timer has run out since the first byte held.
#include "sim_fixture.h"

#include <chrono>

namespace {

using namespace simtest;
using tarvion::Fault;
using tarvion::SimOptions;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct HoldCase
{
    const char* name;
    unsigned baud;
    unsigned latencyMs;
    // The whole reply leaves the controller well within the latency, so it comes as one
    // packet; otherwise it is paced over many latencies and must come in pieces.
    bool asOnePacket;
};

class AdapterHold : public SimFixture, public ::testing::WithParamInterface<HoldCase>
{
};

TEST_P(AdapterHold, NoByteBeforeItsLatencyAndThePaceStillHolds)
{
    const HoldCase& c = GetParam();
    SimOptions o = fastOptions();
    o.baud = c.baud;
    o.adapterLatencyMs = c.latencyMs;
    startSim(o);
    const std::string command = "#:YV#";
    const std::string reply = "TARVIO V5.74a#";
    const double dByte = c.baud > 0 ? 10.0 / c.baud : 0.0;

    const auto t0 = Clock::now();
    client->send(command);
    const std::string first = client->readBytes(1, 3000);
    const double dFirst = secondsSince(t0);
    const size_t nWithIt = client->pending();
    const std::string rest = client->readHash(1, 3000);
    const double dEnd = secondsSince(t0);

    ASSERT_EQ(first + rest, reply) << (client->failed() ? "the read failed" : "the read timed out");
    // The first byte leaves the controller once the command and the byte itself have had their
    // wire time, and then waits out the timer.
    EXPECT_GE(dFirst, static_cast<double>(command.size() + 1) * dByte + c.latencyMs * 1e-3);
    EXPECT_GE(dEnd, static_cast<double>(command.size() + reply.size()) * dByte);
    if (c.asOnePacket)
        EXPECT_EQ(nWithIt + 1, reply.size()) << "the reply was not delivered in one piece";
    else
        EXPECT_LT(nWithIt + 1, reply.size()) << "the paced reply was held past the latency";
    EXPECT_EQ(sim->framingErrors(), 0);
}

// 300 baud: 33 ms a byte, so a 20 ms timer runs out between bytes.
INSTANTIATE_TEST_SUITE_P(Table, AdapterHold,
                         ::testing::Values(HoldCase{"Unpaced100ms", 0, 100, true},
                                           HoldCase{"Paced50ms", 38400, 50, true},
                                           HoldCase{"SlowLine20ms", 300, 20, false},
                                           HoldCase{"SlowLineNoAdapter", 300, 0, false}),
                         [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

TEST_F(SimFixture, AdapterSendsAFullPacketAtOnceAndHoldsTheRest)
{
    SimOptions o = fastOptions();
    o.baud = 38400;
    o.adapterLatencyMs = tarvion::kAdapterLatencyMaxMs;
    startSim(o);
    sim->setFault(Fault::LongReply, ":GR#", true); // 81 bytes
    const double dByte = 10.0 / o.baud;
    const double dLatency = o.adapterLatencyMs * 1e-3;
    const size_t nCommand = 4;

    const auto t0 = Clock::now();
    client->send(":GR#");
    const std::string first = client->readBytes(1, 3000);
    const double dPacket = secondsSince(t0);
    const size_t nWithIt = client->pending();
    const std::string packet = first + client->readBytes(nWithIt);
    const std::string tail = client->readHash(1, 3000);
    const double dTail = secondsSince(t0);

    EXPECT_EQ(packet.size(), tarvion::kAdapterPacketBytes);
    EXPECT_GE(dPacket, static_cast<double>(nCommand + tarvion::kAdapterPacketBytes) * dByte);
    EXPECT_LT(dPacket, dLatency) << "a full packet waited for the timer";
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), '#');
    EXPECT_GT(packet.size() + tail.size(), tarvion::kAdapterPacketBytes);
    // The rest went into a new packet, whose timer started with its first byte.
    EXPECT_GE(dTail, static_cast<double>(nCommand + tarvion::kAdapterPacketBytes + 1) * dByte + dLatency);
    EXPECT_EQ(sim->framingErrors(), 0);
}

TEST_F(SimFixture, AdapterHoldsReplyAfterReply)
{
    // Commands one after the other, each waiting for its reply, as the plug-in sends them:
    // every reply pays the timer again, and nothing of one lands in the next.
    SimOptions o = fastOptions();
    o.baud = 38400;
    o.adapterLatencyMs = 16;
    startSim(o);
    const auto t0 = Clock::now();
    const int nExchanges = 5;
    for (int i = 0; i < nExchanges; ++i) {
        ASSERT_EQ(client->ask("#:YGS#"), "1#");
        ASSERT_EQ(client->askByte("#:YSS1,0#"), "1");
    }
    EXPECT_GE(secondsSince(t0), 2 * nExchanges * 0.016);
    EXPECT_EQ(client->readFor(60), "");
    EXPECT_EQ(sim->framingErrors(), 0);
}

} // namespace
