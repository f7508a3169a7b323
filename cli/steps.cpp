/*
 * Turns command words into Step records and runs them one after another on the plug-in's driver
 * interfaces. parseSteps() finds each word in the KINDS table and lets that row's parser check the
 * arguments; Session::run() finds the row again, links when a step first needs it, calls the row's
 * member function and reports the result. Steps return an int code and leave the reason in
 * strDetail, which run() clears before each step and report() prints. Motions go through one
 * shared MountMotion, so that a signal, a timeout or a lost line can stop them. The first failing
 * step ends the run, and an open link is then closed.
 */
#include "steps.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "coordinates.h"
#include "facade.h"
#include "failures.h"
#include "hostedplugin.h"
#include "hostservices.h"
#include "settingsstore.h"
#include "stopsignals.h"
#include "timing.h"
#include "trackingrates.h"

namespace tarvion {

namespace {

// The position in each of these three lists is the value passed on: nTrack is cast to TrackMode,
// and the direction and rate indexes go to the plug-in's move calls. Reordering a list changes
// what the mount does.
const char* const TRACK_NAMES[4] = {"off", "sidereal", "lunar", "solar"};
const char* const DIRECTION_NAMES[4] = {"north", "south", "east", "west"};
const char* const RATE_NAMES[4] = {"guide", "centre", "find", "slew"};

// Compares exactly, upper and lower case included, and gives -1 for an unknown word.
int indexOf(const char* const* names, int nCount, const std::string& strWord)
{
    for (int i = 0; i < nCount; i++) {
        if (strWord == names[i])
            return i;
    }
    return -1;
}

// "90" reaches checkValue as 90, while "1:30" reaches it as NaN together with the original word,
// so that the refusal can quote what was typed. dSeconds is written only when checkValue has no
// objection.
bool parseSeconds(const std::string& strText, double& dSeconds, std::string& strWhy)
{
    double dValue = 0.0;
    // The sexagesimal reader takes "1:30" too; a plain count is what is meant.
    const bool bNumber = !strText.empty() && strText[0] != '+' && strText.find(':') == std::string::npos &&
                         strText.find('*') == std::string::npos && parseSignedSexagesimal(strText, dValue);
    strWhy = checkValue(Value::MoveSeconds, bNumber ? dValue : std::nan(""), "seconds", strText);
    if (!strWhy.empty())
        return false;
    dSeconds = dValue;
    return true;
}

// RA as hours, or "ha:H" for the hour angle H (hours, west positive), then Dec.
bool parseTarget(Step& step, std::string& strWhy)
{
    const std::string& strRa = step.args[0];
    // compare() copes with text shorter than three characters, so "5" simply goes to the hours
    // branch.
    if (strRa.compare(0, 3, "ha:") == 0) {
        double dHa = 0.0;
        std::string strReason;
        if (!parseSignedSexagesimal(strRa.substr(3), dHa, strReason)) {
            strWhy = "hour angle " + strRa + ": " + strReason;
            return false;
        }
        strWhy = checkValue(Value::HourAngle, dHa, "hour angle", strRa);
        if (!strWhy.empty())
            return false;
        // For "ha:-1.5" this stores -1.5 and sets the flag. The right ascension can't be worked
        // out yet, because it depends on the time at which the step runs.
        step.dRa = dHa;
        step.bRaIsHourAngle = true;
    } else {
        step.bRaIsHourAngle = false;
        if (!parseHours(strRa, step.dRa, strWhy))
            return false;
    }
    return parseDegrees(step.args[1], step.dDec, strWhy);
}

bool parseSiteStep(Step& step, std::string& strWhy)
{
    return parseSite(step.args[0], step.dLatitude, step.dLongitudeEast, strWhy);
}

// Fills the parser column for steps without arguments, so parseSteps() can call it without a null
// test.
bool parseNothing(Step&, std::string&)
{
    return true;
}

bool parseMove(Step& step, std::string& strWhy)
{
    step.nDirection = indexOf(DIRECTION_NAMES, 4, step.args[0]);
    if (step.nDirection < 0) {
        strWhy = "direction " + step.args[0] + " is not north, south, east or west";
        return false;
    }
    step.nRate = indexOf(RATE_NAMES, 4, step.args[1]);
    // The American spelling is mapped to the index of "centre" by hand, as the name list holds one
    // spelling for each rate.
    if (step.nRate < 0 && step.args[1] == "center")
        step.nRate = 1;
    // One digit only: "2" gives '2' - '0' = 2, while "4" and "12" leave nRate at -1 and are
    // refused below.
    if (step.nRate < 0 && step.args[1].size() == 1 && step.args[1][0] >= '0' && step.args[1][0] <= '3')
        step.nRate = step.args[1][0] - '0';
    if (step.nRate < 0) {
        strWhy = "rate " + step.args[1] + " is not guide, centre, find, slew or 0 to 3";
        return false;
    }
    return parseSeconds(step.args[2], step.dSeconds, strWhy);
}

bool parseTrack(Step& step, std::string& strWhy)
{
    step.nTrack = indexOf(TRACK_NAMES, 4, step.args[0]);
    if (step.nTrack < 0) {
        strWhy = "mode " + step.args[0] + " is not sidereal, lunar, solar or off";
        return false;
    }
    return true;
}

bool parseDuration(Step& step, std::string& strWhy)
{
    return parseSeconds(step.args[0], step.dSeconds, strWhy);
}

bool parsePortName(Step& step, std::string& strWhy)
{
    step.strText = step.args[0];
    strWhy = checkPortName(step.strText);
    return strWhy.empty();
}

// "2026-12-23T21:04:05.250Z"
std::string isoTime(double dUnixSeconds)
{
    // Rounding down keeps the fraction between 0 and 1 for times before 1970 too: -0.25 splits
    // into -1 and 0.75, which prints as 23:59:59.750 of the day before.
    const double dWhole = std::floor(dUnixSeconds);
    const time_t tWhole = static_cast<time_t>(dWhole);
    struct tm tmUtc;
    // Zeroed so that the fields are defined even if gmtime_r can't convert the time.
    std::memset(&tmUtc, 0, sizeof(tmUtc));
    gmtime_r(&tWhole, &tmUtc);
    // Cut off, not rounded: 0.9996 s becomes 999, where rounding would give 1000 and need a carry
    // into the seconds.
    int nMillis = static_cast<int>((dUnixSeconds - dWhole) * 1000.0);
    nMillis = nMillis < 0 ? 0 : nMillis > 999 ? 999 : nMillis;
    char sz[64];
    snprintf(sz, sizeof(sz), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tmUtc.tm_year + 1900, tmUtc.tm_mon + 1,
             tmUtc.tm_mday, tmUtc.tm_hour, tmUtc.tm_min, tmUtc.tm_sec, nMillis);
    return sz;
}

// Counts from an arbitrary start and is not moved by changes to the system clock, so only
// differences between two calls mean anything.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& str)
{
    return QString::fromStdString(str);
}

std::string whereText(double dRa, double dDec)
{
    return "RA " + formatHours(dRa) + "  Dec " + formatDegrees(dDec);
}

// Each step waits for the goto, park or unpark it started, and the run ends
// with it: a stop signal aborts that too, not only a move.
MountMotion::Policy cliMotionPolicy()
{
    MountMotion::Policy policy;
    policy.bSignalAbortsSlew = true;
    return policy;
}

} // namespace

bool parseSite(const std::string& strText, double& dLatitude, double& dLongitudeEast, std::string& strWhy)
{
    // Splits at the first comma: "48.1,11.6" gives "48.1" and "11.6". Each half may be
    // sexagesimal, as it goes through the same reader as the other angles.
    const size_t nComma = strText.find(',');
    if (nComma == std::string::npos) {
        strWhy = "site " + strText + " is not LAT,LON (degrees, north and east positive, e.g. 48.1,11.6)";
        return false;
    }
    const std::string strLat = strText.substr(0, nComma);
    const std::string strLon = strText.substr(nComma + 1);
    double dLat = 0.0;
    double dLon = 0.0;
    std::string strReason;
    // The first problem found is the one reported. The longitude's range is looked at only if both
    // halves could be read and the latitude is in range.
    if (!parseSignedSexagesimal(strLat, dLat, strReason))
        strWhy = "latitude " + strLat + ": " + strReason;
    else if (!parseSignedSexagesimal(strLon, dLon, strReason))
        strWhy = "longitude " + strLon + ": " + strReason;
    else
        strWhy = checkValue(Value::Latitude, dLat, "latitude", strLat);
    if (strWhy.empty())
        strWhy = checkValue(Value::LongitudeEast, dLon, "longitude", strLon);
    if (!strWhy.empty())
        return false;
    // The results are written only after every check has passed, so a refused site leaves the
    // caller's values alone. The range check sees the longitude as typed; siteLongitudeEast() is
    // applied afterwards.
    dLatitude = dLat;
    dLongitudeEast = siteLongitudeEast(dLon);
    return true;
}

// Columns: name, usage, help, number of arguments, link need, parser, member function. A parser
// reads its arguments without checking how many there are, so the number must match what it uses.
// Names must be unique because the first match wins. Link::None runs without opening the port,
// Link::Wanted tries to link but goes on without, and Link::Needed ends the run when linking
// fails.
const Session::Kind Session::KINDS[] = {
    {"firmware", "firmware", "the controller's firmware version", 0, Link::Needed, parseNothing,
     &Session::stepFirmware},
    {"position", "position", "RA and Dec", 0, Link::Needed, parseNothing, &Session::stepPosition},
    {"goto", "goto RA DEC", "slew and wait for its end (RA may be ha:H, an hour angle now)", 2, Link::Needed,
     parseTarget, &Session::stepGoto},
    {"sync", "sync RA DEC", "synchronise the mount on RA and DEC", 2, Link::Needed, parseTarget, &Session::stepSync},
    {"abort", "abort", "stop any slew", 0, Link::Needed, parseNothing, &Session::stepAbort},
    {"move", "move DIR RATE SECONDS", "DIR north|south|east|west, RATE guide|centre|find|slew|0..3", 3, Link::Needed,
     parseMove, &Session::stepMove},
    {"track", "track MODE", "sidereal|lunar|solar|off", 1, Link::Needed, parseTrack, &Session::stepTrack},
    {"tracking", "tracking", "the tracking rate", 0, Link::Needed, parseNothing, &Session::stepTracking},
    {"pier", "pier", "the pier side", 0, Link::Needed, parseNothing, &Session::stepPier},
    {"limits", "limits", "east, west and flip hour angle", 0, Link::Needed, parseNothing, &Session::stepLimits},
    {"park", "park", "park and wait for the end", 0, Link::Needed, parseNothing, &Session::stepPark},
    {"unpark", "unpark", "unpark and wait for the end", 0, Link::Needed, parseNothing, &Session::stepUnpark},
    {"monitor", "monitor SECONDS", "read the position once a second (the meridian supervision runs)", 1, Link::Needed,
     parseDuration, &Session::stepMonitor},
    {"wait", "wait SECONDS", "do nothing for a while", 1, Link::None, parseDuration, &Session::stepWait},
    {"settings", "settings", "the plug-in's settings dialog (opens without a controller too)", 0, Link::Wanted,
     parseNothing, &Session::stepSettings},
    {"port", "port NAME", "store the serial port name (needs no link)", 1, Link::None, parsePortName,
     &Session::stepPort},
    {"site", "site LAT,LON", "store the site, degrees north and east positive (needs no link)", 1, Link::None,
     parseSiteStep, &Session::stepSite},
};

// The result points into the static table, so it stays valid and needs no freeing. Null means that
// no step has this name.
const Session::Kind* Session::findKind(const std::string& strName)
{
    for (const Kind& kind : KINDS) {
        if (strName == kind.pszName)
            return &kind;
    }
    return nullptr;
}

std::string stepsHelp()
{
    std::string strHelp = "Steps, run in order (RA in hours, DEC in degrees, decimal or sexagesimal: 12:34:56, "
                          "-05:07:30, -05d07m30s):\n";
    for (const Session::Kind& kind : Session::KINDS) {
        char szLine[160];
        // The widest usage, "move DIR RATE SECONDS", has 21 characters and fits the column of 22.
        // A longer one would push its help text out of line.
        snprintf(szLine, sizeof(szLine), "  %-22s %s\n", kind.pszUsage, kind.pszHelp);
        strHelp += szLine;
    }
    return strHelp;
}

// Arguments are taken by count, not by looking for the next step's name. In "goto 5.5 20 wait 3"
// the first step takes two and moves i from 0 to 3, the second takes one and moves it to 5, the
// end. On failure steps still holds those read before the bad one, so the return value has to be
// checked before they are used.
bool parseSteps(const std::vector<std::string>& words, std::vector<Step>& steps, std::string& strError)
{
    steps.clear();
    size_t i = 0;
    while (i < words.size()) {
        const Session::Kind* pKind = Session::findKind(words[i]);
        if (!pKind) {
            strError = "unknown step \"" + words[i] + "\"";
            return false;
        }
        Step step;
        step.strName = pKind->pszName;
        const size_t nArgs = static_cast<size_t>(pKind->nArgs);
        // Checked before the iterators are built, which would otherwise run past the end: "goto
        // 5.5" alone gives 0 + 1 + 2 = 3, more than its 2 words.
        if (i + 1 + nArgs > words.size()) {
            strError = step.strName + ": needs " + std::to_string(nArgs) + " argument" + (nArgs == 1 ? "" : "s") +
                       " (" + pKind->pszUsage + ")";
            return false;
        }
        step.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i + 1),
                         words.begin() + static_cast<std::ptrdiff_t>(i + 1 + nArgs));
        i += 1 + nArgs;
        std::string strWhy;
        if (!pKind->parse(step, strWhy)) {
            strError = step.strName + ": " + strWhy;
            return false;
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        strError = "no step given";
        return false;
    }
    return true;
}

