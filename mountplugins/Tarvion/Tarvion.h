#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "../../licensedinterfaces/loggerinterface.h"
#include "../../licensedinterfaces/serxinterface.h"
#include "../../licensedinterfaces/sleeperinterface.h"
#include "../../licensedinterfaces/theskyxfacadefordriversinterface.h"
#include "../../resultcodes/TarvionResultCodes.h"

enum MeridianMode { MERIDIAN_STOP = 0, MERIDIAN_FLIP = 1, MERIDIAN_CONTINUE_STOP = 2, MERIDIAN_CONTINUE_FLIP = 3 };
enum TrackingMode { TRACK_STOPPED = 0, TRACK_SIDEREAL = 1, TRACK_LUNAR = 2, TRACK_SOLAR = 3 };

#define TARVION_BUFFER_SIZE 64
#define TARVION_TIMEOUT_MS 2000
#define TARVION_BAUD_RATE 38400
#define TARVION_NB_RATES 4
// Re-synchronisation: the line counts as quiet after this long without a byte; a controller
// that missed the time-out gets this long after it to finish; and no more than this is spent.
#define TARVION_QUIET_MS 50
#define TARVION_LATE_REPLY_MS 500
#define TARVION_RESYNC_LIMIT_MS 2000

// The serial conversation with the mount controller. The only code that
// touches the serial service.
class CTarvionController
{
public:
    CTarvionController();
    ~CTarvionController();

    CTarvionController(const CTarvionController&) = delete;
    CTarvionController& operator=(const CTarvionController&) = delete;

    void setLogger(LoggerInterface* pLoggerIn) { pLogger = pLoggerIn; }
    void setSerxPointer(SerXInterface* pSerialIn) { pSerial = pSerialIn; }
    void setSleeper(SleeperInterface* pSleeperIn) { pSleeper = pSleeperIn; }
    void setTheSkyXFacade(TheSkyXFacadeForDriversInterface* pFacadeIn) { pFacade = pFacadeIn; }

    // Connection and transport.
    int connect(const char* pszPort);
    void disconnect();
    bool isConnected() const { return bIsConnected; }
    int getFirmware(char* pszText, int nSize);
    int getFirmwareMajor() const { return nFirmwareMajor; }
    int sendCommand(const char* pszCommand, char* pszReply, int nReplySize, int nReplies, int bSingleByte);
    int readResponse(char* szRespBuffer, int nSize, int bSingleByte);
    int toggleFormat();
    void logMessage(const char* pszSource, const char* pszMessage);

    // Start-up set-up.
    int setRefractionCorrection(bool bOn);
    int getRefractionCorrection(bool& bOn);
    int setDateAndTime();
    int setLocation();

    // Coordinate texts.
    double raStringToDouble(char* pszText);
    double decStringToDouble(char* pszText);
    double azStringToDouble(char* pszText);
    static void buildRaTarget(double dRa, char* pszOut, int nSize);
    static void buildDecTarget(double dDec, char* pszOut, int nSize);
    static void buildParkPosition(double dAlt, double dAz, char* pszOut, int nSize);

    // Position, slew, sync and stop.
    int getRADec(double& dRa, double& dDec);
    int getAltAz(double& dAlt, double& dAz);
    int setRAdec(const double& dRa, const double& dDec);
    int startSlew(const double& dRa, const double& dDec);
    int slewStatus(bool& bSlewing);
    int syncRADec(const double& dRa, const double& dDec);
    int stopSlew();

    // Manual motion.
    int getNbSlewRates() const { return TARVION_NB_RATES; }
    int getRateName(int nIndex, char* pszOut, unsigned int nSize) const;
    int startMove(int nDirection, int nRateIndex);
    int stopMoving(int nDirection);

    // Tracking and pier side.
    int getTracking(int& nMode);
    int setTrackingRate(int nMode);
    int trackingOff();
    int getSideOfPier(int& nSide);
    int commandTubeSwap();

