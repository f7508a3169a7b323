/*
 * Drives a telescope mount controller over a serial line with short text commands ended by "#".
 * Operations check the link flag, build a command and pass it through exchange or sendCommand,
 * which write it and collect the reply with readResponse; callers then parse the text by position
 * or leading number. A reply that looks wrong marks the line for resync, which drains leftovers
 * before the next command. connect must come first, since it also learns the firmware version that
 * scales the rates. getRADec also runs the meridian check, which can stop tracking or start a
 * slew.
 */
#include "Tarvion.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>

namespace {

// Control bytes that end a reply at once, without a "#", unless a single byte was asked for;
// readResponse turns NAK into TARVION_NAK.
const char ACK = 6;
const char NAK = 21;

// Reads a reply's leading integer the way atoi does, without its undefined
// behaviour on overflow.
int leadingInt(const char* psz)
{
    errno = 0;
    char* pEnd = nullptr;
    long lValue = std::strtol(psz, &pEnd, 10);
    // No digits gives 0, so callers that must tell 0 from nothing ask holdsNumber first.
    if (pEnd == psz)
        return 0;
    // Where long is wider than int, a value such as 3000000000 is clamped to INT_MAX instead of
    // being mangled by the cast.
    if (lValue > INT_MAX)
        return INT_MAX;
    if (lValue < INT_MIN)
        return INT_MIN;
    return static_cast<int>(lValue);
}

// Degrees (or hours) split into whole units, minutes and seconds; fractions
// are cut, never rounded.
struct Sexagesimal
{
    double dWhole;
    double dMinutes;
    double dSeconds;
};

// floor goes toward minus infinity, so for negative input the whole part takes the sign and the
// minutes count up from it: -0.5 gives -1, 30 and 0. A positive 5.53125 gives 5, 31 and 52, the
// last cut from 52.5.
Sexagesimal splitSexagesimal(double dValue)
{
    Sexagesimal s;
    s.dWhole = std::floor(dValue);
    double dMin = (dValue - s.dWhole) * 60.0;
    s.dMinutes = std::floor(dMin);
    s.dSeconds = std::floor((dMin - s.dMinutes) * 60.0);
    return s;
}

// Whether leadingInt finds a number at all, rather than making 0 of nothing.
bool holdsNumber(const char* psz)
{
    // strtol leaves pEnd at the start when it converts nothing, so "" and "#" fail while "0" and
    // "12,7" pass.
    char* pEnd = nullptr;
    static_cast<void>(std::strtol(psz, &pEnd, 10));
    return pEnd != psz;
}

// Coordinate replies are read by character position. A reply is readable when every
// position read as a number holds a digit; the separators are not examined.
bool digitsAt(const char* psz, std::initializer_list<size_t> positions)
{
    const size_t nLength = std::strlen(psz);
    // A position past the end counts as unreadable, so a truncated reply fails instead of being
    // read beyond its NUL. isdigit is undefined for negative values, hence the cast.
    for (size_t i : positions)
        if (i >= nLength || !std::isdigit(static_cast<unsigned char>(psz[i])))
            return false;
    return true;
}

// Accepts HH:MM:SS and HH:MM.T, the two forms raStringToDouble parses, and must stay in step with
// its test for the short form.
bool raReadable(const char* psz)
{
    // The hours may be negative, as in "-1:30:00".
    if (!(psz[0] == '-' || digitsAt(psz, {0})) || !digitsAt(psz, {1, 3, 4}))
        return false;
    // The short form HH:MM.T carries tenths of a minute.
    if (std::strlen(psz) >= 7 && psz[5] == '.')
        return digitsAt(psz, {6});
    return digitsAt(psz, {6, 7});
}

// Declination and altitude: the sign position keeps its rule ("-" or anything else).
bool decReadable(const char* psz)
{
    // Position 0 may hold any character, since decStringToDouble tests it only for "-"; positions
    // 3 and 6 are separators. "+45*30:15" passes, "+45*30" fails for want of seconds.
    return psz[0] != 0 && digitsAt(psz, {1, 2, 4, 5, 7, 8});
}

// Azimuth has three degree digits and no sign, so "123*45:30" passes while "45*30:15" fails at
// position 2.
bool azReadable(const char* psz)
{
    return digitsAt(psz, {0, 1, 2, 4, 5, 7, 8});
}

// A reply byte for the log: control bytes shown as ".".
char shown(char c)
{
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f ? c : '.';
}

bool fitsInt(double d)
{
    // The bounds are compared as doubles before any cast, because converting an out-of-range
    // double to int is undefined; NaN and infinities fail at isfinite.
    return std::isfinite(d) && d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX);
}

// One target field: the controller's fixed form when the value is an int,
// otherwise the double itself, so that nothing overflows and the controller
// sees (and refuses) what was asked.
void formatTarget(char* pszOut, int nSize, const char* pszPrefix, char cSign, const Sexagesimal& s, char cSeparator)
{
    // Both branches write the same layout, padded to two places: prefix "#:Sd ", sign "-",
    // separator "*" and the parts 5, 30 and 7 give "#:Sd -05*30:07#". A zero cSign means that no
    // sign character is written at all.
    if (fitsInt(s.dWhole) && fitsInt(s.dMinutes) && fitsInt(s.dSeconds)) {
        if (cSign)
            snprintf(pszOut, static_cast<size_t>(nSize), "%s%1c%02i%c%02i:%02i#", pszPrefix, cSign,
                     static_cast<int>(s.dWhole), cSeparator, static_cast<int>(s.dMinutes),
                     static_cast<int>(s.dSeconds));
        else
            snprintf(pszOut, static_cast<size_t>(nSize), "%s%02i%c%02i:%02i#", pszPrefix, static_cast<int>(s.dWhole),
                     cSeparator, static_cast<int>(s.dMinutes), static_cast<int>(s.dSeconds));
    } else {
        if (cSign)
            snprintf(pszOut, static_cast<size_t>(nSize), "%s%1c%02.0f%c%02.0f:%02.0f#", pszPrefix, cSign, s.dWhole,
                     cSeparator, s.dMinutes, s.dSeconds);
        else
            snprintf(pszOut, static_cast<size_t>(nSize), "%s%02.0f%c%02.0f:%02.0f#", pszPrefix, s.dWhole, cSeparator,
                     s.dMinutes, s.dSeconds);
    }
}

// Whether a stored guide rate, cut to tenths, is what the controller reports.
// A stored value that is no number or beyond an int never matches.
bool sameTenths(double dRate, int nTenths)
{
    // Cut, not rounded: a stored 0.35 gives 3 and matches a reported 3, so connect keeps the finer
    // stored value rather than replacing it with 0.3.
    const double dTenths = std::trunc(dRate * 10.0);
    return fitsInt(dTenths) && static_cast<int>(dTenths) == nTenths;
}

} // namespace

// Each row holds the letter that follows "#:YG" or "#:YS", the name used in log texts, and whether
// firmware below major version 5 counts the pair in tenfold units. The rate getters and setters
// index this table by position, so the order must not change.
const CTarvionController::RatePair CTarvionController::ratePairs[5] = {
    {'A', "Guide", false}, {'B', "Centre", true}, {'C', "Find", true}, {'D', "Slew", true}, {'E', "GoTo", true},
};

