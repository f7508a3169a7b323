// The plug-in's settings as INDI properties: shown from its dialog, changed
// through it, one property at a time.

#include "settings_properties.h"

#include <cstring>

#include "dialogwidgets.h"
#include "headlessdialog.h"
#include "settingsdialog.h"
#include "tarvion_telescope.h"

namespace tarvion {

using dialog::MERIDIAN_WIDGETS;
using dialog::SET_PARK_EVENT;
using dialog::STARTUP_WIDGETS;

// Row order matters: row i goes with RateNP[i], RateN[i] and adRates[i], and applySetting() passes
// a row's position in this table to the dialog as the pair number. Moving a row here alone would
// write one rate into another's widgets.
const RatePairSetting RATE_PAIRS[4] = {
    {"TARVION_GUIDE_RATE", "Guide rate (x sidereal)", Value::GuideRate, 0.1, "%.1f"},
    {"TARVION_CENTRE_RATE", "Centre rate", Value::MotionRate, 1, "%.0f"},
    {"TARVION_FIND_RATE", "Find rate", Value::MotionRate, 1, "%.0f"},
    {"TARVION_SLEW_RATE", "Slew rate", Value::MotionRate, 1, "%.0f"},
};

// Works by pressing the dialog's own button in a windowless session, so the plug-in does the work
// and reports trouble as dialog messages.
bool TarvionTelescope::SetCurrentPark()
{
    std::string failure;
    const bool ok = dialogs.run(
        [](HeadlessDialog& dialog) {
            dialog.press(SET_PARK_EVENT);
            // Only the button: the settings stay as they are.
            return false;
        },
        failure);
    // A session can run to its end and still leave a message from the plug-in, so success needs
    // both a good run and no messages.
    if (!ok || !dialogs.messages().empty()) {
        LOGF_ERROR("Setting the park position failed: %s",
                   failure.empty() ? dialogs.messages().front().c_str() : failure.c_str());
        return false;
    }
    LOG_INFO("The controller parks at the current position from now on.");
    return true;
}

// Returns true when there was a failure, so callers negate it. They ask only after the change was
// applied: a true result means the setting was taken but not saved.
bool TarvionTelescope::reportStoreFailure(const char* label)
{
    if (dialogs.storeFailure().empty())
        return false;
    // Short: INDI cuts a message at 256 characters, and the store's reason names its file.
    LOGF_ERROR("%s not saved: %s.", label, dialogs.storeFailure().c_str());
    return true;
}

// Fills the properties' values in memory only and sends nothing to clients; that is left to the
// caller.
void TarvionTelescope::showSettings(HeadlessDialog& dialog)
{
    const PluginSettings shown = SettingsDialog::read(dialog);
    IUResetSwitch(&MeridianSP);
    // The mode number is the switch's index: mode 1 turns on FLIP and leaves the other three off.
    for (int i = 0; i < 4; i++)
        MeridianS[i].s = shown.nMeridianMode == i ? ISS_ON : ISS_OFF;
    for (int i = 0; i < 3; i++)
        LimitsN[i].value = shown.adLimits[i];
    for (size_t i = 0; i < 4; i++) {
        RateN[i][0].value = shown.adRates[i][0];
        RateN[i][1].value = shown.adRates[i][1];
    }
    for (int i = 0; i < 2; i++)
        StartupS[i].s = shown.abStartup[i] ? ISS_ON : ISS_OFF;
}

// Copies the dialog's present values into the properties. With announce false nothing is sent,
// which suits initProperties() and Connect(), where the properties are defined to clients
// afterwards.
bool TarvionTelescope::readSettings(bool announce)
{
    std::string failure;
    const bool ok = dialogs.run(
        [this](HeadlessDialog& dialog) {
            showSettings(dialog);
            return false;
        },
        failure);
    if (!ok) {
        LOGF_ERROR("Reading the plug-in's settings failed: %s.", failure.c_str());
        return false;
    }
    if (!announce)
        return true;
    IDSetSwitch(&MeridianSP, nullptr);
    IDSetNumber(&LimitsNP, nullptr);
    for (auto& rate : RateNP)
        IDSetNumber(&rate, nullptr);
    IDSetSwitch(&StartupSP, nullptr);
    return true;
}

// Parses the request into the property, moves the result to a copy, restores the old values, then
// runs a dialog session with the copy. The property ends up showing what the plug-in reports back,
// not what the client asked for.
bool TarvionTelescope::applySetting(const char* name, double values[], char* names[], int n)
{
    INumberVectorProperty* property = &LimitsNP;
    // Stays null for the limits, which is how the code below tells the two kinds apart.
    const RatePairSetting* pair = nullptr;
    for (size_t i = 0; i < 4; i++) {
        if (!strcmp(name, RATE_PAIRS[i].property)) {
            property = &RateNP[i];
            pair = &RATE_PAIRS[i];
        }
    }
    // Checked against the ranges before anything reaches the plug-in.
    INumber before[3];
    std::memcpy(before, property->np, sizeof(INumber) * static_cast<size_t>(property->nnp));
    if (IUUpdateNumber(property, values, names, n) != 0) {
        property->s = IPS_ALERT;
        IDSetNumber(property, nullptr);
        return false;
    }
    INumber wanted[3];
    std::memcpy(wanted, property->np, sizeof(INumber) * static_cast<size_t>(property->nnp));
    // Until the plug-in confirms, the property holds the old values. With 0.5 shown and 0.8 asked,
    // wanted has 0.8 while the property goes back to 0.5, so a refusal never leaves 0.8 on show.
    std::memcpy(property->np, before, sizeof(INumber) * static_cast<size_t>(property->nnp));

    // Tested before the connection check, so a configuration loaded while disconnected ends
    // quietly instead of raising the error below.
    if (pair && isConfigLoading()) {
        // At connect the controller's own rates, read back by the plug-in, win.
        LOGF_DEBUG("%s: the controller's rates are kept.", pair->label);
        property->s = IPS_OK;
        IDSetNumber(property, nullptr);
        return true;
    }
    if (pair && !isConnected()) {
        LOGF_ERROR("%s not changed: the rates live in the controller. Connect first.", pair->label);
        property->s = IPS_ALERT;
        IDSetNumber(property, nullptr);
        return false;
    }

    std::string failure;
    const bool ok = dialogs.run(
        [&](HeadlessDialog& dialog) {
            if (!pair) {
                const double limits[3] = {wanted[0].value, wanted[1].value, wanted[2].value};
                SettingsDialog::setLimits(dialog, limits);
                return true;
            }
            // The pointer difference is the row number: the find rate's row gives 2.
            SettingsDialog::setRatePair(dialog, static_cast<int>(pair - RATE_PAIRS), wanted[0].value, wanted[1].value);
            return true;
        },
        failure);
    const bool applied = ok && dialogs.messages().empty();
    if (!applied) {
        const std::string why = failure.empty() ? dialogs.messages().front() : failure;
        const std::string reply = report.reply();
        if (reply.empty())
            LOGF_ERROR("%s not changed: %s.", property->label, why.c_str());
        else
            LOGF_ERROR("%s not changed: %s; the controller answered \"%s\".", property->label, why.c_str(),
                       reply.c_str());
    }
    const bool stored = applied && !reportStoreFailure(property->label);
    // Read back after a failure too, so clients see the values in force. This must come before the
    // state is set and sent below.
    readSettings();
    property->s = stored ? IPS_OK : IPS_ALERT;
    IDSetNumber(property, nullptr);
    if (stored)
        saveConfig(true);
    return stored;
}

// The switch counterpart of the number version, with the same copy, restore and read-back.
// ISNewSwitch() sends only the meridian and startup names here, so a name that isn't the
// meridian's means startup.
bool TarvionTelescope::applySetting(const char* name, ISState* states, char* names[], int n)
{
    ISwitchVectorProperty* property = !strcmp(name, MeridianSP.name) ? &MeridianSP : &StartupSP;
    ISwitch before[4];
    std::memcpy(before, property->sp, sizeof(ISwitch) * static_cast<size_t>(property->nsp));
    if (IUUpdateSwitch(property, states, names, n) != 0) {
        property->s = IPS_ALERT;
        IDSetSwitch(property, nullptr);
        return false;
    }
    ISwitch wanted[4];
    std::memcpy(wanted, property->sp, sizeof(ISwitch) * static_cast<size_t>(property->nsp));
    std::memcpy(property->sp, before, sizeof(ISwitch) * static_cast<size_t>(property->nsp));
    const char* const* widgets = property == &MeridianSP ? MERIDIAN_WIDGETS : STARTUP_WIDGETS;

    std::string failure;
    const bool ok = dialogs.run(
        [&](HeadlessDialog& dialog) {
            // Each widget is set explicitly, off as well as on: going from FLIP to STOP checks
            // widget 0 and clears 1 to 3. The widget lists must keep the order of the switches.
            for (int i = 0; i < property->nsp; i++)
                dialog.setChecked(widgets[i], wanted[i].s == ISS_ON ? 1 : 0);
            return true;
        },
        failure);
    const bool applied = ok && dialogs.messages().empty();
    if (!applied)
        LOGF_ERROR("%s not changed: %s.", property->label,
                   failure.empty() ? dialogs.messages().front().c_str() : failure.c_str());
    const bool stored = applied && !reportStoreFailure(property->label);
    readSettings();
    property->s = stored ? IPS_OK : IPS_ALERT;
    IDSetSwitch(property, nullptr);
    // INDI's configuration is saved only once the plug-in's own store has taken the change.
    if (stored)
        saveConfig(true);
    return stored;
}

void TarvionTelescope::redefineSettings()
{
    deleteProperty(MeridianSP.name);
    deleteProperty(LimitsNP.name);
    for (auto& rate : RateNP)
        deleteProperty(rate.name);
    deleteProperty(StartupSP.name);
    defineSettings();
}

// Used for the first definition and by redefineSettings(). A setting added here also needs its
// deletion there and its send in readSettings().
void TarvionTelescope::defineSettings()
{
    defineProperty(&MeridianSP);
    defineProperty(&LimitsNP);
    for (auto& rate : RateNP)
        defineProperty(&rate);
    defineProperty(&StartupSP);
}

} // namespace tarvion
