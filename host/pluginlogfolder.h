#pragma once

#include <string>

#include "pluginloader.h"

namespace tarvion {

// A host's own state folder: $XDG_STATE_HOME/PROGRAM, ~/.local/state/PROGRAM
// without it. Hosts keep their logs and the plug-in's diagnostic log there.
std::string stateFolder(const std::string& strProgram);

// The plug-in opens $HOME/TarvionLog.txt, truncating it, when its driver is
// built. That file belongs to the observatory program's runs, so a host
// builds the driver with HOME naming a folder of the host's own (made if
// need be); without one the plug-in gets no HOME and logs nothing. HOME is
// as it was when this returns; call it before the host starts threads.
MountDriverInterface* createDriverLoggingTo(const PluginLibrary& library, const PluginServices& services,
                                            const std::string& strFolder, std::string& strError);

} // namespace tarvion
