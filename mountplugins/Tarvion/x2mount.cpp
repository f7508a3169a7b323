/*
 * Translates the host's mount calls into calls on one CTarvionController, whose public fields also
 * serve as the settings record. A typical mount call tests bLinked, takes pMutex and then asks the
 * controller, so commands from several host threads do not mix. The SETTINGS table drives loading,
 * saving and the dialog, which keeps store keys, widgets and fields in step. Settings are loaded
 * once, at construction; an accepted dialog updates the record and stores it, while the dialog's
 * buttons act on the controller at once. establishLink has to succeed before the calls that test
 * bLinked reach the controller.
 */
#include "x2mount.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Offsets from the sidereal rate, not absolute speeds: 15.0410681 - 0.0410681 = 15.0 for the Sun
// and 15.0410681 - 0.5490149 = 14.4920532 for the Moon. An offset as large as the sidereal rate
// itself therefore means a standing mount, and 0 means plain sidereal tracking.
const double SIDEREAL_RATE = 15.0410681; // arcsec/s: a mount that does not move
const double LUNAR_RATE = 0.5490149;
const double SOLAR_RATE = 0.0410681;

// Both ends are excluded, and a NaN fails the comparisons, so in setTrackingRates a NaN rate
// matches no window.
bool strictlyInside(double dValue, double dLow, double dHigh)
{
    return dValue > dLow && dValue < dHigh;
}

// The controller takes guide rates in tenths, truncated; a value that is no
// number or beyond an int is sent as 0, which it refuses.
int guideTenths(double dRate)
{
    const double dTenths = std::trunc(dRate * 10.0);
    // The bound of 1e9 stays below the largest 32-bit int, 2147483647, because converting a double
    // that does not fit is undefined behaviour. For example 0.57 becomes about 5.7 and then 5, and
    // -0.57 becomes -5.
    return (std::isfinite(dTenths) && std::fabs(dTenths) < 1e9) ? static_cast<int>(dTenths) : 0;
}

// How a setting is stored and shown: doubles and integers in spin boxes, the
// meridian mode as the radio button of its value, the flags as check boxes
// (stored as 0 or 1).
enum SettingKind { KIND_DOUBLE, KIND_INT, KIND_MODE, KIND_FLAG };

// One setting of the record: store key, widget of "Tarvion.ui" (none for the
// mode: see RADIO_BUTTONS), and the one field of its kind.
struct Setting
{
    // Renaming a key cuts the setting off from the value already stored under the old name.
    const char* pszKey;
    const char* pszWidget;
    // Tells which of the three member pointers below is set; KIND_INT and KIND_MODE share pInt.
    // The other two are null and must not be applied to a controller.
    SettingKind eKind;
    double CTarvionController::*pDouble;
    int CTarvionController::*pInt;
    bool CTarvionController::*pFlag;
};

// This helper and the two after it set the kind and its matching pointer together, so a row cannot
// pair KIND_DOUBLE with an integer field. Being constexpr, they let the table be built at compile
// time.
constexpr Setting doubleSetting(const char* pszKey, const char* pszWidget, double CTarvionController::*pField) noexcept
{
    return {pszKey, pszWidget, KIND_DOUBLE, pField, nullptr, nullptr};
}
constexpr Setting intSetting(const char* pszKey, const char* pszWidget, int CTarvionController::*pField) noexcept
{
    return {pszKey, pszWidget, KIND_INT, nullptr, pField, nullptr};
}
constexpr Setting flagSetting(const char* pszKey, const char* pszWidget, bool CTarvionController::*pField) noexcept
{
    return {pszKey, pszWidget, KIND_FLAG, nullptr, nullptr, pField};
}

// In store order.
constexpr Setting SETTINGS[] = {
    doubleSetting("HOURSEAST", "doubleSpinBox_HoursEast", &CTarvionController::dHoursEast),
    doubleSetting("HOURSWEST", "doubleSpinBox_HoursWest", &CTarvionController::dHoursWest),
    doubleSetting("FLIPHOUR", "doubleSpinBox_HourFlip", &CTarvionController::dFlipHour),
    {"MERIDIAN", nullptr, KIND_MODE, nullptr, &CTarvionController::nMeridianMode, nullptr},
    doubleSetting("GUIDE_RA", "doubleSpinBox_GuideRA", &CTarvionController::dGuideRateRA),
    doubleSetting("GUIDE_DEC", "doubleSpinBox_GuideDec", &CTarvionController::dGuideRateDec),
    intSetting("CENTRE_RA", "spinBox_CentreRA", &CTarvionController::nCentreRateRA),
    intSetting("CENTRE_DEC", "spinBox_CentreDec", &CTarvionController::nCentreRateDec),
    intSetting("FIND_RA", "spinBox_FindRA", &CTarvionController::nFindRateRA),
    intSetting("FIND_DEC", "spinBox_FindDec", &CTarvionController::nFindRateDec),
    intSetting("SLEW_RA", "spinBox_SlewRA", &CTarvionController::nSlewRateRA),
    intSetting("SLEW_DEC", "spinBox_SlewDec", &CTarvionController::nSlewRateDec),
    flagSetting("SYNC_TIME", "checkBox_syncTime", &CTarvionController::bSyncTime),
    flagSetting("SYNC_LOCATION", "checkBox_syncLocation", &CTarvionController::bSyncLocation),
};
// Derived from the table, 14 with the rows above, so a new row also enlarges the dialog's snapshot
// array.
const size_t SETTING_COUNT = sizeof(SETTINGS) / sizeof(SETTINGS[0]);

