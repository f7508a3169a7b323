/*
 * Builds a program's state folder path from the environment alone; an empty variable counts as
 * unset, and no folder is created.
 */
#include "pluginlogfolder.h"

#include <cstdlib>

namespace tarvion {

std::string stateFolder(const std::string& strProgram)
{
    const char* pszState = std::getenv("XDG_STATE_HOME");
    if (pszState && *pszState)
        return std::string(pszState) + "/" + strProgram;
    const char* pszHome = std::getenv("HOME");
    return std::string(pszHome && *pszHome ? pszHome : ".") + "/.local/state/" + strProgram;
}

} // namespace tarvion
