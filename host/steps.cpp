/*
 * Turns command-line words into checked steps and runs them in order against one mount driver.
 * parseSteps looks each step word up in a table that gives its argument count and whether it needs
 * the link, and converts the arguments, so the handlers do no parsing. Session::run links before
 * the first step that needs it, passes each step to its handler through runStep, reports the
 * outcome, stops at the first non-zero code and unlinks if a link is open. A handler returns a
 * code and fills a JSON object and a text, of which report prints one. Timed waits go through
 * pause, which watches the shared interrupt flag.
 */
#include "steps.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "coordinates.h"
#include "facade.h"
#include "hostservices.h"
#include "pluginloader.h"
#include "resultcodes.h"

namespace tarvion {

namespace {

// The host's tracking-rate offsets from sidereal, arcseconds per second.
const double LUNAR_OFFSET = 0.5490149;
// The sky turns at about 15.0410681 arcseconds per second and the mean sun at 15, which leaves
// this difference.
const double SOLAR_OFFSET = 0.0410681;

// The index is Step::nTrack. The order matters: stepTrack takes 0 as tracking off and picks the
// lunar and solar offsets by 2 and 3.
const char* const TRACK_NAMES[4] = {"off", "sidereal", "lunar", "solar"};
// The index is cast straight to MountDriverInterface::MoveDir in stepMove, so the order has to
// stay that of the enum.
const char* const DIRECTION_NAMES[4] = {"north", "south", "east", "west"};
// The index goes to the driver as its rate index, and it is also the digit a user may type instead
// of the name.
const char* const RATE_NAMES[4] = {"guide", "centre", "find", "slew"};

// What has to be known of a step before it runs: nArgs is the number of words parseSteps takes
// after the name, and bNeedsLink makes Session::run open the link first.
struct StepKind {
    const char* pszName;
    int nArgs;
    bool bNeedsLink;
};

// A name here must also have a branch in Session::runStep, or the step parses and then ends with
// EXIT_USAGE. A step with arguments needs a branch in parseSteps too, or they go unchecked.
const StepKind STEP_KINDS[] = {
    {"firmware", 0, true}, {"position", 0, true}, {"goto", 2, true},    {"sync", 2, true},
    {"abort", 0, true},    {"move", 3, true},     {"track", 1, true},   {"tracking", 0, true},
    {"pier", 0, true},     {"limits", 0, true},   {"park", 0, true},    {"unpark", 0, true},
    {"monitor", 1, true},  {"wait", 1, false},    {"settings", 0, true}, {"port", 1, false},
};

// Matches the whole word, case included. The result points into the static table, so it stays
// valid; nullptr means there is no such step.
const StepKind* findKind(const std::string& strName)
{
    for (const StepKind& kind : STEP_KINDS) {
        if (strName == kind.pszName)
            return &kind;
    }
    return nullptr;
}

// Returns -1 when the word is not in the list. Callers keep that value in the step and test for it
// before it can serve as an index.
int indexOf(const char* const* names, int nCount, const std::string& strWord)
{
    for (int i = 0; i < nCount; i++) {
        if (strWord == names[i])
            return i;
    }
    return -1;
}

// Accepts a plain count from 0 to 86400 and writes dSeconds only on success, so a refused text
// leaves the step's value alone.
bool parseSeconds(const std::string& strText, double& dSeconds)
{
    double dValue = 0.0;
    // The reader accepts signed values, so a sign is refused before it is called; otherwise "-0"
    // could pass as zero.
    if (strText.empty() || strText[0] == '-' || strText[0] == '+' || !parseSignedSexagesimal(strText, dValue))
        return false;
    // The sexagesimal reader takes "1:30" too; a plain count is what is meant.
    if (strText.find(':') != std::string::npos || strText.find('*') != std::string::npos)
        return false;
    // The limit itself is allowed: 86400 passes and 86401 fails. It also bounds the number of
    // samples stepMonitor takes.
    if (dValue > 86400.0)
        return false;
    dSeconds = dValue;
    return true;
}

// RA as hours, or "ha:H" for the hour angle H (hours, west positive).
bool parseRa(const std::string& strText, Step& step)
{
    // compare looks at no more characters than the text has, so an empty or shorter word simply
    // fails to match and is read as a plain RA.
    if (strText.compare(0, 3, "ha:") == 0) {
        double dHa = 0.0;
        if (!parseSignedSexagesimal(strText.substr(3), dHa) || dHa < -12.0 || dHa > 12.0)
            return false;
        // "ha:-1.5" stores -1.5, an hour and a half east of the meridian. It cannot become an RA
        // yet, because the matching RA changes with sidereal time; stepGoto and stepSync convert
        // it when they run.
        step.dRa = dHa;
        step.bRaIsHourAngle = true;
        return true;
    }
    step.bRaIsHourAngle = false;
    return parseHours(strText, step.dRa);
}

// Uses the steady clock, so setting the system time neither stretches nor cuts a wait. Only
// differences between two readings mean anything.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& str)
{
    return QString::fromStdString(str);
}

} // namespace

// This text is separate from STEP_KINDS and the checks in parseSteps, so a change to either has to
// be repeated here by hand.
const char* stepsHelp()
{
    return "Steps, run in order (RA in hours, DEC in degrees, decimal or sexagesimal: 12:34:56, -05*07:30):\n"
           "  firmware               the controller's firmware version\n"
           "  position               RA and Dec\n"
           "  goto RA DEC            slew and wait for its end (RA may be ha:H, an hour angle now)\n"
           "  sync RA DEC            synchronise the mount on RA and DEC\n"
           "  abort                  stop any slew\n"
           "  move DIR RATE SECONDS  DIR north|south|east|west, RATE guide|centre|find|slew|0..3\n"
           "  track MODE             sidereal|lunar|solar|off\n"
           "  tracking               the tracking rate\n"
           "  pier                   the pier side\n"
           "  limits                 east, west and flip hour angle\n"
           "  park, unpark           park or unpark and wait for the end\n"
           "  monitor SECONDS        read the position once a second (the meridian supervision runs)\n"
           "  wait SECONDS           do nothing for a while\n"
           "  settings               the plug-in's settings dialog\n"
           "  port NAME              store the serial port name (needs no link)\n";
}

// Checks the whole list before anything is run, so a mistake in the last step is found before the
// first one moves the mount. On failure strError is set, and steps may still hold those parsed
// ahead of the bad one.
bool parseSteps(const std::vector<std::string>& words, std::vector<Step>& steps, std::string& strError)
{
    steps.clear();
    size_t i = 0;
    while (i < words.size()) {
        const StepKind* pKind = findKind(words[i]);
        if (!pKind) {
            strError = "unknown step \"" + words[i] + "\"";
            return false;
        }
        Step step;
        step.strName = pKind->pszName;
        // Also keeps the indexing below inside the list. For the words "goto 5", i is 0 and 1 + 2
        // = 3 exceeds the size 2, so the step is refused.
        if (i + 1 + static_cast<size_t>(pKind->nArgs) > words.size()) {
            strError = step.strName + " needs " + std::to_string(pKind->nArgs) + " argument(s)";
            return false;
        }
        for (int a = 0; a < pKind->nArgs; a++)
            step.args.push_back(words[i + 1 + static_cast<size_t>(a)]);
        // Moves past the name and its arguments: after a goto at index 0 the next name is expected
        // at index 3. From here on the arguments are read from step.args.
        i += 1 + static_cast<size_t>(pKind->nArgs);

        // Stays true for the steps without arguments, which have no branch below and nothing to
        // check.
        bool bOk = true;
        std::string strWhat;
        if (step.strName == "goto" || step.strName == "sync") {
            bOk = parseRa(step.args[0], step) && parseDegrees(step.args[1], step.dDec);
            strWhat = "RA (hours, 0 up to 24, or ha:H) and DEC (degrees, -90 to 90)";
        } else if (step.strName == "move") {
            step.nDirection = indexOf(DIRECTION_NAMES, 4, step.args[0]);
            step.nRate = indexOf(RATE_NAMES, 4, step.args[1]);
            // The other spelling of "centre", which has index 1 in RATE_NAMES.
            if (step.nRate < 0 && step.args[1] == "center")
                step.nRate = 1;
            // Takes exactly one digit: "2" becomes 2, while "7" and "12" leave nRate at -1 and
            // fail the test below.
            if (step.nRate < 0 && step.args[1].size() == 1 && step.args[1][0] >= '0' && step.args[1][0] <= '3')
                step.nRate = step.args[1][0] - '0';
            bOk = step.nDirection >= 0 && step.nRate >= 0 && parseSeconds(step.args[2], step.dSeconds);
            strWhat = "DIR (north, south, east, west), RATE (guide, centre, find, slew or 0 to 3) and SECONDS";
        } else if (step.strName == "track") {
            step.nTrack = indexOf(TRACK_NAMES, 4, step.args[0]);
            bOk = step.nTrack >= 0;
            strWhat = "sidereal, lunar, solar or off";
        } else if (step.strName == "monitor" || step.strName == "wait") {
            bOk = parseSeconds(step.args[0], step.dSeconds);
            strWhat = "SECONDS (a number, at most 86400)";
        } else if (step.strName == "port") {
            // An empty word, such as a quoted empty argument in a shell, still counts as an
            // argument, so it has to be refused here.
            step.strText = step.args[0];
            bOk = !step.strText.empty();
            strWhat = "a port name";
        }
        // Repeats the arguments as typed, for example "track fast: expected sidereal, lunar, solar
        // or off".
        if (!bOk) {
            std::string strArgs;
            for (const std::string& strArg : step.args)
                strArgs += " " + strArg;
            strError = step.strName + strArgs + ": expected " + strWhat;
            return false;
        }
        steps.push_back(step);
    }
    // Reached with an empty list only when there were no words at all, since a bad word has
    // already returned.
    if (steps.empty()) {
        strError = "no step given";
        return false;
    }
    return true;
}

// Asks the driver for each optional interface once. A null result is kept, and the handler that
// needs it answers with missing(), so a driver lacking one interface can still run the other
// steps. The driver and the facade are held by plain pointer and must outlive the session.
Session::Session(MountDriverInterface* pDriver, HostFacade* pFacadeIn, SessionOptions options)
    : pMount(pDriver),
      pLink(queryInterface<LinkInterface>(pDriver, LinkInterface_Name)),
      pSync(queryInterface<SyncMountInterface>(pDriver, SyncMountInterface_Name)),
      pSlew(queryInterface<SlewToInterface>(pDriver, SlewToInterface_Name)),
      pGem(queryInterface<AsymmetricalEquatorialInterface>(pDriver, AsymmetricalEquatorialInterface_Name)),
      pMove(queryInterface<OpenLoopMoveInterface>(pDriver, OpenLoopMoveInterface_Name)),
      pTracking(queryInterface<TrackingRatesInterface>(pDriver, TrackingRatesInterface_Name)),
      pPark(queryInterface<ParkInterface>(pDriver, ParkInterface_Name)),
      pUnpark(queryInterface<UnparkInterface>(pDriver, UnparkInterface_Name)),
      pPort(queryInterface<SerialPortParams2Interface>(pDriver, SerialPortParams2Interface_Name)),
      pDialog(queryInterface<ModalSettingsDialogInterface>(pDriver, ModalSettingsDialogInterface_Name)),
      pFacade(pFacadeIn),
      opts(options),
      bLinked(false)
{
}

// Without a flag in the options the session cannot be interrupted this way.
bool Session::interrupted() const
{
    return opts.pInterrupted && opts.pInterrupted->load();
}

// Returns true when the time has passed and false when interrupted. The end is fixed at the start,
// so sleeping a little too long does not add up: 0.12 s is slept as about 0.05, 0.05 and 0.02. A
// zero or negative time returns at once.
bool Session::pause(double dSeconds)
{
    const double dEnd = nowSeconds() + dSeconds;
    for (;;) {
        // Tested before the time left, so an interrupt is noticed even by a pause of zero length.
        if (interrupted())
            return false;
        const double dLeft = dEnd - nowSeconds();
        if (dLeft <= 0)
            return true;
        // Short slices bound how long a raised flag can go unnoticed, to about 0.05 s.
        std::this_thread::sleep_for(std::chrono::duration<double>(dLeft < 0.05 ? dLeft : 0.05));
    }
}

// Goes to pErr, which keeps pOut for results that another program may read.
void Session::progress(const std::string& strLine)
{
    std::fprintf(opts.pErr, "%s\n", strLine.c_str());
    std::fflush(opts.pErr);
}

// Returns the code along with printing the message, so that a handler can end with it in one
// statement.
int Session::missing(const char* pszInterface)
{
    std::fprintf(opts.pErr, "tarvion-host: the plug-in does not offer %s\n", pszInterface);
    return EXIT_SETUP_FAILED;
}

// A failure is written to pErr in both modes. In JSON mode pOut gets a line as well, with the code
// and its text; in text mode pOut gets a line only on success, so handlers may set strText before
// they know the outcome.
void Session::report(const std::string& strStep, int nCode, QJsonObject& json, const std::string& strText)
{
    if (nCode != 0) {
        std::fprintf(opts.pErr, "%s: %d %s\n", strStep.c_str(), nCode, resultText(nCode));
        std::fflush(opts.pErr);
    }
    if (opts.bJson) {
        QJsonObject out;
        out.insert("step", qs(strStep));
        out.insert("code", nCode);
        if (nCode != 0)
            out.insert("error", QString::fromUtf8(resultText(nCode)));
        // Copies whatever the handler filled in, even for a failed step: a refused goto still
        // shows its target. insert replaces an existing key, so a handler must not use "step",
        // "code" or "error" itself.
        for (auto it = json.begin(); it != json.end(); ++it)
            out.insert(it.key(), it.value());
        // The compact form has no line breaks, which gives one object per line.
        const QByteArray line = QJsonDocument(out).toJson(QJsonDocument::Compact);
        std::fprintf(opts.pOut, "%s\n", line.constData());
    } else if (nCode == 0 && !strText.empty()) {
        std::fprintf(opts.pOut, "%s: %s\n", strStep.c_str(), strText.c_str());
    }
    std::fflush(opts.pOut);
}

// Stops at the first non-zero code and returns it. The link is closed on that path too, and the
// code from unlinking counts only if nothing failed before.
int Session::run(const std::vector<Step>& steps)
{
    int nResult = 0;
    for (const Step& step : steps) {
        // Catches an interrupt raised between steps: the next step is reported as interrupted
        // without being started.
        if (interrupted()) {
            QJsonObject json;
            nResult = EXIT_INTERRUPTED;
            report(step.strName, nResult, json, std::string());
            break;
        }
        const StepKind* pKind = findKind(step.strName);
        // Links as late as possible: "wait 5 position" waits first and then links, and "wait 5"
        // alone never links. If linking fails, bLinked stays false, so the step is not run and
        // nothing is unlinked.
        if (pKind && pKind->bNeedsLink && !bLinked) {
            nResult = link();
            if (nResult != 0)
                break;
        }
        QJsonObject json;
        std::string strText;
        nResult = runStep(step, json, strText);
        report(step.strName, nResult, json, strText);
        if (nResult != 0)
            break;
    }
    if (bLinked) {
        const int nUnlink = unlink();
        if (nResult == 0)
            nResult = nUnlink;
    }
    return nResult;
}

// On success sets bLinked, which keeps run from linking again. The port name is put in the JSON
// whatever the result, so a failed link shows which port was set.
int Session::link()
{
    if (!pLink)
        return missing("LinkInterface");
    const int nErr = pLink->establishLink();
    QJsonObject json;
    std::string strText;
    if (pPort) {
        HostString strPortName;
        pPort->portName(strPortName);
        json.insert("port", qs(strPortName.str()));
        strText = "linked on " + strPortName.str();
    }
    bLinked = nErr == 0;
    report("link", nErr, json, strText);
    return nErr;
}

// Uses pLink without a test: run calls this only while bLinked is set, and link() sets that only
// after finding the interface. The flag is cleared even if the driver reports an error, so there
// is no second attempt.
int Session::unlink()
{
    const int nErr = pLink->terminateLink();
    bLinked = false;
    QJsonObject json;
    report("unlink", nErr, json, "done");
    return nErr;
}

// The names have to match STEP_KINDS. EXIT_USAGE is left for a name without a branch, which
// parseSteps does not produce from the present table.
int Session::runStep(const Step& step, QJsonObject& json, std::string& strText)
{
    const std::string& n = step.strName;
    if (n == "firmware") return stepFirmware(json, strText);
    if (n == "position") return stepPosition(json, strText);
    if (n == "goto") return stepGoto(step, json, strText);
    if (n == "sync") return stepSync(step, json, strText);
    if (n == "abort") return stepAbort(strText);
    if (n == "move") return stepMove(step, json, strText);
    if (n == "track") return stepTrack(step, json, strText);
    if (n == "tracking") return stepTracking(json, strText);
    if (n == "pier") return stepPier(json, strText);
    if (n == "limits") return stepLimits(json, strText);
    if (n == "park") return stepPark(json, strText);
    if (n == "unpark") return stepUnpark(json, strText);
    if (n == "monitor") return stepMonitor(step, json, strText);
    if (n == "wait") return stepWait(step, json, strText);
    if (n == "settings") return stepSettings(strText);
    if (n == "port") return stepPort(step, json, strText);
    return EXIT_USAGE;
}

// Reads the position from the driver and formats it. On an error the text is empty and dRa and
// dDec are not to be used, so callers test nErr first.
std::string Session::positionText(int& nErr, double& dRa, double& dDec)
{
    const bool bCached = false;
    nErr = pMount->raDec(dRa, dDec, bCached);
    if (nErr != 0)
        return std::string();
    return "RA " + formatHours(dRa) + "  Dec " + formatDegrees(dDec);
}

int Session::stepFirmware(QJsonObject& json, std::string& strText)
{
    HostString strVersion;
    HostString strName;
    pMount->deviceInfoFirmwareVersion(strVersion);
    pMount->deviceInfoNameLong(strName);
    // Filled in before the tests below, so the JSON line of a failed query still carries the text
    // the plug-in gave.
    json.insert("firmware", qs(strVersion.str()));
    json.insert("device", qs(strName.str()));
    strText = strVersion.str() + " (" + strName.str() + ")";
    // The plug-in reports a failed firmware query as text only.
    if (strVersion.str() == "Unknown")
        return ERR_CMDFAILED;
    if (strVersion.str() == "No Connection")
        return ERR_NOLINK;
    return 0;
}

int Session::stepPosition(QJsonObject& json, std::string& strText)
{
    int nErr = 0;
    double dRa = 0.0;
    double dDec = 0.0;
    strText = positionText(nErr, dRa, dDec);
    if (nErr != 0)
        return nErr;
    json.insert("ra", dRa);
    json.insert("dec", dDec);
    json.insert("ra_text", qs(formatHours(dRa)));
    json.insert("dec_text", qs(formatDegrees(dDec)));
    char sz[96];
    snprintf(sz, sizeof(sz), "RA %.6f h (%s)  Dec %+.6f deg (%s)", dRa, formatHours(dRa).c_str(), dDec,
             formatDegrees(dDec).c_str());
    // Replaces the short form from positionText with one that has both decimal and sexagesimal
    // values.
    strText = sz;
    return 0;
}

// Calls poll, which returns a code and sets its argument when done, until completion, an error or
// an interrupt. Polling comes before waiting, so a movement that is already over returns at once.
// dSeconds is updated after each poll and is therefore set on every return. A failed position read
// between polls also ends the wait. Stopping the mount after an interrupt is left to the caller.
template <typename Poll>
int Session::pollUntilComplete(const char* pszStep, const char* pszDoing, Poll poll, double& dSeconds)
{
    const double dStart = nowSeconds();
    for (;;) {
        bool bComplete = false;
        int nErr = poll(bComplete);
        dSeconds = nowSeconds() - dStart;
        if (nErr != 0)
            return nErr;
        if (bComplete)
            return 0;
        double dRa = 0.0;
        double dDec = 0.0;
        const std::string strWhere = positionText(nErr, dRa, dDec);
        if (nErr != 0)
            return nErr;
        char sz[160];
        snprintf(sz, sizeof(sz), "%s: %s %5.1f s  %s", pszStep, pszDoing, dSeconds, strWhere.c_str());
        progress(sz);
        if (!pause(opts.dPollSeconds))
            return EXIT_INTERRUPTED;
    }
}

int Session::stepGoto(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pSlew)
        return missing("SlewToInterface");
    // Converted at the last moment, because RA is sidereal time minus hour angle: at sidereal time
    // 5 h, ha:-1 means RA 6 h, and an hour later it means 7 h.
    const double dRa = step.bRaIsHourAngle ? pFacade->raAtHourAngle(step.dRa) : step.dRa;
    json.insert("target_ra", dRa);
    json.insert("target_dec", step.dDec);
    progress("goto: RA " + formatHours(dRa) + "  Dec " + formatDegrees(step.dDec));
    int nErr = pSlew->startSlewTo(dRa, step.dDec);
    if (nErr != 0)
        return nErr;
    double dSeconds = 0.0;
    nErr = pollUntilComplete("goto", "slewing", [this](bool& bDone) { return pSlew->isCompleteSlewTo(bDone); },
                             dSeconds);
    if (nErr == EXIT_INTERRUPTED) {
        // The slew goes on by itself once polling ends, so it has to be stopped here. The step
        // still returns EXIT_INTERRUPTED, whatever abort answers.
        pMount->abort();
        return nErr;
    }
    if (nErr != 0)
        return nErr;
    pSlew->endSlewTo();
    double dRaNow = 0.0;
    double dDecNow = 0.0;
    // Reads where the mount really ended. The JSON then holds both the target and the position
    // reached, which may differ slightly.
    const std::string strWhere = positionText(nErr, dRaNow, dDecNow);
    if (nErr != 0)
        return nErr;
    json.insert("seconds", dSeconds);
    json.insert("ra", dRaNow);
    json.insert("dec", dDecNow);
    char sz[64];
    snprintf(sz, sizeof(sz), "arrived after %.1f s, ", dSeconds);
    strText = sz + strWhere;
    return 0;
}

