#include "tarvion_telescope.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <indicom.h>
#include <indidriver.h>
#include <indistandardproperty.h>
#include <libnova/julian_day.h>
#include <lilxml.h>

#include "dialogwidgets.h"
#include "facade.h"
#include "failures.h"
#include "filereplace.h"
#include "headlessdialog.h"
#include "hostservices.h"
#include "indi_config.h"
#include "indi_logger.h"
#include "pluginlogfolder.h"
#include "portdiscovery.h"
#include "probingline.h"
#include "serialport.h"
#include "settings_properties.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "site.h"
#include "sky_clock.h"
#include "trackingrates.h"
#include "valueranges.h"

namespace tarvion {

namespace {

const char* const DEVICE_NAME = "Tarvion";
const char* const SETTINGS_TAB = "Tarvion Settings";
// The store file beside INDI's own configuration.
const char* const STORE_FILE = "Tarvion_settings.ini";
// The driver's state folder, which holds the plug-in's diagnostic log.
const char* const LOG_FOLDER = "indi_tarvion_telescope";
// A test runs the driver's sky clock as fast as the simulator's: "SPEED,EPOCH",
// EPOCH being the UNIX time at which both clocks read real time.
const char* const SKY_CLOCK_VARIABLE = "TARVION_INDI_SKY_CLOCK";
// A test offers the driver ports of its own: a folder standing in for the root of /dev.
const char* const PORT_ROOT_VARIABLE = "TARVION_INDI_PORT_ROOT";
// The name a USB-serial adapter usually comes up under, shown before any port is known.
const char* const USUAL_PORT = "/dev/ttyUSB0";
const char* const SYSTEM_PORTS = "SYSTEM_PORTS";

using dialog::LIMIT_WIDGETS;
using dialog::MERIDIAN_WIDGETS;
using dialog::SET_PARK_EVENT;
using dialog::STARTUP_WIDGETS;

// The limits' elements, in the order of LIMIT_WIDGETS.
const Value LIMIT_VALUES[3] = {Value::EastLimit, Value::WestLimit, Value::FlipHour};

// Every number a client or INDI's configuration may set, with the range it is
// held to before anything uses it. Numbers not listed must still be finite.
struct NumberCheck
{
    const char* property;
    const char* element;
    Value value;
    const char* name;
};
const NumberCheck NUMBER_CHECKS[] = {
    {"EQUATORIAL_EOD_COORD", "RA", Value::Ra, "RA"},
    {"EQUATORIAL_EOD_COORD", "DEC", Value::Dec, "Dec"},
    {"GEOGRAPHIC_COORD", "LAT", Value::Latitude, "latitude"},
    {"GEOGRAPHIC_COORD", "LONG", Value::LongitudeEast, "longitude"},
    {"TARVION_LIMITS", "EAST", Value::EastLimit, "east limit"},
    {"TARVION_LIMITS", "WEST", Value::WestLimit, "west limit"},
    {"TARVION_LIMITS", "FLIP_HOUR", Value::FlipHour, "flip hour"},
    {"TARVION_GUIDE_RATE", "RA", Value::GuideRate, "guide rate RA"},
    {"TARVION_GUIDE_RATE", "DEC", Value::GuideRate, "guide rate Dec"},
    {"TARVION_CENTRE_RATE", "RA", Value::MotionRate, "centre rate RA"},
    {"TARVION_CENTRE_RATE", "DEC", Value::MotionRate, "centre rate Dec"},
    {"TARVION_FIND_RATE", "RA", Value::MotionRate, "find rate RA"},
    {"TARVION_FIND_RATE", "DEC", Value::MotionRate, "find rate Dec"},
    {"TARVION_SLEW_RATE", "RA", Value::MotionRate, "slew rate RA"},
    {"TARVION_SLEW_RATE", "DEC", Value::MotionRate, "slew rate Dec"},
    {"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_N", Value::GuidePulse, "guide pulse north"},
    {"TELESCOPE_TIMED_GUIDE_NS", "TIMED_GUIDE_S", Value::GuidePulse, "guide pulse south"},
    {"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_E", Value::GuidePulse, "guide pulse east"},
    {"TELESCOPE_TIMED_GUIDE_WE", "TIMED_GUIDE_W", Value::GuidePulse, "guide pulse west"},
    {"POLLING_PERIOD", "PERIOD_MS", Value::PollPeriod, "polling period"},
};

// Empty when the element's value may be used, else what is wrong with it.
std::string numberProblem(const char* property, const char* element, double value)
{
    // A null element name matches no row and falls through to the check for a finite number.
    for (const NumberCheck& check : NUMBER_CHECKS) {
        if (!strcmp(property, check.property) && element && !strcmp(element, check.element))
            return checkValue(check.value, value, check.name);
    }
    // Catches NaN and both infinities, which would otherwise pass on to INDI's own handling for a
    // property without a row.
    if (!std::isfinite(value))
        return std::string(element ? element : "?") + " is not a finite number";
    return std::string();
}

// The client's time zone, hours from UTC, as the world's zones span it.
const double UTC_OFFSET_MIN = -12.0;
// Both ends belong to the range: 14 is taken, 14.5 is refused.
const double UTC_OFFSET_MAX = 14.0;

// Empty when the UTC offset's text is a number of hours a zone can have.
std::string utcOffsetProblem(const char* text)
{
    const std::string shown = text ? text : "";
    // strtod leaves end at the first character it could not use. "5.5" ends at the terminator and
    // passes; "5h" stops at the h and is refused; a text without digits leaves end at its start.
    // "nan" and "inf" are read as numbers, so the test for a finite value has to follow. A null
    // text is caught before end is looked at.
    char* end = nullptr;
    const double hours = text ? std::strtod(text, &end) : NAN;
    char range[48];
    snprintf(range, sizeof(range), "%g to %g h", UTC_OFFSET_MIN, UTC_OFFSET_MAX);
    if (!text || end == text || *end != 0 || !std::isfinite(hours))
        return "UTC offset \"" + shown + "\" is not a number (it takes " + range + ")";
    if (hours < UTC_OFFSET_MIN || hours > UTC_OFFSET_MAX)
        return "UTC offset " + shown + " is outside " + range;
    return std::string();
}

// The INDI track-mode switches, in the order they are added.
const TrackMode TRACK_MODES[3] = {TrackMode::Sidereal, TrackMode::Solar, TrackMode::Lunar};

// Indexed directly with the plug-in's direction numbers, so the order must stay that of
// MountDriverInterface's directions.
const char* const DIRECTION_NAMES[4] = {"north", "south", "east", "west"};

// How long an error report waits for the rest of a refusal the plug-in read only the start of.

INDI_EQ_AXIS axisOf(int direction)
{
    return MountMotion::isNorthSouth(direction) ? AXIS_DE : AXIS_RA;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A trace line as a client's panel shows it. KStars shows messages as rich
// text, where "<" starts markup and "&" an entity: so commands are marked TX
// and replies RX, a byte the trace shows as <06> becomes \x06, and any other
// "<" or "&" \x3C or \x26.
std::string panelTraceLine(const std::string& line)
{
    // Example: "12:00 > <06>A&B" becomes "12:00 TX \x06A\x26B". The text before the marker is
    // copied as it stands; the escaping starts behind it.
    std::string out;
    out.reserve(line.size() + 8);
    size_t start = 0;
    const size_t sent = line.find(" > ");
    const size_t received = line.find(" < ");
    // find() gives npos, the largest size_t, for a marker that is missing, so the minimum is the
    // one present, or the earlier one when both are. A reply whose data holds " > " is thus still
    // marked RX, because its own marker comes first.
    const size_t marker = std::min(sent, received);
    if (marker != std::string::npos) {
        out = line.substr(0, marker) + (marker == sent ? " TX " : " RX ");
        start = marker + 3;
    }
    for (size_t i = start; i < line.size(); i++) {
        const char c = line[i];
        // The length test keeps the look-ahead inside the line: in a line that ends with "<06" the
        // "<" is escaped as a plain character instead. The i += 3 below, with the loop's own step,
        // passes over the four characters of "<06>".
        if (c == '<' && i + 3 < line.size() && isHexDigit(line[i + 1]) && isHexDigit(line[i + 2]) &&
            line[i + 3] == '>') {
            out += "\\x";
            out += line[i + 1];
            out += line[i + 2];
            i += 3;
        } else if (c == '<') {
            out += "\\x3C";
        } else if (c == '&') {
            out += "\\x26";
        } else {
            out += c;
        }
    }
    return out;
}

std::shared_ptr<SkyClock> makeSkyClock(std::string& note)
{
    const char* text = std::getenv(SKY_CLOCK_VARIABLE);
    if (!text || !*text)
        return std::make_shared<SkyClock>(1.0);
    double speed = 1.0;
    double epoch = 0.0;
    if (!parseSkyClock(text, speed, epoch)) {
        note = std::string(SKY_CLOCK_VARIABLE) + " is not SPEED,EPOCH: the sky clock runs in real time";
        return std::make_shared<SkyClock>(1.0);
    }
    note = "sky clock x" + std::to_string(speed) + " (test option)";
    return skyClockSince(speed, epoch);
}

std::string portRoot()
{
    const char* root = std::getenv(PORT_ROOT_VARIABLE);
    return root ? root : "";
}

} // namespace

TarvionTelescope::TarvionTelescope()
{
    setVersion(1, 0);
    // INDI's own serial and network connections stay out of it: the plug-in opens the port itself,
    // under the name Connect() gives it.
    setTelescopeConnection(CONNECTION_NONE);
    // Needed before loadPlugin(), which builds the logger that writes at this level.
    pluginLevel = INDI::Logger::getInstance().addDebugLevel("Plug-in log", "PLUGIN");
    // The result is not looked at here: the reason for a failure is kept in pluginError, which
    // ISGetProperties() tells the client and Connect() repeats when it refuses.
    loadPlugin();
}

TarvionTelescope::~TarvionTelescope()
{
    shutDown();
}

void TarvionTelescope::shutDown()
{
    if (!mount)
        return;
    if (link && link->isLinked()) {
        stopMotion();
        link->terminateLink();
    }
    if (pollTimer >= 0)
        IERmTimer(pollTimer);
    pollTimer = -1;
    motion.reset();
    poller.reset();
    // The driver deletes the services it was handed.
    plugin.end();
    mount = nullptr;
    link = nullptr;
    syncer = nullptr;
    slewer = nullptr;
    gem = nullptr;
    mover = nullptr;
    tracking = nullptr;
    parker = nullptr;
    unparker = nullptr;
    portParams = nullptr;
    settingsDialog = nullptr;
    facade = nullptr;
    serial = nullptr;
    line = nullptr;
    store = nullptr;
}

const char* TarvionTelescope::getDefaultName()
{
    return DEVICE_NAME;
}

bool TarvionTelescope::loadPlugin()
{
    if (!plugin.open(HostedPlugin::defaultPath(), pluginError))
        return false;
    std::string clockNote;
    auto clock = makeSkyClock(clockNote);

    line = new ProbingLine(std::make_unique<PosixSerialPort>());
    serial = &line->serial();
    report = CallReport(serial);
    // The port says a refused low-latency request once per port: the user
    // can mend that. What it set or could not set is for the debug log.
    serial->setNotices([this](bool warning, const std::string& text) {
        if (warning)
            LOGF_WARN("Serial %s", text.c_str());
        else
            LOGF_DEBUG("Serial %s", text.c_str());
    });

    // Until a client gives the site, hour angles are worked out for the default one (said at connect).
    // The dialog runs without a window: the session in hand fills and accepts it.
    facade = new HostFacade(clock, DEFAULT_SITE_LATITUDE, DEFAULT_SITE_LONGITUDE_EAST, dialogs.factory());

    std::error_code ec;
    std::filesystem::create_directories(indiConfigDir(), ec);
    store = new IniSettingsStore(indiConfigDir() + "/" + STORE_FILE);
    auto* logger = new IndiLogger([this](const char* line) { DEBUGFDEVICE(getDeviceName(), pluginLevel, "%s", line); });

    const PluginServices services = hostServices(line, facade, store, logger);
    // The plug-in's diagnostic log goes to the driver's own folder, never to the observatory program's.
    if (!plugin.build(services, stateFolder(LOG_FOLDER), false, pluginError)) {
        serial = nullptr;
        line = nullptr;
        facade = nullptr;
        store = nullptr;
        return false;
    }
    mount = plugin.driver();
    queryInterfaces();
    dialogs.attach(settingsDialog, store);
    const std::vector<std::string> loadNotes = store->loadNotes();
    startNotes.insert(startNotes.end(), loadNotes.begin(), loadNotes.end());
    poller = std::make_unique<MountPoll>(MountPoll::Interfaces::of(mount, facade));
    // INDI guides whatever the tracking state.
    motion = std::make_unique<MountMotion>(plugin.interfaces(), *poller, report, MountMotion::Policy());
    if (!clockNote.empty())
        LOGF_INFO("%s", clockNote.c_str());
    return true;
}

void TarvionTelescope::queryInterfaces()
{
    const PluginInterfaces& ifs = plugin.interfaces();
    link = ifs.pLink;
    syncer = ifs.pSync;
    slewer = ifs.pSlew;
    gem = ifs.pGem;
    mover = ifs.pMove;
    tracking = ifs.pTracking;
    parker = ifs.pPark;
    unparker = ifs.pUnpark;
    portParams = ifs.pPort;
    settingsDialog = ifs.pDialog;
}

bool TarvionTelescope::initProperties()
{
    uint32_t caps = 0;
    if (slewer)
        caps |= TELESCOPE_CAN_GOTO;
    if (syncer)
        caps |= TELESCOPE_CAN_SYNC;
    if (mount)
        caps |= TELESCOPE_CAN_ABORT | TELESCOPE_HAS_TIME | TELESCOPE_HAS_LOCATION;
    if (parker && unparker)
        caps |= TELESCOPE_CAN_PARK;
    if (gem)
        caps |= TELESCOPE_HAS_PIER_SIDE;
    if (tracking)
        caps |= TELESCOPE_HAS_TRACK_MODE | TELESCOPE_CAN_CONTROL_TRACK;
    const int rates = mover ? mover->rateCountOpenLoopMove() : 0;
    SetTelescopeCapability(caps, static_cast<uint8_t>(rates >= 4 && rates <= 255 ? rates : 0));

    INDI::Telescope::initProperties();
    // INDI shows the site of its configuration before anything checked it.
    const std::string siteProblem = locationProblem();
    if (!siteProblem.empty()) {
        LOGF_WARN("INDI's configuration holds a bad site (GEOGRAPHIC_COORD): %s. Not used; set the site again.",
                  siteProblem.c_str());
        for (auto& element : LocationN)
            element.value = 0.0;
    } else {
        LocationN[LOCATION_LONGITUDE].value = indiLongitudeEast(LocationN[LOCATION_LONGITUDE].value);
    }

    // The rate names are the plug-in's.
    for (int i = 0; mover && i < SlewRateSP.nsp; i++) {
        char name[MAXINDILABEL] = {0};
        if (mover->rateNameFromIndexOpenLoopMove(i, name, static_cast<int>(sizeof(name))) == 0 && name[0]) {
            name[sizeof(name) - 1] = 0;
            snprintf(SlewRateS[i].label, sizeof(SlewRateS[i].label), "%s", name);
        }
    }
    if (SlewRateSP.nsp > 0) {
        IUResetSwitch(&SlewRateSP);
        SlewRateS[SlewRateSP.nsp / 2].s = ISS_ON;
    }

    AddTrackMode("TRACK_SIDEREAL", "Sidereal", true);
    AddTrackMode("TRACK_SOLAR", "Solar");
    AddTrackMode("TRACK_LUNAR", "Lunar");

    SetParkDataType(PARK_NONE);
    initGuiderProperties(getDeviceName(), GUIDE_TAB);
    setDriverInterface(getDriverInterface() | GUIDER_INTERFACE);

    IUFillText(&PortT[0], "PORT", "Port", "");
    IUFillTextVector(&PortTP, PortT, 1, getDeviceName(), INDI::SP::DEVICE_PORT, "Ports", CONNECTION_TAB, IP_RW, 60,
                     IPS_IDLE);
    if (portParams) {
        HostString port;
        portParams->portName(port);
        IUSaveText(&PortT[0], port.str().c_str());
    }
    initSystemPorts();

    IUFillText(&FirmwareT[0], "VERSION", "Firmware", "");
    IUFillTextVector(&FirmwareTP, FirmwareT, 1, getDeviceName(), "TARVION_FIRMWARE", "Controller", INFO_TAB, IP_RO, 60,
                     IPS_IDLE);

    IUFillSwitch(&ParkCurrentS[0], "PARK_CURRENT", "Current", ISS_OFF);
    IUFillSwitchVector(&ParkCurrentSP, ParkCurrentS, 1, getDeviceName(), "TELESCOPE_PARK_OPTION", "Park Options",
                       SITE_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);

    IUFillSwitch(&MeridianS[0], "STOP", "Stop tracking at the meridian", ISS_OFF);
    IUFillSwitch(&MeridianS[1], "FLIP", "Flip at the meridian", ISS_ON);
    IUFillSwitch(&MeridianS[2], "CONTINUE_STOP", "Track past the meridian, stop at the limits", ISS_OFF);
    IUFillSwitch(&MeridianS[3], "CONTINUE_FLIP", "Track past the meridian, flip at the flip hour", ISS_OFF);
    IUFillSwitchVector(&MeridianSP, MeridianS, 4, getDeviceName(), "TARVION_MERIDIAN", "Meridian", SETTINGS_TAB, IP_RW,
                       ISR_1OFMANY, 60, IPS_IDLE);

    const char* const limitNames[3] = {"EAST", "WEST", "FLIP_HOUR"};
    const char* const limitLabels[3] = {"East limit (h)", "West limit (h)", "Flip hour (h)"};
    for (int i = 0; i < 3; i++) {
        const ValueRange& range = rangeOf(LIMIT_VALUES[i]);
        IUFillNumber(&LimitsN[i], limitNames[i], limitLabels[i], "%.2f", range.dMin, range.dMax, 0.25, 0);
    }
    IUFillNumberVector(&LimitsNP, LimitsN, 3, getDeviceName(), "TARVION_LIMITS", "Limits", SETTINGS_TAB, IP_RW, 60,
                       IPS_IDLE);

    for (size_t i = 0; i < 4; i++) {
        const RatePairSetting& pair = RATE_PAIRS[i];
        const ValueRange& range = rangeOf(pair.range);
        IUFillNumber(&RateN[i][0], "RA", "RA", pair.format, range.dMin, range.dMax, pair.step, range.dMin);
        IUFillNumber(&RateN[i][1], "DEC", "Dec", pair.format, range.dMin, range.dMax, pair.step, range.dMin);
        IUFillNumberVector(&RateNP[i], RateN[i], 2, getDeviceName(), pair.property, pair.label, SETTINGS_TAB, IP_RW, 60,
                           IPS_IDLE);
    }

    IUFillSwitch(&StartupS[0], "SYNC_TIME", "Send date and time at connect", ISS_OFF);
    IUFillSwitch(&StartupS[1], "SYNC_LOCATION", "Send site location at connect", ISS_OFF);
    IUFillSwitchVector(&StartupSP, StartupS, 2, getDeviceName(), "TARVION_STARTUP", "At connect", SETTINGS_TAB, IP_RW,
                       ISR_NOFMANY, 60, IPS_IDLE);

    // Its own switch, not one of INDI's debug levels: a client that turns on
    // every level for its mount log must not get the bytes too.
    IUFillSwitch(&WireTraceS[0], "ENABLE", "On", ISS_OFF);
    IUFillSwitch(&WireTraceS[1], "DISABLE", "Off", ISS_ON);
    IUFillSwitchVector(&WireTraceSP, WireTraceS, 2, getDeviceName(), "TARVION_WIRE_TRACE", "Wire trace", OPTIONS_TAB,
                       IP_RW, ISR_1OFMANY, 60, IPS_IDLE);

    // No simulation switch: the simulator is a controller of its own (tarvion-sim), not a mode of this driver.
    addDebugControl();
    addConfigurationControl();
    addPollPeriodControl();
    if (mount)
        readSettings(false);
    return true;
}

void TarvionTelescope::ISGetProperties(const char* dev)
{
    // From the second call on, INDI's device defines every property it was given again by itself;
    // the telescope's own call would define its properties a second time.
    if (ownPropertiesDefined) {
        INDI::DefaultDevice::ISGetProperties(dev); // NOLINT(bugprone-parent-virtual-call): skips the redefinition
    } else {
        INDI::Telescope::ISGetProperties(dev);
        ownPropertiesDefined = true;
        defineProperty(&PortTP);
        if (SystemPortsSP.nsp > 0)
            defineProperty(&SystemPortsSP);
        // Loads the stored port alone. It comes back through ISNewText() into usePort(), which
        // sends DEVICE_PORT and the system ports, so both are defined before it.
        loadConfig(true, INDI::SP::DEVICE_PORT);
        defineSettings();
        defineProperty(&WireTraceSP);
    }
    // Told at each request, so that a client that joins later also learns why there is no mount.
    if (!pluginError.empty())
        LOGF_ERROR("%s", pluginError.c_str());
    tellStartNotes();
}

void TarvionTelescope::tellStartNotes()
{
    // Said at the first request and again at the first connect, when a client surely listens.
    if (startNotesTold >= 2)
        return;
    startNotesTold++;
    for (const std::string& note : startNotes)
        LOGF_WARN("%s", note.c_str());
}

void TarvionTelescope::initSystemPorts()
{
    systemPorts = serialPortsPresent(portRoot());
    // Each name fits INDI's element name; the path itself is kept here.
    SystemPortsS.assign(systemPorts.size(), ISwitch{});
    for (size_t i = 0; i < systemPorts.size(); i++) {
        const std::string& path = systemPorts[i];
        const std::string name = path.size() < MAXINDINAME ? path : "PORT_" + std::to_string(i + 1);
        const std::string label = path.substr(path.rfind('/') + 1);
        IUFillSwitch(&SystemPortsS[i], name.c_str(), label.c_str(), ISS_OFF);
    }
    IUFillSwitchVector(&SystemPortsSP, SystemPortsS.data(), static_cast<int>(SystemPortsS.size()), getDeviceName(),
                       SYSTEM_PORTS, "System Ports", CONNECTION_TAB, IP_RW, ISR_ATMOST1, 60, IPS_IDLE);
    // The plug-in's built-in port is a macOS name: on a first run offer a port that is there,
    // or the usual name of a USB adapter, with a note, when none is.
    if (store && !store->contains(PLUGIN_SECTION, PORT_KEY)) {
        if (!systemPorts.empty()) {
            IUSaveText(&PortT[0], systemPorts.front().c_str());
        } else {
            IUSaveText(&PortT[0], USUAL_PORT);
            noPortNote = std::string("No serial port found (looked in ") + serialPortPlaces() +
                         "): plug in the controller's adapter. DEVICE_PORT shows the usual " + USUAL_PORT +
                         "; set it to the adapter's name if it comes up under another.";
            startNotes.push_back(noPortNote);
        }
    }
    markSystemPort();
}

void TarvionTelescope::markSystemPort()
{
    // Compares whole paths, so a port typed by hand that is not in the list leaves its switches
    // off. Nothing is sent to clients here; that is up to the caller.
    for (size_t i = 0; i < systemPorts.size(); i++)
        SystemPortsS[i].s = PortT[0].text && systemPorts[i] == PortT[0].text ? ISS_ON : ISS_OFF;
}

// One way in for a port, whether typed, picked from the system ports or loaded from the
// configuration. A bad name changes nothing; a client also sees the property in alert, while the
// configuration just gets a warning. With a link up, the new name is shown now and reaches the
// plug-in at the next Connect().
bool TarvionTelescope::usePort(const std::string& port)
{
    const std::string problem = checkPortName(port);
    if (!problem.empty()) {
        if (isConfigLoading()) {
            LOGF_WARN("INDI's configuration holds a bad port (DEVICE_PORT): %s. Not used.", problem.c_str());
            return false;
        }
        LOGF_ERROR("Port not changed: %s.", problem.c_str());
        PortTP.s = IPS_ALERT;
        IDSetText(&PortTP, nullptr);
        return false;
    }
    // A copy, because IUSaveText() below replaces the stored text and the old pointer would no
    // longer be valid for the comparison at the end.
    const std::string before = PortT[0].text ? PortT[0].text : "";
    if (isConfigLoading() && isConnected()) {
        // A client that loads the configuration after connecting must not put an older port back.
        if (before != port)
            LOGF_DEBUG("Connected on %s: the configuration's port %s is not taken.", before.c_str(), port.c_str());
        IDSetText(&PortTP, nullptr);
        return true;
    }
    IUSaveText(&PortT[0], port.c_str());
    PortTP.s = IPS_OK;
    IDSetText(&PortTP, nullptr);
    if (SystemPortsSP.nsp > 0) {
        markSystemPort();
        SystemPortsSP.s = IPS_OK;
        IDSetSwitch(&SystemPortsSP, nullptr);
    }
    if (isConnected() && before != port)
        LOG_INFO("The new port is used at the next connect.");
    return true;
}

bool TarvionTelescope::updateProperties()
{
    // INDI calls this after the connection state has changed. The port, the settings and the wire
    // trace are not handled here, since they stay defined without a link. CanPark() rests on the
    // capabilities fixed in initProperties(), so the defines and the deletes pair up.
    INDI::Telescope::updateProperties();
    if (isConnected()) {
        defineProperty(&FirmwareTP);
        defineProperty(&GuideNSNP);
        defineProperty(&GuideWENP);
        if (CanPark())
            defineProperty(&ParkCurrentSP);
    } else {
        deleteProperty(FirmwareTP.name);
        deleteProperty(GuideNSNP.name);
        deleteProperty(GuideWENP.name);
        if (CanPark())
            deleteProperty(ParkCurrentSP.name);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Errors

void TarvionTelescope::beginCall()
{
    report.beginCall();
}

void TarvionTelescope::reportFailure(const char* what, int code)
{
    if (lineLost(code))
        return;
    if (lineGone) {
        LOGF_ERROR("%s failed: the line to the controller is lost. Disconnect and connect again once it is back.",
                   what);
        return;
    }
    LOGF_ERROR("%s", report.failure(what, code).c_str());
}

// ---------------------------------------------------------------------------
// Link

bool TarvionTelescope::Connect()
{
    if (!mount || !link) {
        LOGF_ERROR("No mount: %s. Build or install libTarvion.so beside the driver.", pluginError.c_str());
        return false;
    }
    if (isConnected())
        return true;

    // The site may be in the saved configuration only: the plug-in needs it at the link.
    if (!siteKnown) {
        double lat = 0.0;
        double lon = 0.0;
        if (IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LAT", &lat) == 0 &&
            IUGetConfigNumber(getDeviceName(), "GEOGRAPHIC_COORD", "LONG", &lon) == 0) {
            const std::string problem = locationProblem(lat, lon);
            if (problem.empty())
                updateLocation(lat, lon, 0.0);
            else
                LOGF_WARN("INDI's configuration holds a bad site (GEOGRAPHIC_COORD): %s. Not used; set the site "
                          "again.",
                          problem.c_str());
        }
    }
    if (StartupS[1].s == ISS_ON && !siteKnown) {
        LOG_ERROR("Not connected: \"Send site location at connect\" is on but no site is known. Set the site "
                  "(GEOGRAPHIC_COORD) first, or turn the switch off in the Tarvion Settings tab.");
        return false;
    }

    if (!siteKnown) {
        std::string warning = unknownSiteWarning("set GEOGRAPHIC_COORD.");
        warning[0] = 'N';
        LOGF_WARN("%s", warning.c_str());
    }
    // A new link is a new line, also after a lost one (whose Alert INDI counts as not connected).
    lineGone = false;
    if (pollTimer >= 0)
        IERmTimer(pollTimer);
    pollTimer = -1;
    // The plug-in links on its stored port: the one shown is the one used.
    if (portParams && PortT[0].text)
        portParams->setPortName(PortT[0].text);
    HostString port;
    if (portParams)
        portParams->portName(port);
    beginCall();
    const int err = link->establishLink();
    if (err != 0) {
        const std::string what = "Connecting on " + port.str();
        reportFailure(what.c_str(), err);
        // The port shown was only the usual name: say again that none was found.
        if (!noPortNote.empty() && port.str() == USUAL_PORT && serialPortsPresent(portRoot()).empty())
            LOGF_WARN("%s", noPortNote.c_str());
        return false;
    }
    HostString firmware;
    mount->deviceInfoFirmwareVersion(firmware);
    IUSaveText(&FirmwareT[0], firmware.str().c_str());
    LOGF_INFO("Connected to the Tarvion controller on %s, firmware %s.", port.str().c_str(), firmware.str().c_str());

    // The port that worked is the one INDI keeps.
    saveConfig(true, PortTP.name);
    // The plug-in read the controller's rates back at the link. Defined anew, so that
    // clients fill their edit fields with them too, not only the values shown.
    readSettings(false);
    redefineSettings();
    if (!unservedNoted) {
        unservedNoted = true;
        tellStartNotes();
        LOG_INFO("This mount keeps no pointing model, and its park position lives in the controller: a client's "
                 "\"Clear Model\" and \"Clear Parking\" have nothing to clear here. Park Options > Current sets "
                 "the park position to where the mount points.");
    }
    if (parker)
        SyncParkStatus(parker->isParked());
    lastTrackingOn = false;
    pollFailing = false;
    line->setProbing(false);
    // Clients see where the mount points as soon as it is connected; this
    // first poll reads every fact.
    poller->forgetAll();
    timing.restart(Clock::now());
    ReadScopeStatus();
    schedulePoll();
    return true;
}

bool TarvionTelescope::Disconnect()
{
    if (!link)
        return true;
    if (pollTimer >= 0)
        IERmTimer(pollTimer);
    pollTimer = -1;
    stopMotion();
    if (lineGone || !link->isLinked()) {
        // The line was lost and the port closed then.
        lineGone = false;
        motion->forget();
        LOG_INFO("Disconnected from the Tarvion controller.");
        return true;
    }
    const int err = link->terminateLink();
    if (err != 0 && link->isLinked()) {
        reportFailure("Disconnecting", err);
        return false;
    }
    motion->forget();
    LOG_INFO("Disconnected from the Tarvion controller.");
    return true;
}

// ---------------------------------------------------------------------------
// Position polls

void TarvionTelescope::TimerHit()
{
    // Polls run on the driver's own timer (schedulePoll), which keeps their
    // rhythm and steps aside for guide pulses; INDI's is not armed.
}

void TarvionTelescope::schedulePoll()
{
    if (pollTimer >= 0)
        IERmTimer(pollTimer);
    pollTimer = -1;
    if (lineGone || !link || !link->isLinked())
        return;
    timing.setPeriod(std::chrono::milliseconds(getCurrentPollingPeriod()));
    timing.advance(Clock::now());
    armTimer(pollTimer, timing.due(), &TarvionTelescope::onPollTimer);
}

void TarvionTelescope::armTimer(int& timer, Clock::time_point when, void (*callback)(void*))
{
    // Rounded up so that the timer does not fire early: 0.2 ms left becomes a wait of 1 ms. A
    // moment already past gives a wait of 0, and one too far off for an int is cut to INT_MAX.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    timer = IEAddTimer(static_cast<int>(std::max<long long>(0, std::min<long long>(wait, INT_MAX))), callback, this);
}

void TarvionTelescope::onPollTimer(void* context)
{
    auto* self = static_cast<TarvionTelescope*>(context);
    // The timer has fired and its id is spent. It is cleared first, so that schedulePoll() does
    // not try to remove it.
    self->pollTimer = -1;
    self->runPoll();
}

void TarvionTelescope::runPoll()
{
    // A poll still on the line when a pulse's stop is due would hold the stop
    // back behind its replies: it waits for the stop instead.
    Clock::time_point retryAt;
    if (!timing.mayPoll(Clock::now(), motion->pulse().bActive, motion->pulse().end, retryAt)) {
        armTimer(pollTimer, retryAt, &TarvionTelescope::onPollTimer);
        return;
    }
    ReadScopeStatus();
    schedulePoll();
}

bool TarvionTelescope::ReadScopeStatus()
{
    if (!mount || !link || !link->isLinked() || !poller || lineGone)
        return false;

    poller->setFollowingSlew(TrackState == SCOPE_SLEWING);
    const bool flips = MeridianS[1].s == ISS_ON || MeridianS[3].s == ISS_ON;
    poller->setMeridianAction(flips ? MountPoll::MeridianAction::FLIP : MountPoll::MeridianAction::STOP);
    beginCall();
    const unsigned long long readBefore = serial->bytesRead();
    const Clock::time_point started = Clock::now();
    // The plug-in's meridian supervision runs inside the position read.
    const MountPoll::Result polled = poller->poll();
    timing.record(Clock::now() - started, polled.nError == 0);
    if (polled.nError != 0) {
        pollFailed(polled, serial->bytesRead() == readBefore);
        return false;
    }
    if (pollFailing) {
        LOG_INFO("The controller answers again.");
        EqNP.s = IPS_OK;
    }
    pollFailing = false;
    line->setProbing(false);

    if (polled.abAsked[MountPoll::TRACKING])
        showTracking(polled.bTrackingOn, polled.dRaRate);
    followMotion(polled);
    if (polled.abAsked[MountPoll::PIER_SIDE])
        showPierSide(polled.dRa, polled.bBeyondThePole);
    if (!gotoRefused) {
        NewRaDec(polled.dRa, polled.dDec);
    } else if (std::fabs(EqN[AXIS_RA].value - polled.dRa) > 1e-5 ||
               std::fabs(EqN[AXIS_DE].value - polled.dDec) > 1e-5) {
        // A refused goto stays red until the next command.
        EqN[AXIS_RA].value = polled.dRa;
        EqN[AXIS_DE].value = polled.dDec;
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, nullptr);
    }
    return true;
}

void TarvionTelescope::pollFailed(const MountPoll::Result& polled, bool silent)
{
    if (lineLost(polled.nError))
        return;
    // Whatever changed meanwhile is read again once the controller answers.
    poller->forgetAll();
    // Nothing came back: the next calls wait briefly only, so that clients
    // are answered while the controller is silent.
    if (silent)
        line->setProbing(true);
    if (pollFailing)
        return;
    // Once, not at every poll, until the controller answers again.
    pollFailing = true;
    reportFailure(polled.pszFailed, polled.nError);
    LOGF_WARN("Polling less often until the controller answers again (at most every %d s).",
              static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(PollTiming::MAX_PROBE_GAP).count()));
    EqNP.s = IPS_ALERT;
    IDSetNumber(&EqNP, nullptr);
}

bool TarvionTelescope::lineLost(int code)
{
    if (!isLineLost(code))
        return false;
    if (lineGone)
        return true;
    lineGone = true;
    HostString port;
    if (portParams)
        portParams->portName(port);
    std::string text = report.lineLost(port.str(), code);
    text[0] = 'T';
    LOGF_ERROR("%s. Disconnect and connect again once it is back.", text.c_str());

    // Nothing reaches the mount any more: no motion is shown as running.
    if (pollTimer >= 0)
        IERmTimer(pollTimer);
    pollTimer = -1;
    if (pulseTimer >= 0)
        IERmTimer(pulseTimer);
    pulseTimer = -1;
    for (INumberVectorProperty* property : {&GuideNSNP, &GuideWENP}) {
        for (int i = 0; i < property->nnp; i++)
            property->np[i].value = 0;
        property->s = IPS_IDLE;
        IDSetNumber(property, nullptr);
    }
    for (ISwitchVectorProperty* property : {&MovementNSSP, &MovementWESP}) {
        IUResetSwitch(property);
        property->s = IPS_IDLE;
        IDSetSwitch(property, nullptr);
    }
    if (TrackState == SCOPE_PARKING || motion->slew() == MountMotion::Slew::UNPARK) {
        ParkSP.s = IPS_IDLE;
        IDSetSwitch(&ParkSP, nullptr);
    }
    motion->forget();
    if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING)
        TrackState = SCOPE_IDLE;
    EqNP.s = IPS_ALERT;
    IDSetNumber(&EqNP, nullptr);
    // Closed, so that the adapter can be opened again once it is back.
    if (link && link->isLinked())
        link->terminateLink();
    setConnected(true, IPS_ALERT);
    return true;
}

void TarvionTelescope::setWireTrace(bool on)
{
    // Off, the serial port formats no text at all.
    if (serial && on) {
        serial->setTrace([this](const std::string& text) {
            const std::string shown = panelTraceLine(text);
            // Sent as a message of its own and not through the logger, so it does not depend on
            // the debug levels a client has chosen. The text goes in as an argument because a
            // traced byte may be a percent sign.
            IDMessage(getDeviceName(), "[WIRE] %s", shown.c_str());
        });
    } else if (serial) {
        serial->setTrace(nullptr);
    }
    WireTraceSP.s = IPS_OK;
    IDSetSwitch(&WireTraceSP, nullptr);
    LOG_INFO(on ? "Wire trace on: every command to the controller (TX) and every reply (RX) is shown here."
                : "Wire trace off.");
}

void TarvionTelescope::clearRefusal()
{
    if (!gotoRefused)
        return;
    gotoRefused = false;
    // Gives EqNP the state that fits TrackState again, so a caller that changes TrackState does so
    // before this call, as Abort() and Park() do.
    EqNP.s = TrackState == SCOPE_SLEWING ? IPS_BUSY : TrackState == SCOPE_TRACKING ? IPS_OK : IPS_IDLE;
    IDSetNumber(&EqNP, nullptr);
}

void TarvionTelescope::followMotion(const MountPoll::Result& polled)
{
    const MountMotion::Followed followed = motion->follow(polled);
    if (followed.nError != 0) {
        reportFailure(motion->failedCall(), followed.nError);
        return;
    }
    if (followed.bSlewEnded) {
        TrackState = lastTrackingOn ? SCOPE_TRACKING : SCOPE_IDLE;
        LOG_INFO("Slew complete.");
    } else if (followed.bParked) {
        SetParked(true);
    } else if (followed.bUnparked) {
        SetParked(false);
        TrackState = lastTrackingOn ? SCOPE_TRACKING : SCOPE_IDLE;
    } else if (followed.bSlewFromElsewhere) {
        TrackState = SCOPE_SLEWING;
        if (polled.bSupervised)
            LOG_INFO("Meridian flip: the plug-in's supervision slews the mount to the other side of the pier.");
        else
            LOG_INFO("The mount slews on a command from elsewhere (a hand pad or another program).");
    }
}

void TarvionTelescope::showTracking(bool on, double raRate)
{
    // A mode of Off counts as not tracking, whatever the flag said. A rate that fits none of the
    // three modes leaves the mode switch where it is, while tracking is still shown as on.
    const TrackMode mode = trackModeFromRates(on, raRate);
    const bool trackingOn = mode != TrackMode::Off;
    if (trackingOn) {
        for (int i = 0; i < 3 && i < TrackModeSP.nsp; i++) {
            if (TRACK_MODES[i] == mode && TrackModeS[i].s != ISS_ON) {
                IUResetSwitch(&TrackModeSP);
                TrackModeS[i].s = ISS_ON;
                TrackModeSP.s = IPS_OK;
                IDSetSwitch(&TrackModeSP, nullptr);
            }
        }
    }
    const bool shownOn = TrackStateS[TRACK_ON].s == ISS_ON;
    if (shownOn != trackingOn) {
        // Warns when the mount tracked at the last look, has stopped now, and applyTracking() has
        // not been called in between. A stop the user asked for sets trackingChangeAsked and stays
        // quiet.
        if (lastTrackingOn && !trackingOn && !trackingChangeAsked)
            LOG_WARN("Tracking stopped by the mount: the meridian supervision (Tarvion Settings) stops tracking "
                     "at the meridian or at the limits in its stop modes.");
        IUResetSwitch(&TrackStateSP);
        TrackStateS[trackingOn ? TRACK_ON : TRACK_OFF].s = ISS_ON;
        TrackStateSP.s = trackingOn ? IPS_BUSY : IPS_IDLE;
        IDSetSwitch(&TrackStateSP, nullptr);
    }
    // The mark covers one reading. Left set, it would hide a later stop by the meridian
    // supervision.
    trackingChangeAsked = false;
    lastTrackingOn = trackingOn;
    // Only the tracking and idle states are switched here. During a slew, a park or an unpark
    // lastTrackingOn keeps the answer until followMotion() needs it.
    if (TrackState == SCOPE_TRACKING && !trackingOn)
        TrackState = SCOPE_IDLE;
    else if (TrackState == SCOPE_IDLE && trackingOn)
        TrackState = SCOPE_TRACKING;
}

void TarvionTelescope::showPierSide(double ra, bool beyondThePole)
{
    if (!facade)
        return;
    // Beyond the pole is the side a target's hour angle does not call for.
    // Taken when the controller told it: the side stays while the mount tracks
    // across the meridian, though both the hour angle and beyond the pole turn.
    const bool west = facade->hostHourAngle(ra) >= 0.0;
    setPierSide(west != beyondThePole ? PIER_EAST : PIER_WEST);
}

// ---------------------------------------------------------------------------
// Goto, sync, abort, park

bool TarvionTelescope::Goto(double ra, double dec)
{
    if (!slewer)
        return false;
    showManualStop();
    const int err = motion->startGoto(ra, dec);
    showManualStopped();
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        // A goto refused because one still runs: the poll follows that one.
        gotoRefused = TrackState != SCOPE_SLEWING;
        EqNP.s = IPS_ALERT;
        IDSetNumber(&EqNP, nullptr);
        return false;
    }
    TargetN[AXIS_RA].value = ra;
    TargetN[AXIS_DE].value = dec;
    IDSetNumber(&TargetNP, nullptr);
    TrackState = SCOPE_SLEWING;
    gotoRefused = false;
    EqNP.s = IPS_BUSY;
    char raText[32] = {0};
    char decText[32] = {0};
    fs_sexa(raText, ra, 2, 3600);
    fs_sexa(decText, dec, 2, 3600);
    LOGF_INFO("Slewing to RA %s Dec %s.", raText, decText);
    IDSetNumber(&EqNP, nullptr);
    return true;
}

