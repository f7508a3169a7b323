/*
 * Reads the driver's settings through its own dialog, driven by tables that tie each spin box to a
 * store key and a record field. The reader lends the driver a fake dialog through the facade hook,
 * runs it unaccepted, then walks the tables to fill the record.
 */
#include "settings_record.h"

#include "modalsettingsdialoginterface.h"
#include "plugin_loader.h"

// The header repeats the bound, so a new row means changing both. The reader follows the member
// pointers, so it needs no change.
const DoubleField kDoubleFields[5] = {
    {"doubleSpinBox_HoursEast", "HOURSEAST", &SettingsRecord::hoursEast},
    {"doubleSpinBox_HoursWest", "HOURSWEST", &SettingsRecord::hoursWest},
    {"doubleSpinBox_HourFlip", "FLIPHOUR", &SettingsRecord::flipHour},
    {"doubleSpinBox_GuideRA", "GUIDE_RA", &SettingsRecord::guideRA},
    {"doubleSpinBox_GuideDec", "GUIDE_DEC", &SettingsRecord::guideDec},
};
const IntField kIntFields[6] = {
    {"spinBox_CentreRA", "CENTRE_RA", &SettingsRecord::centreRA},
    {"spinBox_CentreDec", "CENTRE_DEC", &SettingsRecord::centreDec},
    {"spinBox_FindRA", "FIND_RA", &SettingsRecord::findRA},
    {"spinBox_FindDec", "FIND_DEC", &SettingsRecord::findDec},
    {"spinBox_SlewRA", "SLEW_RA", &SettingsRecord::slewRA},
    {"spinBox_SlewDec", "SLEW_DEC", &SettingsRecord::slewDec},
};

// The position is the mode number, so the order must not change.
const char* const kMeridianRadios[4] = {"radioButton_Stop", "radioButton_Flip", "radioButton_Continue_Stop",
                                        "radioButton_Continue_Flip"};

std::optional<SettingsRecord> readRecordThroughDialog(MountDriverInterface* driver, FakeFacade* facade)
{
    if (!driver || !facade)
        return std::nullopt;
    auto* dialogs = query<ModalSettingsDialogInterface>(driver, ModalSettingsDialogInterface_Name);
    if (!dialogs)
        return std::nullopt;

    FakeDialog dialog;
    dialog.setAccepted(false);
    facade->setCommandHook([&dialog](int command, void*, void** out) {
        if (command == X2_COMMAND_GET_UI && out) {
            *out = static_cast<X2GUIInterface*>(&dialog);
            return 0;
        }
        return command == X2_COMMAND_RELEASE_UI ? 0 : 1;
    });
    const int result = dialogs->execModalSettingsDialog();
    // Removed before the result check, since the hook refers to the local dialog on either path.
    facade->setCommandHook(nullptr);
    if (result != 0)
        return std::nullopt;

    const FakeExchange& w = dialog.widgets();
    SettingsRecord r;
    // -999 stands for a widget without a value, as 0 could be a real setting.
    for (const DoubleField& f : kDoubleFields)
        r.*f.field = w.doubleOf(f.widget).value_or(-999);
    for (const IntField& f : kIntFields)
        r.*f.field = w.intOf(f.widget).value_or(-999);
    r.syncTime = w.checkedOf("checkBox_syncTime").value_or(-1);
    r.syncLocation = w.checkedOf("checkBox_syncLocation").value_or(-1);
    for (int mode = 0; mode < 4; ++mode)
        if (w.checkedOf(kMeridianRadios[mode]).value_or(0) != 0)
            r.meridianMode = mode;
    return r;
}
