// The host's poll: which facts it asks the plug-in for, and when.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "facade.h"
#include "mountpoll.h"
#include "sky_clock.h"

namespace {

using tarvion::MountPoll;

// A plug-in whose calls are counted; its position read looks at the hour
// angle, as the meridian supervision does, when told to.
class CountingMount : public MountDriverInterface,
                      public SlewToInterface,
                      public TrackingRatesInterface,
                      public AsymmetricalEquatorialInterface
{
public:
    // The facade is kept by reference, so it has to outlive the mount; the fixture sees to that by
    // declaring it first.
    explicit CountingMount(tarvion::HostFacade& facadeIn) : facade(facadeIn) {}

    // The queries in the order they came. pollOnce() empties the list before each poll, so it
    // describes one poll and not the whole test.
    std::vector<std::string> calls;
    bool supervises = false;
    bool slewing = false;
    // What trackingRates() returns: 0 for success, otherwise the error code the poll should
    // report.
    int failing = 0;

    int raDec(double& dRa, double& dDec, const bool&) override
    {
        calls.push_back("raDec");
        dRa = 5.5;
        dDec = 20.0;
        // The value is thrown away; asking for it is what matters. The poll holds the same facade
        // through pFacade, so it can tell that this position read looked at the hour angle.
        if (supervises)
            facade.hourAngle(dRa);
        return 0;
    }
    int isCompleteSlewTo(bool& bComplete) const override
    {
        // The interface makes this query const, so the log is reached through a cast. That is well
        // defined because the fixture's mount is not a const object.
        const_cast<CountingMount*>(this)->calls.push_back("slew");
        bComplete = !slewing;
        return 0;
    }
    int trackingRates(bool& bOn, double& dRa, double& dDec) override
    {
        // Logged before the result is returned, so a query that fails still shows up in the
        // expected strings.
        calls.push_back("tracking");
        bOn = true;
        dRa = dDec = 0.0;
        return failing;
    }
    int beyondThePole(bool& bYes) override
    {
        calls.push_back("pier");
        bYes = false;
        return 0;
    }

    // The remaining overrides log nothing. A poll that began to use one of them would not show in
    // the compared strings unless it is made to log as well.
    DeviceType deviceType() override { return DriverRootInterface::DT_Mount; }
    int queryAbstraction(const char*, void**) override { return 0; }
    int establishLink() override { return 0; }
    int terminateLink() override { return 0; }
    bool isLinked() const override { return true; }
    bool isEstablishLinkAbortable() const override { return false; }
    void driverInfoDetailedInfo(BasicStringInterface&) const override {}
    double driverInfoVersion() const override { return 1.0; }
    void deviceInfoNameShort(BasicStringInterface&) const override {}
    void deviceInfoNameLong(BasicStringInterface&) const override {}
    void deviceInfoDetailedDescription(BasicStringInterface&) const override {}
    void deviceInfoFirmwareVersion(BasicStringInterface&) override {}
    void deviceInfoModel(BasicStringInterface&) override {}
    bool needsRefactionAdjustments() override { return false; }
    int abort() override { return 0; }
    int startSlewTo(const double&, const double&) override { return 0; }
    int endSlewTo() override { return 0; }
    int setTrackingRates(const bool&, const bool&, const double&, const double&) override { return 0; }
    int trackingOff() override { return 0; }
    int siderealTrackingOn() override { return 0; }
    bool knowsBeyondThePole() override { return true; }
    double flipHourAngle() override { return 0.0; }
    int gemLimits(double&, double&) override { return 0; }

private:
    tarvion::HostFacade& facade;
};

class MountPollTest : public ::testing::Test
{
protected:
    // With a refresh of an hour no fact grows old during a test, so whatever is asked after the
    // first poll was caused by the test itself.
    explicit MountPollTest(std::chrono::milliseconds refresh = std::chrono::hours(1))
        : facade(std::make_shared<tarvion::SkyClock>(1.0), 48.0, 11.0), mount(facade)
    {
        // One object stands behind all four plug-in interfaces, so their calls land in a single
        // list and their order across interfaces can be checked.
        MountPoll::Interfaces interfaces;
        interfaces.pMount = &mount;
        interfaces.pSlewer = &mount;
        interfaces.pTracking = &mount;
        interfaces.pGem = &mount;
        interfaces.pFacade = &facade;
        poll = std::make_unique<MountPoll>(interfaces, refresh);
    }

    // The calls of one poll, in order, joined.
    std::string pollOnce(MountPoll::Result* result = nullptr)
    {
        mount.calls.clear();
        const MountPoll::Result r = poll->poll();
        if (result)
            *result = r;
        std::string joined;
        // A space goes before every name but the first: raDec and slew become "raDec slew".
        for (const std::string& call : mount.calls)
            joined += (joined.empty() ? "" : " ") + call;
        return joined;
    }

