/*
 * Declares the driver object that offers the host a dozen interfaces in one class and carries them
 * out through a single controller member. pMutex guards the controller and the open-loop
 * direction, while the three atomics can be read without it, so simple state questions do not wait
 * for a running command. The settings live in the controller's own fields; the private load and
 * save functions move them from and to the host's store. The link state starts as false and is
 * changed by establishLink and terminateLink.
 */
#pragma once

#include <atomic>

#include "../../licensedinterfaces/asymmetricalequatorialinterface.h"
#include "../../licensedinterfaces/basiciniutilinterface.h"
#include "../../licensedinterfaces/basicstringinterface.h"
#include "../../licensedinterfaces/driverslewstoparkpositioninterface.h"
#include "../../licensedinterfaces/loggerinterface.h"
#include "../../licensedinterfaces/modalsettingsdialoginterface.h"
#include "../../licensedinterfaces/mountdriverinterface.h"
#include "../../licensedinterfaces/mutexinterface.h"
#include "../../licensedinterfaces/openloopmoveinterface.h"
#include "../../licensedinterfaces/parkinterface.h"
#include "../../licensedinterfaces/serialportparams2interface.h"
#include "../../licensedinterfaces/serxinterface.h"
#include "../../licensedinterfaces/sleeperinterface.h"
#include "../../licensedinterfaces/slewtointerface.h"
#include "../../licensedinterfaces/syncmountinterface.h"
#include "../../licensedinterfaces/theskyxfacadefordriversinterface.h"
#include "../../licensedinterfaces/tickcountinterface.h"
#include "../../licensedinterfaces/trackingratesinterface.h"
#include "../../licensedinterfaces/unparkinterface.h"
#include "../../licensedinterfaces/x2guiinterface.h"
#include "Tarvion.h"

// Section of the host's store that holds the settings and the port name alike; changing it would
// leave values saved earlier unread.
#define PARENT_KEY "TarvionX2"
#define CHILD_KEY_PORTNAME "SERIALPORT"
// The port that is opened as long as no other name has been stored.
#define DEF_PORT_NAME "/dev/cu.KeySerial1"
// Counts the terminating zero, so a port name can have up to 999 characters.
#define MAX_PORT_NAME_SIZE 1000
// Log lines are built with snprintf, which cuts longer text to 255 characters and a terminating
// zero.
#define LOG_BUFFER_SIZE 256

