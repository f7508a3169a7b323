#pragma once

#include <string>

#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "driverrootinterface.h"
#include "loggerinterface.h"
#include "mountdriverinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"

// The two entry points of the plug-in, declared here from the host's side.
extern "C" {
using PlugInNameFn = int (*)(BasicStringInterface& str);
using PlugInFactoryFn = int (*)(const char* pszSelection, const int& nInstanceIndex,
                                SerXInterface* pSerXIn, TheSkyXFacadeForDriversInterface* pTheSkyXIn,
                                SleeperInterface* pSleeperIn, BasicIniUtilInterface* pIniUtilIn,
                                LoggerInterface* pLoggerIn, MutexInterface* pIOMutexIn,
                                TickCountInterface* pTickCountIn, void** ppObjectOut);
}

// The services a host hands to the factory; any may be null.
struct HostServices
{
    SerXInterface* serial = nullptr;
    TheSkyXFacadeForDriversInterface* facade = nullptr;
    SleeperInterface* sleeper = nullptr;
    BasicIniUtilInterface* settings = nullptr;
    LoggerInterface* logger = nullptr;
    MutexInterface* mutex = nullptr;
    TickCountInterface* tickCount = nullptr;
};

// The built plug-in, opened with dlopen as the host opens it. Tests reach the
// driver only through the object the factory hands out and the pointers that
// its queryAbstraction hands out.
class PluginLibrary
{
public:
    // The library of this build, opened once for the whole process.
    static PluginLibrary& instance();
    static const char* builtPath();

    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool loaded() const { return m_name != nullptr && m_factory != nullptr; }
    const std::string& error() const { return m_error; }
    void* handle() const { return m_handle; }
    PlugInNameFn nameEntry() const { return m_name; }
    PlugInFactoryFn factoryEntry() const { return m_factory; }

    // The factory's result code; *out receives what the factory stored
    // (the driver's primary interface), or stays null.
    int create(const HostServices& services, void** out, const char* selection = "", int instance = 0) const;
    // Convenience: the driver, or null when the factory failed.
    MountDriverInterface* create(const HostServices& services, int instance = 0) const;

private:
    void* m_handle = nullptr;
    PlugInNameFn m_name = nullptr;
    PlugInFactoryFn m_factory = nullptr;
    std::string m_error;
};

// queryAbstraction as the host calls it: *out is primed with a non-null value
// so that a driver that forgets to clear it is seen.
struct QueryResult
{
    int code;
    void* pointer;
};
QueryResult queryRaw(DriverRootInterface* root, const char* id);

template <class T>
T* query(DriverRootInterface* root, const char* id)
{
    return static_cast<T*>(queryRaw(root, id).pointer);
}
