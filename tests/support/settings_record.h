#pragma once

#include <optional>

#include "fakes.h"
#include "mountdriverinterface.h"

// The driver's settings record as its settings dialog shows it: the mode is
// the radio button checked (-1 for none), the flags the check boxes' states.
struct SettingsRecord
{
    double hoursEast = 0, hoursWest = 0, flipHour = 0;
    int meridianMode = -1;
    double guideRA = 0, guideDec = 0;
    int centreRA = 0, centreDec = 0, findRA = 0, findDec = 0, slewRA = 0, slewDec = 0;
    int syncTime = -1, syncLocation = -1;
};

// The spin-box settings: widget of "Tarvion.ui", store key, field of the record.
struct DoubleField
{
    const char* widget;
    const char* key;
    double SettingsRecord::*field;
};
struct IntField
{
    const char* widget;
    const char* key;
    int SettingsRecord::*field;
};
extern const DoubleField kDoubleFields[5];
extern const IntField kIntFields[6];

// The radio buttons of the meridian modes 0 to 3.
extern const char* const kMeridianRadios[4];

// Opens the dialog through a fake dialog service and dismisses it without
// accepting, so nothing changes. Null when the dialog could not be shown (no
// facade, or the driver refused). Replaces the facade's command hook for the
// duration of the call.
std::optional<SettingsRecord> readRecordThroughDialog(MountDriverInterface* driver, FakeFacade* facade);