// The host interface pointers start null. connect uses pSerial without a test, so it has to be set
// before linking; a null pFacade merely switches off the time, site and meridian work.
CTarvionController::CTarvionController()
    : nDebugLevel(1),
      // Defaults hold until the driver loads the stored settings.
      dHoursEast(0.0),
      dHoursWest(0.0),
      dFlipHour(0.0),
      nMeridianMode(MERIDIAN_FLIP),
      dGuideRateRA(0.3),
      dGuideRateDec(0.3),
      nCentreRateRA(20),
      nCentreRateDec(20),
      nFindRateRA(100),
      nFindRateDec(100),
      nSlewRateRA(800),
      nSlewRateDec(800),
      bSyncTime(false),
      bSyncLocation(false),
      bIsConnected(false),
      pLogger(nullptr),
      pSerial(nullptr),
      pSleeper(nullptr),
      pFacade(nullptr),
      nFirmwareMajor(0),
      bMeridianFlipDone(false),
      szTimeStamp(nullptr),
      tLastLog(0),
      pLogFile(nullptr),
      bResyncPending(false),
      bReplyOpen(false),
      bLateReplyPossible(false),
      bTerminatorMayFollow(false)
{
    std::memset(szFirmware, 0, sizeof(szFirmware));
    std::memset(szRateNames, 0, sizeof(szRateNames));
    std::memset(szTimeStampBuffer, 0, sizeof(szTimeStampBuffer));
    szTimeStamp = szTimeStampBuffer;
    // Same order as the rate commands in startMove, so an index whose name came from getRateName
    // selects the matching speed.
    const char* aszNames[TARVION_NB_RATES] = {"Guide", "Centre", "Find", "Slew"};
    for (int i = 0; i < TARVION_NB_RATES; i++)
        std::strncpy(szRateNames[i], aszNames[i], sizeof(szRateNames[i]) - 1);

    // Without a home folder there is nowhere to log to; the driver works all the same.
    const char* pszHome = std::getenv("HOME");
    if (pszHome && *pszHome) {
        strLogPath = std::string(pszHome) + "/TarvionLog.txt";
        // Mode "w" empties the log of the previous run. A failed open leaves the pointer null, and
        // the log functions then write nothing.
        pLogFile = std::fopen(strLogPath.c_str(), "w");
    }
}

CTarvionController::~CTarvionController()
{
    if (pLogFile)
        std::fclose(pLogFile);
    pLogFile = nullptr;
}

// ---------------------------------------------------------------------------
// Diagnostic log

void CTarvionController::beginLogEntry()
{
    if (!pLogFile)
        return;
    // All lines of one entry share this stamp: logLine reuses szTimeStamp until the next
    // beginLogEntry.
    tLastLog = std::time(nullptr);
    struct tm tmLocal;
    std::memset(&tmLocal, 0, sizeof(tmLocal));
    // The _r forms write to storage passed in rather than to the shared static buffers of
    // localtime and asctime; asctime_r needs at least 26 bytes in szTimeStampBuffer.
    localtime_r(&tLastLog, &tmLocal);
    szTimeStampBuffer[0] = 0;
    if (!asctime_r(&tmLocal, szTimeStampBuffer))
        szTimeStampBuffer[0] = 0;
    szTimeStamp = szTimeStampBuffer;
    size_t nLen = std::strlen(szTimeStamp);
    if (nLen > 0)
        szTimeStamp[nLen - 1] = 0; // the newline
}

// Takes a va_list so that logLine and logEntry can share it; the caller owns va_start and va_end
// and must not read args again afterwards.
void CTarvionController::vlogLine(const char* pszFormat, va_list args)
{
    if (!pLogFile)
        return;
    std::fprintf(pLogFile, "[%s] ", szTimeStamp);
    std::vfprintf(pLogFile, pszFormat, args);
}

void CTarvionController::logLine(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    vlogLine(pszFormat, args);
    va_end(args);
}

void CTarvionController::endLogEntry()
{
    // The flush hands the entry to the system, so it survives a later crash of the process.
    if (pLogFile)
        std::fflush(pLogFile);
}

// Shortcut for an entry of one line; the format has to bring its own newline.
void CTarvionController::logEntry(const char* pszFormat, ...)
{
    beginLogEntry();
    va_list args;
    va_start(args, pszFormat);
    vlogLine(pszFormat, args);
    va_end(args);
    endLogEntry();
}

// Both arguments are ignored: a message passed here does not reach the log file.
void CTarvionController::logMessage(const char* /*pszSource*/, const char* /*pszMessage*/)
{}

// ---------------------------------------------------------------------------
// Connection

int CTarvionController::connect(const char* pszPort)
{
    // A port still held from an earlier link is closed first, never opened twice.
    if (bIsConnected)
        disconnect();

    // Has to be up during the whole set-up, because the calls below refuse to run without it and
    // disconnect closes the port only while it is set.
    bIsConnected = true;
    const unsigned long ulBaudRate = TARVION_BAUD_RATE;
    const SerXInterface::Parity parity = SerXInterface::B_NOPARITY;
    int nErr = pSerial->open(pszPort, ulBaudRate, parity, nullptr);
    if (nErr) {
        bIsConnected = false;
        return nErr;
    }

    // Must precede the rate reads: getRates scales by nFirmwareMajor, which this call sets. It
    // also proves that the expected kind of controller answers.
    nErr = getFirmware(szFirmware, sizeof(szFirmware));
    if (nErr) {
        logEntry("[CTarvionController::Connect] Error getting firmware\n");
        disconnect();
        return nErr;
    }

    // A link whose set-up failed holds no port.
    nErr = setRefractionCorrection(false);
    if (nErr) {
        logEntry("[CTarvionController::Connect] Error setting refraction correction\n");
        disconnect();
        return nErr;
    }

    // Needs both the setting and the facade; without a facade the step is skipped and the link
    // goes on.
    if (bSyncTime && pFacade) {
        nErr = setDateAndTime();
        if (nErr) {
            logEntry("[CTarvionController::Connect] Error setting date and time\n");
            disconnect();
            return nErr;
        }
    }

    if (bSyncLocation && pFacade) {
        nErr = setLocation();
        if (nErr) {
            logEntry("[CTarvionController::Connect] Error setting location\n");
            disconnect();
            return nErr;
        }
    }

    // Rate read-back: a failed read keeps its pair and never fails the link.
    int nRa = 0;
    int nDec = 0;
    if (getGuideRates(nRa, nDec) == 0) {
        // The controller reports guide rates in tenths, so 3 stands for 0.3. A difference on
        // either axis replaces both stored values; otherwise they stay, with any finer digits they
        // hold.
        if (!sameTenths(dGuideRateRA, nRa) || !sameTenths(dGuideRateDec, nDec)) {
            dGuideRateRA = nRa / 10.0;
            dGuideRateDec = nDec / 10.0;
        }
    }
    if (getCentreRates(nRa, nDec) == 0) {
        nCentreRateRA = nRa;
        nCentreRateDec = nDec;
    }
    if (getFindRates(nRa, nDec) == 0) {
        nFindRateRA = nRa;
        nFindRateDec = nDec;
    }
    if (getSlewRates(nRa, nDec) == 0) {
        nSlewRateRA = nRa;
        nSlewRateDec = nDec;
    }
    return 0;
}

// May be called repeatedly: the flag drops together with the port, so a second call does nothing.
void CTarvionController::disconnect()
{
    if (bIsConnected) {
        pSerial->close();
        bIsConnected = false;
    }
}