Session::Session(MountDriverInterface* pDriver, HostFacade* pFacadeIn, SessionOptions options)
    : Session(PluginInterfaces::of(pDriver), pFacadeIn, std::move(options))
{}

// Starts unlinked; run() links when a step asks for it. dLastProgress begins far in the past, so
// that the first progress line is due whatever the interval.
Session::Session(const PluginInterfaces& ifsIn, HostFacade* pFacadeIn, SessionOptions options)
    : ifs(ifsIn),
      pFacade(pFacadeIn),
      opts(std::move(options)),
      poller(MountPoll::Interfaces::of(ifsIn.pMount, pFacadeIn)),
      motion(ifsIn, poller, callReport, cliMotionPolicy()),
      bLinked(false),
      bProgressLineOpen(false),
      dLastProgress(-1e9)
{}

// Without a stop flag the session can't be interrupted, and waits run their full length.
bool Session::interrupted() const
{
    return opts.pStopSignal && opts.pStopSignal->load() != 0;
}

// The steps compare their result with this value to tell a stop by signal from a real error.
// Numbers 1 to 63 become the exit status for that signal, others the general EXIT_INTERRUPTED.
int Session::signalCode() const
{
    const int nSignal = opts.pStopSignal ? opts.pStopSignal->load() : 0;
    return nSignal > 0 && nSignal < 64 ? exitStatusForSignal(nSignal) : EXIT_INTERRUPTED;
}

