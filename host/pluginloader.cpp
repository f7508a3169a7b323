/*
 * Finds the plug-in library, opens it, looks up its two entry points and builds drivers through
 * them. A successful load must come before name and createDriver, which otherwise give an empty
 * string and null. The handle and both function pointers are set together or not at all, so a
 * failed load leaves the object ready for another try.
 */
#include "pluginloader.h"

#include <climits>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostservices.h"

namespace tarvion {

namespace {

#ifdef __APPLE__
const char* const LIBRARY_FILE = "libTarvion.dylib";
#else
const char* const LIBRARY_FILE = "libTarvion.so";
#endif

bool isFile(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Falls back to the current directory when the link cannot be read, as on a platform without
// /proc.
std::string executableDir()
{
    char szPath[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    if (n <= 0)
        return ".";
    szPath[n] = 0;
    std::string strPath(szPath);
    const size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? "." : strPath.substr(0, nSlash);
}

} // namespace

// A driver's code lives in this library, so every driver must be gone before this runs.
PluginLibrary::~PluginLibrary()
{
    if (pHandle)
        dlclose(pHandle);
}

std::string PluginLibrary::defaultPath()
{
    const std::string strDir = executableDir();
    const std::string candidates[] = {strDir + "/" + LIBRARY_FILE, strDir + "/../plugin/" + LIBRARY_FILE};
    for (const std::string& strCandidate : candidates) {
        if (isFile(strCandidate))
            return strCandidate;
    }
    // With neither file present a path is still returned, so that load fails with a message naming
    // a place to look.
    return candidates[1];
}

bool PluginLibrary::load(const std::string& strLibrary, std::string& strError)
{
    if (pHandle) {
        strError = "a plug-in is already loaded";
        return false;
    }
    // A bare file name would make dlopen search the system paths instead.
    std::string strOpen = strLibrary.find('/') == std::string::npos ? "./" + strLibrary : strLibrary;
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the plug-in's symbols from serving libraries loaded afterwards.
    pHandle = dlopen(strOpen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pHandle) {
        const char* pszError = dlerror();
        strError = pszError ? pszError : "dlopen failed";
        return false;
    }
    pName = reinterpret_cast<NameFunction>(dlsym(pHandle, "sbPlugInName2"));
    pFactory = reinterpret_cast<FactoryFunction>(dlsym(pHandle, "sbPlugInFactory2"));
    if (!pName || !pFactory) {
        strError = strLibrary + ": sbPlugInName2 or sbPlugInFactory2 missing";
        dlclose(pHandle);
        pHandle = nullptr;
        pName = nullptr;
        pFactory = nullptr;
        return false;
    }
    strPath = strLibrary;
    return true;
}

std::string PluginLibrary::name() const
{
    if (!pName)
        return std::string();
    HostString str;
    pName(str);
    return str.str();
}

MountDriverInterface* PluginLibrary::createDriver(int nInstance, SerXInterface* pSerial,
                                                  TheSkyXFacadeForDriversInterface* pFacade, SleeperInterface* pSleeper,
                                                  BasicIniUtilInterface* pSettings, LoggerInterface* pLogger,
                                                  MutexInterface* pMutex, TickCountInterface* pTickCount,
                                                  std::string& strError)
{
    void* pObject = nullptr;
    int nErr = pFactory ? pFactory("", nInstance, pSerial, pFacade, pSleeper, pSettings, pLogger, pMutex, pTickCount,
                                   &pObject)
                        : -1;
    // A factory that reports success but stores no object counts as a failure too.
    if (nErr != 0 || !pObject) {
        strError = pFactory ? "the plug-in's factory failed" : "no plug-in loaded";
        // Nobody took the services.
        delete pSerial;
        delete pFacade;
        delete pSleeper;
        delete pSettings;
        delete pLogger;
        delete pMutex;
        delete pTickCount;
        return nullptr;
    }
    // The cast from void* adjusts nothing, so the factory must have stored exactly a
    // MountDriverInterface pointer.
    return static_cast<MountDriverInterface*>(pObject);
}

} // namespace tarvion
