#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "failures.h"
#include "hostedplugin.h"
#include "motion.h"
#include "mountpoll.h"
#include "valueranges.h"

class QJsonObject;

namespace tarvion {

class HostFacade;
class IniSettingsStore;

// One step of a run, its arguments already checked.
struct Step
{
    std::string strName;
    std::vector<std::string> args;
    double dRa = 0.0;            // goto, sync: hours
    bool bRaIsHourAngle = false; // goto, sync: dRa holds an hour angle, turned into RA when the step runs
    double dDec = 0.0;           // goto, sync: degrees
    int nDirection = 0;          // move: MountDriverInterface::MoveDir
    int nRate = 0;               // move: 0 guide .. 3 slew
    double dSeconds = 0.0;       // move, monitor, wait
    double dLatitude = 0.0;      // site: degrees, north positive
    double dLongitudeEast = 0.0; // site: degrees, east positive
    int nTrack = 0;              // track: 0 off, 1 sidereal, 2 lunar, 3 solar
    std::string strText;         // port
};

// "LAT,LON" in degrees, north and east positive; false with the reason.
bool parseSite(const std::string& strText, double& dLatitude, double& dLongitudeEast, std::string& strWhy);

// Splits the words after the options into steps; false with a message when
// a step is unknown or its arguments are wrong.
bool parseSteps(const std::vector<std::string>& words, std::vector<Step>& steps, std::string& strError);

// The steps and their arguments, for the help text.
std::string stepsHelp();

struct SessionOptions
{
    bool bJson = false;
    FILE* pOut = stdout;
    FILE* pErr = stderr;
    // The signal that asked the run to end, 0 for none; set from a signal
    // handler. The step under way stops the mount and the run ends.
    const std::atomic<int>* pStopSignal = nullptr;
    // Seconds between completion polls of goto, park and unpark, start to start.
    double dPollSeconds = 0.5;
    // The longest wait for a goto, park or unpark; then the mount is stopped.
    double dWaitLimitSeconds = 300.0;
    // Progress of those waits: rewritten in place (a terminal), otherwise one
    // report this often.
    bool bProgressInPlace = false;
    double dProgressEverySeconds = 5.0;
    // The writes of each plug-in call are saved together when it returns.
    IniSettingsStore* pStore = nullptr;
    // The controller's last reply, shown beside the code of a failed step.
    std::function<std::string()> lastReply;
    // The operating system's reason for the serial port's last failure.
    std::function<std::string()> portError;
    // Waits up to the milliseconds given, less when the line fails first:
    // 0, or the serial code of a hang-up or error (portError() says which port
    // and why). Every wait of a linked run watches the line with it.
    std::function<int(int nWaitMs)> watchLine;
    // Asked before linking: a text refuses the link and says why, with the
    // code the run ends with (set-up failed unless it sets another).
    std::function<std::string(int& nCode)> linkRefusal;
    // After a failed link: which port, where its name came from, and why.
    std::function<std::string(int nCode, const std::string& strPort)> linkFailure;
    // After the settings dialog: true with the answer when it is known.
    std::function<bool(bool& bAccepted)> dialogAnswer;
};

// Runs steps against one driver the way the observatory program drives it:
// link before the first step that needs it, the steps in order, unlink.
class Session
{
public:
    Session(MountDriverInterface* pDriver, HostFacade* pFacade, SessionOptions options);
    Session(const PluginInterfaces& ifs, HostFacade* pFacade, SessionOptions options);

    // The exit status: 0, or the code of the first call that failed.
    int run(const std::vector<Step>& steps);

    // Whether a step needs the controller: it links first. A step that can do
    // without it (the settings dialog) still runs when the link fails.
    enum class Link { None, Needed, Wanted };

    // One step: how its words are read, what it runs, and its line in the help.
    struct Kind
    {
        const char* pszName;
        const char* pszUsage; // the step with its arguments, as the help shows it
        const char* pszHelp;
        int nArgs;
        Link link;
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
    int stepSite(const Step& step, QJsonObject& json, std::string& strText);

    // Polls until the goto, park or unpark just started has ended: 0, the
    // poll's failure, the signal's code or EXIT_TIMED_OUT.
    int followToEnd(const char* pszStep, const char* pszDoing, double& dSeconds);
    // Stops the mount after an interrupted or timed-out wait; the code stays.
    int stopAfter(int nCode, const char* pszDoing, double dSeconds);
    std::string positionText(int& nErr, double& dRa, double& dDec);
    // Waits dSeconds: 0, or what ended the wait early (a signal's code, the
    // line's failure).
    int pause(double dSeconds);
    // After the line failed during a wait: a stop is tried all the same.
    int lineLost(int nCode);
    bool interrupted() const;
    int signalCode() const;
    int missing(const char* pszInterface);
    void beginCall();
    int endCall();
    void report(const std::string& strStep, int nCode, QJsonObject& json, const std::string& strText);
    // What to check when the controller does not answer.
    std::string noReplyAdvice();
    // A line on stderr, after any progress line shown in place.
    void note(const std::string& strLine);
    // One progress report of a wait; shown in place, or now and then.
    void progress(const char* pszStep, const std::string& strLine, QJsonObject json, double dSeconds);
    void endProgressLine();

    PluginInterfaces ifs;
    HostFacade* pFacade;
    SessionOptions opts;
    MountPoll poller;
    CallReport callReport;
    MountMotion motion;
    bool bLinked;
    // Said beside the code of the step that failed (the controller's reply, what was done).
    std::string strDetail;
    bool bProgressLineOpen;
    double dLastProgress;
};

} // namespace tarvion
