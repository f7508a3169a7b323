#pragma once

#include <chrono>

#include "hostedplugin.h"
#include "mountpoll.h"

namespace tarvion {

class CallReport;

// What the mount is doing that a host started or follows (a goto, park or
// unpark, a manual move, guide pulses) and how each ends, for every host. The
// plug-in moves one direction at a time (its stop ends the last move it
// started), so a pulse on the other axis while one runs waits its turn and
// starts when the first has stopped: neither is cut short, and no direction is
// left moving. Each call returns 0 or the code of the plug-in call that
// failed, and failedCall() names that call for the host's message; the
// CallReport is told of each call before it is made.
class MountMotion
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Slew { NONE, GOTO, PARK, UNPARK };

    // Why a request cannot run now; NONE when it can. refusalText says it.
    enum class Refusal { NONE, PULSE_RUNS, MOVE_RUNS, OTHER_AXIS_MOVES, SLEWING, PARKING, PARKED, TRACKING_OFF };
    static const char* refusalText(Refusal refusal);

    // What a host's protocol asks beyond the shared rules.
    struct Policy
    {
        // ASCOM: a guide pulse corrects tracking, so none runs while tracking is off.
        bool bPulseNeedsTracking = false;
        // A stop signal aborts the goto, park or unpark being followed too
        // (a host whose step waits for it, and ends with the run); otherwise
        // it runs on to its end and only manual motion stops.
        bool bSignalAbortsSlew = false;
    };

    struct Pulse
    {
        bool bActive = false;
        int nDirection = -1; // MountDriverInterface::MoveDir
        int nMs = 0;
        // When its stop is due: its length from the moment its start went out.
        Clock::time_point end;
    };

    MountMotion(const PluginInterfaces& ifs, MountPoll& poll, CallReport& report, Policy policy);

    Slew slew() const { return slewState; }
    int moveDirection() const { return nMoveDirection; }
    const Pulse& pulse() const { return running; }
    const Pulse& queuedPulse() const { return queued; }
    // The call that failed last: "Goto", "Stopping the move", ...
    const char* failedCall() const { return pszFailed; }
    static bool isNorthSouth(int nDirection);

    // A goto or park ends a running pulse or move first.
    int startGoto(double dRa, double dDec);
    int startPark();
    // bDone: the plug-in reported the unpark complete at once, so a goto
    // right after it is not refused as one while parked.
    int startUnpark(bool& bDone);
    // Stops whatever moves, in whatever state.
    int abort();
    // A slew the host follows that nobody here asked for (a flip, a hand pad).
    void followSlewFromElsewhere() { slewState = Slew::GOTO; }

    Refusal mayMove(int nDirection) const;
    // Starts a manual move; one running in another direction of the same
    // axis is stopped first.
    int startMove(int nDirection, int nRate);
    // Stops the manual move (on the axis of nDirection, or any with -1).
    int endMove(int nDirection = -1);

    Refusal mayPulse(bool bParked, bool bTrackingOff) const;
    // A pulse of nMs: starts it, replaces the one running in the same
    // direction, stops one in the opposite direction first, or waits behind
    // one on the other axis (bQueued). 0 ms asks nothing.
    int guide(int nDirection, int nMs, bool& bQueued);
    // The running pulse's stop, when its end is due; a waiting pulse starts
    // then (nStartedDirection, -1 for none). A stop that fails is followed by
    // an abort: no direction is left moving.
    int endPulse(int& nEndedDirection, int& nStartedDirection);

    // Ends every pulse and manual move, the waiting pulse too (before a goto,
    // park or abort, and when a host ends): nothing is left moving. Returns
    // the first failure; the direction of a dropped waiting pulse in
    // nDroppedDirection (-1 none).
    int stopManual(int& nDroppedDirection);

    // A stop signal: every pulse and manual move ends, and the goto, park or
    // unpark being followed as the policy says. Returns the first failure.
    int stopForSignal();

    struct Followed
    {
        int nError = 0; // a failed completion query; failedCall() names it
        bool bSlewEnded = false;
        bool bParked = false;
        bool bUnparked = false;
        // A slew the host did not start, seen in this poll.
        bool bSlewFromElsewhere = false;
    };
    // After each poll: follows a goto, park or unpark to its end and notices
    // a slew nobody here asked for.
    Followed follow(const MountPoll::Result& polled);

    // The line is gone or the link ended: nothing runs any more.
    void forget();

private:
    int call(const char* pszWhat, int nResult);
    int startPulse(int nDirection, int nMs);

    PluginInterfaces ifs;
    MountPoll& poller;
    CallReport& report;
    Policy policy;
    Slew slewState = Slew::NONE;
    int nMoveDirection = -1;
    Pulse running;
    Pulse queued;
    const char* pszFailed = "";
};

} // namespace tarvion
