#pragma once

#include <string>

namespace tarvion {

// A host's own state folder: $XDG_STATE_HOME/PROGRAM, ~/.local/state/PROGRAM
// without it. Hosts keep their logs and the plug-in's diagnostic log there.
std::string stateFolder(const std::string& strProgram);

} // namespace tarvion
