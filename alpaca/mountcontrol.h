#pragma once

#include <string>
#include <vector>

// What the Alpaca layer needs of the mount. The server's implementation runs
// every call on its one plug-in thread; status() and settings() answer from
// what the last poll and the last dialog read left, never from the line.

namespace tarvion::alpaca {

// ASCOM's error numbers, as Alpaca writes them (bare, decimal in JSON).
enum AscomError : int {
    ASCOM_OK = 0,
    NOT_IMPLEMENTED = 0x400,
    INVALID_VALUE = 0x401,
    VALUE_NOT_SET = 0x402,
    NOT_CONNECTED = 0x407,
    INVALID_WHILE_PARKED = 0x408,
    INVALID_OPERATION = 0x40B,
    // A failed plug-in call: this plus the plug-in's (or the serial port's) code.
    DRIVER_ERROR_BASE = 0x500,
    DRIVER_ERROR_LAST = 0xFFF,
};

// The ASCOM error number of a plug-in result code: stable per cause.
inline int driverError(int nCode)
{
    const int nError = DRIVER_ERROR_BASE + nCode;
    return nCode > 0 && nError <= DRIVER_ERROR_LAST ? nError : DRIVER_ERROR_LAST;
}

struct Outcome
{
    int error = ASCOM_OK;
    std::string message; // empty when error is 0
    bool ok() const { return error == ASCOM_OK; }
    static Outcome fail(int nError, std::string strMessage) { return Outcome{nError, std::move(strMessage)}; }
};

// ASCOM's DriveRate values the plug-in can track at.
enum DriveRate : int { DRIVE_SIDEREAL = 0, DRIVE_LUNAR = 1, DRIVE_SOLAR = 2 };

struct MountStatus
{
    bool connected = false;
    bool connecting = false;
    // Why the link ended by itself (the line lost, naming the port and the
    // reason); empty otherwise. Every member that needs the link says it.
    std::string lineLost;
    bool positionKnown = false;
    double ra = 0.0;  // hours, [0, 24)
    double dec = 0.0; // degrees
    bool trackingKnown = false;
    bool tracking = false;
    int trackingRate = DRIVE_SIDEREAL; // what Tracking on runs at
    bool atPark = false;
    bool parking = false;
    bool pierKnown = false;
    bool beyondThePole = false;
    bool slewing = false; // a goto, park, unpark or axis move, and the settle time after it
    int movingAxis = -1;  // the axis a MoveAxis runs on, -1 none
    bool pulseGuiding = false;
    double pollAgeSeconds = 0.0; // since the last poll began
    std::string port;            // the serial port of the link; empty while unlinked
    // The last plug-in call or poll that failed, kept across links; empty for none.
    std::string lastError;
    double lastErrorTime = 0.0; // UNIX seconds (this computer's clock)
};

// The plug-in's fourteen settings, as its dialog shows them, with the port and the site.
struct MountSettings
{
    int meridianMode = 1;
    double hoursEast = 0.0;
    double hoursWest = 0.0;
    double flipHour = 0.0;
    // Guide (times sidereal), centre, find, slew (multiples of sidereal); RA then Dec.
    double rates[4][2] = {{0.3, 0.3}, {20, 20}, {100, 100}, {800, 800}};
    bool syncTime = false;
    bool syncLocation = false;
    std::string port;
};

// The site's elevation as Alpaca takes it, metres (only Alpaca clients set it).
constexpr double ELEVATION_MIN = -300.0;
constexpr double ELEVATION_MAX = 10000.0;

struct Site
{
    bool known = false;
    double latitude = 0.0;
    double longitudeEast = 0.0;
    bool elevationKnown = false;
    double elevation = 0.0; // metres
};

// What the setup page changes: the fields it holds, each applied through the
// plug-in's dialog (the rates with their pair's "Set" button).
struct SettingsChange
{
    MountSettings values;
    bool ratePairChanged[4] = {false, false, false, false};
    bool setPark = false; // the dialog's "set park position" button
};

struct DeviceInfo
{
    std::string name;
    std::string description;
    std::string driverInfo;
    std::string driverVersion;
    bool doesRefraction = false;
    std::vector<std::string> rateNames; // the plug-in's four move rates
};

class MountControl
{
public:
    virtual ~MountControl() = default;

    virtual MountStatus status() = 0;
    virtual MountSettings settings() = 0;
    virtual DeviceInfo info() = 0;
    virtual Site site() = 0;
    // Sidereal time at the site now, hours; and the hour angle of an RA.
    virtual double siderealTime() = 0;
    virtual double hourAngle(double dRa) = 0;
    // UNIX seconds of the clock the facade hands the plug-in.
    virtual double now() = 0;

    // Links; with bWait false returns at once (Connecting until done).
    virtual Outcome connect(bool bWait) = 0;
    virtual Outcome disconnect(bool bWait) = 0;
    // The failure of the last background connect, once; ok when none.
    virtual Outcome takeConnectFailure() = 0;

    virtual Outcome slewTo(double dRa, double dDec) = 0;
    virtual Outcome syncTo(double dRa, double dDec) = 0;
    virtual Outcome abortSlew() = 0;
    virtual Outcome park() = 0;
    virtual Outcome unpark() = 0;
    virtual Outcome setPark() = 0;
    virtual Outcome setTracking(bool bOn) = 0;
    virtual Outcome setTrackingRate(int nDriveRate) = 0;
    // nRateIndex -1 stops the axis; bPositive: east (RA rising) on 0, north on 1.
    virtual Outcome moveAxis(int nAxis, int nRateIndex, bool bPositive) = 0;
    // Direction as ASCOM's GuideDirection (0 N, 1 S, 2 E, 3 W).
    virtual Outcome pulseGuide(int nDirection, int nMilliseconds) = 0;
    virtual Outcome setSlewSettleTime(int nSeconds) = 0;
    virtual int slewSettleTime() = 0;
    virtual Outcome setSite(const Site& site) = 0;
    virtual Outcome applySettings(const SettingsChange& change) = 0;
    // Made once and kept with the settings.
    virtual std::string uniqueId() = 0;
};

} // namespace tarvion::alpaca
