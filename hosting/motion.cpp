/*
 * Tracks the one slew, manual move and guide pulse that may be under way, plus one waiting pulse,
 * and turns requests into plug-in calls. The host asks mayMove() or mayPulse() first, because
 * startMove() and guide() do not repeat those checks. Nothing here runs on a timer: the host calls
 * endPulse() when the running pulse is due and follow() after each poll. State changes to a new
 * motion only after the plug-in accepts it, and commands go out after report.beginCall() so that a
 * failure can be matched with its reply.
 */
#include "motion.h"

#include "failures.h"

namespace tarvion {

const char* MountMotion::refusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::NONE: return "";
    case Refusal::PULSE_RUNS: return "a guide pulse runs: wait for its end, or stop guiding, before moving the mount";
    case Refusal::MOVE_RUNS: return "a manual move runs: stop it before guiding";
    case Refusal::OTHER_AXIS_MOVES:
        return "the mount moves one axis at a time, so no diagonal moves: stop the move on the other axis first";
    case Refusal::SLEWING: return "the mount slews: no guide pulse until it stops (or abort the slew)";
    case Refusal::PARKING: return "the mount is parking or unparking: wait, or abort first";
    case Refusal::PARKED: return "the mount is parked: unpark it first";
    case Refusal::TRACKING_OFF: return "tracking is off: a guide pulse corrects tracking, so turn tracking on first";
    }
    return "";
}

// The interfaces are copied but still point into the driver, so this object must make no calls
// after HostedPlugin::end(). The poll and the report are held by reference and must outlive it.
MountMotion::MountMotion(const PluginInterfaces& ifsIn, MountPoll& poll, CallReport& reportIn, Policy policyIn)
    : ifs(ifsIn), poller(poll), report(reportIn), policy(policyIn)
{}

// Anything but north or south counts as east-west, -1 included, so callers test for a negative
// direction first.
bool MountMotion::isNorthSouth(int nDirection)
{
    return nDirection == MountDriverInterface::MD_NORTH || nDirection == MountDriverInterface::MD_SOUTH;
}

// The plug-in call is an argument and has already run when this body starts, which is why
// beginCall() needs its own statement before. Success leaves pszFailed alone, so it is meaningful
// only after a failure.
int MountMotion::call(const char* pszWhat, int nResult)
{
    if (nResult != 0)
        pszFailed = pszWhat;
    return nResult;
}

int MountMotion::startGoto(double dRa, double dDec)
{
    int nDropped = -1;
    // If the pulse or move cannot be stopped, no goto is sent and slewState stays as it was.
    int nErr = stopManual(nDropped);
    if (nErr != 0)
        return nErr;
    report.beginCall();
    nErr = call("Goto", ifs.pSlew->startSlewTo(dRa, dDec));
    if (nErr != 0)
        return nErr;
    slewState = Slew::GOTO;
    return 0;
}

int MountMotion::startPark()
{
    int nDropped = -1;
    int nErr = stopManual(nDropped);
    if (nErr != 0)
        return nErr;
    report.beginCall();
    nErr = call("Park", ifs.pPark->startPark(0.0, 0.0));
    if (nErr != 0)
        return nErr;
    slewState = Slew::PARK;
    return 0;
}

int MountMotion::startUnpark(bool& bDone)
{
    bDone = false;
    report.beginCall();
    int nErr = call("Unpark", ifs.pUnpark->startUnpark());
    if (nErr != 0)
        return nErr;
    // The plug-in may be done at once (the controller needs no slew): a
    // client's goto right after the unpark must find the mount unparked.
    poller.forget(MountPoll::TRACKING);
    poller.forget(MountPoll::PIER_SIDE);
    bool bComplete = false;
    report.beginCall();
    nErr = call("Following the unpark", ifs.pUnpark->isCompleteUnpark(bComplete));
    // A failed query is not returned as an error, because the unpark itself was accepted: the
    // state becomes UNPARK and follow() asks again after the next poll.
    if (nErr == 0 && bComplete) {
        ifs.pUnpark->endUnpark();
        slewState = Slew::NONE;
        bDone = true;
        return 0;
    }
    // Not known yet: the poll follows it.
    slewState = Slew::UNPARK;
    return 0;
}

int MountMotion::abort()
{
    int nDropped = -1;
    // The abort stops every motion, whatever the stops said.
    stopManual(nDropped);
    report.beginCall();
    // Only the abort's own result is returned. The state becomes NONE even if it fails, so
    // follow() stops asking about the old goto, park or unpark.
    const int nErr = call("Abort", ifs.pMount->abort());
    slewState = Slew::NONE;
    // Stopped wherever it was, in whatever state.
    poller.forgetAll();
    return nErr;
}

