#pragma once

// A simulated controller on its own pseudo-terminal and a folder for the host:
// what every test that runs tarvion-host against a controller starts from.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "sky_clock.h"
#include "temp_dir.h"

class HostRig : public ::testing::Test
{
protected:
    // Short slews and settling keep the runs quick.
    void startSimulator(double dSlewDegPerSec = 90.0)
    {
        tarvion::SimOptions options;
        options.slewDegPerSec = dSlewDegPerSec;
        options.settleSeconds = 0.2;
        pSim.reset(new tarvion::Simulator(options, std::make_shared<tarvion::SkyClock>(1.0)));
        std::string strError;
        ASSERT_TRUE(pSim->start(strError)) << strError;
    }
    std::vector<std::string> withPort(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--port", pSim->slavePath(), "--settings", settingsFile()});
        return args;
    }
    std::string settingsFile() const { return dir.path() + "/settings.ini"; }

    TempDir dir;
    std::unique_ptr<tarvion::Simulator> pSim;
};