// The dialog fills and reads the widgets kind by kind, not in store order.
const SettingKind DIALOG_ORDER[] = {KIND_MODE, KIND_DOUBLE, KIND_INT, KIND_FLAG};

// Calls fn once per setting and passes the index in SETTINGS, not the running position, so arrays
// kept in store order can be indexed with it. The visiting order is 3 (mode), then 0, 1, 2, 4, 5
// (doubles), 6 to 11 (integers), 12 and 13 (flags). A kind left out of DIALOG_ORDER would be
// skipped in the dialog without notice.
template <class Fn> void forEachInDialogOrder(Fn fn)
{
    for (SettingKind eKind : DIALOG_ORDER) {
        for (size_t i = 0; i < SETTING_COUNT; i++) {
            if (SETTINGS[i].eKind == eKind)
                fn(SETTINGS[i], i);
        }
    }
}

// The widget of a spin-box field; the buttons name their pairs by field.
template <class Match> const char* widgetWhere(Match match)
{
    // The callers' match functions test the kind as well as the pointer. nMeridianMode has
    // KIND_MODE and so does not match as an integer, which keeps its null widget name from being
    // returned.
    const Setting* pFound = std::find_if(std::begin(SETTINGS), std::end(SETTINGS), match);
    return pFound == std::end(SETTINGS) ? "" : pFound->pszWidget;
}

// The type of the member pointer selects the overload, so uiEvent can name a widget through the
// field it edits and the widget's name stays in the table alone.
const char* widgetOf(double CTarvionController::*pField)
{
    return widgetWhere(
        [pField](const Setting& setting) { return setting.eKind == KIND_DOUBLE && setting.pDouble == pField; });
}

const char* widgetOf(int CTarvionController::*pField)
{
    return widgetWhere(
        [pField](const Setting& setting) { return setting.eKind == KIND_INT && setting.pInt == pField; });
}

const char* const VALUE = "value";

// A spin box's value; on failure the out-value is left as it was.
void readValue(X2GUIExchangeInterface* dx, const char* pszWidget, double& dValue)
{
    dx->propertyDouble(pszWidget, VALUE, dValue);
}

void readValue(X2GUIExchangeInterface* dx, const char* pszWidget, int& nValue)
{
    dx->propertyInt(pszWidget, VALUE, nValue);
}

// A box left as it showed once filled keeps the record's own value, which
// the box may have rounded or clamped.
template <class T> void takeIfChanged(X2GUIExchangeInterface* dx, const char* pszWidget, const T& shown, T& field)
{
    // Starting from the shown value makes a failed read look like an untouched box. Example: the
    // record holds 0.123 and the box shows 0.12. Untouched, it reads 0.12 again and the record
    // stays at 0.123; changed to 0.15, it differs and the record becomes 0.15.
    T read = shown;
    readValue(dx, pszWidget, read);
    if (read != shown)
        field = read;
}

// Widgets of "Tarvion.ui", the radio buttons in the order of the mode's values.
const char* const RADIO_BUTTONS[] = {"radioButton_Stop", "radioButton_Flip", "radioButton_Continue_Stop",
                                     "radioButton_Continue_Flip"};
// A button's position, 0 to 3, is the mode number itself, in the record and in the store, so
// reordering the buttons would change the meaning of settings already saved.
const int MODE_COUNT = static_cast<int>(sizeof(RADIO_BUTTONS) / sizeof(RADIO_BUTTONS[0]));

} // namespace

X2Mount::X2Mount(const char* /*pszDriverSelection*/, const int& nInstanceIndex, SerXInterface* pSerXIn,
                 TheSkyXFacadeForDriversInterface* pTheSkyXIn, SleeperInterface* pSleeperIn,
                 BasicIniUtilInterface* pIniUtilIn, LoggerInterface* pLoggerIn, MutexInterface* pIOMutexIn,
                 TickCountInterface* pTickCountIn)
    : nInstance(nInstanceIndex),
      pSerial(pSerXIn),
      pFacade(pTheSkyXIn),
      pSleeper(pSleeperIn),
      pSettings(pIniUtilIn),
      pLogger(pLoggerIn),
      pMutex(pIOMutexIn),
      pTickCount(pTickCountIn),
      nDebugLevel(0),
      nOpenLoopDirection(MountDriverInterface::MD_NORTH),
      controller(),
      nParity(SerXInterface::B_NOPARITY),
      bLinked(false),
      nOpenLoopRateIndex(0)
{
    // The controller shares the interface objects held here. Replacing one of these members later
    // would also need a new call of its setter, or the controller would go on using the old
    // object.
    controller.setSleeper(pSleeper);
    controller.setSerxPointer(pSerial);
    controller.setLogger(pLogger);
    controller.setTheSkyXFacade(pFacade);

    // Without a store the controller keeps the values it was constructed with.
    if (pSettings)
        loadSettings();

    // A copy taken once: hostLog and the level tests in this class follow this member, so a later
    // change of controller.nDebugLevel does not reach them.
    nDebugLevel = controller.nDebugLevel;
    nOpenLoopRateIndex = 0;
}