    // The order of these members matters: the mount refers to the facade and the poll has plain
    // pointers to both, so the poll must be destroyed first and the facade last.
    tarvion::HostFacade facade;
    CountingMount mount;
    std::unique_ptr<MountPoll> poll;
};

TEST_F(MountPollTest, AsksEveryFactOnceAtFirstThenOnlyThePositionRead)
{
    EXPECT_EQ(pollOnce(), "raDec slew tracking pier");
    EXPECT_EQ(pollOnce(), "raDec");
    EXPECT_EQ(pollOnce(), "raDec");
    // Only the forgotten fact comes back, and only for one poll; slew and pier stay as they were
    // read.
    poll->forget(MountPoll::TRACKING);
    EXPECT_EQ(pollOnce(), "raDec tracking");
    EXPECT_EQ(pollOnce(), "raDec");
}

TEST_F(MountPollTest, TheSupervisionsLookAsksTheOneFactItsModeCanChange)
{
    // Uses up the first poll, which asks everything, so the strings below show only what the
    // supervision adds.
    pollOnce();
    mount.supervises = true;
    struct Case
    {
        MountPoll::MeridianAction action;
        const char* calls;
    };
    // A stop changes the tracking and a flip starts a slew. When the action is unknown either may
    // have happened, so both are asked.
    const Case cases[] = {
        {MountPoll::MeridianAction::STOP, "raDec tracking"},
        {MountPoll::MeridianAction::FLIP, "raDec slew"},
        {MountPoll::MeridianAction::UNKNOWN, "raDec slew tracking"},
    };
    for (const Case& c : cases) {
        poll->setMeridianAction(c.action);
        MountPoll::Result result;
        EXPECT_EQ(pollOnce(&result), c.calls);
        EXPECT_TRUE(result.bSupervised);
    }
    // The action is still UNKNOWN from the last case, yet nothing extra is asked: it takes a look
    // at the hour angle, not the mode alone.
    mount.supervises = false;
    EXPECT_EQ(pollOnce(), "raDec");
}

TEST_F(MountPollTest, AFollowedSlewIsAskedEachPollAndItsEndBringsPierSideAndTracking)
{
    pollOnce();
    poll->setFollowingSlew(true);
    mount.slewing = true;
    MountPoll::Result result;
    EXPECT_EQ(pollOnce(&result), "raDec slew");
    EXPECT_TRUE(result.bSlewing);
    EXPECT_FALSE(result.bSlewEnded);
    mount.slewing = false;
    // The end is noticed and acted on within one poll: the slew query answers complete, and
    // tracking and pier side are asked right after it instead of a poll later.
    EXPECT_EQ(pollOnce(&result), "raDec slew tracking pier");
    EXPECT_TRUE(result.bSlewEnded);
    EXPECT_TRUE(result.abAsked[MountPoll::PIER_SIDE]);
    poll->setFollowingSlew(false);
    EXPECT_EQ(pollOnce(), "raDec");
}

TEST_F(MountPollTest, AFailedQueryStopsThePollAndIsAskedAgainNextTime)
{
    pollOnce();
    // Two facts are made due so that the failure of the first can be seen to hold back the second.
    poll->forget(MountPoll::TRACKING);
    poll->forget(MountPoll::PIER_SIDE);
    mount.failing = 206;
    MountPoll::Result result;
    // The pier side was due too, but nothing is asked after the failed query.
    EXPECT_EQ(pollOnce(&result), "raDec tracking");
    EXPECT_EQ(result.nError, 206);
    EXPECT_STREQ(result.pszFailed, "Reading the tracking state");
    mount.failing = 0;
    // Both are asked again: tracking because its answer failed, the pier side because its turn
    // never came.
    EXPECT_EQ(pollOnce(&result), "raDec tracking pier");
    EXPECT_EQ(result.nError, 0);
}

class MountPollRefreshTest : public MountPollTest
{
protected:
    // With a refresh of zero every fact is due at once, so only the age of the last read decides
    // which one is asked.
    MountPollRefreshTest() : MountPollTest(std::chrono::milliseconds(0)) {}
};

TEST_F(MountPollRefreshTest, ReadsOneFactAtATimeTheOneReadLongestAgo)
{
    pollOnce();
    // Each fact in turn, never two in one poll.
    const std::string first = pollOnce();
    const std::string second = pollOnce();
    const std::string third = pollOnce();
    EXPECT_EQ(first.rfind("raDec ", 0), 0u);
    // The prefix "raDec " is six characters long, so a space found from index 6 on would mean a
    // second fact. "raDec slew" passes; "raDec slew tracking" has one at index 10.
    EXPECT_EQ(first.find(' ', 6), std::string::npos) << first;
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_NE(first, third);
    // There are three facts besides the position, so the fourth poll is back at the first of them.
    EXPECT_EQ(pollOnce(), first);
}

} // namespace
