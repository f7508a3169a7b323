#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <indiguiderinterface.h>
#include <inditelescope.h>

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
#include "x2guiinterface.h"

#include "failures.h"
#include "hostedplugin.h"
#include "motion.h"
#include "mountpoll.h"
#include "settingsdialog.h"
#include "timing.h"

namespace tarvion {

class HeadlessDialog;
class HostFacade;
class IniSettingsStore;
class PosixSerialPort;
class ProbingLine;

// An INDI telescope that hosts the plug-in: every mount call goes through the
// plug-in's interfaces, with the stand-alone host's services beneath it.
class TarvionTelescope : public INDI::Telescope, public INDI::GuiderInterface
{
public:
    TarvionTelescope();
    ~TarvionTelescope() override;

    const char* getDefaultName() override;
    bool initProperties() override;
    bool updateProperties() override;
    void ISGetProperties(const char* dev) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n) override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;

    IPState GuideNorth(uint32_t ms) override;
    IPState GuideSouth(uint32_t ms) override;
    IPState GuideEast(uint32_t ms) override;
    IPState GuideWest(uint32_t ms) override;

    // The driver's end: stops a manual move or guide pulse, unlinks and lets the plug-in go.
    // A goto or park in progress runs on to its end in the controller.
    void shutDown();

protected:
    bool Connect() override;
    bool Disconnect() override;
    bool ReadScopeStatus() override;
    bool Goto(double ra, double dec) override;
    bool Sync(double ra, double dec) override;
    bool Abort() override;
    bool Park() override;
    bool UnPark() override;
    bool SetCurrentPark() override;
    bool MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command) override;
    bool MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command) override;
    bool SetSlewRate(int index) override;
    bool SetTrackMode(uint8_t mode) override;
    bool SetTrackEnabled(bool enabled) override;
    bool updateLocation(double latitude, double longitude, double elevation) override;
    bool updateTime(ln_date* utc, double utc_offset) override;
    // INDI's configuration, saved whole or not at all, so a full disk never empties it.
    bool saveConfig(bool silent = false, const char* property = nullptr) override;
    bool saveConfigItems(FILE* fp) override;
    void TimerHit() override;

private:
    using Clock = std::chrono::steady_clock;

    bool loadPlugin();
    void queryInterfaces();

    // Logs one error for a failed plug-in call: its code, meaning and the controller's reply.
    void reportFailure(const char* what, int code);
    // Before a plug-in call whose failure is reported.
    void beginCall();

    // Whether every number of a request may be used; otherwise says why, once, and nothing is used.
    bool numbersAcceptable(const char* name, const double values[], char* names[], int n);
    // What is wrong with the site shown, or with the one given; empty when nothing is.
    std::string locationProblem() const;
    std::string locationProblem(double latitude, double longitude) const;

    // Settings through the plug-in's dialog.
    // Shows the plug-in's record in the settings properties.
    bool readSettings(bool announce = true);
    bool applySetting(const char* name, double values[], char* names[], int n);
    bool applySetting(const char* name, ISState* states, char* names[], int n);
    // After a dialog: says that the plug-in's store could not save what it wrote; true when so.
    bool reportStoreFailure(const char* label);
    void tellStartNotes();
    void showSettings(HeadlessDialog& dialog);
    void defineSettings();
    void redefineSettings();

    // The port: the serial ports present, and the one used (checked, and kept while connected).
    void initSystemPorts();
    void markSystemPort();
    bool usePort(const std::string& port);

    // Motion helpers.
    bool moveAxis(int direction, bool start);
    IPState guide(int direction, uint32_t ms);
    void endPulse();
    static void onPulseTimer(void* context);
    // Ends a running manual move and guide pulse (the waiting one too), and
    // shows them ended; the first half before a goto, park or abort, the
    // second after it.
    void stopMotion();
    void showManualStop();
    void showManualStopped();
    bool applyTracking(bool enabled, int mode);
    void showTracking(bool on, double raRate);
    void showPierSide(double ra, bool beyondThePole);
    void followMotion(const MountPoll::Result& polled);
    void clearRefusal();

    // Polls: kept from start to start, never over a pulse's end, fewer while
    // the controller is silent.
    void schedulePoll();
    static void onPollTimer(void* context);
    void runPoll();
    void armTimer(int& timer, Clock::time_point when, void (*callback)(void*));
    void pollFailed(const MountPoll::Result& polled, bool silent);

    // A lost line (cable pulled, adapter or controller gone): true when the
    // code says so, after it has been handled once.
    bool lineLost(int code);
    void setWireTrace(bool on);

    // The plug-in and the services handed to it (the driver owns the services).
    HostedPlugin plugin;
    std::string pluginError;
    MountDriverInterface* mount = nullptr;
    LinkInterface* link = nullptr;
    SyncMountInterface* syncer = nullptr;
    SlewToInterface* slewer = nullptr;
    AsymmetricalEquatorialInterface* gem = nullptr;
    OpenLoopMoveInterface* mover = nullptr;
    TrackingRatesInterface* tracking = nullptr;
    ParkInterface* parker = nullptr;
    UnparkInterface* unparker = nullptr;
    SerialPortParams2Interface* portParams = nullptr;
    ModalSettingsDialogInterface* settingsDialog = nullptr;
    HostFacade* facade = nullptr;
    IniSettingsStore* store = nullptr;
    PosixSerialPort* serial = nullptr;
    ProbingLine* line = nullptr;
    std::unique_ptr<MountPoll> poller;
    CallReport report;
    // The plug-in's settings through its own dialog, without a window.
    SettingsDialog dialogs{report};
    // Warnings about the plug-in's stored settings, for the first clients.
    std::vector<std::string> startNotes;
    int startNotesTold = 0;
    bool lastTrackingOn = false;
    bool trackingChangeAsked = false;

    // Motion state: what runs, and how it ends (shared with every host).
    std::unique_ptr<MountMotion> motion;
    int pulseTimer = -1;
    int stoppedPulse = -1;
    int stoppedMove = -1;
    bool siteKnown = false;
    bool ownPropertiesDefined = false;
    bool unservedNoted = false;
    bool diagonalNoted = false;
    bool gotoRefused = false;
    bool pollFailing = false;
    int pluginLevel = 0;

    // Poll timing.
    PollTiming timing;
    int pollTimer = -1;
    bool lineGone = false;

    // The byte trace of the serial line, off until a client asks for it.
    ISwitchVectorProperty WireTraceSP;
    ISwitch WireTraceS[2];

    // The port the plug-in links on, as INDI clients name it.
    ITextVectorProperty PortTP;
    IText PortT[1]{};
    std::vector<std::string> systemPorts;
    // Said when no serial port was present to offer.
    std::string noPortNote;
    ISwitchVectorProperty SystemPortsSP{};
    std::vector<ISwitch> SystemPortsS;

    // The plug-in's settings.
    ISwitchVectorProperty MeridianSP;
    ISwitch MeridianS[4];
    INumberVectorProperty LimitsNP;
    INumber LimitsN[3];
    INumberVectorProperty RateNP[4];
    INumber RateN[4][2];
    ISwitchVectorProperty StartupSP;
    ISwitch StartupS[2];
    // "Current": the controller's park position becomes where the mount points.
    ISwitchVectorProperty ParkCurrentSP;
    ISwitch ParkCurrentS[1];
    ITextVectorProperty FirmwareTP;
    IText FirmwareT[1]{};
};

} // namespace tarvion