bool TarvionTelescope::Sync(double ra, double dec)
{
    if (!syncer)
        return false;
    beginCall();
    const int err = syncer->syncMount(ra, dec);
    if (err != 0) {
        reportFailure("Sync", err);
        return false;
    }
    LOG_INFO("Synced.");
    // The mount's idea of its position has jumped, so the side of the pier is read again at the
    // next poll.
    poller->forget(MountPoll::PIER_SIDE);
    clearRefusal();
    // Shows the new position at once, without waiting for the next poll. It comes after
    // clearRefusal(), so that an older refused goto no longer colours it.
    NewRaDec(ra, dec);
    return true;
}

bool TarvionTelescope::Abort()
{
    if (!mount)
        return false;
    showManualStop();
    const int err = motion->abort();
    showManualStopped();
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        return false;
    }
    if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING) {
        if (TrackState == SCOPE_PARKING) {
            ParkSP.s = IPS_IDLE;
            IDSetSwitch(&ParkSP, nullptr);
        }
        TrackState = lastTrackingOn ? SCOPE_TRACKING : SCOPE_IDLE;
    }
    clearRefusal();
    LOG_INFO("Stopped.");
    return true;
}

bool TarvionTelescope::Park()
{
    if (!parker)
        return false;
    showManualStop();
    const int err = motion->startPark();
    showManualStopped();
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        return false;
    }
    TrackState = SCOPE_PARKING;
    clearRefusal();
    LOG_INFO("Parking at the controller's park position.");
    return true;
}