X2Mount::~X2Mount()
{
    // The driver owns the interface objects it was given, so the caller must not delete them too.
    // Deleting a null pointer does nothing, which is why absent interfaces need no test.
    delete pSerial;
    delete pFacade;
    delete pSleeper;
    delete pSettings;
    delete pLogger;
    delete pMutex;
    delete pTickCount;
}

// The controller starts with the defaults; each read passes the field's own value as the default.
void X2Mount::loadSettings()
{
    for (const Setting& setting : SETTINGS) {
        switch (setting.eKind) {
        case KIND_DOUBLE: {
            double& dField = controller.*setting.pDouble;
            dField = pSettings->readDouble(PARENT_KEY, setting.pszKey, dField);
            break;
        }
        case KIND_INT:
        case KIND_MODE: {
            int& nField = controller.*setting.pInt;
            nField = pSettings->readInt(PARENT_KEY, setting.pszKey, nField);
            break;
        }
        case KIND_FLAG: {
            bool& bField = controller.*setting.pFlag;
            // Flags go through the integer call of the store. A number other than 0 counts as
            // true, so a stored 2 loads as true and is saved back as 1.
            bField = pSettings->readInt(PARENT_KEY, setting.pszKey, bField ? 1 : 0) != 0;
            break;
        }
        }
    }
}

// The dialog calls this while holding pMutex, so another call that takes the lock cannot change
// the record between two writes and leave a mixed set in the store.
void X2Mount::saveSettings()
{
    for (const Setting& setting : SETTINGS) {
        switch (setting.eKind) {
        case KIND_DOUBLE: pSettings->writeDouble(PARENT_KEY, setting.pszKey, controller.*setting.pDouble); break;
        case KIND_INT:
        case KIND_MODE: pSettings->writeInt(PARENT_KEY, setting.pszKey, controller.*setting.pInt); break;
        case KIND_FLAG: pSettings->writeInt(PARENT_KEY, setting.pszKey, controller.*setting.pFlag ? 1 : 0); break;
        }
    }
}

void X2Mount::hostLog(int nLevel, const char* pszText) const
{
    // At nDebugLevel 1, for instance, LEVEL_ALWAYS and LEVEL_1 messages pass and LEVEL_3 messages
    // do not. No lock is taken here, so it can be called before or after pMutex is locked.
    if (pLogger && nDebugLevel >= nLevel)
        pLogger->out(pszText);
}

// ---------------------------------------------------------------------------
// Driver root, link, identity

DriverRootInterface::DeviceType X2Mount::deviceType()
{
    return DriverRootInterface::DT_Mount;
}

// Answers by name which interfaces the driver offers. An unknown name is not an error: *ppVal
// stays null and 0 is returned, so the result shows in the pointer and not in the return code.
// ppVal itself must not be null.
int X2Mount::queryAbstraction(const char* pszName, void** ppVal)
{
    *ppVal = nullptr;
    if (!pszName)
        return 0;

    // The casts matter: with multiple inheritance the bases sit at different addresses, and a
    // void* can only be turned back into the type it was made from. Storing plain this would hand
    // out the wrong virtual table for the secondary bases. The logger is the exception, as the
    // host gets back the object it supplied.
    if (!std::strcmp(pszName, SyncMountInterface_Name))
        *ppVal = static_cast<SyncMountInterface*>(this);
    else if (!std::strcmp(pszName, SlewToInterface_Name))
        *ppVal = static_cast<SlewToInterface*>(this);
    else if (!std::strcmp(pszName, AsymmetricalEquatorialInterface_Name))
        *ppVal = static_cast<AsymmetricalEquatorialInterface*>(this);
    else if (!std::strcmp(pszName, OpenLoopMoveInterface_Name))
        *ppVal = static_cast<OpenLoopMoveInterface*>(this);
    else if (!std::strcmp(pszName, NeedsRefractionInterface_Name))
        *ppVal = static_cast<NeedsRefractionInterface*>(this);
    else if (!std::strcmp(pszName, TrackingRatesInterface_Name))
        *ppVal = static_cast<TrackingRatesInterface*>(this);
    else if (!std::strcmp(pszName, ParkInterface_Name))
        *ppVal = static_cast<ParkInterface*>(this);
    else if (!std::strcmp(pszName, UnparkInterface_Name))
        *ppVal = static_cast<UnparkInterface*>(this);
    else if (!std::strcmp(pszName, DriverSlewsToParkPositionInterface_Name))
        *ppVal = static_cast<DriverSlewsToParkPositionInterface*>(this);
    else if (!std::strcmp(pszName, SerialPortParams2Interface_Name))
        *ppVal = static_cast<SerialPortParams2Interface*>(this);
    else if (!std::strcmp(pszName, LoggerInterface_Name))
        *ppVal = pLogger;
    else if (!std::strcmp(pszName, LinkInterface_Name))
        *ppVal = static_cast<LinkInterface*>(this);
    else if (!std::strcmp(pszName, ModalSettingsDialogInterface_Name))
        *ppVal = static_cast<ModalSettingsDialogInterface*>(this);
    else if (!std::strcmp(pszName, X2GUIEventInterface_Name))
        *ppVal = static_cast<X2GUIEventInterface*>(this);
    return 0;
}