// Gives 0 when the time is up, the signal's code when stopped, or the line's code when the link
// went. The end is fixed at the start, so slices that overrun don't add up. A time of zero or less
// returns after one look at the stop flag.
int Session::pause(double dSeconds)
{
    const double dEnd = nowSeconds() + dSeconds;
    for (;;) {
        if (interrupted())
            return signalCode();
        const double dLeft = dEnd - nowSeconds();
        if (dLeft <= 0)
            return 0;
        // Slices of at most 50 ms bound the time until a signal is noticed: a wait of 0.12 s is
        // split into about 0.05, 0.05 and 0.02 s.
        const double dSlice = dLeft < 0.05 ? dLeft : 0.05;
        // While linked, watchLine takes the place of the sleep. Its time is rounded up to whole
        // milliseconds, so a last slice of 0.4 ms is passed as 1 and not as 0, which would make
        // the loop spin.
        if (!bLinked || !opts.watchLine) {
            std::this_thread::sleep_for(std::chrono::duration<double>(dSlice));
            continue;
        }
        // A pulled cable ends the wait at once, not when the move would have.
        const int nLine = opts.watchLine(static_cast<int>(std::ceil(dSlice * 1000.0)));
        if (nLine != 0)
            return lineLost(nLine);
    }
}

// Hands back the code it was given, so callers can return its result directly. The port's error
// text is fetched before the stop is tried, so that it tells of the loss and not of the stop.
int Session::lineLost(int nCode)
{
    const std::string strWhy = opts.portError ? opts.portError() : std::string();
    // Nothing is known to run on a line that is gone, but one that only
    // faltered may still carry the one stop that ends every motion.
    motion.forget();
    const int nAbort = motion.abort();
    strDetail = strWhy + (strWhy.empty() ? "" : "; ") +
                (nAbort == 0 ? "a stop was sent all the same" : "no stop could be sent to the mount");
    return nCode;
}

// A line rewritten in place has no line break yet. Whatever prints something else calls this
// first, or its text would be tacked onto the progress line.
void Session::endProgressLine()
{
    if (bProgressLineOpen) {
        std::fputs("\n", opts.pErr);
        bProgressLineOpen = false;
    }
}

void Session::note(const std::string& strLine)
{
    endProgressLine();
    std::fprintf(opts.pErr, "%s\n", strLine.c_str());
    std::fflush(opts.pErr);
}