    // Meridian supervision, run at the end of every position read.
    int handleMeridian(double dRa, double dDec);
    bool isMeridianFlipDone() const { return bMeridianFlipDone; }

    // Park.
    int park(const double& dAlt, const double& dAz);
    int parkIsParkDefined(bool& bDefined);
    int parkIsParked(bool& bParked);
    int parkIsParking(bool& bParking);
    int parkSetParkPosition();
    int unPark();

    // Motion-rate configuration.
    int getGuideRates(int& nRa, int& nDec);
    int getCentreRates(int& nRa, int& nDec);
    int getFindRates(int& nRa, int& nDec);
    int getSlewRates(int& nRa, int& nDec);
    int getGoToRates(int& nRa, int& nDec);
    int setGuideRates(int nRa, int nDec);
    int setCentreRates(int nRa, int nDec);
    int setFindRates(int nRa, int nDec);
    int setSlewRates(int nRa, int nDec);
    int setGoToRates(int nRa, int nDec);
    static int parseFields(const char* pszIn, std::vector<std::string>& svFields, char cSeparator);

    int nDebugLevel;

    // The persisted settings record, loaded and written back by the driver.
    double dHoursEast;
    double dHoursWest;
    double dFlipHour;
    int nMeridianMode;
    double dGuideRateRA;
    double dGuideRateDec;
    int nCentreRateRA;
    int nCentreRateDec;
    int nFindRateRA;
    int nFindRateDec;
    int nSlewRateRA;
    int nSlewRateDec;
    bool bSyncTime;
    bool bSyncLocation;

private:
    enum ReplyMode { REPLY_TERMINATED = 0, REPLY_SINGLE_BYTE = 1 };

    // One of the five rate pairs: its command letter and how it is scaled.
    struct RatePair
    {
        char cLetter;
        const char* pszName;
        bool bScaled;
    };
    static const RatePair ratePairs[5];
    int getRates(const RatePair& pair, int& nRa, int& nDec);
    int setRates(const RatePair& pair, int nRa, int nDec);

    // One command, one reply into a 64-byte buffer.
    int exchange(const char* pszCommand, char* pszReply, ReplyMode mode);

    // What may still be on the line after a reply that went wrong is read and thrown away
    // before the next exchange, so that it never becomes the start of the next reply.
    enum ResyncCause { RESYNC_QUIET, RESYNC_LATE_REPLY, RESYNC_REPLY_OPEN };
    void requestResync(ResyncCause cause);
    void resync();
    // A reply the parsers cannot read: logged with its text, and the line re-synchronised.
    int failedRead(const char* pszWhat, const char* pszReply);
    // A yes/no query judged by its first character.
    int askFlag(const char* pszCommand, bool& bYes, const char* pszWhat, const char* pszFailText);

    // Diagnostic log: one time stamp per entry, a flush at its end.
    void beginLogEntry();
    void logLine(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void endLogEntry();
    void logEntry(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
    void vlogLine(const char* pszFormat, va_list args) __attribute__((format(printf, 2, 0)));

    bool bIsConnected;
    char szFirmware[TARVION_BUFFER_SIZE];
    LoggerInterface* pLogger;
    SerXInterface* pSerial;
    SleeperInterface* pSleeper;
    TheSkyXFacadeForDriversInterface* pFacade;
    int nFirmwareMajor;
    bool bMeridianFlipDone;
    char szRateNames[TARVION_NB_RATES][32];
    std::string strLogPath;
    char* szTimeStamp;
    time_t tLastLog;
    FILE* pLogFile;
    char szTimeStampBuffer[64];

    bool bResyncPending;
    bool bReplyOpen;         // the reply cut at a full buffer runs on to its "#"
    bool bLateReplyPossible; // a time-out: the controller may still answer
    std::chrono::steady_clock::time_point tpLastFault;
    bool bTerminatorMayFollow; // the last reply was one byte, and some controllers send "#" after it
};