bool TarvionTelescope::UnPark()
{
    if (!unparker)
        return false;
    bool done = false;
    const int err = motion->startUnpark(done);
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        return false;
    }
    if (done) {
        // Unparked at once: a goto sent right after the unpark is not refused as one while parked.
        SetParked(false);
        TrackState = lastTrackingOn ? SCOPE_TRACKING : SCOPE_IDLE;
        LOG_INFO("Unparked.");
        return true;
    }
    LOG_INFO("Unparking.");
    return true;
}

// ---------------------------------------------------------------------------
// Tracking

bool TarvionTelescope::applyTracking(bool enabled, int mode)
{
    if (!tracking)
        return false;
    // An index outside 0 to 2 becomes sidereal, such as the -1 that IUFindOnSwitchIndex() gives
    // when no mode is switched on.
    const TrackMode rate = mode >= 0 && mode < 3 ? TRACK_MODES[mode] : TrackMode::Sidereal;
    beginCall();
    const int err = tracking->setTrackingRates(enabled, false, enabled ? raRateOffset(rate) : 0.0, 0.0);
    if (err != 0) {
        reportFailure(enabled ? "Starting tracking" : "Stopping tracking", err);
        return false;
    }
    // Tells showTracking() that the coming change was wanted, so that it is not reported as a stop
    // by the mount.
    trackingChangeAsked = true;
    lastTrackingOn = enabled;
    // Read back at the next poll: the controller's own word on the mode.
    poller->forget(MountPoll::TRACKING);
    // During a slew or a park the state stays as it is; lastTrackingOn, set above, decides what
    // follows when that motion ends.
    if (TrackState == SCOPE_TRACKING && !enabled)
        TrackState = SCOPE_IDLE;
    else if (TrackState == SCOPE_IDLE && enabled)
        TrackState = SCOPE_TRACKING;
    return true;
}