int Session::stepSync(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pSync)
        return missing("SyncMountInterface");
    const double dRa = step.bRaIsHourAngle ? pFacade->raAtHourAngle(step.dRa) : step.dRa;
    const int nErr = pSync->syncMount(dRa, step.dDec);
    json.insert("ra", dRa);
    json.insert("dec", step.dDec);
    // Set before the code is looked at; report drops it if the sync failed.
    strText = "synchronised on RA " + formatHours(dRa) + "  Dec " + formatDegrees(step.dDec);
    return nErr;
}

int Session::stepAbort(std::string& strText)
{
    strText = "stopped";
    return pMount->abort();
}

// The driver has no duration to work with: the mount moves from startOpenLoopMove until
// endOpenLoopMove, and pause in between sets the length.
int Session::stepMove(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pMove)
        return missing("OpenLoopMoveInterface");
    char szRate[32] = {0};
    const int nRateIndex = step.nRate;
    const int nRateSize = static_cast<int>(sizeof(szRate));
    // If the driver has no name for the rate, its number is shown instead. The name serves only
    // for output; the move itself uses the index.
    if (pMove->rateNameFromIndexOpenLoopMove(nRateIndex, szRate, nRateSize) != 0)
        snprintf(szRate, sizeof(szRate), "%d", nRateIndex);
    // Makes sure the text ends inside the buffer, even if the driver filled all 32 bytes.
    szRate[sizeof(szRate) - 1] = 0;
    json.insert("direction", DIRECTION_NAMES[step.nDirection]);
    json.insert("rate", QString::fromUtf8(szRate));
    json.insert("seconds", step.dSeconds);

    const MountDriverInterface::MoveDir dir = static_cast<MountDriverInterface::MoveDir>(step.nDirection);
    int nErr = pMove->startOpenLoopMove(dir, nRateIndex);
    if (nErr != 0)
        return nErr;
    char sz[96];
    snprintf(sz, sizeof(sz), "move: %s at %s for %.1f s", DIRECTION_NAMES[step.nDirection], szRate, step.dSeconds);
    progress(sz);
    // The result is kept rather than acted on at once: endOpenLoopMove must run after an interrupt
    // too, or the mount would go on moving.
    const bool bDone = pause(step.dSeconds);
    nErr = pMove->endOpenLoopMove();
    if (!bDone)
        return EXIT_INTERRUPTED;
    snprintf(sz, sizeof(sz), "moved %s at %s for %.1f s", DIRECTION_NAMES[step.nDirection], szRate, step.dSeconds);
    strText = sz;
    return nErr;
}

