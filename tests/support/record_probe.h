#pragma once

#include <optional>

#include "fakes.h"
#include "mountdriverinterface.h"

// The driver's settings record as its settings dialog shows it: the dialog is
// opened through a fake dialog service and dismissed without accepting, so
// nothing changes. The mode is the radio button checked (-1 for none).
struct SettingsRecord
{
    double hoursEast = 0, hoursWest = 0, flipHour = 0;
    int meridianMode = -1;
    double guideRA = 0, guideDec = 0;
    int centreRA = 0, centreDec = 0, findRA = 0, findDec = 0, slewRA = 0, slewDec = 0;
    int syncTime = -1, syncLocation = -1;
};

// Null when the dialog could not be shown (no facade, or the driver refused).
// Replaces the facade's command hook for the duration of the call.
std::optional<SettingsRecord> readRecordThroughDialog(MountDriverInterface* driver, FakeFacade* facade);
