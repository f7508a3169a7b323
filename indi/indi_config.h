#pragma once

#include <string>
#include <vector>

namespace tarvion {

// INDI's folder of configurations: ~/.indi.
std::string indiConfigDir();

// INDI's configuration file of the device, where INDI's own functions look for it.
std::string configFile(const char* device);

// One property of an INDI configuration, as INDI prints it.
struct ConfigElement
{
    std::string name;
    std::string text;
};

// The properties of a configuration's text; false when it is none.
bool parseConfig(const std::string& xml, std::vector<ConfigElement>& elements);

} // namespace tarvion