bool TarvionTelescope::SetTrackMode(uint8_t mode)
{
    // Off: the mode applies when tracking starts.
    if (TrackStateS[TRACK_ON].s != ISS_ON)
        return true;
    return applyTracking(true, mode);
}

bool TarvionTelescope::SetTrackEnabled(bool enabled)
{
    // Starts in the mode shown, which a client may have picked while tracking was off and
    // SetTrackMode() sent nothing.
    return applyTracking(enabled, IUFindOnSwitchIndex(&TrackModeSP));
}

// ---------------------------------------------------------------------------
// Manual moves and guide pulses

bool TarvionTelescope::SetSlewRate(int index)
{
    // Taken by the next move.
    return index >= 0 && index < SlewRateSP.nsp;
}

bool TarvionTelescope::MoveNS(INDI_DIR_NS dir, TelescopeMotionCommand command)
{
    return moveAxis(dir == DIRECTION_NORTH ? MountDriverInterface::MD_NORTH : MountDriverInterface::MD_SOUTH,
                    command == MOTION_START);
}

bool TarvionTelescope::MoveWE(INDI_DIR_WE dir, TelescopeMotionCommand command)
{
    return moveAxis(dir == DIRECTION_WEST ? MountDriverInterface::MD_WEST : MountDriverInterface::MD_EAST,
                    command == MOTION_START);
}

