#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "asymmetricalequatorialinterface.h"
#include "linkinterface.h"
#include "modalsettingsdialoginterface.h"
#include "mountdriverinterface.h"
#include "openloopmoveinterface.h"
#include "parkinterface.h"
#include "serialportparams2interface.h"
#include "slewtointerface.h"
#include "syncmountinterface.h"
#include "trackingratesinterface.h"
#include "unparkinterface.h"

class QJsonObject;

namespace tarvion {

class HostFacade;

// One step of a run, its arguments already checked.
struct Step {
    std::string strName;
    std::vector<std::string> args;
    double dRa = 0.0;             // goto, sync: hours
    bool bRaIsHourAngle = false;  // goto, sync: dRa holds an hour angle, turned into RA when the step runs
    double dDec = 0.0;            // goto, sync: degrees
    int nDirection = 0;           // move: MountDriverInterface::MoveDir
    int nRate = 0;                // move: 0 guide .. 3 slew
    double dSeconds = 0.0;        // move, monitor, wait
    int nTrack = 0;               // track: 0 off, 1 sidereal, 2 lunar, 3 solar
    std::string strText;          // port
};

// Splits the words after the options into steps; false with a message when
// a step is unknown or its arguments are wrong.
bool parseSteps(const std::vector<std::string>& words, std::vector<Step>& steps, std::string& strError);

// The steps and their arguments, for the help text.
std::string stepsHelp();

struct SessionOptions {
    bool bJson = false;
    FILE* pOut = stdout;
    FILE* pErr = stderr;
    // Set from a signal handler: the step under way stops the mount and ends.
    const std::atomic<bool>* pInterrupted = nullptr;
    // Seconds between completion polls of goto, park and unpark.
    double dPollSeconds = 0.5;
};

// Runs steps against one driver the way the observatory program drives it:
// link before the first step that needs it, the steps in order, unlink.
class Session
{
public:
    Session(MountDriverInterface* pDriver, HostFacade* pFacade, SessionOptions options);

    // The exit status: 0, or the code of the first call that failed.
    int run(const std::vector<Step>& steps);

    // One step: how its words are read, what it runs, and its line in the help.
    struct Kind {
        const char* pszName;
        const char* pszUsage; // the step with its arguments, as the help shows it
        const char* pszHelp;
        int nArgs;
        bool bNeedsLink;
        // Reads the arguments into the step; false with the reason.
        bool (*parse)(Step& step, std::string& strWhy);
        int (Session::*run)(const Step& step, QJsonObject& json, std::string& strText);
    };
    static const Kind KINDS[];
    static const Kind* findKind(const std::string& strName);

private:
    int link();
    int unlink();

    int stepFirmware(const Step& step, QJsonObject& json, std::string& strText);
    int stepPosition(const Step& step, QJsonObject& json, std::string& strText);
    int stepGoto(const Step& step, QJsonObject& json, std::string& strText);
    int stepSync(const Step& step, QJsonObject& json, std::string& strText);
    int stepAbort(const Step& step, QJsonObject& json, std::string& strText);
    int stepMove(const Step& step, QJsonObject& json, std::string& strText);
    int stepTrack(const Step& step, QJsonObject& json, std::string& strText);
    int stepTracking(const Step& step, QJsonObject& json, std::string& strText);
    int stepPier(const Step& step, QJsonObject& json, std::string& strText);
    int stepLimits(const Step& step, QJsonObject& json, std::string& strText);
    int stepPark(const Step& step, QJsonObject& json, std::string& strText);
    int stepUnpark(const Step& step, QJsonObject& json, std::string& strText);
    int stepMonitor(const Step& step, QJsonObject& json, std::string& strText);
    int stepWait(const Step& step, QJsonObject& json, std::string& strText);
    int stepSettings(const Step& step, QJsonObject& json, std::string& strText);
    int stepPort(const Step& step, QJsonObject& json, std::string& strText);

    // Polls until done; false when interrupted. Prints one progress line per poll.
    template <typename Poll>
    int pollUntilComplete(const char* pszStep, const char* pszDoing, Poll poll, double& dSeconds);
    std::string positionText(int& nErr, double& dRa, double& dDec);
    bool pause(double dSeconds);
    bool interrupted() const;
    int missing(const char* pszInterface);
    void report(const std::string& strStep, int nCode, QJsonObject& json, const std::string& strText);
    void progress(const std::string& strLine);

    MountDriverInterface* pMount;
    LinkInterface* pLink;
    SyncMountInterface* pSync;
    SlewToInterface* pSlew;
    AsymmetricalEquatorialInterface* pGem;
    OpenLoopMoveInterface* pMove;
    TrackingRatesInterface* pTracking;
    ParkInterface* pPark;
    UnparkInterface* pUnpark;
    SerialPortParams2Interface* pPort;
    ModalSettingsDialogInterface* pDialog;
    HostFacade* pFacade;
    SessionOptions opts;
    bool bLinked;
};

} // namespace tarvion
