#pragma once

#include <string>

#include "asymmetricalequatorialinterface.h"
#include "linkinterface.h"
#include "modalsettingsdialoginterface.h"
#include "mountdriverinterface.h"
#include "openloopmoveinterface.h"
#include "parkinterface.h"
#include "pluginloader.h"
#include "serialportparams2interface.h"
#include "slewtointerface.h"
#include "syncmountinterface.h"
#include "trackingratesinterface.h"
#include "unparkinterface.h"

namespace tarvion {

// The driver's interfaces as every host uses them, asked for once.
struct PluginInterfaces
{
    MountDriverInterface* pMount = nullptr;
    LinkInterface* pLink = nullptr;
    SyncMountInterface* pSync = nullptr;
    SlewToInterface* pSlew = nullptr;
    AsymmetricalEquatorialInterface* pGem = nullptr;
    OpenLoopMoveInterface* pMove = nullptr;
    TrackingRatesInterface* pTracking = nullptr;
    ParkInterface* pPark = nullptr;
    UnparkInterface* pUnpark = nullptr;
    SerialPortParams2Interface* pPort = nullptr;
    ModalSettingsDialogInterface* pDialog = nullptr;

    static PluginInterfaces of(MountDriverInterface* pDriver);
    // The name of the first interface a telescope host needs that the driver
    // lacks; null when it has them all.
    const char* missing() const;
};

// A driver's services as every host here builds them: the four that differ
// from host to host as given (any may be null), a new sleeper, mutex and tick
// count for the rest.
PluginServices hostServices(SerXInterface* pSerial, TheSkyXFacadeForDriversInterface* pFacade,
                            BasicIniUtilInterface* pSettings, LoggerInterface* pLogger);

// The plug-in opens $HOME/TarvionLog.txt, truncating it, when its driver is
// built. That file belongs to the observatory program's runs, so a host
// builds the driver with HOME naming a folder of the host's own (made if
// need be); without one the plug-in gets no HOME and logs nothing. HOME is
// as it was when this returns; call it before the host starts threads.
MountDriverInterface* createDriverLoggingTo(const PluginLibrary& library, const PluginServices& services,
                                            const std::string& strFolder, std::string& strError);

// The plug-in as a host holds it: the library, the one driver built on the
// host's services, and its interfaces. The driver owns the services it was
// handed and deletes them with itself.
class HostedPlugin
{
public:
    HostedPlugin() = default;
    // The plug-in built beside the host (see PluginLibrary::defaultPath).
    static std::string defaultPath() { return PluginLibrary::defaultPath(); }
    // Unlinks (after the host's own stop) and deletes the driver.
    ~HostedPlugin();
    HostedPlugin(const HostedPlugin&) = delete;
    HostedPlugin& operator=(const HostedPlugin&) = delete;

    // Loads the library at strPath and builds the driver; false with
    // strError (the services are deleted then). With bTelescope, a driver
    // that lacks an interface a telescope host needs is refused.
    bool load(const std::string& strPath, const PluginServices& services, const std::string& strLogFolder,
              bool bTelescope, std::string& strError);
    // The same in two steps, so that a host makes its services (and touches
    // its files) only once the library is there.
    bool open(const std::string& strPath, std::string& strError);
    bool build(const PluginServices& services, const std::string& strLogFolder, bool bTelescope, std::string& strError);

    bool loaded() const { return ifs.pMount != nullptr; }
    // The plug-in's own name, from its first entry point.
    std::string name() const { return library.name(); }
    const PluginInterfaces& interfaces() const { return ifs; }
    MountDriverInterface* driver() const { return ifs.pMount; }
    bool linked() const { return ifs.pLink && ifs.pLink->isLinked(); }
    // The port the plug-in links on (its stored one, or a host's override).
    std::string portName() const;

    // Unlinks when linked and deletes the driver; the host stops what it
    // started before. Safe to call twice.
    void end();

private:
    PluginLibrary library;
    std::string strPath;
    PluginInterfaces ifs;
};

} // namespace tarvion