void Session::progress(const char* pszStep, const std::string& strLine, QJsonObject json, double dSeconds)
{
    // In a pipe or a log one line now and then; on a terminal the line is rewritten.
    const bool bDue = dSeconds - dLastProgress >= opts.dProgressEverySeconds || dSeconds < dLastProgress;
    // With an interval of 10 s, calls at 0.5, 3 and 11 s print the first and the third. A time
    // smaller than the last one means that a new step has started counting, so it is due as well.
    // Rewriting in place on a terminal ignores the interval.
    if (!(opts.bProgressInPlace && !opts.bJson) && !bDue)
        return;
    dLastProgress = dSeconds;
    if (opts.bJson) {
        QJsonObject out;
        out.insert("progress", QString::fromUtf8(pszStep));
        out.insert("time", qs(isoTime(pFacade->now())));
        out.insert("elapsed", dSeconds);
        // The step's own values go in last, so they would replace a fixed key of the same name.
        for (auto it = json.begin(); it != json.end(); ++it)
            out.insert(it.key(), it.value());
        std::fprintf(opts.pOut, "%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
        std::fflush(opts.pOut);
        return;
    }
    if (opts.bProgressInPlace) {
        // The carriage return goes back to the start of the line, and the escape sequence erases
        // what a longer previous text would leave behind.
        std::fprintf(opts.pErr, "\r%s\033[K", strLine.c_str());
        bProgressLineOpen = true;
    } else {
        std::fprintf(opts.pErr, "%s\n", strLine.c_str());
    }
    std::fflush(opts.pErr);
}

// Returns the setup error so that a step can refuse in one statement, before it has sent anything
// to the mount.
int Session::missing(const char* pszInterface)
{
    note(std::string("tarvion-host: the plug-in does not offer ") + pszInterface);
    return EXIT_SETUP_FAILED;
}

std::string Session::noReplyAdvice()
{
    HostString strName;
    unsigned int nBaud = 0;
    if (ifs.pPort) {
        ifs.pPort->portName(strName);
        nBaud = ifs.pPort->baudRate();
    }
    // An empty name would print as a pair of quotes with nothing between them, so plain words
    // stand in for it.
    const std::string strPort = strName.str().empty() ? std::string("the port") : "\"" + strName.str() + "\"";
    return "check that the controller is powered, that its cable is in at both ends, that " + strPort +
           " is the controller's port (--port DEVICE), and that the controller runs at " + std::to_string(nBaud) +
           " baud";
}

void Session::report(const std::string& strStep, int nCode, QJsonObject& json, const std::string& strText)
{
    endProgressLine();
    // Added behind a detail that is already there, so the specific reason still comes first.
    if (nCode == ERR_NORESPONSE)
        strDetail += (strDetail.empty() ? "" : "; ") + noReplyAdvice();
    // Failures are written to the error stream in both modes; in JSON mode the same failure also
    // appears as an object on the output stream. The step's text is printed only on success and
    // only without JSON.
    if (nCode != 0) {
        std::fprintf(opts.pErr, "%s: %d %s%s%s\n", strStep.c_str(), nCode, resultText(nCode),
                     strDetail.empty() ? "" : ": ", strDetail.c_str());
        std::fflush(opts.pErr);
    }
    if (opts.bJson) {
        QJsonObject out;
        out.insert("step", qs(strStep));
        out.insert("code", nCode);
        if (nCode != 0) {
            out.insert("error", QString::fromUtf8(resultText(nCode)));
            if (!strDetail.empty())
                out.insert("detail", qs(strDetail));
        }
        for (auto it = json.begin(); it != json.end(); ++it)
            out.insert(it.key(), it.value());
        const QByteArray line = QJsonDocument(out).toJson(QJsonDocument::Compact);
        std::fprintf(opts.pOut, "%s\n", line.constData());
    } else if (nCode == 0 && !strText.empty()) {
        std::fprintf(opts.pOut, "%s: %s\n", strStep.c_str(), strText.c_str());
    }
    std::fflush(opts.pOut);
}

// Opens a batch for the settings a step writes, which endCall() closes. The two must stay paired
// around each call into the plug-in that may store something.
void Session::beginCall()
{
    if (opts.pStore)
        opts.pStore->beginBatch();
}

// Without a store there is nothing to save, which counts as success. A failed save puts its reason
// in strDetail for the report that follows.
int Session::endCall()
{
    std::string strError;
    if (!opts.pStore || opts.pStore->endBatch(strError) == 0)
        return 0;
    strDetail = strError;
    return EXIT_SETTINGS_NOT_SAVED;
}

int Session::run(const std::vector<Step>& steps)
{
    int nResult = 0;
    for (const Step& step : steps) {
        strDetail.clear();
        // A signal that came between two steps is reported under the next step's name, marked "not
        // run", so the output shows how far the run got.
        if (interrupted()) {
            QJsonObject json;
            nResult = signalCode();
            strDetail = "not run";
            report(step.strName, nResult, json, std::string());
            break;
        }
        const Kind* pKind = findKind(step.strName);
        // parseSteps() produces known names only; this covers a list built in some other way.
        if (!pKind) {
            nResult = EXIT_USAGE;
            break;
        }
        // Links once, at the first step that asks for it, and stays linked for the rest. In "port
        // NAME position" the name is therefore stored before the port is opened.
        if (pKind->link != Link::None && !bLinked) {
            nResult = link();
            // link() has already printed its failure, so the loop just ends. A step that only
            // wants the link goes on, unless a signal came while linking.
            if (nResult != 0 && (pKind->link == Link::Needed || interrupted()))
                break;
            // A first run, before the port is known, is when the settings are opened.
            if (nResult != 0)
                note(step.strName + ": without the controller, so the buttons that talk to it report the missing "
                                    "link; what OK stores is kept");
        }
        QJsonObject json;
        std::string strText;
        beginCall();
        nResult = (this->*pKind->run)(step, json, strText);
        const int nSaved = endCall();
        // The step's own error outranks a failed save, as it says more about what happened to the
        // mount.
        if (nResult == 0)
            nResult = nSaved;
        // The detail comes from the best source that has one: the step itself, then the port for a
        // serial error, then the controller's last reply. A later source is asked only while
        // strDetail is still empty.
        if (nResult != 0 && strDetail.empty() && serialResultText(nResult) && opts.portError)
            strDetail = opts.portError();
        // What the controller said is often the only clue to why it refused.
        if (nResult != 0 && strDetail.empty() && opts.lastReply) {
            const std::string strReply = opts.lastReply();
            if (!strReply.empty())
                strDetail = "the controller answered \"" + strReply + "\"";
        }
        report(step.strName, nResult, json, strText);
        if (nResult != 0)
            break;
    }
    if (bLinked) {
        // Every step ends its own move; whatever a failed one left is stopped here.
        int nDropped = -1;
        motion.stopManual(nDropped);
        const int nUnlink = unlink();
        // Trouble while unlinking decides the exit code only if the steps themselves went well.
        if (nResult == 0)
            nResult = nUnlink;
    }
    return nResult;
}

int Session::link()
{
    strDetail.clear();
    QJsonObject json;
    if (!ifs.pLink)
        return missing("LinkInterface");
    // Lets the host turn the link down before the port is touched. A text means refusal; the code
    // starts as EXIT_SETUP_FAILED and the callback may put another in its place.
    if (opts.linkRefusal) {
        int nRefused = EXIT_SETUP_FAILED;
        strDetail = opts.linkRefusal(nRefused);
        if (!strDetail.empty()) {
            report("link", nRefused, json, std::string());
            return nRefused;
        }
    }
    beginCall();
    const int nErr = ifs.pLink->establishLink();
    int nResult = endCall();
    // A failed link is the more important news, so it replaces the result of the save.
    if (nErr != 0)
        nResult = nErr;
    std::string strText;
    HostString strPortName;
    if (ifs.pPort) {
        ifs.pPort->portName(strPortName);
        json.insert("port", qs(strPortName.str()));
        strText = "linked on " + strPortName.str();
    }
    // Goes by the link alone. If the link is up but the settings could not be saved, this step
    // fails, yet run() must still know that there is something to unlink.
    bLinked = nErr == 0;
    // What was known about position and motion belongs to the time before this link, so both
    // trackers start afresh.
    poller.forgetAll();
    motion.forget();
    if (nErr != 0 && opts.linkFailure)
        strDetail = opts.linkFailure(nErr, strPortName.str());
    report("link", nResult, json, strText);
    return nResult;
}

// Called by run() only while linked, so pLink is known to exist. The session counts as unlinked
// even if the plug-in reports an error, and a failed save is returned only when the unlinking
// itself worked.
int Session::unlink()
{
    strDetail.clear();
    beginCall();
    const int nErr = ifs.pLink->terminateLink();
    const int nSaved = endCall();
    bLinked = false;
    motion.forget();
    QJsonObject json;
    report("unlink", nErr != 0 ? nErr : nSaved, json, "done");
    return nErr != 0 ? nErr : nSaved;
}

// Asks for a fresh reading, not the cached one. On error the text is empty and nErr holds the
// code, so callers test nErr before they use the numbers.
std::string Session::positionText(int& nErr, double& dRa, double& dDec)
{
    const bool bCached = false;
    nErr = ifs.pMount->raDec(dRa, dDec, bCached);
    if (nErr != 0)
        return std::string();
    return whereText(dRa, dDec);
}

int Session::stepFirmware(const Step&, QJsonObject& json, std::string& strText)
{
    HostString strVersion;
    HostString strName;
    ifs.pMount->deviceInfoFirmwareVersion(strVersion);
    ifs.pMount->deviceInfoNameLong(strName);
    // Filled in before the text is judged, so a failed query still shows in the JSON what the
    // plug-in answered.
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

int Session::stepPosition(const Step&, QJsonObject& json, std::string& strText)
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
    // Replaces the short text from positionText() with decimal and sexagesimal values side by
    // side. The plus flag prints a sign on northern declinations too.
    snprintf(sz, sizeof(sz), "RA %.6f h (%s)  Dec %+.6f deg (%s)", dRa, formatHours(dRa).c_str(), dDec,
             formatDegrees(dDec).c_str());
    strText = sz;
    return 0;
}

// Polls until the motion started by the caller has ended. Gives 0 at the end, otherwise an error,
// the signal's code or EXIT_TIMED_OUT; in the last two cases the mount is still moving and the
// caller has to stop it.
int Session::followToEnd(const char* pszStep, const char* pszDoing, double& dSeconds)
{
    using Clock = PollTiming::Clock;
    const Clock::time_point start = Clock::now();
    PollTiming timing(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts.dPollSeconds)));
    timing.restart(start);
    // Each followed motion counts its seconds from zero, so the first line of this one has to be
    // due again.
    dLastProgress = -1e9;
    for (;;) {
        const Clock::time_point began = Clock::now();
        // Tells the poller before each read whether it is a goto that is being followed; park and
        // unpark pass false.
        poller.setFollowingSlew(motion.slew() == MountMotion::Slew::GOTO);
        const MountPoll::Result polled = poller.poll();
        const Clock::time_point now = Clock::now();
        timing.record(now - began, polled.nError == 0);
        timing.advance(now);
        // Updated before any return below, so the caller's message has the right time even when
        // the wait fails.
        dSeconds = std::chrono::duration<double>(now - start).count();
        // A silent controller fails the step at once: no back-off for a command line.
        int nErr = polled.nError;
        // follow() draws its conclusion from the poll just made, and it is what brings slew() to
        // NONE when the motion is over. A failed poll is not passed on to it.
        if (nErr == 0)
            nErr = motion.follow(polled).nError;
        if (nErr != 0)
            return isLineLost(nErr) ? lineLost(nErr) : nErr;
        // Tested before the signal and the time limit: a motion found finished in this poll is a
        // success even if either came at the same moment.
        if (motion.slew() == MountMotion::Slew::NONE)
            return 0;
        if (interrupted())
            return signalCode();
        if (dSeconds >= opts.dWaitLimitSeconds)
            return EXIT_TIMED_OUT;
        char sz[160];
        snprintf(sz, sizeof(sz), "%s: %s %5.1f s  %s", pszStep, pszDoing, dSeconds,
                 whereText(polled.dRa, polled.dDec).c_str());
        QJsonObject json;
        json.insert("ra", polled.dRa);
        json.insert("dec", polled.dDec);
        progress(pszStep, sz, json, dSeconds);
        // Waits for the rest of the poll interval. If the poll took longer than that, the time is
        // negative and pause() returns at once.
        if (const int nEnd = pause(std::chrono::duration<double>(timing.due() - Clock::now()).count()))
            return nEnd;
    }
}