// The buffer needs at least 7 bytes: the V, five characters and a NUL. For a reply starting
// "TARVIO V5.1.2" the text is "V5.1.2" and nFirmwareMajor becomes 5.
int CTarvionController::getFirmware(char* pszText, int nSize)
{
    if (!bIsConnected)
        return ERR_NOLINK;
    if (!pszText || nSize < 7)
        return ERR_CMDFAILED;

    std::memset(pszText, 0, static_cast<size_t>(nSize));
    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = sendCommand("#:YV#", szResp, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
    if (nErr)
        return nErr;

    if (std::strncmp(szResp, "TARVIO V", 8) != 0) {
        logEntry("[CTarvionController::GetFirmware] ERR_CMDFAILED: nErr = : %d\n", ERR_CMDFAILED);
        // A different answer may be the tail of an older reply, so the line is drained before the
        // next command.
        requestResync(RESYNC_QUIET);
        return ERR_CMDFAILED;
    }
    // The letter V and the five characters after it.
    std::memcpy(pszText, szResp + 7, 6);
    pszText[6] = 0;
    nFirmwareMajor = leadingInt(pszText + 1);
    return 0;
}

// ---------------------------------------------------------------------------
// Transport

int CTarvionController::sendCommand(const char* pszCommand, char* pszReply, int nReplySize, int nReplies,
                                    int bSingleByte)
{
    // Leftovers of an earlier bad reply are drained first; the purge alone would miss bytes that
    // have yet to arrive.
    if (bResyncPending)
        resync();
    pSerial->purgeTxRx();
    unsigned long ulWritten = 0;
    const unsigned long ulLength = std::strlen(pszCommand);
    int nErr = pSerial->writeFile(const_cast<char*>(pszCommand), ulLength, ulWritten);
    pSerial->flushTx();
    if (nErr)
        return nErr;

    // A null reply pointer marks a command sent without awaiting an answer, such as ":Q#"; reading
    // after it would just run into the time-out.
    if (!pszReply)
        return 0;

    if (nReplies <= 0) {
        if (nReplySize > 0)
            std::memset(pszReply, 0, static_cast<size_t>(nReplySize));
        return 0;
    }

    std::string strJoined;
    for (int i = 0; i < nReplies; i++) {
        char szResp[TARVION_BUFFER_SIZE];
        nErr = readResponse(szResp, TARVION_BUFFER_SIZE, bSingleByte);
        // The partial text is copied out so that the caller can log it, cut to nReplySize - 1
        // characters so that the buffer stays terminated.
        if (nErr) {
            logEntry("[CTarvionController::sendCommand] ***** ERROR READING RESPONSE **** error = %d , response : %s\n",
                     nErr, szResp);
            if (nReplySize > 0) {
                std::memset(pszReply, 0, static_cast<size_t>(nReplySize));
                std::strncpy(pszReply, szResp, static_cast<size_t>(nReplySize - 1));
            }
            return nErr;
        }
        // readResponse strips each closing "#", so one is put back between replies: "12:30:00" and
        // "+45*10:20" become "12:30:00#+45*10:20", the layout syncRADec splits by position.
        if (i > 0)
            strJoined += "#";
        strJoined += szResp;
    }

    if (nReplySize > 0) {
        std::memset(pszReply, 0, static_cast<size_t>(nReplySize));
        std::strncpy(pszReply, strJoined.c_str(), static_cast<size_t>(nReplySize - 1));
    }
    return 0;
}

// Reads until "#", an ACK or NAK, a time-out or a full buffer, or just one byte in single-byte
// mode. Returns the port's error, ERR_NORESPONSE when nothing came, TARVION_NAK for a NAK, else 0.
// A partial text cut by a time-out also returns 0, with a resync requested, so callers must still
// check the text.
int CTarvionController::readResponse(char* szRespBuffer, int nSize, int bSingleByte)
{
    if (!szRespBuffer || nSize <= 0)
        return ERR_CMDFAILED;

    std::memset(szRespBuffer, 0, static_cast<size_t>(nSize));
    unsigned long ulTotalBytesRead = 0;
    const unsigned long ulSize = static_cast<unsigned long>(nSize);
    bool bTerminated = false;
    bool bSkippedTerminator = false;

    for (;;) {
        unsigned long ulBytesRead = 0;
        const unsigned long ulTimeout = TARVION_TIMEOUT_MS;
        // One byte per call, and each gets the full time-out, so a slow but steady reply is not
        // cut off.
        int nErr = pSerial->readFile(szRespBuffer + ulTotalBytesRead, 1, ulBytesRead, ulTimeout);
        if (nErr) {
            // A full buffer has no terminator of its own.
            szRespBuffer[nSize - 1] = 0;
            beginLogEntry();
            logLine("[CTarvionController::readResponse] readFile error\n");
            logLine("[CTarvionController::readResponse] szRespBuffer = %s\n", szRespBuffer);
            logLine("[CTarvionController::readResponse] ulTotalBytesRead = %lu\n", ulTotalBytesRead);
            endLogEntry();
            return nErr;
        }
        if (ulBytesRead < 1 && bSkippedTerminator && ulTotalBytesRead == 0) {
            // Nothing came after it: the "#" was this reply, an empty one, after all.
            szRespBuffer[0] = '#';
            ulTotalBytesRead = 1;
            bTerminated = true;
            break;
        }
        // A zero return with no byte is a time-out. The rest may still come in, which is why the
        // resync is told to allow for a late reply.
        if (ulBytesRead < 1) {
            bTerminatorMayFollow = false;
            requestResync(RESYNC_LATE_REPLY);
            beginLogEntry();
            logLine("[CTarvionController::readResponse] Timeout while waiting for response from controller\n");
            logLine("[CTarvionController::readResponse] szRespBuffer = %s\n", szRespBuffer);
            logLine("[CTarvionController::readResponse] ulTotalBytesRead = %lu\n", ulTotalBytesRead);
            endLogEntry();
            break;
        }

        char cByte = szRespBuffer[ulTotalBytesRead];
        // Applies to the first byte of a reply alone, and the flag is spent on that byte whatever
        // it is.
        if (ulTotalBytesRead == 0 && bTerminatorMayFollow) {
            bTerminatorMayFollow = false;
            // The "#" that a controller sent after its last one-byte reply, arrived after the
            // purge: it belongs to that reply, not to this one.
            if (cByte == '#') {
                szRespBuffer[0] = 0;
                bSkippedTerminator = true;
                continue;
            }
        }
        ulTotalBytesRead++;
        // Returns without waiting for a "#"; the flag lets the next read tell a trailing one from
        // its own data.
        if (bSingleByte) {
            bTerminatorMayFollow = true;
            // Anything but a yes or no is the start of something longer.
            if (cByte != '0' && cByte != '1')
                requestResync(RESYNC_QUIET);
            return 0;
        }
        // An ACK or NAK that fills the buffer gives up its place to the NUL.
        if (cByte == ACK || cByte == NAK) {
            szRespBuffer[nSize - 1] = 0;
            requestResync(RESYNC_QUIET);
            return cByte == ACK ? 0 : TARVION_NAK;
        }
        if (cByte == '#') {
            bTerminated = true;
            break;
        }
        // No "#" has been seen, so the rest of this reply is still on its way; RESYNC_REPLY_OPEN
        // makes resync read on to it.
        if (ulTotalBytesRead >= ulSize) {
            requestResync(RESYNC_REPLY_OPEN);
            break;
        }
    }

    if (ulTotalBytesRead == 0)
        return ERR_NORESPONSE;
    if (ulTotalBytesRead == 1) {
        // An empty reply is most likely the end of an earlier one.
        if (bTerminated)
            requestResync(RESYNC_QUIET);
        return 0; // a lone byte, "#" included, is the reply
    }
    // Remove the terminator; a reply cut off by the time-out keeps every
    // character, and a full buffer gives up its last one for the NUL.
    if (bTerminated || ulTotalBytesRead >= ulSize)
        szRespBuffer[ulTotalBytesRead - 1] = 0;
    return 0;
}

// Shorthand for a command with one reply. pszReply must hold TARVION_BUFFER_SIZE bytes, because
// that size is passed on without being asked for.
int CTarvionController::exchange(const char* pszCommand, char* pszReply, ReplyMode mode)
{
    return sendCommand(pszCommand, pszReply, TARVION_BUFFER_SIZE, 1, mode);
}

// Only records the fault; the draining waits for the next sendCommand. Causes add up until then,
// and the time stamp moves to the latest one, from which resync counts the late-reply wait.
void CTarvionController::requestResync(ResyncCause cause)
{
    bResyncPending = true;
    tpLastFault = std::chrono::steady_clock::now();
    if (cause == RESYNC_LATE_REPLY)
        bLateReplyPossible = true;
    if (cause == RESYNC_REPLY_OPEN)
        bReplyOpen = true;
}

// Reads and throws away bytes until the line stays silent for the current wait, the port fails or
// the time limit has passed. The flags are cleared up front, so the faults gathered so far cause
// one drain.
void CTarvionController::resync()
{
    using Clock = std::chrono::steady_clock;
    bResyncPending = false;
    const Clock::time_point tpStart = Clock::now();
    // Without this limit a controller that keeps sending would hold the loop forever. It is
    // checked between bytes, so the last read may run past it.
    const Clock::time_point tpLimit = tpStart + std::chrono::milliseconds(TARVION_RESYNC_LIMIT_MS);

    long long llWait = TARVION_QUIET_MS;
    // Time already gone since the fault counts toward the wait: a fault 300 ms ago shortens the
    // late-reply wait by 300 ms, though never below TARVION_QUIET_MS.
    if (bLateReplyPossible) {
        const long long llSince = std::chrono::duration_cast<std::chrono::milliseconds>(tpStart - tpLastFault).count();
        if (TARVION_LATE_REPLY_MS - llSince > llWait)
            llWait = TARVION_LATE_REPLY_MS - llSince;
    }
    // A reply cut at a full buffer is finished by its "#"; wait for it as for a late reply.
    bool bInReply = bReplyOpen;
    bReplyOpen = false;
    bLateReplyPossible = false;

    unsigned long ulDiscarded = 0;
    char szShown[TARVION_BUFFER_SIZE] = {0};
    while (Clock::now() < tpLimit) {
        char cByte = 0;
        unsigned long ulRead = 0;
        // While a cut reply is open, the longer wait applies to each byte until its "#" arrives;
        // after that a short silence is enough to finish.
        const unsigned long ulTimeout = static_cast<unsigned long>(bInReply ? TARVION_LATE_REPLY_MS : llWait);
        if (pSerial->readFile(&cByte, 1, ulRead, ulTimeout) != 0 || ulRead < 1)
            break;
        // The count goes on past the end of szShown, so the log gives the true total beside a
        // shortened text.
        if (ulDiscarded < sizeof(szShown) - 1)
            szShown[ulDiscarded] = shown(cByte);
        ulDiscarded++;
        if (cByte == '#')
            bInReply = false;
        llWait = TARVION_QUIET_MS;
    }
    // The "#" of an earlier one-byte reply would have been drained by now, so the next read must
    // treat one as its own.
    bTerminatorMayFollow = false;
    if (ulDiscarded > 0)
        logEntry("[CTarvionController::resync] Discarded %lu bytes left on the line : %s\n", ulDiscarded, szShown);
}

// Logs the text, requests a resync and hands back ERR_CMDFAILED, so that a caller can leave with
// one return statement. pszWhat is the method name shown in the log line.
int CTarvionController::failedRead(const char* pszWhat, const char* pszReply)
{
    char szShown[TARVION_BUFFER_SIZE] = {0};
    // The bound leaves the last byte of szShown at zero, which terminates the text.
    for (size_t i = 0; i + 1 < sizeof(szShown) && pszReply[i]; i++)
        szShown[i] = shown(pszReply[i]);
    logEntry("[CTarvionController::%s] ERR_CMDFAILED: reply not understood : %s\n", pszWhat, szShown);
    requestResync(RESYNC_QUIET);
    return ERR_CMDFAILED;
}

// Switches the coordinate format without awaiting a reply. The command is a toggle, so sending it
// in the long form would bring the short one back; getRADec calls it only after seeing a short
// reply.
int CTarvionController::toggleFormat()
{
    if (!bIsConnected)
        return ERR_NOLINK;
    return sendCommand("#:U#", nullptr, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
}

// ---------------------------------------------------------------------------
// Start-up set-up

int CTarvionController::setRefractionCorrection(bool bOn)
{
    if (!bIsConnected)
        return ERR_NOLINK;
    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange(bOn ? "#:YSR1,1#" : "#:YSR0,0#", szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setRefractionCorrection] Error setting correction: %s\n", szResp);
        return nErr;
    }
    // Here "0" alone counts as a refusal, whereas setRates and setTrackingRate insist on "1".
    if (szResp[0] == '0') {
        logEntry("[CTarvionController::setRefractionCorrection] ERR_CMDFAILED: szResp[0] = %c: Err = %d\n", szResp[0],
                 ERR_CMDFAILED);
        return ERR_CMDFAILED;
    }
    return 0;
}

int CTarvionController::getRefractionCorrection(bool& bOn)
{
    if (!bIsConnected)
        return ERR_NOLINK;
    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YGR#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;
    // The controller's reading is the reverse of the set command's.
    if (szResp[0] == '1') {
        bOn = false;
        return 0;
    }
    // bOn becomes true even for an unexpected reply, but then together with ERR_CMDFAILED, so test
    // the return value before using it.
    bOn = true;
    if (szResp[0] == '0')
        return 0;
    logEntry("[CTarvionController::getRefractionCorrection] ERR_CMDFAILED: nErr = %d\n", ERR_CMDFAILED);
    return ERR_CMDFAILED;
}

// The host's "YYYY-MM-DD hh:mm:ss" becomes "MM/DD/YY" for "#:SC" and "hh:mm:ss" for "#:SL". The
// date goes first, and a failed exchange there leaves the time unsent.
int CTarvionController::setDateAndTime()
{
    char szDateTime[40];
    // Zero-filling keeps the cuts by position defined even when the facade writes less text than
    // expected.
    std::memset(szDateTime, 0, sizeof(szDateTime));
    int nSize = static_cast<int>(sizeof(szDateTime));
    if (pFacade)
        pFacade->localDateTime(szDateTime, nSize);
    szDateTime[sizeof(szDateTime) - 1] = 0;

    // "YYYY-MM-DD hh:mm:ss", cut by position only.
    char szDate[9] = {szDateTime[5], szDateTime[6], '/', szDateTime[8], szDateTime[9], '/',
                      szDateTime[2], szDateTime[3], 0};
    char szTime[9];
    std::memcpy(szTime, szDateTime + 11, 8);
    szTime[8] = 0;

    if (!bIsConnected)
        return ERR_NOLINK;

    char szCmd[TARVION_BUFFER_SIZE];
    char szResp[TARVION_BUFFER_SIZE] = {0};
    snprintf(szCmd, sizeof(szCmd), "#:SC %s#", szDate);
    int nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setDateAndTime] Error: Set date to %s : %s\n", szDate, szResp);
        return nErr;
    }

    std::memset(szResp, 0, sizeof(szResp));
    snprintf(szCmd, sizeof(szCmd), "#:SL %s#", szTime);
    nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setDateAndTime] Error: Set time to %s : %s\n", szTime, szResp);
        return nErr;
    }
    return 0;
}

