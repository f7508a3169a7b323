#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mountcontrol.h"

namespace tarvion::alpaca {

// What the status section shows, gathered by the handler from the mount.
struct SetupStatus
{
    MountStatus mount;
    std::string nextPort; // the port the next connect opens
    bool siteKnown = false;
    bool hourAngleKnown = false;
    double hourAngle = 0.0; // hours, -12 up to 12
    bool horizonKnown = false;
    double altitude = 0.0; // degrees
    double azimuth = 0.0;  // degrees, north through east
    int pierSide = -1;     // ASCOM's SideOfPier, -1 unknown
    double now = 0.0;      // UNIX seconds of this computer's clock
};

// One row of the status section: the element's id, its label and its text.
struct StatusField
{
    const char* id;
    const char* label;
    std::string text;
};

// The rows in the order shown; the page and its refresh use the same.
std::vector<StatusField> statusFields(const SetupStatus& status);
// The mount's marker in the meridian picture: its hour angle and side.
std::string mountMarkerLabel(const SetupStatus& status);

// Where the page's script reads the status from (a GET, answered as JSON).
constexpr const char* SETUP_STATUS_PATH = "/setup/status";

struct SetupContext
{
    std::string token;
    bool devicePage = false;
    std::string listen;
    bool discovery = false;
    int discoveryPort = 0;
    SetupStatus status;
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