// Stops what followToEnd() left moving and describes the outcome in strDetail. The code comes back
// unchanged even if the stop fails, so the exit status still tells why the wait ended.
int Session::stopAfter(int nCode, const char* pszDoing, double dSeconds)
{
    // The wait limit stops whatever moves; a signal what the host's policy says.
    const int nAbort = nCode == EXIT_TIMED_OUT ? motion.abort() : motion.stopForSignal();
    char sz[200];
    if (nCode == EXIT_TIMED_OUT)
        snprintf(sz, sizeof(sz), "still %s after %.0f s, so the mount was %s (--timeout SECONDS allows a longer wait)",
                 pszDoing, dSeconds, nAbort == 0 ? "stopped" : "sent a stop, which failed");
    else
        snprintf(sz, sizeof(sz), "%s", nAbort == 0 ? "the mount was stopped" : "the stop sent to the mount failed");
    strDetail = sz;
    return nCode;
}

int Session::stepGoto(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!ifs.pSlew)
        return missing("SlewToInterface");
    // An hour angle becomes a right ascension only now, because the same hour angle belongs to a
    // different RA from minute to minute. Converting while parsing would aim wrong after a long
    // step before this one.
    const double dRa = step.bRaIsHourAngle ? pFacade->raAtHourAngle(step.dRa) : step.dRa;
    json.insert("target_ra", dRa);
    json.insert("target_dec", step.dDec);
    // In JSON mode the target is part of the result instead, so no extra line is printed.
    if (!opts.bJson)
        note("goto: RA " + formatHours(dRa) + "  Dec " + formatDegrees(step.dDec));
    int nErr = motion.startGoto(dRa, step.dDec);
    if (nErr != 0)
        return nErr;
    double dSeconds = 0.0;
    nErr = followToEnd("goto", "slewing", dSeconds);
    // After a timeout or a signal the mount is still slewing and has to be stopped. A lost line
    // needs nothing more here, as lineLost() has already tried a stop.
    if (nErr == EXIT_TIMED_OUT || nErr == signalCode())
        return stopAfter(nErr, "slewing", dSeconds);
    if (nErr != 0)
        return nErr;
    double dRaNow = 0.0;
    double dDecNow = 0.0;
    // Read again after the arrival, so the result gives the position the mount reports and not the
    // target it was sent.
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
    if (!ifs.pSync)
        return missing("SyncMountInterface");
    const double dRa = step.bRaIsHourAngle ? pFacade->raAtHourAngle(step.dRa) : step.dRa;
    // The values below are filled in whatever this returns: a failed sync still shows its target
    // in the JSON, while report() leaves out the success text.
    const int nErr = ifs.pSync->syncMount(dRa, step.dDec);
    json.insert("ra", dRa);
    json.insert("dec", step.dDec);
    strText = "synchronised on RA " + formatHours(dRa) + "  Dec " + formatDegrees(step.dDec);
    return nErr;
}