int CTarvionController::setLocation()
{
    double dLongitude = pFacade ? pFacade->longitude() : 0.0;
    if (dLongitude < 0)
        dLongitude += 360.0;
    if (dLongitude > 360.0)
        dLongitude -= 360.0;
    Sexagesimal lon = splitSexagesimal(dLongitude);
    // An infinite or NaN part cannot be cast to int, so it is replaced by 0.
    int nLonDeg = fitsInt(lon.dWhole) ? static_cast<int>(lon.dWhole) : 0;
    int nLonMin = fitsInt(lon.dMinutes) ? static_cast<int>(lon.dMinutes) : 0;
    int nLonSec = fitsInt(lon.dSeconds) ? static_cast<int>(lon.dSeconds) : 0;

    if (!bIsConnected)
        return ERR_NOLINK;

    char szCmd[TARVION_BUFFER_SIZE];
    char szResp[TARVION_BUFFER_SIZE] = {0};
    snprintf(szCmd, sizeof(szCmd), "#:Sg %03d*%02d:%02d#", nLonDeg, nLonMin, nLonSec);
    int nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setLocation] Error: Set longitude to %03d*%02d:%02d : %s\n", nLonDeg, nLonMin,
                 nLonSec, szResp);
        return nErr;
    }

    double dLatitude = pFacade ? pFacade->latitude() : 0.0;
    // The sign is taken before fabs, so that -0.5 keeps its minus although its whole degrees are
    // 0: "#:St -0*30:00#".
    char cSign = dLatitude < 0 ? '-' : '+';
    Sexagesimal lat = splitSexagesimal(std::fabs(dLatitude));
    int nLatDeg = fitsInt(lat.dWhole) ? static_cast<int>(lat.dWhole) : 0;
    int nLatMin = fitsInt(lat.dMinutes) ? static_cast<int>(lat.dMinutes) : 0;
    int nLatSec = fitsInt(lat.dSeconds) ? static_cast<int>(lat.dSeconds) : 0;

    std::memset(szResp, 0, sizeof(szResp));
    snprintf(szCmd, sizeof(szCmd), "#:St %c%d*%02d:%02d#", cSign, nLatDeg, nLatMin, nLatSec);
    nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setLocation] Error: Set latitude to %c%d*%02d:%02d : %s\n", cSign, nLatDeg,
                 nLatMin, nLatSec, szResp);
        return nErr;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Coordinate texts

