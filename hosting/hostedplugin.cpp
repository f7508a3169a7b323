/*
 * Holds one plug-in driver from library load to deletion, together with the interfaces it offers.
 * open() must succeed before build(), and load() runs the two in turn. build() creates the driver
 * while HOME is swapped, queries its interfaces and stores them in ifs only once the driver is
 * accepted, so a non-null ifs.pMount doubles as the loaded flag. end() tests that flag, unlinks,
 * deletes the driver and clears ifs.
 */
#include "hostedplugin.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "hostservices.h"

namespace tarvion {

namespace {

// HOME names the folder while it lives, then is put back.
class HomeAs
{
public:
    // The environment belongs to the whole process, so other code sees the swapped HOME too for as
    // long as this object lives.
    explicit HomeAs(const std::string& strFolder)
    {
        const char* pszHome = std::getenv("HOME");
        bHadHome = pszHome != nullptr;
        // Copied at once, since the setenv() or unsetenv() below may invalidate the pointer
        // getenv() returned.
        if (pszHome)
            strHome = pszHome;
        if (strFolder.empty())
            unsetenv("HOME");
        else
            setenv("HOME", strFolder.c_str(), 1);
    }
    ~HomeAs()
    {
        // The flag tells an unset HOME from an empty one; strHome is empty in both cases.
        if (bHadHome)
            setenv("HOME", strHome.c_str(), 1);
        else
            unsetenv("HOME");
    }
    HomeAs(const HomeAs&) = delete;
    HomeAs& operator=(const HomeAs&) = delete;

private:
    bool bHadHome = false;
    std::string strHome;
};

} // namespace

PluginInterfaces PluginInterfaces::of(MountDriverInterface* pDriver)
{
    PluginInterfaces ifs;
    ifs.pMount = pDriver;
    // With no driver every pointer stays null, and missing() then names LinkInterface_Name.
    if (!pDriver)
        return ifs;
    ifs.pLink = queryInterface<LinkInterface>(pDriver, LinkInterface_Name);
    ifs.pSync = queryInterface<SyncMountInterface>(pDriver, SyncMountInterface_Name);
    ifs.pSlew = queryInterface<SlewToInterface>(pDriver, SlewToInterface_Name);
    ifs.pGem = queryInterface<AsymmetricalEquatorialInterface>(pDriver, AsymmetricalEquatorialInterface_Name);
    ifs.pMove = queryInterface<OpenLoopMoveInterface>(pDriver, OpenLoopMoveInterface_Name);
    ifs.pTracking = queryInterface<TrackingRatesInterface>(pDriver, TrackingRatesInterface_Name);
    ifs.pPark = queryInterface<ParkInterface>(pDriver, ParkInterface_Name);
    ifs.pUnpark = queryInterface<UnparkInterface>(pDriver, UnparkInterface_Name);
    ifs.pPort = queryInterface<SerialPortParams2Interface>(pDriver, SerialPortParams2Interface_Name);
    ifs.pDialog = queryInterface<ModalSettingsDialogInterface>(pDriver, ModalSettingsDialogInterface_Name);
    return ifs;
}

const char* PluginInterfaces::missing() const
{
    // The table's order decides which name is reported: a driver without slew and park interfaces
    // is reported for slew alone. pMount is not in it, as the driver itself is not queried for.
    const struct
    {
        const void* pInterface;
        const char* pszName;
    } table[] = {
        {pLink, LinkInterface_Name},
        {pSync, SyncMountInterface_Name},
        {pSlew, SlewToInterface_Name},
        {pGem, AsymmetricalEquatorialInterface_Name},
        {pMove, OpenLoopMoveInterface_Name},
        {pTracking, TrackingRatesInterface_Name},
        {pPark, ParkInterface_Name},
        {pUnpark, UnparkInterface_Name},
        {pPort, SerialPortParams2Interface_Name},
        {pDialog, ModalSettingsDialogInterface_Name},
    };
    for (const auto& entry : table) {
        if (!entry.pInterface)
            return entry.pszName;
    }
    return nullptr;
}

PluginServices hostServices(SerXInterface* pSerial, TheSkyXFacadeForDriversInterface* pFacade,
                            BasicIniUtilInterface* pSettings, LoggerInterface* pLogger)
{
    PluginServices services;
    services.serial = pSerial;
    services.facade = pFacade;
    // The sleeper, mutex and tick count are allocated on each call, so one result must go to one
    // driver or to deleteServices().
    services.sleeper = new HostSleeper();
    services.settings = pSettings;
    services.logger = pLogger;
    services.mutex = new HostMutex();
    services.tickCount = new HostTickCount();
    return services;
}

MountDriverInterface* createDriverLoggingTo(const PluginLibrary& library, const PluginServices& services,
                                            const std::string& strFolder, std::string& strError)
{
    std::string strUsable = strFolder;
    std::error_code ec;
    // create_directories() returns false both on failure and when there was nothing to create, so
    // the folder is tested first; otherwise an existing one would be cleared here and HOME unset.
    if (!strUsable.empty() && !std::filesystem::is_directory(strUsable, ec) &&
        !std::filesystem::create_directories(strUsable, ec))
        strUsable.clear();
    // Must stay a named local: it lives until createDriver() has returned, and its destructor then
    // restores HOME.
    HomeAs home(strUsable);
    return library.createDriver(services, strError);
}

HostedPlugin::~HostedPlugin()
{
    // Runs before the members are destroyed, so the library object still exists while the driver's
    // code unlinks and deletes.
    end();
}

bool HostedPlugin::load(const std::string& strPathIn, const PluginServices& services, const std::string& strLogFolder,
                        bool bTelescope, std::string& strError)
{
    if (!open(strPathIn, strError)) {
        // No driver exists yet to own the services. The copy holds the caller's own pointers,
        // which must not be used after this. open() by itself never touches services.
        PluginServices unused = services;
        deleteServices(unused);
        return false;
    }
    return build(services, strLogFolder, bTelescope, strError);
}

bool HostedPlugin::open(const std::string& strPathIn, std::string& strError)
{
    strPath = strPathIn;
    if (library.load(strPath))
        return true;
    strError = "cannot load the plug-in " + strPath + ": " + library.error();
    return false;
}

bool HostedPlugin::build(const PluginServices& services, const std::string& strLogFolder, bool bTelescope,
                         std::string& strError)
{
    std::string strWhy;
    // The plug-in's diagnostic log goes to the host's own folder, never to the observatory program's.
    MountDriverInterface* pDriver = createDriverLoggingTo(library, services, strLogFolder, strWhy);
    if (!pDriver) {
        strError = "the plug-in " + strPath + " made no driver: " + strWhy;
        return false;
    }
    // Kept local until the check passes, so a refused driver never makes loaded() true.
    const PluginInterfaces found = PluginInterfaces::of(pDriver);
    if (bTelescope && found.missing()) {
        strError = "the plug-in " + strPath + " lacks " + found.missing() + ", which a telescope needs";
        // The services go with the driver, so the caller must not delete them again.
        delete pDriver;
        return false;
    }
    ifs = found;
    return true;
}

std::string HostedPlugin::portName() const
{
    HostString port;
    if (ifs.pPort)
        ifs.pPort->portName(port);
    return port.str();
}

void HostedPlugin::end()
{
    if (!ifs.pMount)
        return;
    // The link interface belongs to the driver, so unlinking has to come before the delete.
    if (linked())
        ifs.pLink->terminateLink();
    // The driver deletes the services it was handed.
    delete ifs.pMount;
    ifs = PluginInterfaces();
}

} // namespace tarvion