int Session::stepAbort(const Step&, QJsonObject&, std::string& strText)
{
    // Printed only if the abort returns 0; otherwise report() shows the error in its place.
    strText = "stopped";
    return motion.abort();
}

int Session::stepMove(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!ifs.pMove)
        return missing("OpenLoopMoveInterface");
    char szRate[32] = {0};
    const int nRateIndex = step.nRate;
    const int nRateSize = static_cast<int>(sizeof(szRate));
    // The plug-in's own name for the rate is preferred, with the bare number when it gives none.
    if (ifs.pMove->rateNameFromIndexOpenLoopMove(nRateIndex, szRate, nRateSize) != 0)
        snprintf(szRate, sizeof(szRate), "%d", nRateIndex);
    // Ends the text inside the buffer even if the plug-in filled it completely.
    szRate[sizeof(szRate) - 1] = 0;
    json.insert("direction", DIRECTION_NAMES[step.nDirection]);
    json.insert("rate", QString::fromUtf8(szRate));
    json.insert("seconds", step.dSeconds);

    // From here on the axis moves until it is told to stop, so each way out below has to end the
    // motion first.
    int nErr = motion.startMove(step.nDirection, nRateIndex);
    if (nErr != 0)
        return nErr;
    char sz[96];
    snprintf(sz, sizeof(sz), "move: %s at %s for %.1f s", DIRECTION_NAMES[step.nDirection], szRate, step.dSeconds);
    note(sz);
    const int nEnd = pause(step.dSeconds);
    // A lost line is the one exit without a stop of its own: lineLost() has already sent one, or
    // tried to.
    if (nEnd != 0 && nEnd != signalCode())
        return nEnd;
    // After the full time the move is ended normally; after a signal the motion policy decides
    // what is stopped.
    nErr = nEnd != 0 ? motion.stopForSignal() : motion.endMove();
    if (nEnd != 0) {
        strDetail = nErr == 0 ? "the mount was stopped" : "the stop sent to the mount failed";
        // The signal's code is returned even when the stop failed; only the detail tells the two
        // apart.
        return nEnd;
    }
    snprintf(sz, sizeof(sz), "moved %s at %s for %.1f s", DIRECTION_NAMES[step.nDirection], szRate, step.dSeconds);
    strText = sz;
    return nErr;
}

int Session::stepTrack(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!ifs.pTracking)
        return missing("TrackingRatesInterface");
    // Index 0 is "off". "lunar" is index 2, so tracking is on and the RA rate is raRateOffset() of
    // mode 2. The declination rate is zero in each mode.
    const bool bOn = step.nTrack != 0;
    const bool bIgnoreRates = false;
    const double dRaRate = raRateOffset(static_cast<TrackMode>(step.nTrack));
    const double dDecRate = 0.0;
    json.insert("mode", TRACK_NAMES[step.nTrack]);
    strText = TRACK_NAMES[step.nTrack];
    return ifs.pTracking->setTrackingRates(bOn, bIgnoreRates, dRaRate, dDecRate);
}

int Session::stepTracking(const Step&, QJsonObject& json, std::string& strText)
{
    if (!ifs.pTracking)
        return missing("TrackingRatesInterface");
    bool bOn = false;
    double dRaRate = 0.0;
    double dDecRate = 0.0;
    const int nErr = ifs.pTracking->trackingRates(bOn, dRaRate, dDecRate);
    if (nErr != 0)
        return nErr;
    // The plug-in reports rates and no mode, so the name is worked out from them. Both rates are
    // offsets from sidereal, not the full speed of the axis.
    const char* pszMode = TRACK_NAMES[static_cast<int>(trackModeFromRates(bOn, dRaRate))];
    json.insert("tracking", bOn);
    json.insert("mode", pszMode);
    json.insert("ra_rate", dRaRate);
    json.insert("dec_rate", dDecRate);
    char sz[128];
    snprintf(sz, sizeof(sz), "%s (RA rate %.7f, Dec rate %.7f arcsec/s from sidereal)", pszMode, dRaRate, dDecRate);
    strText = sz;
    return 0;
}

