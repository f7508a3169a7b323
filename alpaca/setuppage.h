#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mountcontrol.h"

namespace tarvion::alpaca {

struct SetupContext
{
    std::string token;
    bool devicePage = false;
    std::string listen;
    bool discovery = false;
    int discoveryPort = 0;
    bool connected = false;
    std::string uniqueId;
    std::vector<std::string> rateNames;
    std::string notice;  // what the last change did
    std::string problem; // why it was refused
};

// The settings form: the plug-in's fourteen settings grouped as its dialog
// groups them, the port and the site. Self-contained (no outside resources).
std::string renderSetupPage(const MountSettings& settings, const Site& site, const SetupContext& context);

// Reads a submitted form into a change of the settings and the site; false
// with strProblem naming the field and its range.
bool parseSetupForm(const std::vector<std::pair<std::string, std::string>>& form, const MountSettings& current,
                    SettingsChange& change, Site& site, std::string& strProblem);

// Text made safe for HTML.
std::string escapeHtml(const std::string& text);

} // namespace tarvion::alpaca
