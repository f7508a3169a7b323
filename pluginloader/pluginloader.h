#pragma once
// Loads the mount plug-in as the observatory program does: dlopen, then only
// its two entry points, sbPlugInName2 and sbPlugInFactory2. Every program
// around the plug-in (the host, the benchmark, the tests, the INDI driver)
// loads it through this, so the ownership rule of the services lives here.
//
// Typical use:
//
//   tarvion::PluginLibrary library;
//   if (!library.load(tarvion::PluginLibrary::defaultPath()))
//       fail(library.error());
//   tarvion::PluginServices services;
//   services.serial = new MySerial;          // any of the seven may be null
//   ...
//   std::string error;
//   MountDriverInterface* driver = library.createDriver(services, error);
//   if (!driver)
//       fail(error);                         // the services are deleted already
//   auto* slew = tarvion::queryInterface<SlewToInterface>(driver, SlewToInterface_Name);
//   ...
//   delete driver;                           // deletes the services too
//
// The library must outlive every driver it created. Free of Qt; needs only
// the host-interface headers and libdl.

#include <string>

#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mountdriverinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"

namespace tarvion {

// The plug-in's two entry points, declared from the host's side.
extern "C" {
using PlugInNameFn = int (*)(BasicStringInterface& str);
using PlugInFactoryFn = int (*)(const char* pszSelection, const int& nInstanceIndex, SerXInterface* pSerXIn,
                                TheSkyXFacadeForDriversInterface* pTheSkyXIn, SleeperInterface* pSleeperIn,
                                BasicIniUtilInterface* pIniUtilIn, LoggerInterface* pLoggerIn,
                                MutexInterface* pIOMutexIn, TickCountInterface* pTickCountIn, void** ppObjectOut);
}

// The seven services a host hands to the factory, in the factory's order;
// any may be null. A driver built from them owns them and deletes them.
struct PluginServices
{
    SerXInterface* serial = nullptr;
    TheSkyXFacadeForDriversInterface* facade = nullptr;
    SleeperInterface* sleeper = nullptr;
    BasicIniUtilInterface* settings = nullptr;
    LoggerInterface* logger = nullptr;
    MutexInterface* mutex = nullptr;
    TickCountInterface* tickCount = nullptr;
};

// Deletes the services no driver took, and nulls the pointers.
void deleteServices(PluginServices& services);

class PluginLibrary
{
public:
    PluginLibrary() = default;
    // Closes the library: delete its drivers first.
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Opens the library and finds both entry points; false with error() set
    // otherwise. A bare file name is taken from the current folder, never
    // from the system's library paths. Only one load per object.
    bool load(const std::string& path);
    bool loaded() const { return m_factory != nullptr; }
    // Why load() failed.
    const std::string& error() const { return m_error; }
    // The path given to a successful load().
    const std::string& path() const { return m_path; }

    // The name the plug-in gives itself; empty when nothing is loaded.
    std::string name() const;

    // Builds a driver and hands it the services, which it owns from then on.
    // When the factory fails nobody took them: they are deleted here, error
    // says why, and the result is null. Safe from several threads at once.
    MountDriverInterface* createDriver(const PluginServices& services, std::string& error, int instance = 0) const;

    // The factory called as it is, for a caller that checks the plug-in
    // itself: its result code, what it stored in *out, and the services
    // left to the caller whatever happens. -1 when nothing is loaded.
    int callFactory(const PluginServices& services, void** out, const char* selection = "", int instance = 0) const;

    // The raw entry points; null when nothing is loaded.
    PlugInNameFn nameEntry() const { return m_name; }
    PlugInFactoryFn factoryEntry() const { return m_factory; }

    // The library beside the running program: <dir>/libTarvion.so, else
    // <dir>/../plugin/libTarvion.so (the build tree's layout), else
    // <dir>/../lib/tarvion/libTarvion.so (the installed one); the build
    // tree's when none exists.
    static std::string defaultPath();

private:
    void* m_handle = nullptr;
    PlugInNameFn m_name = nullptr;
    PlugInFactoryFn m_factory = nullptr;
    std::string m_path;
    std::string m_error;
};

// One interface of a driver, from its queryAbstraction; null when the driver
// has none by that name.
template <typename T> T* queryInterface(DriverRootInterface* driver, const char* name)
{
    void* p = nullptr;
    if (!driver || driver->queryAbstraction(name, &p) != 0)
        return nullptr;
    return static_cast<T*>(p);
}

} // namespace tarvion
