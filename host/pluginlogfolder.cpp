/*
 * Works out a host's state folder and builds the plug-in's driver while HOME points to a chosen
 * folder. The change of HOME is process-wide and lasts only for the factory call.
 */
#include "pluginlogfolder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarvion {

namespace {

// HOME names the folder while it lives, then is put back.
class HomeAs
{
public:
    explicit HomeAs(const std::string& strFolder)
    {
        const char* pszHome = std::getenv("HOME");
        // Kept apart from the text, so that an unset HOME is not put back as an empty one.
        bHadHome = pszHome != nullptr;
        if (pszHome)
            strHome = pszHome;
        if (strFolder.empty())
            unsetenv("HOME");
        else
            setenv("HOME", strFolder.c_str(), 1);
    }
    ~HomeAs()
    {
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

// Only composes the path and creates nothing. An empty variable counts as unset; with neither set
// the result is ./.local/state/ plus the program name.
std::string stateFolder(const std::string& strProgram)
{
    const char* pszState = std::getenv("XDG_STATE_HOME");
    if (pszState && *pszState)
        return std::string(pszState) + "/" + strProgram;
    const char* pszHome = std::getenv("HOME");
    return std::string(pszHome && *pszHome ? pszHome : ".") + "/.local/state/" + strProgram;
}

MountDriverInterface* createDriverLoggingTo(const PluginLibrary& library, const PluginServices& services,
                                            const std::string& strFolder, std::string& strError)
{
    std::string strUsable = strFolder;
    std::error_code ec;
    // create_directories returns false for a folder that already exists, so that case is tested
    // first.
    if (!strUsable.empty() && !std::filesystem::is_directory(strUsable, ec) &&
        !std::filesystem::create_directories(strUsable, ec))
        strUsable.clear();
    // Must outlive the createDriver call; its destructor restores HOME after the driver is built.
    HomeAs home(strUsable);
    return library.createDriver(services, strError);
}

} // namespace tarvion