double CTarvionController::raStringToDouble(char* pszText)
{
    // Fields that sscanf cannot read keep these zeros, which is why getRADec and syncRADec check
    // the text with raReadable first.
    double dHours = 0.0;
    double dMinutes = 0.0;
    double dSeconds = 0.0;
    std::sscanf(pszText, "%2lf", &dHours);
    // "%*3c" skips three characters of any kind, so the hours and the separator are passed over
    // unexamined.
    std::sscanf(pszText, "%*3c %2lf", &dMinutes);
    double dValue;
    if (std::strlen(pszText) >= 7 && pszText[5] == '.') {
        // Short form HH:MM.T: tenths of a minute.
        double dTenths = 0.0;
        std::sscanf(pszText, "%*6c %1lf", &dTenths);
        // "05:30.5" gives 5 + 30.5 / 60, about 5.508 hours.
        dValue = dHours + (dMinutes + dTenths / 10.0) / 60.0;
    } else {
        std::sscanf(pszText, "%*6c %2lf", &dSeconds);
        dValue = (dHours + dMinutes / 60.0) + dSeconds / 3600.0;
    }
    // Negative hours come with minutes that count up from them: "-1:30:00" is -1 + 0.5 = -0.5 and
    // wraps to 23.5.
    if (dValue < 0)
        dValue += 24.0;
    if (dValue > 24.0)
        dValue -= 24.0;
    return dValue;
}

// The sign is applied to the finished sum, since taking it from the degrees would lose it for
// "-00*30:00", which has to give -0.5.
double CTarvionController::decStringToDouble(char* pszText)
{
    double dDegrees = 0.0;
    double dMinutes = 0.0;
    double dSeconds = 0.0;
    std::sscanf(pszText, "%*1c %2lf", &dDegrees);
    std::sscanf(pszText, "%*4c %2lf", &dMinutes);
    std::sscanf(pszText, "%*7c %2lf", &dSeconds);
    double dValue = (dDegrees + dMinutes / 60.0) + dSeconds / 3600.0;
    if (pszText[0] == '-')
        dValue = -dValue;
    return dValue;
}

// "123*45:30" gives 123 + 45 / 60 + 30 / 3600, about 123.758 degrees.
double CTarvionController::azStringToDouble(char* pszText)
{
    double dDegrees = 0.0;
    double dMinutes = 0.0;
    double dSeconds = 0.0;
    std::sscanf(pszText, "%3lf", &dDegrees);
    std::sscanf(pszText, "%*4c %2lf", &dMinutes);
    std::sscanf(pszText, "%*7c %2lf", &dSeconds);
    return (dDegrees + dMinutes / 60.0) + dSeconds / 3600.0;
}

// A cSign of 0 leaves the sign to the whole hours: -0.5 becomes "#:Sr -1:30:00#", a form that
// raStringToDouble reads as 23.5.
void CTarvionController::buildRaTarget(double dRa, char* pszOut, int nSize)
{
    formatTarget(pszOut, nSize, "#:Sr ", 0, splitSexagesimal(dRa), ':');
}

// Sign and magnitude are split so that the minutes of a negative declination count away from zero:
// -5.5 becomes "#:Sd -05*30:00#".
void CTarvionController::buildDecTarget(double dDec, char* pszOut, int nSize)
{
    char cSign = dDec < 0 ? '-' : '+';
    formatTarget(pszOut, nSize, "#:Sd ", cSign, splitSexagesimal(std::fabs(dDec)), '*');
}

// Altitude is signed and padded with zeros, azimuth is padded with spaces: 45.5 and 5.25 give
// "#:YSX+45.5000,  5.2500#".
void CTarvionController::buildParkPosition(double dAlt, double dAz, char* pszOut, int nSize)
{
    snprintf(pszOut, static_cast<size_t>(nSize), "#:YSX%+08.4f,%8.4f#", dAlt, dAz);
}

// ---------------------------------------------------------------------------
// Position, slew, sync and stop

