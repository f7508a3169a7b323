/*
 * Opens the driver's modal settings dialog against a fake dialog object and copies what the driver
 * put into the widgets into a SettingsRecord. A temporary facade hook supplies the dialog when the
 * driver asks for its UI, and the record is read only after a run that returned 0.
 */
#include "record_probe.h"

#include "modalsettingsdialoginterface.h"
#include "plugin_loader.h"

std::optional<SettingsRecord> readRecordThroughDialog(MountDriverInterface* driver, FakeFacade* facade)
{
    if (!driver || !facade)
        return std::nullopt;
    auto* dialogs = query<ModalSettingsDialogInterface>(driver, ModalSettingsDialogInterface_Name);
    if (!dialogs)
        return std::nullopt;

    FakeDialog dialog;
    dialog.setAccepted(false);
    // The hook holds a reference to the local dialog, so it is removed right after the modal call,
    // before the result check can return early.
    facade->setCommandHook([&dialog](int command, void*, void** out) {
        if (command == X2_COMMAND_GET_UI && out) {
            *out = static_cast<X2GUIInterface*>(&dialog);
            return 0;
        }
        return command == X2_COMMAND_RELEASE_UI ? 0 : 1;
    });
    const int result = dialogs->execModalSettingsDialog();
    facade->setCommandHook(nullptr);
    if (result != 0)
        return std::nullopt;

    const FakeExchange& w = dialog.widgets();
    SettingsRecord r;
    // -999 marks a widget without a value; the field's default of 0 could pass for a real setting.
    r.hoursEast = w.doubleOf("doubleSpinBox_HoursEast").value_or(-999);
    r.hoursWest = w.doubleOf("doubleSpinBox_HoursWest").value_or(-999);
    r.flipHour = w.doubleOf("doubleSpinBox_HourFlip").value_or(-999);
    r.guideRA = w.doubleOf("doubleSpinBox_GuideRA").value_or(-999);
    r.guideDec = w.doubleOf("doubleSpinBox_GuideDec").value_or(-999);
    r.centreRA = w.intOf("spinBox_CentreRA").value_or(-999);
    r.centreDec = w.intOf("spinBox_CentreDec").value_or(-999);
    r.findRA = w.intOf("spinBox_FindRA").value_or(-999);
    r.findDec = w.intOf("spinBox_FindDec").value_or(-999);
    r.slewRA = w.intOf("spinBox_SlewRA").value_or(-999);
    r.slewDec = w.intOf("spinBox_SlewDec").value_or(-999);
    r.syncTime = w.checkedOf("checkBox_syncTime").value_or(-1);
    r.syncLocation = w.checkedOf("checkBox_syncLocation").value_or(-1);
    const char* radios[] = {"radioButton_Stop", "radioButton_Flip", "radioButton_Continue_Stop",
                            "radioButton_Continue_Flip"};
    // The array index is the mode: radioButton_Continue_Stop alone gives 2. None checked leaves
    // -1.
    for (int mode = 0; mode < 4; ++mode)
        if (w.checkedOf(radios[mode]).value_or(0) != 0)
            r.meridianMode = mode;
    return r;
}
