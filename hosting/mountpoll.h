#pragma once

#include <chrono>

#include "asymmetricalequatorialinterface.h"
#include "mountdriverinterface.h"
#include "slewtointerface.h"
#include "trackingratesinterface.h"

namespace tarvion {

class HostFacade;

// A host's position poll through the plug-in's interfaces. The plug-in's
// position read already asks the controller for its tracking, slew and pier
// state while it tracks (its meridian supervision), so the poll does not ask
// again at every read: it asks a fact only when something may have changed it
// (a goto or flip running or ending, a host command, the supervision acting),
// and each fact once in a while in case a hand pad or another program did.
//
// The supervision can act (stop tracking, start a flip) only after it asked
// the facade for the hour angle; the facade counts those calls, which tells
// the poll when the position read may have changed the tracking or slew state.
class MountPoll
{
public:
    enum Fact { TRACKING, SLEWING, PIER_SIDE, FACT_COUNT };

    // What the plug-in's supervision does once the mount is past the meridian:
    // the one fact it can change.
    enum class MeridianAction { UNKNOWN, STOP, FLIP };

    struct Interfaces
    {
        MountDriverInterface* pMount = nullptr;
        SlewToInterface* pSlewer = nullptr;
        TrackingRatesInterface* pTracking = nullptr;
        AsymmetricalEquatorialInterface* pGem = nullptr;
        HostFacade* pFacade = nullptr;

        // The driver's own interfaces, as every host polls them.
        static Interfaces of(MountDriverInterface* pDriver, HostFacade* pHostFacade);
    };

    struct Result
    {
        // 0, or the code of the first call that failed (the poll stops there).
        int nError = 0;
        // The failed call, for messages: "Reading the position".
        const char* pszFailed = nullptr;
        double dRa = 0.0;
        double dDec = 0.0;
        // Which facts this poll read; the values below hold only for those.
        bool abAsked[FACT_COUNT] = {};
        bool bTrackingOn = false;
        double dRaRate = 0.0;
        double dDecRate = 0.0;
        bool bSlewing = false;
        bool bBeyondThePole = false;
        // A slew the host followed has ended in this poll.
        bool bSlewEnded = false;
        // The plug-in's supervision looked at the hour angle in this read:
        // it may have stopped tracking or started a flip.
        bool bSupervised = false;
    };

    using Clock = std::chrono::steady_clock;

    explicit MountPoll(const Interfaces& interfaces,
                       std::chrono::milliseconds refresh = std::chrono::milliseconds(15000));

    // Every fact is read at the next poll (after a connect or a failed poll).
    void forgetAll();
    // This fact is read at the next poll (a host command may have changed it).
    void forget(Fact fact);
    // A goto or flip the host follows: the slew state is read at every poll,
    // and when it ends the pier side and tracking in the same poll.
    void setFollowingSlew(bool bFollowing);
    void setMeridianAction(MeridianAction action);

    Result poll();

private:
    bool ask(Fact fact, Result& result);

    Interfaces ifs;
    std::chrono::milliseconds msRefresh;
    bool abStale[FACT_COUNT];
    Clock::time_point atRead[FACT_COUNT];
    bool bFollowingSlew;
    MeridianAction meridianAction;
};

} // namespace tarvion