MountMotion::Refusal MountMotion::mayMove(int nDirection) const
{
    if (running.bActive || queued.bActive)
        return Refusal::PULSE_RUNS;
    // With a north move running, south passes, since startMove() stops north first, while east is
    // refused.
    if (nMoveDirection >= 0 && isNorthSouth(nMoveDirection) != isNorthSouth(nDirection))
        return Refusal::OTHER_AXIS_MOVES;
    if (slewState == Slew::PARK || slewState == Slew::UNPARK)
        return Refusal::PARKING;
    return Refusal::NONE;
}

int MountMotion::startMove(int nDirection, int nRate)
{
    // Asking again for the running direction skips the stop and sends a new start, which is how a
    // rate change goes through.
    if (nMoveDirection >= 0 && nMoveDirection != nDirection) {
        const int nErr = endMove();
        if (nErr != 0)
            return nErr;
    }
    report.beginCall();
    static const char* const moving[4] = {"Moving north", "Moving south", "Moving east", "Moving west"};
    const int nErr = call(nDirection >= 0 && nDirection < 4 ? moving[nDirection] : "Moving",
                          ifs.pMove->startOpenLoopMove(static_cast<MountDriverInterface::MoveDir>(nDirection), nRate));
    if (nErr != 0)
        return nErr;
    nMoveDirection = nDirection;
    return 0;
}

int MountMotion::endMove(int nDirection)
{
    // A stop meant for the other axis is a success that does nothing: endMove(east) leaves a north
    // move running.
    if (nMoveDirection < 0 || (nDirection >= 0 && isNorthSouth(nDirection) != isNorthSouth(nMoveDirection)))
        return 0;
    report.beginCall();
    const int nErr = call("Stopping the move", ifs.pMove->endOpenLoopMove());
    nMoveDirection = -1;
    // A long move may have taken the mount across to the other side, and it tracks again.
    poller.forget(MountPoll::PIER_SIDE);
    poller.forget(MountPoll::TRACKING);
    return nErr;
}

// A running pulse is no refusal, because guide() replaces it or queues behind it. The slew state
// is tested before bParked, so a park still under way gives PARKING.
MountMotion::Refusal MountMotion::mayPulse(bool bParked, bool bTrackingOff) const
{
    if (nMoveDirection >= 0)
        return Refusal::MOVE_RUNS;
    if (slewState == Slew::GOTO)
        return Refusal::SLEWING;
    if (slewState == Slew::PARK || slewState == Slew::UNPARK)
        return Refusal::PARKING;
    if (bParked)
        return Refusal::PARKED;
    if (policy.bPulseNeedsTracking && bTrackingOff)
        return Refusal::TRACKING_OFF;
    return Refusal::NONE;
}

int MountMotion::startPulse(int nDirection, int nMs)
{
    static const char* const pulses[4] = {"Guide pulse north", "Guide pulse south", "Guide pulse east",
                                          "Guide pulse west"};
    report.beginCall();
    // The plug-in's slowest rate is its guide rate.
    const int nErr = call(nDirection >= 0 && nDirection < 4 ? pulses[nDirection] : "Guide pulse",
                          ifs.pMove->startOpenLoopMove(static_cast<MountDriverInterface::MoveDir>(nDirection), 0));
    if (nErr != 0)
        return nErr;
    // The move went out as the call returned: the pulse's length counts from here.
    running.bActive = true;
    running.nDirection = nDirection;
    running.nMs = nMs;
    running.end = Clock::now() + std::chrono::milliseconds(nMs);
    return 0;
}

int MountMotion::guide(int nDirection, int nMs, bool& bQueued)
{
    bQueued = false;
    // Zero or negative lengths succeed without a command and leave a running pulse untouched.
    if (nMs <= 0)
        return 0;
    if (running.bActive && isNorthSouth(running.nDirection) != isNorthSouth(nDirection)) {
        // The other axis waits its turn; a newer pulse for it replaces the waiting one.
        queued.bActive = true;
        // There is one waiting place: with north running, east for 300 ms and then west for 200 ms
        // leaves only the west pulse waiting.
        queued.nDirection = nDirection;
        queued.nMs = nMs;
        bQueued = true;
        return 0;
    }
    if (running.bActive && running.nDirection == nDirection) {
        // The same direction: the newer pulse replaces the running one.
        running.nMs = nMs;
        running.end = Clock::now() + std::chrono::milliseconds(nMs);
        return 0;
    }
    // A pulse waiting for the other axis stays queued and now waits behind the new one.
    if (running.bActive) {
        // The opposite direction: this one ends, the new one starts.
        report.beginCall();
        running.bActive = false;
        const int nErr = call("Ending the guide pulse", ifs.pMove->endOpenLoopMove());
        if (nErr != 0)
            return nErr;
    }
    return startPulse(nDirection, nMs);
}

