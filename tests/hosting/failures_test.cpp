// What every host says about a failed call: the code's meaning, and which
// codes mean the line itself is gone.

#include <vector>

#include <gtest/gtest.h>

#include "failures.h"

namespace {

using tarvion::CallReport;

TEST(Failures, EveryCodeHasItsMeaningAndExitStatus)
{
    const struct
    {
        int nCode;
        const char* pszText;
        int nExit;
    } cases[] = {
        {0, "ok", 0},
        {ERR_NOLINK, "not linked / not connected", ERR_NOLINK},
        {tarvion::SERIAL_READ_FAILED, "serial read failed (line hung up?)", tarvion::SERIAL_READ_FAILED},
        {ERR_NORESPONSE, "no reply from the controller", ERR_NORESPONSE},
        {tarvion::EXIT_TIMED_OUT, "wait limit reached", tarvion::EXIT_TIMED_OUT},
        {701, "no field", 1},
        {99999, "unknown error", 1},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(tarvion::resultText(c.nCode), c.pszText) << c.nCode;
        EXPECT_EQ(tarvion::exitStatusFor(c.nCode), c.nExit) << c.nCode;
    }
}

TEST(Failures, OnlyAHungUpOrClosedLineIsLost)
{
    for (const int nCode :
         std::vector<int>{tarvion::SERIAL_READ_FAILED, tarvion::SERIAL_WRITE_FAILED, tarvion::SERIAL_NOT_OPEN})
        EXPECT_TRUE(tarvion::isLineLost(nCode)) << nCode;
    // A silent controller is not a lost line: the next poll may get an answer.
    for (const int nCode :
         std::vector<int>{0, ERR_NORESPONSE, ERR_CMDFAILED, tarvion::SERIAL_NOT_FOUND, tarvion::SERIAL_NO_PERMISSION})
        EXPECT_FALSE(tarvion::isLineLost(nCode)) << nCode;
}

TEST(Failures, AFailureWithoutAPortSaysTheCodeAndItsMeaning)
{
    CallReport report;
    report.beginCall();
    EXPECT_EQ(report.failure("Goto", 229), "Goto failed: error 229, slew refused.");
    EXPECT_EQ(report.reply(), "");
    // Without the port's own reason the loss still says what to check.
    EXPECT_EQ(report.lineLostReason(tarvion::SERIAL_READ_FAILED),
              "serial read failed (line hung up?): the controller is gone (check the cable and its power)");
}

} // namespace