// Opens the controller on the configured port and records the outcome in bLinked for the other
// calls to test. The controller's error code goes back unchanged, and after a failure bLinked is
// false even if a link stood before.
int X2Mount::establishLink()
{
    X2MutexLocker lock(pMutex);
    hostLog(LEVEL_1, "X2Mount::establishLink");

    char szPort[MAX_PORT_NAME_SIZE];
    // The name is read anew on each attempt, so one set through setPortName takes effect at the
    // next link.
    portNameOnToCharPtr(szPort, MAX_PORT_NAME_SIZE);

    int nErr = controller.connect(szPort);
    if (nErr) {
        bLinked = false;
        hostLog(LEVEL_ALWAYS, "X2Mount::establishLink - failed to connect");
    } else {
        bLinked = true;
        hostLog(LEVEL_1, "X2Mount::establishLink - connected OK");
    }
    return nErr;
}

int X2Mount::terminateLink()
{
    // Read before the lock, so an unlinked call returns at once instead of waiting for whoever
    // holds pMutex.
    if (!bLinked)
        return ERR_NOLINK;

    // Waits for a command that another thread has under way, so the port is not closed in the
    // middle of an exchange.
    X2MutexLocker lock(pMutex);
    controller.disconnect();
    bLinked = false;
    hostLog(LEVEL_1, "X2Mount::terminateLink - Link terminated");
    return 0;
}

bool X2Mount::isLinked() const
{
    // Takes no lock, so the host can ask for the state while a long command or the open settings
    // dialog holds pMutex.
    return bLinked;
}

bool X2Mount::isEstablishLinkAbortable() const
{
    return false;
}

void X2Mount::driverInfoDetailedInfo(BasicStringInterface& str) const
{
    str = "Tarvion X2 Plug-In by Dravik";
}

double X2Mount::driverInfoVersion() const
{
    return 1.01;
}

void X2Mount::deviceInfoNameShort(BasicStringInterface& str) const
{
    str = "Tarvion";
}

void X2Mount::deviceInfoNameLong(BasicStringInterface& str) const
{
    str = "Tarvion Mount Controller";
}

void X2Mount::deviceInfoDetailedDescription(BasicStringInterface& str) const
{
    str = "Tarvion X2 Plug-In by Dravik";
}

// With no return code to use, failure is told through the text: "No Connection" without a link,
// "Unknown" when the controller's query fails.
void X2Mount::deviceInfoFirmwareVersion(BasicStringInterface& str)
{
    hostLog(LEVEL_3, "X2Mount::deviceInfoFirmwareVersion");
    if (!bLinked) {
        str = "No Connection";
        return;
    }

    X2MutexLocker lock(pMutex);
    char szFirmware[TARVION_BUFFER_SIZE];
    // Zeroed so that the buffer is a valid, terminated string before the controller fills it.
    std::memset(szFirmware, 0, sizeof(szFirmware));
    if (controller.getFirmware(szFirmware, TARVION_BUFFER_SIZE))
        str = "Unknown";
    else
        str = szFirmware;
}

void X2Mount::deviceInfoModel(BasicStringInterface& str)
{
    str = "Tarvion";
}

// ---------------------------------------------------------------------------
// Position, sync, slew, abort, open-loop moves

int X2Mount::raDec(double& dRa, double& dDec, const bool& /*bCached*/)
{
    // The cached flag is ignored, so the controller is asked on each linked call.
    hostLog(LEVEL_3, "X2Mount::raDec");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    int nErr = controller.getRADec(dRa, dDec);
    // Written whatever the query's result was, so after an error the logged numbers are simply
    // what dRa and dDec hold at that moment.
    if (pLogger && nDebugLevel > 1) {
        char szLog[LOG_BUFFER_SIZE];
        snprintf(szLog, sizeof(szLog), "X2Mount::raDec: RA = %10f; Dec = %10f", dRa, dDec);
        pLogger->out(szLog);
    }
    return nErr;
}

int X2Mount::abort()
{
    hostLog(LEVEL_1, "X2Mount::Abort");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // An emergency stop that never reached the controller is not done.
    return controller.stopSlew();
}

int X2Mount::syncMount(const double& dRa, const double& dDec)
{
    hostLog(LEVEL_3, "X2Mount::syncMount");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // The exact cause is not passed on: the host sees just ERR_CMDFAILED, here as in
    // startOpenLoopMove, startPark and rateNameFromIndexOpenLoopMove.
    return controller.syncRADec(dRa, dDec) ? ERR_CMDFAILED : 0;
}

// The answer is fixed, with or without a link; the lock merely puts the log line in order with
// those of other locked calls.
bool X2Mount::isSynced()
{
    if (bLinked) {
        X2MutexLocker lock(pMutex);
        hostLog(LEVEL_3, "X2Mount::isSynced");
    }
    return true;
}

int X2Mount::startSlewTo(const double& dRa, const double& dDec)
{
    hostLog(LEVEL_3, "X2Mount::startSlewTo");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    if (pLogger && nDebugLevel > 0) {
        char szLog[LOG_BUFFER_SIZE];
        snprintf(szLog, sizeof(szLog), "X2Mount::startSlewTo: RA = %10f; Dec = %10f", dRa, dDec);
        pLogger->out(szLog);
    }

    bool bSlewing = false;
    // Query and start run under one lock, so no other locked call can begin a slew between them. A
    // failed query ends the call, since an unknown state must not count as idle.
    int nErr = controller.slewStatus(bSlewing);
    if (nErr)
        return nErr;
    if (bSlewing)
        return ERR_MOUNTSLEWING;
    return controller.startSlew(dRa, dDec);
}

