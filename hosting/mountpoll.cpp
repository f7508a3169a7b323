/*
 * Polls a mount for its position and, only when there is cause, for its tracking, slew and pier
 * state. Each fact has a stale mark and the time of its last read. Outside calls and poll itself
 * set the marks, and ask clears one when its read succeeds. A failed call ends the poll and leaves
 * the fact's mark and time as they were, so a later poll tries it again.
 */
#include "mountpoll.h"

#include "TarvionResultCodes.h"
#include "facade.h"
#include "pluginloader.h"

namespace tarvion {

MountPoll::Interfaces MountPoll::Interfaces::of(MountDriverInterface* pDriver, HostFacade* pHostFacade)
{
    Interfaces interfaces;
    interfaces.pMount = pDriver;
    interfaces.pSlewer = queryInterface<SlewToInterface>(pDriver, SlewToInterface_Name);
    interfaces.pTracking = queryInterface<TrackingRatesInterface>(pDriver, TrackingRatesInterface_Name);
    interfaces.pGem = queryInterface<AsymmetricalEquatorialInterface>(pDriver, AsymmetricalEquatorialInterface_Name);
    interfaces.pFacade = pHostFacade;
    return interfaces;
}

MountPoll::MountPoll(const Interfaces& interfaces, std::chrono::milliseconds refresh)
    : ifs(interfaces),
      msRefresh(refresh),
      abStale(),
      atRead(),
      bFollowingSlew(false),
      meridianAction(MeridianAction::UNKNOWN)
{
    // The initialiser list leaves every mark false, which would mean fresh, so the first poll
    // would trust values never read.
    forgetAll();
}

void MountPoll::forgetAll()
{
    for (bool& bStale : abStale)
        bStale = true;
}

void MountPoll::forget(Fact fact)
{
    abStale[fact] = true;
}

void MountPoll::setFollowingSlew(bool bFollowing)
{
    bFollowingSlew = bFollowing;
}

void MountPoll::setMeridianAction(MeridianAction action)
{
    meridianAction = action;
}

bool MountPoll::ask(Fact fact, Result& result)
{
    const bool bCanAsk =
        (fact == TRACKING && ifs.pTracking) || (fact == SLEWING && ifs.pSlewer) || (fact == PIER_SIDE && ifs.pGem);
    if (!bCanAsk) {
        // Nothing to ask: never stale, never the oldest.
        abStale[fact] = false;
        atRead[fact] = Clock::now();
        // True lets the poll go on, while abAsked stays false to tell the caller that the result
        // holds no value for this fact.
        return true;
    }
    int nErr = 0;
    switch (fact) {
    case TRACKING:
        nErr = ifs.pTracking->trackingRates(result.bTrackingOn, result.dRaRate, result.dDecRate);
        result.pszFailed = "Reading the tracking state";
        break;
    case SLEWING: {
        bool bComplete = true;
        nErr = ifs.pSlewer->isCompleteSlewTo(bComplete);
        result.bSlewing = !bComplete;
        result.pszFailed = "Reading the slew state";
        break;
    }
    case PIER_SIDE:
        nErr = ifs.pGem->beyondThePole(result.bBeyondThePole);
        result.pszFailed = "Reading the pier side";
        break;
    case FACT_COUNT: return true;
    }
    if (nErr != 0) {
        result.nError = nErr;
        return false;
    }
    // The name was set before the outcome was known; a successful read takes it back.
    result.pszFailed = nullptr;
    result.abAsked[fact] = true;
    abStale[fact] = false;
    atRead[fact] = Clock::now();
    return true;
}

MountPoll::Result MountPoll::poll()
{
    Result result;
    if (!ifs.pMount) {
        result.nError = ERR_NOLINK;
        result.pszFailed = "Reading the position";
        return result;
    }
    // Taken before the position read, because only a difference across that one call shows that
    // the supervision looked during it.
    const unsigned long long ullBefore = ifs.pFacade ? ifs.pFacade->hourAngleCalls() : 0;
    result.nError = ifs.pMount->raDec(result.dRa, result.dDec, false);
    if (result.nError != 0) {
        result.pszFailed = "Reading the position";
        return result;
    }
    // Without a count of the supervision's looks, every read may have acted.
    result.bSupervised = !ifs.pFacade || ifs.pFacade->hourAngleCalls() != ullBefore;
    // FLIP leaves the tracking mark alone, STOP leaves the slew mark alone, and UNKNOWN marks
    // both.
    if (result.bSupervised) {
        if (meridianAction != MeridianAction::FLIP)
            abStale[TRACKING] = true;
        if (meridianAction != MeridianAction::STOP)
            abStale[SLEWING] = true;
    }

    // The slew state comes first because its end marks the other two facts, which the loop below
    // then reads in this same poll.
    if ((bFollowingSlew || abStale[SLEWING]) && !ask(SLEWING, result))
        return result;
    // abAsked matters here: without a slew interface ask succeeds unread, and the default bSlewing
    // of false would pass for an ended slew. bFollowingSlew is not cleared here, so the end is
    // reported again until the host calls setFollowingSlew(false).
    if (bFollowingSlew && result.abAsked[SLEWING] && !result.bSlewing) {
        // The end of a slew moves the mount to a side of the pier, and the
        // controller may track or not after it.
        result.bSlewEnded = true;
        abStale[PIER_SIDE] = true;
        abStale[TRACKING] = true;
    }
    for (Fact fact : {TRACKING, PIER_SIDE}) {
        if (abStale[fact] && !ask(fact, result))
            return result;
    }

    // Now and then one fact, the one read longest ago, for what changed
    // behind the host's back; never more than one in a poll.
    bool bAskedAny = false;
    for (bool bAsked : result.abAsked)
        bAskedAny = bAskedAny || bAsked;
    if (!bAskedAny) {
        int nOldest = TRACKING;
        for (int i = 1; i < FACT_COUNT; i++) {
            if (atRead[i] < atRead[nOldest])
                nOldest = i;
        }
        // Facts that fall due together are spread over successive polls, one in each. The return
        // value is not needed, as ask has already put a failure into result.
        if (Clock::now() - atRead[nOldest] >= msRefresh)
            ask(static_cast<Fact>(nOldest), result);
    }
    return result;
}

} // namespace tarvion