// The driver object the host talks to. The order of the bases and of the
// overrides below fixes the host's virtual tables: keep both as they are.
class X2Mount : public MountDriverInterface,
                public SyncMountInterface,
                public SlewToInterface,
                public AsymmetricalEquatorialInterface,
                public OpenLoopMoveInterface,
                public TrackingRatesInterface,
                public ParkInterface,
                public UnparkInterface,
                public ModalSettingsDialogInterface,
                public X2GUIEventInterface,
                public SerialPortParams2Interface,
                public DriverSlewsToParkPositionInterface
{
public:
    X2Mount(const char* pszDriverSelection, const int& nInstanceIndex, SerXInterface* pSerXIn,
            TheSkyXFacadeForDriversInterface* pTheSkyXIn, SleeperInterface* pSleeperIn,
            BasicIniUtilInterface* pIniUtilIn, LoggerInterface* pLoggerIn, MutexInterface* pIOMutexIn,
            TickCountInterface* pTickCountIn);
    virtual ~X2Mount();

    // DriverRootInterface
    virtual DeviceType deviceType() override;
    virtual int queryAbstraction(const char* pszName, void** ppVal) override;

    // LinkInterface
    virtual int establishLink() override;
    virtual int terminateLink() override;
    virtual bool isLinked() const override;
    using MountDriverInterface::isEstablishLinkAbortable;
    // The using declaration above keeps base overloads of this name visible, which this override
    // would otherwise hide.
    virtual bool isEstablishLinkAbortable() const override;

    // DriverInfoInterface
    virtual void driverInfoDetailedInfo(BasicStringInterface& str) const override;
    virtual double driverInfoVersion() const override;

    // HardwareInfoInterface
    virtual void deviceInfoNameShort(BasicStringInterface& str) const override;
    virtual void deviceInfoNameLong(BasicStringInterface& str) const override;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& str) const override;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& str) override;
    virtual void deviceInfoModel(BasicStringInterface& str) override;

    // NeedsRefractionInterface
    virtual bool needsRefactionAdjustments() override;

    // MountDriverInterface
    virtual int raDec(double& dRa, double& dDec, const bool& bCached) override;
    virtual int abort() override;

    // SyncMountInterface
    virtual int syncMount(const double& dRa, const double& dDec) override;
    virtual bool isSynced() override;

    // SlewToInterface
    virtual int startSlewTo(const double& dRa, const double& dDec) override;
    virtual int isCompleteSlewTo(bool& bComplete) const override;
    virtual int endSlewTo() override;

    // AsymmetricalEquatorialInterface
    virtual bool knowsBeyondThePole() override;
    virtual int beyondThePole(bool& bYes) override;
    virtual double flipHourAngle() override;
    virtual int gemLimits(double& dHoursEast, double& dHoursWest) override;

    // OpenLoopMoveInterface
    virtual int startOpenLoopMove(const MountDriverInterface::MoveDir& Dir, const int& nRateIndex) override;
    virtual int endOpenLoopMove() override;
    virtual bool allowDiagonalMoves() override;
    virtual int rateCountOpenLoopMove() const override;
    virtual int rateNameFromIndexOpenLoopMove(const int& nZeroBasedIndex, char* pszOut,
                                              const int& nOutMaxSize) override;
    virtual int rateIndexOpenLoopMove() override;

    // TrackingRatesInterface (the primary table has sidereal before off)
    virtual int setTrackingRates(const bool& bTrackingOn, const bool& bIgnoreRates, const double& dRaRateArcSecPerSec,
                                 const double& dDecRateArcSecPerSec) override;
    virtual int siderealTrackingOn() override;
    virtual int trackingOff() override;
    virtual int trackingRates(bool& bTrackingOn, double& dRaRateArcSecPerSec, double& dDecRateArcSecPerSec) override;

    // ModalSettingsDialogInterface
    virtual int initModalSettingsDialog() override;
    virtual int execModalSettingsDialog() override;

    // X2GUIEventInterface
    virtual void uiEvent(X2GUIExchangeInterface* uiex, const char* pszEvent) override;

    // ParkInterface
    virtual bool isParked() override;
    virtual int startPark(const double& dAz, const double& dAlt) override;
    virtual int isCompletePark(bool& bComplete) const override;
    virtual int endPark() override;

    // UnparkInterface
    virtual int startUnpark() override;
    virtual int isCompleteUnpark(bool& bComplete) const override;
    virtual int endUnpark() override;

    // SerialPortParams2Interface
    virtual void portName(BasicStringInterface& str) const override;
    virtual void setPortName(const char* pszPort) override;
    virtual unsigned int baudRate() const override;
    virtual void setBaudRate(unsigned int nBaudRate) override;
    virtual bool isBaudRateFixed() const override;
    virtual SerXInterface::Parity parity() const override;
    virtual void setParity(const SerXInterface::Parity& parity) override;
    virtual bool isParityFixed() const override;

    // Shared by portName and establishLink, so the host is shown the same name that the next link
    // will use.
    void portNameOnToCharPtr(char* pszPort, const unsigned int& nMaxSize) const;

private:
    // Host-log levels: a message is written when nDebugLevel >= its level
    // (LEVEL_ALWAYS is the "level >= 0" rule, LEVEL_1 "level > 0", ...).
    enum { LEVEL_ALWAYS = 0, LEVEL_1 = 1, LEVEL_2 = 2, LEVEL_3 = 3 };
    void hostLog(int nLevel, const char* pszText) const;
    // Like saveSettings, it uses pSettings without a null test, so callers have to make that test
    // first.
    void loadSettings();
    void saveSettings();

    // Handed to loadUserInterface together with the device type when the settings form is loaded.
    int nInstance;
    // This pointer and the six after it are owned by the driver and deleted in its destructor, so
    // none of them may have a second owner.
    SerXInterface* pSerial;
    TheSkyXFacadeForDriversInterface* pFacade;
    SleeperInterface* pSleeper;
    // May be null: nothing is loaded or saved then, and the default port is used.
    BasicIniUtilInterface* pSettings;
    // May be null: hostLog then drops its messages, and the methods that format their own log
    // lines skip that work.
    LoggerInterface* pLogger;
    // Locked for one scope at a time through X2MutexLocker, so early returns release it as well.
    MutexInterface* pMutex;
    TickCountInterface* pTickCount;
    // Set once in the constructor and only read afterwards, so it needs no lock.
    int nDebugLevel;
    // The direction that endOpenLoopMove has to stop. It is not atomic, so after construction it
    // may be read and written only under pMutex.
    int nOpenLoopDirection;
    // mutable: the host's const queries still reach the controller.
    mutable CTarvionController controller;
    // A SerXInterface::Parity kept as an int; parity and setParity use it without the lock.
    std::atomic<int> nParity;
    // After construction it is written only under pMutex but read without it. True means that the
    // last connect succeeded and no disconnect followed, not that the mount still answers.
    std::atomic<bool> bLinked;
    // Written under pMutex by startOpenLoopMove and read without it by rateIndexOpenLoopMove.
    std::atomic<int> nOpenLoopRateIndex;
};