int Session::stepPier(const Step&, QJsonObject& json, std::string& strText)
{
    // A mount that doesn't offer this interface has no pier side to tell, so the step ends as a
    // setup error and not as a failed command.
    if (!ifs.pGem)
        return missing("AsymmetricalEquatorialInterface");
    bool bBeyond = false;
    const int nErr = ifs.pGem->beyondThePole(bBeyond);
    if (nErr != 0)
        return nErr;
    json.insert("beyond_the_pole", bBeyond);
    strText = bBeyond ? "beyond the pole (pier side 1)" : "normal (pier side 0)";
    return 0;
}

int Session::stepLimits(const Step&, QJsonObject& json, std::string& strText)
{
    if (!ifs.pGem)
        return missing("AsymmetricalEquatorialInterface");
    double dEast = 0.0;
    double dWest = 0.0;
    const int nErr = ifs.pGem->gemLimits(dEast, dWest);
    if (nErr != 0)
        return nErr;
    // Comes without an error code, so it is read only after the limits were read successfully.
    const double dFlip = ifs.pGem->flipHourAngle();
    json.insert("east", dEast);
    json.insert("west", dWest);
    json.insert("flip", dFlip);
    char sz[128];
    snprintf(sz, sizeof(sz), "east %.2f h, west %.2f h, flip at %.2f h", dEast, dWest, dFlip);
    strText = sz;
    return 0;
}

int Session::stepPark(const Step&, QJsonObject& json, std::string& strText)
{
    if (!ifs.pPark)
        return missing("ParkInterface");
    // The plug-in parks at the controller's own position.
    int nErr = motion.startPark();
    if (nErr != 0) {
        // The plug-in reports a missing park position as a failed command; the controller's "0" says which.
        const std::string strReply = opts.lastReply ? opts.lastReply() : std::string();
        // Setting the detail here also keeps run() from adding its general remark about the
        // controller's answer. If the plug-in names the missing position itself and no reply is
        // known, the text starts directly with the advice.
        if (nErr == ERR_NOPARKPOSITION || strReply == "0#")
            strDetail = (strReply.empty() ? std::string() : "the controller answered \"" + strReply + "\": ") +
                        "no park position is set. Point the mount where it should park, then store that position "
                        "with the settings dialog's \"Set park position to current position\" button (tarvion-host "
                        "settings), or with the set-park of an INDI or Alpaca client";
        return nErr;
    }
    double dSeconds = 0.0;
    nErr = followToEnd("park", "parking", dSeconds);
    // As with a goto, a timeout or a signal leaves the mount on its way to the park position, so
    // it must be stopped here.
    if (nErr == EXIT_TIMED_OUT || nErr == signalCode())
        return stopAfter(nErr, "parking", dSeconds);
    if (nErr != 0)
        return nErr;
    json.insert("seconds", dSeconds);
    char sz[64];
    snprintf(sz, sizeof(sz), "parked after %.1f s", dSeconds);
    strText = sz;
    return 0;
}

int Session::stepUnpark(const Step&, QJsonObject& json, std::string& strText)
{
    if (!ifs.pUnpark)
        return missing("UnparkInterface");
    const auto start = std::chrono::steady_clock::now();
    bool bDone = false;
    int nErr = motion.startUnpark(bDone);
    if (nErr != 0)
        return nErr;
    // The time the call itself took, which is all there is to report when bDone says that the
    // unpark is over. Otherwise followToEnd() overwrites it with the time it spent polling.
    double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nErr = bDone ? 0 : followToEnd("unpark", "unparking", dSeconds);
    if (nErr == EXIT_TIMED_OUT || nErr == signalCode())
        return stopAfter(nErr, "unparking", dSeconds);
    if (nErr != 0)
        return nErr;
    json.insert("seconds", dSeconds);
    char sz[64];
    snprintf(sz, sizeof(sz), "unparked after %.1f s", dSeconds);
    strText = sz;
    return 0;
}

int Session::stepMonitor(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!ifs.pGem)
        return missing("AsymmetricalEquatorialInterface");
    if (!ifs.pSlew)
        return missing("SlewToInterface");
    QJsonArray samples;
    const double dStart = nowSeconds();
    // Rounded up: 2.5 seconds give 3 reads, at about 0, 1 and 2 s.
    const int nSamples = static_cast<int>(std::ceil(step.dSeconds));
    bool bSawFlip = false;
    bool bLastBeyond = false;
    for (int i = 0; i < nSamples; i++) {
        // The pier side first: the side the meridian check in the position read acts on.
        bool bBeyond = false;
        int nErr = ifs.pGem->beyondThePole(bBeyond);
        if (nErr != 0)
            return nErr;
        double dRa = 0.0;
        double dDec = 0.0;
        const std::string strWhere = positionText(nErr, dRa, dDec);
        if (nErr != 0)
            return nErr;
        bool bComplete = true;
        // Asked after the position, because that read can start a flip, which then shows in this
        // same sample.
        nErr = ifs.pSlew->isCompleteSlewTo(bComplete);
        if (nErr != 0)
            return nErr;
        // Beyond the pole, then slewing or back: the check started its flip.
        const bool bFlipNow = (bBeyond && !bComplete) || (i > 0 && bLastBeyond && !bBeyond);
        // Once seen, a flip stays noted for the summary. Comparing with the previous side catches
        // one that began and ended between two reads: beyond the pole last time, not now, although
        // nothing is slewing. The first read has no previous side to compare with.
        bSawFlip = bSawFlip || bFlipNow;
        bLastBeyond = bBeyond;

        const double dHa = pFacade->hostHourAngle(dRa);
        QJsonObject sample;
        sample.insert("time", qs(isoTime(pFacade->now())));
        sample.insert("ra", dRa);
        sample.insert("dec", dDec);
        sample.insert("hour_angle", dHa);
        sample.insert("beyond_the_pole", bBeyond);
        sample.insert("slewing", !bComplete);
        // Each sample is kept for the final result as well, so the JSON of the step repeats the
        // lines printed along the way.
        samples.append(sample);
        if (opts.bJson) {
            // Each sample as it is read, for whoever follows the run live.
            QJsonObject line;
            line.insert("progress", "monitor");
            for (auto it = sample.begin(); it != sample.end(); ++it)
                line.insert(it.key(), it.value());
            std::fprintf(opts.pOut, "%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        } else {
            char szClock[40] = {0};
            int nClockSize = static_cast<int>(sizeof(szClock));
            pFacade->localDateTime(szClock, nClockSize);
            char sz[224];
            // The offset of 11 skips a date of ten characters and its separator, leaving the time
            // of day.
            snprintf(sz, sizeof(sz), "%s  %s  HA %+.3f h  pier %s%s", szClock + 11, strWhere.c_str(), dHa,
                     bBeyond ? "1 (beyond the pole)" : "0",
                     bComplete ? "" : (bBeyond ? "  slewing: meridian flip" : "  slewing"));
            endProgressLine();
            std::fprintf(opts.pOut, "monitor: %s\n", sz);
        }
        std::fflush(opts.pOut);

        // One read a second, as the observatory program polls.
        const double dNext = dStart + (i + 1);
        // The due times count from the start, so slow reads don't push later ones back: the read
        // with i = 2 is due at 2 s even if the earlier ones dragged. There is no wait after the
        // last.
        const int nEnd = i + 1 < nSamples ? pause(dNext - nowSeconds()) : 0;
        if (nEnd != 0 && nEnd != signalCode())
            return nEnd;
        if (nEnd != 0) {
            // A meridian flip may be under way: it must not go on without the host.
            bool bStill = true;
            // If the question itself fails, the mount is taken to be moving, since an unneeded
            // stop does less harm than a flip left running.
            if (ifs.pSlew->isCompleteSlewTo(bStill) != 0 || !bStill) {
                // The plug-in started this slew, not motion, so motion has to be told of it before
                // stopAfter() can stop it under the signal policy.
                motion.followSlewFromElsewhere();
                return stopAfter(signalCode(), "slewing", nowSeconds() - dStart);
            }
            return signalCode();
        }
    }
    json.insert("samples", samples);
    json.insert("flipped", bSawFlip);
    char sz[64];
    snprintf(sz, sizeof(sz), "%d reads%s", nSamples, bSawFlip ? ", the mount flipped" : "");
    strText = sz;
    return 0;
}