int Session::stepTrack(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pTracking)
        return missing("TrackingRatesInterface");
    const bool bOn = step.nTrack != 0;
    const bool bIgnoreRates = false;
    // "track lunar" has nTrack 2 and passes 0.5490149; sidereal is the reference itself and passes
    // 0, as does off.
    const double dRaRate = step.nTrack == 2 ? LUNAR_OFFSET : step.nTrack == 3 ? SOLAR_OFFSET : 0.0;
    const double dDecRate = 0.0;
    json.insert("mode", TRACK_NAMES[step.nTrack]);
    strText = TRACK_NAMES[step.nTrack];
    return pTracking->setTrackingRates(bOn, bIgnoreRates, dRaRate, dDecRate);
}

int Session::stepTracking(QJsonObject& json, std::string& strText)
{
    if (!pTracking)
        return missing("TrackingRatesInterface");
    bool bOn = false;
    double dRaRate = 0.0;
    double dDecRate = 0.0;
    // The state is read back from the driver; nothing is remembered from an earlier track step.
    const int nErr = pTracking->trackingRates(bOn, dRaRate, dDecRate);
    if (nErr != 0)
        return nErr;
    const char* pszMode = "off";
    if (bOn)
        pszMode = "sidereal";
    else if (std::fabs(dRaRate - LUNAR_OFFSET) < 1e-6)
        pszMode = "lunar";
    else if (std::fabs(dRaRate - SOLAR_OFFSET) < 1e-6)
        pszMode = "solar";
    json.insert("tracking", bOn);
    json.insert("mode", pszMode);
    json.insert("ra_rate", dRaRate);
    json.insert("dec_rate", dDecRate);
    char sz[128];
    snprintf(sz, sizeof(sz), "%s (RA rate %.7f, Dec rate %.7f arcsec/s from sidereal)", pszMode, dRaRate, dDecRate);
    strText = sz;
    return 0;
}