bool TarvionTelescope::moveAxis(int direction, bool start)
{
    if (!mover)
        return false;
    if (!start) {
        const int err = motion->endMove(direction);
        if (err != 0) {
            reportFailure(motion->failedCall(), err);
            return false;
        }
        return true;
    }
    const MountMotion::Refusal refusal = motion->mayMove(direction);
    if (refusal == MountMotion::Refusal::OTHER_AXIS_MOVES) {
        const int moving = motion->moveDirection();
        // A diagonal move cannot be served: said plainly once, then the button only shows the refusal.
        if (!diagonalNoted)
            LOGF_WARN("This mount moves one axis at a time, so no diagonal moves: the %s move goes on, %s is not "
                      "started. Stop the %s move first.",
                      DIRECTION_NAMES[moving], DIRECTION_NAMES[direction], DIRECTION_NAMES[moving]);
        else
            LOGF_DEBUG("No %s move while the %s move runs.", DIRECTION_NAMES[direction], DIRECTION_NAMES[moving]);
        diagonalNoted = true;
        return false;
    }
    if (refusal != MountMotion::Refusal::NONE) {
        std::string text = MountMotion::refusalText(refusal);
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        LOGF_ERROR("%s.", text.c_str());
        return false;
    }
    const int rate = IUFindOnSwitchIndex(&SlewRateSP);
    const int err = motion->startMove(direction, rate >= 0 ? rate : 0);
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        return false;
    }
    return true;
}

