#pragma once

#include <functional>
#include <string>
#include <vector>

#include "facade.h"
#include "modalsettingsdialoginterface.h"

namespace tarvion {

class CallReport;
class HeadlessDialog;
class IniSettingsStore;

// The plug-in's fourteen settings, as its dialog shows them.
struct PluginSettings
{
    int nMeridianMode = 1;
    double adLimits[3] = {0.0, 0.0, 0.0}; // east limit, west limit, flip hour
    // Guide (times sidereal), centre, find, slew (multiples of sidereal); RA then Dec.
    double adRates[4][2] = {{0.3, 0.3}, {20, 20}, {100, 100}, {800, 800}};
    bool abStartup[2] = {false, false}; // send the date and time, send the site, at connect
};

// The plug-in's settings reach it only through its own dialog: a host without
// windows opens it with the headless dialog service, a session sets or reads
// the widgets and says whether to accept. What the plug-in writes in one
// dialog is saved together. Every host's settings go this one way.
class SettingsDialog
{
public:
    using Session = std::function<bool(HeadlessDialog&)>;

    explicit SettingsDialog(CallReport& report) : report(report) {}

    // For the facade: every dialog the plug-in opens runs the session in hand.
    HostFacade::DialogFactory factory();
    void attach(ModalSettingsDialogInterface* pDialog, IniSettingsStore* pStore);

    // One dialog; false with the reason when it could not run. messages()
    // then holds what the plug-in said in it (a refusal), and storeFailure()
    // why its writes were not saved (empty when they were).
    bool run(const Session& session, std::string& strFailure);
    const std::vector<std::string>& messages() const { return dialogMessages; }
    const std::string& storeFailure() const { return strStoreFailure; }
    // The dialog as it opens: the plug-in's record.
    bool readAll(PluginSettings& settings, std::string& strFailure);

    static PluginSettings read(HeadlessDialog& dialog);
    static void setMeridian(HeadlessDialog& dialog, int nMode);
    static void setLimits(HeadlessDialog& dialog, const double adLimits[3]);
    static void setStartup(HeadlessDialog& dialog, const bool abStartup[2]);
    // Sets a rate pair, rounded as its spin boxes show it, and presses its
    // "Set" (the plug-in sends the pair to the controller) when that changes
    // what the dialog showed. True when it was pressed.
    static bool setRatePair(HeadlessDialog& dialog, int nPair, double dRa, double dDec);

private:
    CallReport& report;
    ModalSettingsDialogInterface* pDialog = nullptr;
    IniSettingsStore* pStore = nullptr;
    Session session;
    std::vector<std::string> dialogMessages;
    std::string strStoreFailure;
};

} // namespace tarvion