int CTarvionController::getRADec(double& dRa, double& dDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange(":GR#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;
    if (!raReadable(szResp))
        return failedRead("getRADec", szResp);
    // dRa is written before the declination is known, so after an error the two outputs need not
    // belong together.
    dRa = raStringToDouble(szResp);

    std::memset(szResp, 0, sizeof(szResp));
    nErr = exchange(":GD#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;

    // The long form sDD*MM:SS takes nine characters, so seven or fewer cannot hold it. There is a
    // single retry: a reply still short after the toggle fails decReadable below.
    if (std::strlen(szResp) <= 7) {
        // Short form: switch the controller to the long one and ask again.
        nErr = toggleFormat();
        if (nErr)
            return nErr;
        std::memset(szResp, 0, sizeof(szResp));
        nErr = exchange(":GD#", szResp, REPLY_TERMINATED);
        if (nErr)
            return nErr;
    }
    if (!decReadable(szResp))
        return failedRead("getRADec", szResp);
    dDec = decStringToDouble(szResp);

    // The result of the meridian check becomes this method's result, so a failure there reports an
    // error although both coordinates have been set. The check can add several exchanges to a
    // position read.
    return handleMeridian(dRa, dDec);
}

// Altitude has the sDD*MM:SS form and reuses the declination parser. No switch from the short form
// is tried here, so a short reply ends in failedRead.
int CTarvionController::getAltAz(double& dAlt, double& dAz)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange(":GA#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;
    if (!decReadable(szResp))
        return failedRead("getAltAz", szResp);
    dAlt = decStringToDouble(szResp);

    std::memset(szResp, 0, sizeof(szResp));
    nErr = exchange(":GZ#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;
    if (!azReadable(szResp))
        return failedRead("getAltAz", szResp);
    dAz = azStringToDouble(szResp);
    return 0;
}

int CTarvionController::setRAdec(const double& dRa, const double& dDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    // Right ascension first; a refused one means the declination is not sent.
    struct Target
    {
        const char* pszAxis;
        double dValue;
        void (*pBuild)(double, char*, int);
    };
    // The function pointer lets both axes share one loop, so the two builders must stay static and
    // keep the same signature.
    const Target targets[2] = {{"Ra", dRa, &CTarvionController::buildRaTarget},
                               {"Dec", dDec, &CTarvionController::buildDecTarget}};
    for (const Target& target : targets) {
        char szCmd[TARVION_BUFFER_SIZE];
        char szResp[TARVION_BUFFER_SIZE] = {0};
        target.pBuild(target.dValue, szCmd, sizeof(szCmd));
        int nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
        if (nErr) {
            logEntry("[CTarvionController::setRAdec] Error setRAdec to %s = %3.2f : %s\n", target.pszAxis,
                     target.dValue, szResp);
            return nErr;
        }
        // Only "1" means that the target was taken; startSlew and syncRADec rely on both
        // coordinates being in place before they send their own command.
        if (szResp[0] != '1') {
            beginLogEntry();
            logLine("[CTarvionController::setRAdec] Error setRAdec to %s = %3.2f : %s\n", target.pszAxis, target.dValue,
                    szResp);
            logLine("[CTarvionController::setRAdec] ERR_CMDFAILED: nErr = %d\n", ERR_CMDFAILED);
            endLogEntry();
            return ERR_CMDFAILED;
        }
    }
    return 0;
}

// handleMeridian flips the mount by calling this with the current position, so a change here
// affects flips as well as requested slews.
int CTarvionController::startSlew(const double& dRa, const double& dDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    int nErr = setRAdec(dRa, dDec);
    if (nErr) {
        logEntry("[CTarvionController::startSlew] Error %d setting destination to %3.2f ; %3.2f : %s\n", nErr, dRa,
                 dDec, "");
        return nErr;
    }

    char szResp[TARVION_BUFFER_SIZE] = {0};
    nErr = exchange(":MS#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::startSlew] Error %d in startSlew to %3.2f ; %3.2f : %s\n", nErr, dRa, dDec,
                 szResp);
        return nErr;
    }
    // Here "0" means accepted, the reverse of the "1" that setRAdec looks for. Releasing the latch
    // lets handleMeridian flip once for the new target.
    if (szResp[0] == '0') {
        bMeridianFlipDone = false;
        return 0;
    }
    return ERR_SLEWREFUSED;
}

int CTarvionController::slewStatus(bool& bSlewing)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YGi#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::slewStatus] Error %d getting slew status : %s\n", nErr, szResp);
        return nErr;
    }
    // Any text without a leading "1" counts as not slewing.
    bSlewing = szResp[0] == '1';
    return 0;
}

// Loads the target, issues the sync and compares the coordinates sent back with the request, so
// success means that the position was confirmed.
int CTarvionController::syncRADec(const double& dRa, const double& dDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    int nErr = setRAdec(dRa, dDec);
    if (nErr)
        return nErr;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    // Two replies ended by "#" are read for this command, and sendCommand joins them into one
    // text.
    nErr = sendCommand("#:CM#", szResp, TARVION_BUFFER_SIZE, 2, REPLY_TERMINATED);
    if (nErr)
        return nErr;

    // "HH:MM:SS#sDD*MM:SS": the joining "#" sits at position 8.
    char szRa[9] = {0};
    char szDec[10] = {0};
    // szResp is zero-filled past its text, so both pieces stay in bounds.
    std::memcpy(szRa, szResp, 8);
    std::memcpy(szDec, szResp + 9, 9);
    if (!raReadable(szRa) || !decReadable(szDec))
        return failedRead("SyncRADec", szResp);

    double dRaRead = raStringToDouble(szRa);
    // The factor 3600 turns hours into seconds of time here and degrees into arcseconds below. A
    // right ascension off by 0.001 h is 3.6 s and passes; 0.002 h is 7.2 s and fails.
    if (std::fabs(dRaRead - dRa) * 3600.0 < 5.0) {
        double dDecRead = decStringToDouble(szDec);
        if (std::fabs(dDecRead - dDec) * 3600.0 < 5.0)
            return 0;
    }
    logEntry("[CTarvionController::SyncRADec] ERR_CMDFAILED. Calibrate Mount command failed. nErr = %d\n",
             ERR_CMDFAILED);
    return ERR_CMDFAILED;
}

// No reply is awaited, so a zero result means just that the command was written.
int CTarvionController::stopSlew()
{
    if (!bIsConnected)
        return ERR_NOLINK;
    return sendCommand(":Q#", nullptr, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
}

// ---------------------------------------------------------------------------
// Manual motion

int CTarvionController::getRateName(int nIndex, char* pszOut, unsigned int nSize) const
{
    if (nIndex < 0 || nIndex >= TARVION_NB_RATES)
        return TARVION_BAD_RATE_INDEX;
    // The host reads the name as a C string: always terminate within the size.
    if (!pszOut || nSize == 0)
        return 0;
    std::memset(pszOut, 0, nSize);
    std::strncpy(pszOut, szRateNames[nIndex], nSize - 1);
    return 0;
}

int CTarvionController::startMove(int nDirection, int nRateIndex)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    static const char* const aszRates[TARVION_NB_RATES] = {"#:RG#", "#:RC#", "#:RM#", "#:RS#"};
    // The order matches the MoveDir values: north 0, south 1, east 2, west 3.
    static const char* const aszMoves[4] = {":Mn#", ":Ms#", ":Me#", ":Mw#"};
    // An index outside its table falls back to entry 0, which is the guide rate here and north
    // below.
    const char* pszRate = (nRateIndex >= 0 && nRateIndex < TARVION_NB_RATES) ? aszRates[nRateIndex] : aszRates[0];
    const char* pszMove = (nDirection >= 0 && nDirection < 4) ? aszMoves[nDirection] : aszMoves[0];

    // The speed is selected before the motion starts; if that fails no move is sent, so the mount
    // does not set off at a speed left from before.
    int nErr = sendCommand(pszRate, nullptr, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::startMove] Error selecting speed : %s\n", "");
        return nErr;
    }
    nErr = sendCommand(pszMove, nullptr, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::startMove] Error commanding move : %s\n", "");
        return nErr;
    }
    return 0;
}

// Stops one direction, so the caller has to pass the one it gave to startMove; stopSlew sends
// ":Q#", which names no direction.
int CTarvionController::stopMoving(int nDirection)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    static const char* const aszStops[4] = {":Qn#", ":Qs#", ":Qe#", ":Qw#"};
    const char* pszStop = (nDirection >= 0 && nDirection < 4) ? aszStops[nDirection] : aszStops[0];
    int nErr = sendCommand(pszStop, nullptr, TARVION_BUFFER_SIZE, 1, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::stopMove] Error stopping move : %s\n", "");
        return nErr;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Tracking and pier side

int CTarvionController::getTracking(int& nMode)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YGS#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::getTracking] Error getting tracking rate %d : %s\n", nErr, szResp);
        return nErr;
    }
    // Without this test an unreadable reply would become 0 and be taken for a real mode.
    if (!holdsNumber(szResp))
        return failedRead("getTracking", szResp);
    nMode = leadingInt(szResp);
    return 0;
}