IPState TarvionTelescope::GuideNorth(uint32_t ms)
{
    return guide(MountDriverInterface::MD_NORTH, ms);
}

IPState TarvionTelescope::GuideSouth(uint32_t ms)
{
    return guide(MountDriverInterface::MD_SOUTH, ms);
}

IPState TarvionTelescope::GuideEast(uint32_t ms)
{
    return guide(MountDriverInterface::MD_EAST, ms);
}

IPState TarvionTelescope::GuideWest(uint32_t ms)
{
    return guide(MountDriverInterface::MD_WEST, ms);
}

IPState TarvionTelescope::guide(int direction, uint32_t ms)
{
    if (!mover || !isConnected())
        return IPS_ALERT;
    const MountMotion::Refusal refusal =
        motion->mayPulse(TrackState == SCOPE_PARKED, TrackStateS[TRACK_ON].s != ISS_ON);
    if (refusal != MountMotion::Refusal::NONE) {
        std::string text = MountMotion::refusalText(refusal);
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        LOGF_ERROR("%s.", text.c_str());
        return IPS_ALERT;
    }
    if (ms == 0)
        return IPS_OK;
    const bool wasRunning = motion->pulse().bActive;
    if (motion->queuedPulse().bActive && axisOf(motion->queuedPulse().nDirection) == axisOf(direction))
        LOG_DEBUG("A newer guide pulse replaces the waiting one.");
    bool queued = false;
    const int err = motion->guide(direction, static_cast<int>(std::min<uint32_t>(ms, INT_MAX)), queued);
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        return IPS_ALERT;
    }
    if (queued)
        return IPS_BUSY;
    // Started or replaced: the stop is due at the pulse's new end.
    if (pulseTimer >= 0)
        IERmTimer(pulseTimer);
    pulseTimer = -1;
    armTimer(pulseTimer, motion->pulse().end, &TarvionTelescope::onPulseTimer);
    if (!wasRunning || motion->pulse().nDirection != direction)
        LOGF_DEBUG("Guide pulse %s for %u ms.", DIRECTION_NAMES[direction], ms);
    return IPS_BUSY;
}