int Session::stepPier(QJsonObject& json, std::string& strText)
{
    if (!pGem)
        return missing("AsymmetricalEquatorialInterface");
    bool bBeyond = false;
    const int nErr = pGem->beyondThePole(bBeyond);
    if (nErr != 0)
        return nErr;
    // Written only after a successful read, so a failed step has no pier side in its JSON line
    // rather than a default one.
    json.insert("beyond_the_pole", bBeyond);
    strText = bBeyond ? "beyond the pole (pier side 1)" : "normal (pier side 0)";
    return 0;
}

int Session::stepLimits(QJsonObject& json, std::string& strText)
{
    if (!pGem)
        return missing("AsymmetricalEquatorialInterface");
    double dEast = 0.0;
    double dWest = 0.0;
    const int nErr = pGem->gemLimits(dEast, dWest);
    if (nErr != 0)
        return nErr;
    // Returns the value directly, with no code to test, so it is asked for only once gemLimits has
    // succeeded.
    const double dFlip = pGem->flipHourAngle();
    json.insert("east", dEast);
    json.insert("west", dWest);
    json.insert("flip", dFlip);
    char sz[128];
    snprintf(sz, sizeof(sz), "east %.2f h, west %.2f h, flip at %.2f h", dEast, dWest, dFlip);
    strText = sz;
    return 0;
}