int CTarvionController::setTrackingRate(int nMode)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szCmd[TARVION_BUFFER_SIZE];
    char szResp[TARVION_BUFFER_SIZE] = {0};
    snprintf(szCmd, sizeof(szCmd), "#:YSS%d,0#", nMode);
    int nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::setTrackingRate] Error setting tracking to %d : %s\n", nMode, szResp);
        return nErr;
    }
    if (szResp[0] == '1')
        return 0;
    beginLogEntry();
    logLine("[CTarvionController::setTrackingRate] Error setting tracking to %d : %s\n", nMode, szResp);
    logLine("[CTarvionController::setTrackingRate] ERR_CMDFAILED: nErr = %d\n", ERR_CMDFAILED);
    endLogEntry();
    return ERR_CMDFAILED;
}

int CTarvionController::trackingOff()
{
    if (!bIsConnected)
        return ERR_NOLINK;
    return setTrackingRate(TRACK_STOPPED);
}

// nSide is 0 or 1 on success and -1 when a reply came but is neither; a failed exchange leaves it
// untouched.
int CTarvionController::getSideOfPier(int& nSide)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YGN#", szResp, REPLY_TERMINATED);
    if (nErr)
        return nErr;
    if (!holdsNumber(szResp)) {
        nSide = -1;
        return failedRead("getSideOfPier", szResp);
    }
    if (szResp[0] == '1') {
        nSide = 1;
        return 0;
    }
    if (szResp[0] == '0') {
        nSide = 0;
        return 0;
    }
    nSide = -1;
    return ERR_CMDFAILED;
}

// Sends the swap command directly; handleMeridian does not use it but flips through startSlew.
int CTarvionController::commandTubeSwap()
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YW#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::commandTubeSwap] Error in command: %s\n", szResp);
        return nErr;
    }
    if (szResp[0] == '1')
        return 0;
    logEntry("[CTarvionController::commandTubeSwap] ERR_CMDFAILED: response = %s\n", szResp);
    return ERR_CMDFAILED;
}

// ---------------------------------------------------------------------------
// Meridian supervision

int CTarvionController::handleMeridian(double dRa, double dDec)
{
    // Without the host's clock and site there is no hour angle to judge.
    if (!pFacade)
        return 0;

    // The checks run from tracking to pier side and leave at the first one that rules out any
    // action. Each costs an exchange, and an error in one ends the whole check.
    int nMode = 0;
    int nErr = getTracking(nMode);
    if (nErr) {
        logEntry("[CTarvionController::handleMeridian] Error getting tracking rate: %i\n", nErr);
        return nErr;
    }
    // After a STOP, later calls leave here while tracking is off, so that action needs no latch of
    // its own.
    if (nMode == TRACK_STOPPED)
        return 0;

    bool bParking = false;
    nErr = parkIsParking(bParking);
    if (nErr)
        return nErr;
    if (bParking)
        return 0;

    // Also keeps the check idle while its own flip runs.
    bool bSlewing = false;
    nErr = slewStatus(bSlewing);
    if (nErr)
        return nErr;
    if (bSlewing)
        return 0;

    int nSide = 0;
    nErr = getSideOfPier(nSide);
    if (nErr) {
        logEntry("[CTarvionController::handleMeridian] Error getting pier side: %i\n", nErr);
        return nErr;
    }
    // Side 0 gets no action; a reply that is neither 0 nor 1 has already left as an error.
    if (nSide != 1)
        return 0;

    const double dRaHours = dRa;
    const double dHA = pFacade->hourAngle(dRaHours);

    enum { NOTHING, STOP, FLIP } action = NOTHING;
    // In this range the hour angle is compared as it is. With MERIDIAN_CONTINUE_FLIP and a
    // dFlipHour of 0.5, an hour angle of 0.4 does nothing and 0.5 flips. Six hours or more matches
    // neither branch and leads to no action.
    if (dHA >= -6.0 && dHA < 6.0) {
        switch (nMeridianMode) {
        case MERIDIAN_STOP: action = dHA >= 0.0 ? STOP : NOTHING; break;
        case MERIDIAN_FLIP: action = dHA >= 0.0 ? FLIP : NOTHING; break;
        case MERIDIAN_CONTINUE_STOP: action = dHA >= dHoursWest ? STOP : NOTHING; break;
        case MERIDIAN_CONTINUE_FLIP: action = dHA >= dFlipHour ? FLIP : NOTHING; break;
        default: break;
        }
    } else if (dHA < -6.0) {
        // Shifting by 12 hours lets the same kind of threshold apply: -11.5 becomes 0.5 and -6.5
        // becomes 5.5. From -12 up the shifted value is at least 0, so the two plain modes need no
        // comparison.
        const double dShifted = dHA + 12.0;
        switch (nMeridianMode) {
        case MERIDIAN_STOP: action = STOP; break;
        case MERIDIAN_FLIP: action = FLIP; break;
        // The limit here is dHoursEast, while the branch above uses dHoursWest.
        case MERIDIAN_CONTINUE_STOP: action = dShifted >= dHoursEast ? STOP : NOTHING; break;
        case MERIDIAN_CONTINUE_FLIP: action = dShifted >= dFlipHour ? FLIP : NOTHING; break;
        default: break;
        }
    }

    if (action == STOP) {
        nErr = setTrackingRate(TRACK_STOPPED);
        if (nErr) {
            logEntry("[CTarvionController::handleMeridian] Error stopping tracking: %i\n", nErr);
            return nErr;
        }
        return 0;
    }
    if (action == FLIP) {
        // Without the latch, each position read past the threshold could start another slew for as
        // long as the mount reports side 1. An accepted startSlew or unPark releases it.
        if (bMeridianFlipDone)
            return 0;
        nErr = startSlew(dRa, dDec);
        if (nErr) {
            logEntry("[CTarvionController::handleMeridian] Error swapping tube: %i\n", nErr);
            return nErr;
        }
        // Must come after startSlew, which clears the latch when the slew is accepted; set any
        // earlier, it would be lost.
        bMeridianFlipDone = true;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Park

int CTarvionController::askFlag(const char* pszCommand, bool& bYes, const char* pszWhat, const char* pszFailText)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange(pszCommand, szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::%s] Error determining %s : %s\n", pszWhat, pszFailText, szResp);
        return nErr;
    }
    // bYes is written only when the exchange worked, and a reply without a leading "1" reads as
    // no.
    bYes = szResp[0] == '1';
    return 0;
}

int CTarvionController::parkIsParkDefined(bool& bDefined)
{
    return askFlag("#:YGh#", bDefined, "parkIsParkDefined", "IsHomeSet");
}

int CTarvionController::parkIsParked(bool& bParked)
{
    return askFlag("#:YGk#", bParked, "parkIsParked", "IsParked");
}

// handleMeridian asks this so that it does not stop or redirect a mount on its way to park.
int CTarvionController::parkIsParking(bool& bParking)
{
    return askFlag("#:YGj#", bParking, "parkIsParking", "IsParking");
}

// Both coordinates are ignored: the controller is told to park at its own stored position, which
// parkSetParkPosition sends. If it reports none, the call ends with ERR_NOPARKPOSITION before any
// park command goes out.
int CTarvionController::park(const double& /*dAlt*/, const double& /*dAz*/)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    bool bDefined = false;
    int nErr = parkIsParkDefined(bDefined);
    if (nErr) {
        logEntry("[CTarvionController::Park] Error getting IsHomeSet : %s\n", szResp);
        return nErr;
    }
    if (!bDefined)
        return ERR_NOPARKPOSITION;

    nErr = exchange("#:YH#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::Park] Error parking mount : %s\n", szResp);
        return nErr;
    }
    if (szResp[0] == '1')
        return 0;
    beginLogEntry();
    logLine("[CTarvionController::Park] Error parking mount : %s\n", szResp);
    logLine("[CTarvionController::Park] ERR_CMDFAILED. nErr = %d\n", ERR_CMDFAILED);
    endLogEntry();
    return ERR_CMDFAILED;
}