// bComplete is written only when the query succeeds, unlike in isCompletePark and
// isCompleteUnpark, which set it to false first. A caller has to look at the return code before it
// trusts the flag.
int X2Mount::isCompleteSlewTo(bool& bComplete) const
{
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    bool bSlewing = false;
    int nErr = controller.slewStatus(bSlewing);
    if (nErr == 0)
        bComplete = !bSlewing;
    return nErr;
}

int X2Mount::endSlewTo()
{
    hostLog(LEVEL_3, "X2Mount::endSlewTo");
    // A slew needs no closing step here; its end is read through isCompleteSlewTo.
    return 0;
}

int X2Mount::startOpenLoopMove(const MountDriverInterface::MoveDir& Dir, const int& nRateIndex)
{
    hostLog(LEVEL_3, "X2Mount::startOpenLoopMove");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // Both values are kept before the command goes out and stay even if it fails, so
    // endOpenLoopMove can still send a stop for this direction.
    nOpenLoopRateIndex = nRateIndex;
    nOpenLoopDirection = Dir;
    return controller.startMove(Dir, nRateIndex) ? ERR_CMDFAILED : 0;
}

int X2Mount::endOpenLoopMove()
{
    hostLog(LEVEL_3, "X2Mount::endOpenLoopMove");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // The host names no direction when it ends a move, so the one kept by the last
    // startOpenLoopMove is used; before a first move that is MD_NORTH from the constructor.
    return controller.stopMoving(nOpenLoopDirection);
}

bool X2Mount::allowDiagonalMoves()
{
    // nOpenLoopDirection has room for one direction, so of two moves running at once
    // endOpenLoopMove could name only the later one.
    return false;
}

int X2Mount::rateCountOpenLoopMove() const
{
    // Neither link nor lock is needed, so the host can ask for the number of rates before it
    // connects.
    return controller.getNbSlewRates();
}

int X2Mount::rateNameFromIndexOpenLoopMove(const int& nZeroBasedIndex, char* pszOut, const int& nOutMaxSize)
{
    // A negative size would wrap to a huge count: it writes nothing.
    const unsigned int nSize = nOutMaxSize > 0 ? static_cast<unsigned int>(nOutMaxSize) : 0U;
    return controller.getRateName(nZeroBasedIndex, pszOut, nSize) ? ERR_CMDFAILED : 0;
}

int X2Mount::rateIndexOpenLoopMove()
{
    // Gives the index of the last requested move, or 0 if there was none. It is read without the
    // lock, which is why the member is atomic.
    return nOpenLoopRateIndex.load();
}

// ---------------------------------------------------------------------------
// GEM, tracking, park

bool X2Mount::knowsBeyondThePole()
{
    hostLog(LEVEL_3, "X2Mount::knowsBeyondThePole");
    return true;
}

int X2Mount::beyondThePole(bool& bYes)
{
    hostLog(LEVEL_3, "X2Mount::beyondThePole");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    int nSide = 0;
    int nErr = controller.getSideOfPier(nSide);
    if (nErr)
        return nErr;
    // bYes changes only after a successful query. Side 1 counts as beyond the pole and any other
    // number as not, so 0 gives false.
    bYes = nSide == 1;
    return 0;
}

double X2Mount::flipHourAngle()
{
    hostLog(LEVEL_3, "X2Mount::flipHourAngle");
    // The flip hour is a setting, known with or without a link.
    X2MutexLocker lock(pMutex);
    // The dialog rewrites this field under the same lock, so the value is not read in the middle
    // of a change.
    return controller.dFlipHour;
}

int X2Mount::gemLimits(double& dHoursEast, double& dHoursWest)
{
    hostLog(LEVEL_3, "X2Mount::gemLimits");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // The limits come from the settings record and cost no exchange with the mount, yet they are
    // given out only while linked.
    dHoursEast = controller.dHoursEast;
    dHoursWest = controller.dHoursWest;
    return 0;
}

bool X2Mount::needsRefactionAdjustments()
{
    if (bLinked) {
        X2MutexLocker lock(pMutex);
        hostLog(LEVEL_3, "X2Mount::needsRefractionAdjustments");
    }
    return true;
}

// Maps the host's numeric rates to one of the controller's tracking modes. Off is tested first, so
// it wins over any rate; then comes the request to ignore the rates, which means sidereal; only
// after that are the numbers themselves compared.
int X2Mount::setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates, const double& dRaRateArcSecPerSec,
                              const double& dDecRateArcSecPerSec)
{
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    hostLog(LEVEL_3, "X2Mount::setTrackingRates");
    if (pLogger && nDebugLevel > 1) {
        char szLog[LOG_BUFFER_SIZE];
        snprintf(
            szLog, sizeof(szLog), "X2Mount::setTrackingRates: TrkOn %s, IgnrRates %s, RArate = %3.6f; DecRate = %3.6f",
            bTrackingOn ? "True" : "False", bIgnoreRates ? "True" : "False", dRaRateArcSecPerSec, dDecRateArcSecPerSec);
        pLogger->out(szLog);
    }

    if (!bTrackingOn)
        return controller.trackingOff();
    if (bIgnoreRates)
        return controller.setTrackingRate(TRACK_SIDEREAL);

    const double dRa = dRaRateArcSecPerSec;
    const double dDec = dDecRateArcSecPerSec;
    // The windows hold offsets from sidereal and do not overlap, so their order does not matter.
    // Rates (0, 0) give sidereal, (0.549, 0.1) lunar and (0.0411, 0) solar. The pair (15.04, 0)
    // fits no window and returns ERR_BADTRACKINGRATE with no command sent.
    if (strictlyInside(dRa, -1e-5, 1e-5) && strictlyInside(dDec, -1e-5, 1e-5))
        return controller.setTrackingRate(TRACK_SIDEREAL);
    if (strictlyInside(dRa, 0.3, 0.83) && strictlyInside(dDec, -0.25, 0.25))
        return controller.setTrackingRate(TRACK_LUNAR);
    if (strictlyInside(dRa, 0.037, 0.043) && strictlyInside(dDec, -0.017, 0.017))
        return controller.setTrackingRate(TRACK_SOLAR);
    return ERR_BADTRACKINGRATE;
}

