/*
 * Runs the plug-in's settings dialog without a window and moves values between its widgets and
 * plain settings. The run method keeps the caller's session while the modal call lasts; the
 * factory's headless dialog calls that session, whose answer decides whether the dialog is
 * accepted. The read and set helpers work on the open dialog, so they belong inside a session. A
 * dialog must be attached before run can succeed.
 */
#include "settingsdialog.h"

#include <cmath>

#include "dialogwidgets.h"
#include "failures.h"
#include "headlessdialog.h"
#include "settingsstore.h"

namespace tarvion {

namespace {

// Scales, rounds halves away from zero and scales back: 0.256 to 2 decimals goes 25.6, 26, 0.26.
double roundTo(double dValue, int nDecimals)
{
    const double dScale = std::pow(10.0, nDecimals);
    return std::round(dValue * dScale) / dScale;
}

} // namespace

HostFacade::DialogFactory SettingsDialog::factory()
{
    // The lambdas hold this object's address, so it must outlive the factory. The session is
    // looked up when a dialog runs, not when the factory is made.
    return [this](X2GUIEventInterface* pEvents) -> std::unique_ptr<X2GUIInterface> {
        return std::make_unique<HeadlessDialog>(pEvents, [this](HeadlessDialog& dialog) {
            // A dialog opened while no run is in progress finds no session and is not accepted.
            const bool bAccept = session ? session(dialog) : false;
            dialogMessages = dialog.messages();
            // Any message turns an accepting session into a refusal.
            return bAccept && dialogMessages.empty();
        });
    };
}

// Both pointers are kept, not owned, and must stay valid during run. A null store only means that
// writes are not batched.
void SettingsDialog::attach(ModalSettingsDialogInterface* pDialogIn, IniSettingsStore* pStoreIn)
{
    pDialog = pDialogIn;
    pStore = pStoreIn;
}

bool SettingsDialog::run(const Session& sessionIn, std::string& strFailure)
{
    dialogMessages.clear();
    strStoreFailure.clear();
    if (!pDialog) {
        strFailure = "the plug-in has no settings dialog";
        return false;
    }
    session = sessionIn;
    report.beginCall();
    // What the plug-in writes in one dialog is saved together, and a failed save is told.
    if (pStore)
        pStore->beginBatch();
    const int nErr = pDialog->execModalSettingsDialog();
    // The batch is closed before nErr is looked at, so a failed dialog does not leave it open. A
    // failed save does not make run return false; the caller has to look at storeFailure().
    if (pStore && pStore->endBatch(strStoreFailure) == 0)
        strStoreFailure.clear();
    // Sessions may capture the caller's locals by reference, as readAll does, so none is kept past
    // the call.
    session = nullptr;
    if (nErr != 0) {
        strFailure = "error " + std::to_string(nErr) + ", " + resultText(nErr);
        return false;
    }
    return true;
}

bool SettingsDialog::readAll(PluginSettings& settings, std::string& strFailure)
{
    return run(
        [&settings](HeadlessDialog& dialog) {
            settings = read(dialog);
            // Read only: the settings stay as they are.
            return false;
        },
        strFailure);
}

PluginSettings SettingsDialog::read(HeadlessDialog& dialog)
{
    PluginSettings settings;
    // With no button checked the mode keeps its default of 1.
    for (int i = 0; i < 4; i++) {
        if (dialog.isChecked(dialog::MERIDIAN_WIDGETS[i]))
            settings.nMeridianMode = i;
    }
    for (int i = 0; i < 3; i++)
        dialog.propertyDouble(dialog::LIMIT_WIDGETS[i], "value", settings.adLimits[i]);
    for (int i = 0; i < 4; i++) {
        dialog.propertyDouble(dialog::RATE_PAIR_WIDGETS[i].raWidget, "value", settings.adRates[i][0]);
        dialog.propertyDouble(dialog::RATE_PAIR_WIDGETS[i].decWidget, "value", settings.adRates[i][1]);
    }
    for (int i = 0; i < 2; i++)
        settings.abStartup[i] = dialog.isChecked(dialog::STARTUP_WIDGETS[i]) != 0;
    return settings;
}

void SettingsDialog::setMeridian(HeadlessDialog& dialog, int nMode)
{
    // Every button is written, so the earlier choice is cleared explicitly; a mode outside 0 to 3
    // clears them all.
    for (int i = 0; i < 4; i++)
        dialog.setChecked(dialog::MERIDIAN_WIDGETS[i], nMode == i ? 1 : 0);
}

void SettingsDialog::setLimits(HeadlessDialog& dialog, const double adLimits[3])
{
    for (int i = 0; i < 3; i++)
        dialog.setPropertyDouble(dialog::LIMIT_WIDGETS[i], "value", roundTo(adLimits[i], dialog::LIMIT_DECIMALS));
}

void SettingsDialog::setStartup(HeadlessDialog& dialog, const bool abStartup[2])
{
    for (int i = 0; i < 2; i++)
        dialog.setChecked(dialog::STARTUP_WIDGETS[i], abStartup[i] ? 1 : 0);
}

bool SettingsDialog::setRatePair(HeadlessDialog& dialog, int nPair, double dRa, double dDec)
{
    const dialog::RatePairWidgets& pair = dialog::RATE_PAIR_WIDGETS[nPair];
    const char* const widgets[2] = {pair.raWidget, pair.decWidget};
    const double values[2] = {dRa, dDec};
    bool bChanged = false;
    for (int i = 0; i < 2; i++) {
        double dShown = 0.0;
        dialog.propertyDouble(widgets[i], "value", dShown);
        const double dValue = roundTo(values[i], pair.decimals);
        // Compared after rounding: with 2 decimals, asking 0.301 where 0.30 is shown counts as no
        // change. The small tolerance absorbs floating-point residue.
        bChanged = bChanged || std::fabs(dShown - dValue) > 1e-9;
        if (pair.whole)
            dialog.setPropertyInt(widgets[i], "value", static_cast<int>(std::lround(dValue)));
        else
            dialog.setPropertyDouble(widgets[i], "value", dValue);
    }
    // Pressed only after both widgets are written, since one event stands for the whole pair.
    if (bChanged)
        dialog.press(pair.setEvent);
    return bChanged;
}

} // namespace tarvion