// Does not look at the deadline, so stopManual() can use it to cut a pulse short. With north
// running and east waiting, it returns north as ended and east as started, and east's length
// counts from its own start.
int MountMotion::endPulse(int& nEndedDirection, int& nStartedDirection)
{
    nEndedDirection = -1;
    nStartedDirection = -1;
    if (!running.bActive)
        return 0;
    nEndedDirection = running.nDirection;
    running.bActive = false;
    report.beginCall();
    int nErr = call("Ending the guide pulse", ifs.pMove->endOpenLoopMove());
    if (nErr != 0) {
        // The first direction may still be moving, so the waiting pulse is dropped instead of
        // started.
        queued.bActive = false;
        // An abort would have to travel over the same lost line, so none is tried.
        if (isLineLost(nErr))
            return nErr;
        // Never leave the direction moving.
        report.beginCall();
        const int nAbort = ifs.pMount->abort();
        if (nAbort != 0) {
            // Only a failed abort replaces the name and code; after a successful one the failed
            // stop is still what the caller gets.
            pszFailed = "Stopping the mount after the guide pulse";
            return nAbort;
        }
        return nErr;
    }
    if (queued.bActive) {
        const Pulse next = queued;
        // Cleared before the start, so a pulse the plug-in refuses is not tried again.
        queued.bActive = false;
        nStartedDirection = next.nDirection;
        nErr = startPulse(next.nDirection, next.nMs);
        if (nErr != 0)
            return nErr;
    }
    return 0;
}

int MountMotion::stopManual(int& nDroppedDirection)
{
    nDroppedDirection = -1;
    int nFirst = 0;
    if (queued.bActive) {
        // Has to come before endPulse(), which would otherwise start the waiting pulse.
        queued.bActive = false;
        nDroppedDirection = queued.nDirection;
    }
    if (running.bActive) {
        int nEnded = -1;
        int nStarted = -1;
        nFirst = endPulse(nEnded, nStarted);
    }
    if (nMoveDirection >= 0) {
        // The move is stopped even when ending the pulse failed; the earlier code is the one
        // returned.
        const int nErr = endMove();
        if (nFirst == 0)
            nFirst = nErr;
    }
    return nFirst;
}

int MountMotion::stopForSignal()
{
    // abort() calls stopManual() itself, so manual motion ends on both paths.
    if (policy.bSignalAbortsSlew && slewState != Slew::NONE)
        return abort();
    int nDropped = -1;
    return stopManual(nDropped);
}

MountMotion::Followed MountMotion::follow(const MountPoll::Result& polled)
{
    Followed followed;
    bool bDone = false;
    switch (slewState) {
    case Slew::GOTO:
        // The end of a goto comes from the poll's result, whereas a park or unpark is asked about
        // here.
        if (polled.bSlewEnded) {
            ifs.pSlew->endSlewTo();
            slewState = Slew::NONE;
            followed.bSlewEnded = true;
        }
        break;
    case Slew::PARK:
        report.beginCall();
        followed.nError = call("Following the park", ifs.pPark->isCompletePark(bDone));
        // On an error or an unfinished park the state stays PARK, so the next poll asks again.
        if (followed.nError == 0 && bDone) {
            ifs.pPark->endPark();
            slewState = Slew::NONE;
            followed.bParked = true;
            poller.forget(MountPoll::PIER_SIDE);
            poller.forget(MountPoll::TRACKING);
        }
        break;
    case Slew::UNPARK:
        report.beginCall();
        followed.nError = call("Following the unpark", ifs.pUnpark->isCompleteUnpark(bDone));
        if (followed.nError == 0 && bDone) {
            ifs.pUnpark->endUnpark();
            slewState = Slew::NONE;
            followed.bUnparked = true;
            poller.forget(MountPoll::PIER_SIDE);
            poller.forget(MountPoll::TRACKING);
        }
        break;
    case Slew::NONE:
        // A slew nobody here asked for: the supervision's meridian flip, or a hand pad.
        if (polled.abAsked[MountPoll::SLEWING] && polled.bSlewing && !running.bActive && nMoveDirection < 0) {
            // Treated as a goto from here on: mayPulse() refuses pulses, and a later poll with
            // bSlewEnded closes it through the GOTO case.
            slewState = Slew::GOTO;
            followed.bSlewFromElsewhere = true;
        }
        break;
    }
    return followed;
}

// Clears the records only and sends nothing to the plug-in. pszFailed is kept, so the host can
// still name the call that failed.
void MountMotion::forget()
{
    slewState = Slew::NONE;
    nMoveDirection = -1;
    running.bActive = false;
    queued.bActive = false;
}

} // namespace tarvion