int X2Mount::siderealTrackingOn()
{
    X2MutexLocker lock(pMutex);
    return controller.setTrackingRate(TRACK_SIDEREAL);
}

int X2Mount::trackingOff()
{
    X2MutexLocker lock(pMutex);
    // Stops through the mode call, whereas setTrackingRates with tracking off uses
    // controller.trackingOff().
    return controller.setTrackingRate(TRACK_STOPPED);
}

int X2Mount::trackingRates(bool& bTrackingOn, double& dRaRateArcSecPerSec, double& dDecRateArcSecPerSec)
{
    hostLog(LEVEL_3, "X2Mount::trackingRates");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    int nMode = TRACK_STOPPED;
    int nErr = controller.getTracking(nMode);
    if (nErr)
        return nErr;

    struct ModeReport
    {
        bool bOn;
        double dRaRate;
        const char* pszHostText;
        const char* pszText;
    };
    // Indexed by mode, which requires TRACK_STOPPED to TRACK_SOLAR to be 0 to 3 in the order of
    // these rows. Row 4 takes numbers outside that range and reports them as stopped.
    static const ModeReport reports[5] = {
        {false, SIDEREAL_RATE, "X2Mount::trackingRates: response is STOPPED", "trackingRates: response is STOPPED"},
        {true, 0.0, "X2Mount::trackingRates: response is SIDEREAL", "trackingRates: response is SIDEREAL"},
        {false, LUNAR_RATE, "X2Mount::trackingRates: response is LUNAR", "trackingRates: response is LUNAR"},
        {false, SOLAR_RATE, "X2Mount::trackingRates: response is SOLAR", "trackingRates: response is SOLAR"},
        {false, SIDEREAL_RATE, "X2Mount::trackingRates: response is default (STOPPED)",
         "trackingRates: response is STOPPED"},
    };
    const ModeReport& report = (nMode >= TRACK_STOPPED && nMode <= TRACK_SOLAR) ? reports[nMode] : reports[4];
    // The outputs are written only from here on, so a failed query leaves the caller's values as
    // they were.
    bTrackingOn = report.bOn;
    dRaRateArcSecPerSec = report.dRaRate;
    dDecRateArcSecPerSec = 0.0;
    hostLog(LEVEL_3, report.pszHostText);
    controller.logMessage("X2Mount::trackingRates", report.pszText);
    return 0;
}

bool X2Mount::isParked()
{
    hostLog(LEVEL_3, "X2Mount::isParked");
    // Without a link the state is just as unknown as after a failed query, so the answer is the
    // same: parked.
    if (!bLinked)
        return true;

    X2MutexLocker lock(pMutex);
    bool bParked = false;
    // A mount whose state cannot be read is not reported free to move.
    if (controller.parkIsParked(bParked))
        return true;
    return bParked;
}

int X2Mount::startPark(const double& dAz, const double& dAlt)
{
    hostLog(LEVEL_3, "X2Mount::startPark");
    X2MutexLocker lock(pMutex);
    return controller.park(dAz, dAlt) ? ERR_CMDFAILED : 0;
}

int X2Mount::isCompletePark(bool& bComplete) const
{
    // Never complete on a failed query.
    bComplete = false;
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    bool bParked = false;
    int nErr = controller.parkIsParked(bParked);
    if (nErr == 0)
        bComplete = bParked;
    return nErr;
}

int X2Mount::endPark()
{
    return 0;
}

int X2Mount::startUnpark()
{
    hostLog(LEVEL_3, "X2Mount::startUnpark");
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    return controller.unPark();
}

int X2Mount::isCompleteUnpark(bool& bComplete) const
{
    bComplete = false;
    if (!bLinked)
        return ERR_NOLINK;

    X2MutexLocker lock(pMutex);
    // Starts as parked, the opposite of isCompletePark, so in both methods the initial value means
    // "not done yet". Both ask the same question and read the answer in opposite ways.
    bool bParked = true;
    int nErr = controller.parkIsParked(bParked);
    if (nErr == 0)
        bComplete = !bParked;
    return nErr;
}

int X2Mount::endUnpark()
{
    return 0;
}

// ---------------------------------------------------------------------------
// Settings dialog

int X2Mount::initModalSettingsDialog()
{
    // Preparation is left to execModalSettingsDialog, since the widgets do not exist until the
    // form is loaded there.
    return 0;
}

