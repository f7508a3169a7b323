#pragma once

#include <string>

#include "basicstringinterface.h"
#include "loggerinterface.h"
#include "mountdriverinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"
#include "basiciniutilinterface.h"

namespace tarvion {

// The plug-in library, loaded through its two entry points only, as the
// observatory program loads it.
class PluginLibrary
{
public:
    PluginLibrary() = default;
    ~PluginLibrary();

    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    bool load(const std::string& strPath, std::string& strError);
    const std::string& path() const { return strPath; }

    // The name the plug-in gives itself.
    std::string name() const;

    // Hands the seven services to a new driver, which owns them from then on
    // (also when the factory fails: they are deleted here then). Null on failure.
    MountDriverInterface* createDriver(int nInstance, SerXInterface* pSerial, TheSkyXFacadeForDriversInterface* pFacade,
                                       SleeperInterface* pSleeper, BasicIniUtilInterface* pSettings,
                                       LoggerInterface* pLogger, MutexInterface* pMutex, TickCountInterface* pTickCount,
                                       std::string& strError);

    // The library beside the executable: <dir>/libTarvion.so, then <dir>/../plugin/libTarvion.so.
    static std::string defaultPath();

private:
    using NameFunction = int (*)(BasicStringInterface&);
    using FactoryFunction = int (*)(const char*, const int&, SerXInterface*, TheSkyXFacadeForDriversInterface*,
                                    SleeperInterface*, BasicIniUtilInterface*, LoggerInterface*, MutexInterface*,
                                    TickCountInterface*, void**);

    void* pHandle = nullptr;
    NameFunction pName = nullptr;
    FactoryFunction pFactory = nullptr;
    std::string strPath;
};

// The interfaces the host uses, from one driver's queryAbstraction.
template <typename T>
T* queryInterface(MountDriverInterface* pDriver, const char* pszName)
{
    void* p = nullptr;
    if (!pDriver || pDriver->queryAbstraction(pszName, &p) != 0)
        return nullptr;
    return static_cast<T*>(p);
}

} // namespace tarvion