void TarvionTelescope::onPulseTimer(void* context)
{
    auto* self = static_cast<TarvionTelescope*>(context);
    self->pulseTimer = -1;
    // The event loop's timers count whole milliseconds: the last one is slept here.
    const Clock::duration left = self->motion->pulse().end - Clock::now();
    if (left > PollTiming::PULSE_GUARD) {
        self->armTimer(self->pulseTimer, self->motion->pulse().end, &TarvionTelescope::onPulseTimer);
        return;
    }
    if (left > Clock::duration::zero())
        std::this_thread::sleep_for(left);
    self->endPulse();
}

void TarvionTelescope::endPulse()
{
    if (!motion->pulse().bActive)
        return;
    const int waiting = motion->queuedPulse().bActive ? motion->queuedPulse().nDirection : -1;
    int ended = -1;
    int started = -1;
    const int err = motion->endPulse(ended, started);
    if (motion->pulse().bActive)
        armTimer(pulseTimer, motion->pulse().end, &TarvionTelescope::onPulseTimer);
    if (err != 0) {
        reportFailure(motion->failedCall(), err);
        if (lineGone)
            return;
        // The failed one: the stop (with the waiting pulse dropped), or the waiting one's start.
        const int failed = started >= 0 ? started : ended;
        INumberVectorProperty& property = axisOf(failed) == AXIS_DE ? GuideNSNP : GuideWENP;
        property.s = IPS_ALERT;
        IDSetNumber(&property, nullptr);
        if (started < 0 && waiting >= 0 && axisOf(waiting) != axisOf(ended)) {
            INumberVectorProperty& other = axisOf(waiting) == AXIS_DE ? GuideNSNP : GuideWENP;
            other.s = IPS_ALERT;
            IDSetNumber(&other, nullptr);
        }
        if (started >= 0)
            GuideComplete(axisOf(ended));
        return;
    }
    GuideComplete(axisOf(ended));
    if (started >= 0)
        LOGF_DEBUG("Guide pulse %s for %d ms.", DIRECTION_NAMES[started], motion->pulse().nMs);
}

void TarvionTelescope::stopMotion()
{
    showManualStop();
    showManualStopped();
}

void TarvionTelescope::showManualStop()
{
    if (pulseTimer >= 0)
        IERmTimer(pulseTimer);
    pulseTimer = -1;
    stoppedPulse = motion && motion->pulse().bActive ? motion->pulse().nDirection : -1;
    stoppedMove = motion ? motion->moveDirection() : -1;
    if (!motion)
        return;
    int dropped = -1;
    const int err = motion->stopManual(dropped);
    if (dropped >= 0)
        GuideComplete(axisOf(dropped));
    if (err != 0)
        reportFailure(motion->failedCall(), err);
}

void TarvionTelescope::showManualStopped()
{
    if (stoppedPulse >= 0 && !lineGone)
        GuideComplete(axisOf(stoppedPulse));
    stoppedPulse = -1;
    if (stoppedMove >= 0 && !lineGone) {
        for (ISwitchVectorProperty* property : {&MovementNSSP, &MovementWESP}) {
            if (property->s == IPS_BUSY) {
                IUResetSwitch(property);
                property->s = IPS_IDLE;
                IDSetSwitch(property, nullptr);
            }
        }
    }
    stoppedMove = -1;
}

// ---------------------------------------------------------------------------
// Site and time