int Session::stepWait(const Step& step, QJsonObject& json, std::string& strText)
{
    // Stored before the wait, so an interrupted step still shows the time that was asked for.
    json.insert("seconds", step.dSeconds);
    if (const int nEnd = pause(step.dSeconds))
        return nEnd;
    char sz[48];
    snprintf(sz, sizeof(sz), "%.1f s", step.dSeconds);
    strText = sz;
    return 0;
}

int Session::stepSettings(const Step&, QJsonObject& json, std::string& strText)
{
    if (!ifs.pDialog)
        return missing("ModalSettingsDialogInterface");
    // The modal run never looks at the stop flag: let a signal end the program
    // at once (nothing moves while the dialog is open, and nothing of it is saved).
    struct sigaction dflt;
    std::memset(&dflt, 0, sizeof(dflt));
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    const size_t nSignals = sizeof(STOP_SIGNALS) / sizeof(STOP_SIGNALS[0]);
    struct sigaction old[nSignals];
    // The present handlers are kept in old and put back right after the dialog, whatever it
    // returned, so the steps that follow can be stopped in the usual way.
    for (size_t i = 0; i < nSignals; i++)
        sigaction(STOP_SIGNALS[i], &dflt, &old[i]);
    const int nErr = ifs.pDialog->execModalSettingsDialog();
    for (size_t i = 0; i < nSignals; i++)
        sigaction(STOP_SIGNALS[i], &old[i], nullptr);
    // Save now, to say what was stored.
    const int nSaved = endCall();
    // run() opened a batch before this step and closes one after it. The save above used that one
    // up, so a new one has to be open when the step returns, on the error paths too.
    beginCall();
    if (nErr != 0)
        return nErr;
    if (nSaved != 0)
        return nSaved;
    bool bAccepted = false;
    // False when the host has no such callback or it has no answer. The text then says "dialog
    // closed" rather than claim OK or Cancel.
    const bool bKnown = opts.dialogAnswer && opts.dialogAnswer(bAccepted);
    std::string strStored;
    QJsonArray stored;
    if (opts.pStore) {
        for (const std::string& strChange : opts.pStore->lastChanges()) {
            strStored += (strStored.empty() ? "" : ", ") + strChange;
            stored.append(qs(strChange));
        }
    }
    if (bKnown)
        json.insert("accepted", bAccepted);
    json.insert("stored", stored);
    strText = !bKnown ? "dialog closed" : bAccepted ? "OK" : "Cancel";
    // Two changes read "OK, stored A, B in PATH", and a dialog left without changes reads "Cancel,
    // nothing changed in PATH".
    strText += strStored.empty() ? ", nothing changed in " : ", stored " + strStored + " in ";
    strText += opts.pStore ? opts.pStore->path() : std::string("the settings");
    return 0;
}

int Session::stepPort(const Step& step, QJsonObject& json, std::string& strText)
{
    if (!ifs.pPort)
        return missing("SerialPortParams2Interface");
    // Gives no result to check. If the name can't be saved, run() learns of it from endCall() and
    // turns this step into a failure.
    ifs.pPort->setPortName(step.strText.c_str());
    json.insert("port", qs(step.strText));
    strText = "stored " + step.strText;
    return 0;
}

int Session::stepSite(const Step& step, QJsonObject& json, std::string& strText)
{
    // Without a file the site would be gone after this run, so the step fails and does not claim
    // to have stored it.
    if (!opts.pStore) {
        strDetail = "this run has no settings file";
        return EXIT_SETUP_FAILED;
    }
    // These writes belong to the batch run() has open and are saved when it ends, after this step
    // has returned.
    opts.pStore->writeDouble(SITE_SECTION, SITE_LATITUDE_KEY, step.dLatitude);
    opts.pStore->writeDouble(SITE_SECTION, SITE_LONGITUDE_KEY, step.dLongitudeEast);
    // The steps after this one, and a link still to come, use it too.
    pFacade->setSite(step.dLatitude, step.dLongitudeEast);
    json.insert("latitude", step.dLatitude);
    json.insert("longitude_east", step.dLongitudeEast);
    char sz[96];
    // Six significant digits are for reading only: 48.137154 prints as 48.1372, while the store
    // and the JSON get the full value.
    snprintf(sz, sizeof(sz), "stored %.6g, %.6g (degrees north and east)", step.dLatitude, step.dLongitudeEast);
    strText = sz;
    return 0;
}

} // namespace tarvion