int Session::stepPark(QJsonObject& json, std::string& strText)
{
    if (!pPark)
        return missing("ParkInterface");
    // The plug-in parks at the controller's own position.
    const double dAz = 0.0;
    const double dAlt = 0.0;
    int nErr = pPark->startPark(dAz, dAlt);
    if (nErr != 0)
        return nErr;
    double dSeconds = 0.0;
    nErr = pollUntilComplete("park", "parking", [this](bool& bDone) { return pPark->isCompletePark(bDone); },
                             dSeconds);
    if (nErr == EXIT_INTERRUPTED) {
        // As in stepGoto, the movement must be stopped explicitly, since ending the polling does
        // not stop it.
        pMount->abort();
        return nErr;
    }
    if (nErr != 0)
        return nErr;
    // The closing call decides the step's code. The duration is added either way, so it appears in
    // the JSON line even if this call fails.
    nErr = pPark->endPark();
    json.insert("seconds", dSeconds);
    char sz[64];
    snprintf(sz, sizeof(sz), "parked after %.1f s", dSeconds);
    strText = sz;
    return nErr;
}

// Follows the same start, poll and end sequence as stepPark: endUnpark is called only after
// polling has reported completion, and its code becomes the step's.
int Session::stepUnpark(QJsonObject& json, std::string& strText)
{
    if (!pUnpark)
        return missing("UnparkInterface");
    int nErr = pUnpark->startUnpark();
    if (nErr != 0)
        return nErr;
    double dSeconds = 0.0;
    nErr = pollUntilComplete("unpark", "unparking",
                             [this](bool& bDone) { return pUnpark->isCompleteUnpark(bDone); }, dSeconds);
    if (nErr != 0)
        return nErr;
    nErr = pUnpark->endUnpark();
    json.insert("seconds", dSeconds);
    char sz[64];
    snprintf(sz, sizeof(sz), "unparked after %.1f s", dSeconds);
    strText = sz;
    return nErr;
}