// Uses the place where the mount points now: getAltAz reads it and buildParkPosition puts it into
// the command. Altitude comes before azimuth in both calls.
int CTarvionController::parkSetParkPosition()
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    double dAlt = 0.0;
    double dAz = 0.0;
    int nErr = getAltAz(dAlt, dAz);
    if (nErr) {
        logEntry("[CTarvionController::parkSetParkPosition] Error determining alt/az position : %s\n", szResp);
        return nErr;
    }

    char szCmd[TARVION_BUFFER_SIZE];
    buildParkPosition(dAlt, dAz, szCmd, sizeof(szCmd));
    nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::parkSetParkPosition] Error setting position : %s\n", szResp);
        return nErr;
    }
    return 0;
}

int CTarvionController::unPark()
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szResp[TARVION_BUFFER_SIZE] = {0};
    int nErr = exchange("#:YL#", szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::unPark] Error unparking mount : %s\n", szResp);
        return nErr;
    }
    if (szResp[0] == '1') {
        // Releases the flip latch, so handleMeridian may flip once again after unparking.
        bMeridianFlipDone = false;
        return 0;
    }
    beginLogEntry();
    logLine("[CTarvionController::unPark] Error unparking mount : %s\n", szResp);
    logLine("[CTarvionController::unPark] ERR_CMDFAILED: nErr = %d\n", ERR_CMDFAILED);
    endLogEntry();
    return ERR_CMDFAILED;
}

// ---------------------------------------------------------------------------
// Motion-rate configuration

int CTarvionController::getRates(const RatePair& pair, int& nRa, int& nDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    char szCmd[TARVION_BUFFER_SIZE];
    char szResp[TARVION_BUFFER_SIZE] = {0};
    // The pair's letter completes the command, as in "#:YGB#" for the centre rates.
    snprintf(szCmd, sizeof(szCmd), "#:YG%c#", pair.cLetter);
    int nErr = exchange(szCmd, szResp, REPLY_TERMINATED);
    if (nErr) {
        logEntry("[CTarvionController::get%sRates] Error getting %s Rates : %s\n", pair.pszName, pair.pszName, szResp);
        return nErr;
    }

    // A pair without both numbers is no pair: the record keeps its own.
    const char* pszComma = std::strchr(szResp, ',');
    if (!pszComma || !holdsNumber(szResp) || !holdsNumber(pszComma + 1)) {
        requestResync(RESYNC_QUIET);
        beginLogEntry();
        logLine("[CTarvionController::get%sRates] Error getting %s Rates. Response : %s\n", pair.pszName, pair.pszName,
                szResp);
        logLine("[CTarvionController::get%sRates] ERR_CMDFAILED: nErr = %d\n", pair.pszName, ERR_CMDFAILED);
        endLogEntry();
        return ERR_CMDFAILED;
    }

    // leadingInt stops at the comma, so "200,150" gives 200 and 150. The outputs are assigned at
    // the very end, so an error leaves the caller's values alone.
    int nFirst = leadingInt(szResp);
    int nSecond = leadingInt(pszComma + 1);
    // Old firmware counts these rates in tenfold finer units.
    if (pair.bScaled && nFirmwareMajor < 5) {
        // With major version 4 a reply of 200 becomes 20, so callers see one unit for all firmware
        // versions. The division drops any remainder: 205 gives 20 as well.
        nFirst /= 10;
        nSecond /= 10;
    }
    nRa = nFirst;
    nDec = nSecond;
    return 0;
}

int CTarvionController::setRates(const RatePair& pair, int nRa, int nDec)
{
    if (!bIsConnected)
        return ERR_NOLINK;

    // long long holds ten times any int, where the product in int could overflow.
    long long llRa = nRa;
    long long llDec = nDec;
    // Reverse of the scaling in getRates: 20 is sent as 200 to firmware below 5. Until getFirmware
    // has succeeded the major version is 0, which scales too.
    if (pair.bScaled && nFirmwareMajor < 5) {
        llRa *= 10;
        llDec *= 10;
    }

    char szCmd[TARVION_BUFFER_SIZE];
    char szResp[TARVION_BUFFER_SIZE] = {0};
    snprintf(szCmd, sizeof(szCmd), "#:YS%c%lld,%lld#", pair.cLetter, llRa, llDec);
    int nErr = exchange(szCmd, szResp, REPLY_SINGLE_BYTE);
    if (nErr) {
        logEntry("[CTarvionController::set%sRates] Error setting %s Rates to %lld, %lld : %s\n", pair.pszName,
                 pair.pszName, llRa, llDec, szResp);
        return nErr;
    }
    if (szResp[0] == '1')
        return 0;
    beginLogEntry();
    logLine("[CTarvionController::set%sRates] Error setting %s Rates to %lld, %lld : %s\n", pair.pszName, pair.pszName,
            llRa, llDec, szResp);
    logLine("[CTarvionController::set%sRates] ERR_CMDFAILED: nErr = %d\n", pair.pszName, ERR_CMDFAILED);
    endLogEntry();
    return ERR_CMDFAILED;
}

// The values are tenths, which connect divides by 10.0 before storing them; firmware scaling does
// not touch this pair.
int CTarvionController::getGuideRates(int& nRa, int& nDec)
{
    return getRates(ratePairs[0], nRa, nDec);
}
int CTarvionController::getCentreRates(int& nRa, int& nDec)
{
    return getRates(ratePairs[1], nRa, nDec);
}
int CTarvionController::getFindRates(int& nRa, int& nDec)
{
    return getRates(ratePairs[2], nRa, nDec);
}
int CTarvionController::getSlewRates(int& nRa, int& nDec)
{
    return getRates(ratePairs[3], nRa, nDec);
}
// Unlike the other four pairs, this one is not read back by connect.
int CTarvionController::getGoToRates(int& nRa, int& nDec)
{
    return getRates(ratePairs[4], nRa, nDec);
}
// Expects tenths, the unit getGuideRates returns, so a rate of 0.3 has to be passed as 3.
int CTarvionController::setGuideRates(int nRa, int nDec)
{
    return setRates(ratePairs[0], nRa, nDec);
}
int CTarvionController::setCentreRates(int nRa, int nDec)
{
    return setRates(ratePairs[1], nRa, nDec);
}
int CTarvionController::setFindRates(int nRa, int nDec)
{
    return setRates(ratePairs[2], nRa, nDec);
}
int CTarvionController::setSlewRates(int nRa, int nDec)
{
    return setRates(ratePairs[3], nRa, nDec);
}
int CTarvionController::setGoToRates(int nRa, int nDec)
{
    return setRates(ratePairs[4], nRa, nDec);
}

// Clears svFields first, so old content never mixes in. Empty fields between separators are kept
// but a trailing one is not: with a comma, "a,,b" gives three fields and "a,b," gives two. Null or
// empty text gives ERR_NOFIELDS.
int CTarvionController::parseFields(const char* pszIn, std::vector<std::string>& svFields, char cSeparator)
{
    svFields.clear();
    if (!pszIn)
        return ERR_NOFIELDS;
    std::stringstream ssText{std::string(pszIn)};
    std::string strField;
    while (std::getline(ssText, strField, cSeparator))
        svFields.push_back(strField);
    if (svFields.empty())
        return ERR_NOFIELDS;
    return 0;
}
