#pragma once

// The plug-in's settings dialog as a window-less host fills and reads it:
// the widgets' object names and the buttons' event names (Tarvion.ui).

namespace tarvion::dialog {

// The meridian behaviour's radio buttons, in the order of its values 0..3.
inline constexpr const char* MERIDIAN_WIDGETS[4] = {"radioButton_Stop", "radioButton_Flip", "radioButton_Continue_Stop",
                                                    "radioButton_Continue_Flip"};
// East limit, west limit, flip hour (hours).
inline constexpr const char* LIMIT_WIDGETS[3] = {"doubleSpinBox_HoursEast", "doubleSpinBox_HoursWest",
                                                 "doubleSpinBox_HourFlip"};
// The decimals the limits' spin boxes show (Tarvion.ui).
inline constexpr int LIMIT_DECIMALS = 3;
// Send the date and time, send the site, at connect.
inline constexpr const char* STARTUP_WIDGETS[2] = {"checkBox_syncTime", "checkBox_syncLocation"};

// One rate pair: its two spin boxes and its "Set" button.
struct RatePairWidgets
{
    const char* raWidget;
    const char* decWidget;
    const char* setEvent;
    bool whole;   // integer spin boxes
    int decimals; // the decimals its spin boxes show
};
// Guide, centre, find, slew: the plug-in's move rates 0..3.
inline constexpr RatePairWidgets RATE_PAIR_WIDGETS[4] = {
    {"doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", "on_pushButton_clicked", false, 2},
    {"spinBox_CentreRA", "spinBox_CentreDec", "on_pushButton_2_clicked", true, 0},
    {"spinBox_FindRA", "spinBox_FindDec", "on_pushButton_3_clicked", true, 0},
    {"spinBox_SlewRA", "spinBox_SlewDec", "on_pushButton_4_clicked", true, 0},
};

// "Set park position": the controller parks where the mount points now.
inline constexpr const char* SET_PARK_EVENT = "on_pushButton_5_clicked";

} // namespace tarvion::dialog