// Moves nothing by its own command, but each position read gives the plug-in the chance to run its
// meridian check, and the loop watches for the flip this may start. The samples are added to the
// JSON only at the end, so an error or an interrupt reports none of them.
int Session::stepMonitor(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pGem)
        return missing("AsymmetricalEquatorialInterface");
    if (!pSlew)
        return missing("SlewToInterface");
    QJsonArray samples;
    const double dStart = nowSeconds();
    // Part of a second counts as a whole read: 2.5 gives 3 reads, at about 0, 1 and 2 s, with no
    // wait after the last. Zero gives none, and the step succeeds with "0 reads".
    const int nSamples = static_cast<int>(std::ceil(step.dSeconds));
    bool bSawFlip = false;
    bool bLastBeyond = false;
    for (int i = 0; i < nSamples; i++) {
        // The pier side first: the side the meridian check in the position read acts on.
        bool bBeyond = false;
        int nErr = pGem->beyondThePole(bBeyond);
        if (nErr != 0)
            return nErr;
        double dRa = 0.0;
        double dDec = 0.0;
        const std::string strWhere = positionText(nErr, dRa, dDec);
        if (nErr != 0)
            return nErr;
        bool bComplete = true;
        // This step started no slew; the question shows whether one is under way for another
        // reason, such as the meridian check.
        nErr = pSlew->isCompleteSlewTo(bComplete);
        if (nErr != 0)
            return nErr;
        // Beyond the pole, then slewing or back: the check started its flip.
        const bool bFlipNow = (bBeyond && !bComplete) || (i > 0 && bLastBeyond && !bBeyond);
        // Stays set once a flip has been seen. Comparing with the previous read catches a flip
        // that began and ended between two reads: beyond the pole on one, back on the next.
        bSawFlip = bSawFlip || bFlipNow;
        bLastBeyond = bBeyond;

        char szClock[40] = {0};
        int nClockSize = static_cast<int>(sizeof(szClock));
        pFacade->localDateTime(szClock, nClockSize);
        const double dHa = pFacade->hourAngle(dRa);
        char sz[224];
        // The line leaves out the first 11 characters, the date part, while the JSON sample keeps
        // the whole text. The buffer starts zeroed, so a shorter text prints as nothing here.
        snprintf(sz, sizeof(sz), "%s  %s  HA %+.3f h  pier %s%s", szClock + 11, strWhere.c_str(), dHa,
                 bBeyond ? "1 (beyond the pole)" : "0",
                 bComplete ? "" : (bBeyond ? "  slewing: meridian flip" : "  slewing"));
        // In JSON mode the running lines go to pErr, so that pOut carries nothing but JSON
        // objects.
        if (opts.bJson)
            progress(std::string("monitor: ") + sz);
        else
            std::fprintf(opts.pOut, "monitor: %s\n", sz);
        std::fflush(opts.pOut);

        QJsonObject sample;
        sample.insert("time", QString::fromUtf8(szClock));
        sample.insert("ra", dRa);
        sample.insert("dec", dDec);
        sample.insert("hour_angle", dHa);
        sample.insert("beyond_the_pole", bBeyond);
        sample.insert("slewing", !bComplete);
        samples.append(sample);

        // One read a second, as the observatory program polls.
        const double dNext = dStart + (i + 1);
        // The times are counted from the start, so delays do not add up. A read that took 0.3 s is
        // followed by a wait of 0.7 s; after one that took 1.4 s the time left is negative and the
        // next read follows at once.
        if (i + 1 < nSamples && !pause(dNext - nowSeconds()))
            return EXIT_INTERRUPTED;
    }
    json.insert("samples", samples);
    json.insert("flipped", bSawFlip);
    char sz[64];
    snprintf(sz, sizeof(sz), "%d reads%s", nSamples, bSawFlip ? ", the mount flipped" : "");
    strText = sz;
    return 0;
}

