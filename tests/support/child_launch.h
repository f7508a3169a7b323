// The command line that starts a program this build made. In a cross build the
// program runs under the emulator, which cannot start a foreign child by itself,
// so the emulator's command comes first.
#pragma once

#include <string>
#include <vector>

#ifndef TARVION_CHILD_LAUNCHER
#define TARVION_CHILD_LAUNCHER ""
#endif

namespace tarviontest {

// The emulator and its arguments (empty in a native build), then the program and its arguments.
inline std::vector<std::string> childCommand(const std::string& strProgram, const std::vector<std::string>& args)
{
    std::vector<std::string> command;
    const std::string strLauncher = TARVION_CHILD_LAUNCHER;
    size_t nStart = 0;
    while (nStart < strLauncher.size()) {
        size_t nEnd = strLauncher.find('|', nStart);
        if (nEnd == std::string::npos)
            nEnd = strLauncher.size();
        command.push_back(strLauncher.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    command.push_back(strProgram);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

} // namespace tarviontest