// Works in five steps: copy the record, fill the widgets, read back what the boxes show, run the
// dialog, and on acceptance take over the changes and save them. Cancelling returns 0 just as
// accepting does, so the host cannot tell the two apart by the return code.
int X2Mount::execModalSettingsDialog()
{
    X2ModalUIUtil uiutil(this, pFacade);
    X2GUIInterface* ui = uiutil.X2UI();
    if (!ui)
        return ERR_NOUIAVAILABLE;

    const int nDeviceType = deviceType();
    // The form has to be loaded before its widgets are reached through the exchange object below.
    int nErr = ui->loadUserInterface("Tarvion.ui", nDeviceType, nInstance);
    if (nErr)
        return nErr;

    X2GUIExchangeInterface* dx = ui->exchange();
    if (!dx)
        return ERR_NOUIAVAILABLE;

    // The record is copied under the lock (a link on another thread may be
    // writing its rates); the widgets are filled outside it. Doubles live in
    // dValue, every other kind in nValue.
    struct Shown
    {
        double dValue;
        int nValue;
    };
    // Indexed like SETTINGS, so entry i belongs to setting i in whatever order the widgets are
    // visited. The braces zero the member that a setting's kind does not use.
    Shown aShown[SETTING_COUNT] = {};
    {
        // This lock ends with the block. It has to be released before the second locker further
        // down takes the same mutex.
        X2MutexLocker snapshotLock(pMutex);
        for (size_t i = 0; i < SETTING_COUNT; i++) {
            const Setting& setting = SETTINGS[i];
            if (setting.eKind == KIND_DOUBLE)
                aShown[i].dValue = controller.*setting.pDouble;
            else if (setting.eKind == KIND_FLAG)
                aShown[i].nValue = controller.*setting.pFlag ? 1 : 0;
            else
                aShown[i].nValue = controller.*setting.pInt;
        }
    }

    dx->setEnabled("groupBox_4", true);
    forEachInDialogOrder([&](const Setting& setting, size_t i) {
        const Shown& shown = aShown[i];
        switch (setting.eKind) {
        case KIND_MODE:
            // The store may hold a number outside 0 to 3, which would index past the button table.
            // No button is preset then, and unless the user picks one the number stays as it is.
            if (shown.nValue >= 0 && shown.nValue < MODE_COUNT)
                dx->setChecked(RADIO_BUTTONS[shown.nValue], 1);
            break;
        case KIND_DOUBLE: dx->setPropertyDouble(setting.pszWidget, VALUE, shown.dValue); break;
        case KIND_INT: dx->setPropertyInt(setting.pszWidget, VALUE, shown.nValue); break;
        case KIND_FLAG: dx->setChecked(setting.pszWidget, shown.nValue); break;
        }
    });

    // A spin box may round or clamp what it is given: what it shows once
    // filled is what "not changed by the user" means at read-back.
    forEachInDialogOrder([&](const Setting& setting, size_t i) {
        // Replaces the snapshot with what the box shows: a record value of 120 in a box with a
        // maximum of 100 becomes 100 here. A failed read keeps the value that was set. This must
        // come after filling and before exec, or the user's edits would pass for the original
        // values.
        if (setting.eKind == KIND_DOUBLE)
            readValue(dx, setting.pszWidget, aShown[i].dValue);
        else if (setting.eKind == KIND_INT)
            readValue(dx, setting.pszWidget, aShown[i].nValue);
    });

    // Held through the modal run: other host calls wait until the dialog closes.
    X2MutexLocker lock(pMutex);

    bool bAccepted = false;
    nErr = ui->exec(bAccepted);
    if (nErr)
        return nErr;
    // After a cancel the widgets are not read and the store is not written; rates that uiEvent has
    // already put into the record stay there.
    if (!bAccepted)
        return 0;

    // With no radio button checked the mode keeps its value; with several, the last wins.
    forEachInDialogOrder([&](const Setting& setting, size_t i) {
        const Shown& shown = aShown[i];
        switch (setting.eKind) {
        case KIND_MODE:
            for (int nMode = 0; nMode < MODE_COUNT; nMode++) {
                if (dx->isChecked(RADIO_BUTTONS[nMode]))
                    controller.*setting.pInt = nMode;
            }
            break;
        case KIND_DOUBLE: takeIfChanged(dx, setting.pszWidget, shown.dValue, controller.*setting.pDouble); break;
        case KIND_INT: takeIfChanged(dx, setting.pszWidget, shown.nValue, controller.*setting.pInt); break;
        // Flags need no comparison with the snapshot, because a check box shows 0 or 1 without
        // rounding.
        case KIND_FLAG: controller.*setting.pFlag = dx->isChecked(setting.pszWidget) != 0; break;
        }
    });

    // Writes the full record, including rates that uiEvent changed while the dialog was open.
    if (pSettings)
        saveSettings();
    return 0;
}