bool TarvionTelescope::updateLocation(double latitude, double longitude, double elevation)
{
    INDI_UNUSED(elevation);
    if (!facade)
        return false;
    facade->setSite(latitude, siteLongitudeEast(longitude));
    const bool firstSite = !siteKnown;
    siteKnown = true;
    if (!firstSite && isConnected() && StartupS[1].s == ISS_ON)
        LOG_INFO("The controller gets the new site at the next connect.");
    return true;
}

bool TarvionTelescope::updateTime(ln_date* utc, double utc_offset)
{
    if (!facade || !utc)
        return false;
    facade->setUtcOffset(utc_offset);
    // The Julian day 2440587.5 is the start of UNIX time, and a day has 86400 s: a Julian day of
    // 2440588.5 gives 86400.
    const double clientUnix = (ln_get_julian_day(utc) - 2440587.5) * 86400.0;
    // The client's time is compared, not taken: the facade's clock runs on as before, and a
    // difference of more than 60 s either way is logged.
    const double skew = clientUnix - facade->now();
    if (std::fabs(skew) > 60.0)
        LOGF_WARN("The client's clock is %.0f s away from this computer's; hour angles follow this computer's.", skew);
    return true;
}

// ---------------------------------------------------------------------------
// Properties from clients

bool TarvionTelescope::ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n)
{
    if (dev && !strcmp(dev, getDeviceName()) && name && !strcmp(name, TimeTP.name)) {
        // Checks the UTC offset before INDI's own code turns it into a number. A usable one falls
        // through to the base class at the end, which handles the property and calls updateTime().
        for (int i = 0; i < n; i++) {
            if (!names[i] || strcmp(names[i], "OFFSET") != 0)
                continue;
            const std::string problem = utcOffsetProblem(texts[i]);
            if (problem.empty())
                continue;
            if (isConfigLoading()) {
                LOGF_WARN("INDI's configuration holds a bad UTC time (TIME_UTC): %s. Not used; set it again.",
                          problem.c_str());
                return false;
            }
            LOGF_ERROR("UTC time not changed: %s.", problem.c_str());
            TimeTP.s = IPS_ALERT;
            IDSetText(&TimeTP, nullptr);
            return false;
        }
    }
    if (dev && name && !strcmp(dev, getDeviceName()) && !strcmp(name, PortTP.name)) {
        // A request without the PORT element changes nothing and gives false. It is not passed on,
        // as DEVICE_PORT belongs to this driver and not to the base class.
        for (int i = 0; i < n; i++) {
            if (names[i] && !strcmp(names[i], PortT[0].name))
                return usePort(texts[i] ? texts[i] : "");
        }
        return false;
    }
    return INDI::Telescope::ISNewText(dev, name, texts, names, n);
}

std::string TarvionTelescope::locationProblem() const
{
    return locationProblem(LocationN[LOCATION_LATITUDE].value, LocationN[LOCATION_LONGITUDE].value);
}

// Tests both numbers and joins what is wrong with them, so one message names both. Empty means the
// site may be used. The longitude is in INDI's form, as updateLocation() expects it.
std::string TarvionTelescope::locationProblem(double latitude, double longitude) const
{
    std::string problem = numberProblem(LocationNP.name, "LAT", latitude);
    const std::string lonProblem = numberProblem(LocationNP.name, "LONG", longitude);
    if (!lonProblem.empty())
        problem += (problem.empty() ? "" : "; ") + lonProblem;
    return problem;
}

// Judges the property as a whole: one bad number refuses the others with it, so a good right
// ascension is not used beside a bad declination. The problems are collected into one message,
// separated by semicolons.
bool TarvionTelescope::numbersAcceptable(const char* name, const double values[], char* names[], int n)
{
    std::string problems;
    for (int i = 0; i < n; i++) {
        const std::string problem = numberProblem(name, names[i], values[i]);
        if (!problem.empty())
            problems += (problems.empty() ? "" : "; ") + problem;
    }
    if (problems.empty())
        return true;
    // getNumber() gives null for a name this device does not have. The name then stands in for the
    // label, and there is no property to put in alert.
    INumberVectorProperty* property = getNumber(name);
    const char* label = property && property->label[0] ? property->label : name;
    if (isConfigLoading()) {
        // Nothing of it is used: the property keeps what it holds.
        LOGF_WARN("INDI's configuration holds a bad %s (%s): %s. Not used; set it again.", label, name,
                  problems.c_str());
        return false;
    }
    LOGF_ERROR("%s not changed: %s.", label, problems.c_str());
    if (property) {
        property->s = IPS_ALERT;
        IDSetNumber(property, nullptr);
    }
    return false;
}

bool TarvionTelescope::ISNewNumber(const char* dev, const char* name, double values[], char* names[], int n)
{
    if (dev && !strcmp(dev, getDeviceName())) {
        // Checked where they enter: a refused value is neither sent nor stored.
        if (!name || !numbersAcceptable(name, values, names, n))
            return false;
        if (!strcmp(name, GuideNSNP.name) || !strcmp(name, GuideWENP.name)) {
            processGuiderProperties(name, values, names, n);
            return true;
        }
        if (!strcmp(name, LocationNP.name)) {
            // Clients and files may give -180..0 as well; INDI shows and keeps 0..360.
            std::vector<double> shown(values, values + std::max(n, 0));
            for (int i = 0; i < n; i++) {
                if (names[i] && !strcmp(names[i], LocationN[LOCATION_LONGITUDE].name))
                    shown[i] = indiLongitudeEast(shown[i]);
            }
            return INDI::Telescope::ISNewNumber(dev, name, shown.data(), names, n);
        }
        if (!strcmp(name, LimitsNP.name))
            return applySetting(name, values, names, n);
        for (const auto& rate : RateNP) {
            if (!strcmp(name, rate.name))
                return applySetting(name, values, names, n);
        }
    }
    return INDI::Telescope::ISNewNumber(dev, name, values, names, n);
}

bool TarvionTelescope::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[], int n)
{
    if (dev && name && !strcmp(dev, getDeviceName())) {
        if (!strcmp(name, MeridianSP.name) || !strcmp(name, StartupSP.name))
            return applySetting(name, states, names, n);
        if (!strcmp(name, WireTraceSP.name)) {
            IUUpdateSwitch(&WireTraceSP, states, names, n);
            setWireTrace(WireTraceS[0].s == ISS_ON);
            return true;
        }
        if (!strcmp(name, SYSTEM_PORTS)) {
            // The port picked fills DEVICE_PORT.
            for (int i = 0; i < n; i++) {
                // The switch that is turned on leads to its path by index, and usePort() then
                // moves the mark and answers the client.
                if (states[i] != ISS_ON)
                    continue;
                for (size_t j = 0; j < systemPorts.size(); j++) {
                    if (names[i] && !strcmp(names[i], SystemPortsS[j].name))
                        return usePort(systemPorts[j]);
                }
            }
            // No listed port was turned on, for example because the client switched the marked one
            // off. The marks are sent back unchanged, so the client again shows the port in use.
            IDSetSwitch(&SystemPortsSP, nullptr);
            return true;
        }
        if (!strcmp(name, ParkCurrentSP.name)) {
            // The switch works as a button: it is released before the outcome is known, and the
            // state of the property alone tells how it went.
            IUResetSwitch(&ParkCurrentSP);
            if (TrackState == SCOPE_SLEWING || TrackState == SCOPE_PARKING || TrackState == SCOPE_PARKED) {
                LOG_ERROR("The park position can be set while the mount is still and unparked only.");
                ParkCurrentSP.s = IPS_ALERT;
            } else {
                ParkCurrentSP.s = SetCurrentPark() ? IPS_OK : IPS_ALERT;
            }
            IDSetSwitch(&ParkCurrentSP, nullptr);
            return true;
        }
    }
    return INDI::Telescope::ISNewSwitch(dev, name, states, names, n);
}

} // namespace tarvion
