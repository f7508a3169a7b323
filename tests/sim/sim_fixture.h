#pragma once

#include "pty_client.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace simtest {

// 2024-03-05 21:07:43 UTC: a fixed sky, so every run sees the same sidereal time.
constexpr double kStartUnix = 1709672863.0;

inline tarvion::SimOptions fastOptions()
{
    tarvion::SimOptions o;
    o.baud = 0; // the tests of pacing set their own rate
    return o;
}

// A simulator on a frozen sky clock: time moves only when a test advances it.
class SimFixture : public ::testing::Test
{
protected:
    void startSim(const tarvion::SimOptions& options = fastOptions(), double dSpeed = 0.0)
    {
        m_options = options;
        clock = std::make_shared<tarvion::SkyClock>(dSpeed, kStartUnix);
        sim = std::make_unique<tarvion::Simulator>(options, clock);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        client = std::make_unique<PtyClient>(sim->slavePath());
        ASSERT_TRUE(client->ok());
    }

    // Right ascension that has the given hour angle at the clock's current time.
    double raAtHa(double dHa) const
    {
        return tarvion::wrapHours24(tarvion::localSiderealHours(clock->now(), m_options.longitudeEastDeg) - dHa);
    }

    static std::string raCommand(double ra)
    {
        long long n = static_cast<long long>(std::floor(ra * 3600.0));
        char sz[64];
        std::snprintf(sz, sizeof sz, "#:Sr %02lld:%02lld:%02lld#", n / 3600, n / 60 % 60, n % 60);
        return sz;
    }
    static std::string decCommand(double dec)
    {
        long long n = static_cast<long long>(std::floor(std::fabs(dec) * 3600.0));
        char sz[64];
        std::snprintf(sz, sizeof sz, "#:Sd %c%02lld*%02lld:%02lld#", dec < 0 ? '-' : '+', n / 3600, n / 60 % 60,
                      n % 60);
        return sz;
    }

    // Gives the target; true when both parts were accepted.
    bool target(double ra, double dec)
    {
        return client->askByte(raCommand(ra)) == "1" && client->askByte(decCommand(dec)) == "1";
    }
    std::string slewTo(double ra, double dec)
    {
        if (!target(ra, dec))
            return "target refused";
        return client->ask(":MS#");
    }
    bool slewing() { return client->ask("#:YGi#") == "1#"; }

    // Sends a command that has no reply and waits until the simulator has run it.
    void quiet(const std::string& command)
    {
        const size_t nBefore = sim->receivedCommands().size();
        client->send(command);
        for (int i = 0; i < 1000 && sim->receivedCommands().size() == nBefore; ++i)
            usleep(1000);
        ASSERT_GT(sim->receivedCommands().size(), nBefore) << command << " never arrived";
    }

    tarvion::SimOptions m_options;
    std::shared_ptr<tarvion::SkyClock> clock;
    std::unique_ptr<tarvion::Simulator> sim;
    std::unique_ptr<PtyClient> client;
};

} // namespace simtest