// Handles the dialog's five push buttons, which act at once without waiting for the dialog to be
// accepted. It takes no lock of its own; execModalSettingsDialog holds pMutex across ui->exec. A
// rate enters the record only after the controller has accepted it, otherwise the old pair stays
// and a message shows the refused one. Events with other names have no effect.
void X2Mount::uiEvent(X2GUIExchangeInterface* uiex, const char* pszEvent)
{
    if (!uiex || !pszEvent)
        return;

    // The three integer rate buttons: the pair of fields they send and store, controller call, message.
    struct RateButton
    {
        const char* pszEvent;
        int CTarvionController::*pRa;
        int CTarvionController::*pDec;
        // One pointer type fits the three setters because they share a signature, RA first and Dec
        // second; swapping the two would still compile.
        int (CTarvionController::*pSet)(int, int);
        const char* pszWhat;
    };
    static const RateButton rateButtons[] = {
        {"on_pushButton_2_clicked", &CTarvionController::nCentreRateRA, &CTarvionController::nCentreRateDec,
         &CTarvionController::setCentreRates, "centre rates"},
        {"on_pushButton_3_clicked", &CTarvionController::nFindRateRA, &CTarvionController::nFindRateDec,
         &CTarvionController::setFindRates, "find rates"},
        {"on_pushButton_4_clicked", &CTarvionController::nSlewRateRA, &CTarvionController::nSlewRateDec,
         &CTarvionController::setSlewRates, "slew rate"},
    };

    char szMessage[TARVION_BUFFER_SIZE];

    if (!std::strcmp(pszEvent, "on_pushButton_clicked")) {
        // Defined start values, so a failed read sends 0 and not an indeterminate number.
        double dRa = 0.0;
        double dDec = 0.0;
        uiex->propertyDouble(widgetOf(&CTarvionController::dGuideRateRA), VALUE, dRa);
        uiex->propertyDouble(widgetOf(&CTarvionController::dGuideRateDec), VALUE, dDec);
        const int nRa = guideTenths(dRa);
        const int nDec = guideTenths(dDec);
        if (controller.setGuideRates(nRa, nDec) == 0) {
            // The record keeps the full value although only tenths were sent: 0.57 goes out as 5
            // and is stored as 0.57, so the dialog shows what the user typed.
            controller.dGuideRateRA = dRa;
            controller.dGuideRateDec = dDec;
        } else {
            snprintf(szMessage, sizeof(szMessage), "Error setting guide rates to %g : %g", dRa, dDec);
            uiex->messageBox("Error", szMessage);
        }
        return;
    }

    for (const RateButton& button : rateButtons) {
        // strcmp returns nonzero for different strings, so this skips the rows that do not match.
        if (std::strcmp(pszEvent, button.pszEvent))
            continue;
        int nRa = 0;
        int nDec = 0;
        // The row's field pointers serve twice: they find the widgets to read here and receive the
        // accepted values below.
        uiex->propertyInt(widgetOf(button.pRa), VALUE, nRa);
        uiex->propertyInt(widgetOf(button.pDec), VALUE, nDec);
        if ((controller.*button.pSet)(nRa, nDec) == 0) {
            controller.*button.pRa = nRa;
            controller.*button.pDec = nDec;
        } else {
            snprintf(szMessage, sizeof(szMessage), "Error setting %s to %d : %d", button.pszWhat, nRa, nDec);
            uiex->messageBox("Error", szMessage);
        }
        return;
    }

    if (!std::strcmp(pszEvent, "on_pushButton_5_clicked")) {
        // The park position is not part of the settings record, so success leaves nothing to
        // store; on failure the message carries the controller's code.
        int nErr = controller.parkSetParkPosition();
        if (nErr) {
            snprintf(szMessage, sizeof(szMessage), "Error setting Park Position %d", nErr);
            uiex->messageBox("Error", szMessage);
        }
    }
}

// ---------------------------------------------------------------------------
// Serial-port parameters

void X2Mount::portName(BasicStringInterface& str) const
{
    char szPortName[MAX_PORT_NAME_SIZE];
    portNameOnToCharPtr(szPortName, MAX_PORT_NAME_SIZE);
    str = szPortName;
}

// Changes only the store: an open link stays on its port until establishLink reads the name again.
// Without a store the name is dropped and the default port stays in use.
void X2Mount::setPortName(const char* pszPort)
{
    if (pSettings)
        pSettings->writeString(PARENT_KEY, CHILD_KEY_PORTNAME, pszPort);
}

unsigned int X2Mount::baudRate() const
{
    // The rate the port is really opened at.
    return TARVION_BAUD_RATE;
}

// The request is dropped, in keeping with isBaudRateFixed, and baudRate goes on reporting the same
// constant.
void X2Mount::setBaudRate(unsigned int /*nBaudRate*/)
{}

bool X2Mount::isBaudRateFixed() const
{
    return true;
}

SerXInterface::Parity X2Mount::parity() const
{
    // The atomic holds a plain int that came from a Parity value in the constructor or in
    // setParity, so the cast restores a valid enumerator.
    return static_cast<SerXInterface::Parity>(nParity.load());
}

void X2Mount::setParity(const SerXInterface::Parity& parity)
{
    nParity = parity;
}

bool X2Mount::isParityFixed() const
{
    return true;
}

// Leaves a terminated name of at most nMaxSize - 1 characters in the caller's buffer; a null
// buffer or a size of 0 writes nothing.
void X2Mount::portNameOnToCharPtr(char* pszPort, const unsigned int& nMaxSize) const
{
    if (!pszPort || nMaxSize == 0)
        return;
    // The default goes in first, so it is the result when there is no store.
    snprintf(pszPort, nMaxSize, "%s", DEF_PORT_NAME);
    if (pSettings) {
        // The buffer is passed as default and as destination at once, so it must already hold a
        // terminated string.
        pSettings->readString(PARENT_KEY, CHILD_KEY_PORTNAME, pszPort, pszPort, static_cast<int>(nMaxSize));
        // Ends the string even if the read filled the buffer completely; with a size of 1000 this
        // is index 999.
        pszPort[nMaxSize - 1] = 0;
    }
}