// Leaves the link as it is: a wait between two mount steps keeps it open, and a wait before the
// first one does not open it.
int Session::stepWait(const Step& step, QJsonObject& json, std::string& strText)
{
    json.insert("seconds", step.dSeconds);
    if (!pause(step.dSeconds))
        return EXIT_INTERRUPTED;
    char sz[48];
    snprintf(sz, sizeof(sz), "%.1f s", step.dSeconds);
    strText = sz;
    return 0;
}

int Session::stepSettings(std::string& strText)
{
    if (!pDialog)
        return missing("ModalSettingsDialogInterface");
    strText = "dialog closed";
    // The modal run never looks at the interrupt flag: let Ctrl-C end the program.
    struct sigaction dflt;
    // Zeroing clears the flags as well, which leaves a plain default action.
    std::memset(&dflt, 0, sizeof(dflt));
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    struct sigaction oldInt;
    struct sigaction oldTerm;
    // Until the handlers are put back, either signal ends the process at once, without returning
    // to run and its unlink. The previous handlers are saved for the steps that follow.
    sigaction(SIGINT, &dflt, &oldInt);
    sigaction(SIGTERM, &dflt, &oldTerm);
    const int nErr = pDialog->execModalSettingsDialog();
    // Put back whether or not the dialog reported an error, so that later steps are interrupted
    // through the flag again.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return nErr;
}

// Needs no link and does not open one, so as the first step it sets the name before run links for
// a later step.
int Session::stepPort(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!pPort)
        return missing("SerialPortParams2Interface");
    pPort->setPortName(step.strText.c_str());
    json.insert("port", qs(step.strText));
    strText = "stored " + step.strText;
    return 0;
}

} // namespace tarvion
