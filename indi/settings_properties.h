#pragma once

#include "valueranges.h"

namespace tarvion {

// One rate pair of the dialog (in the order of its widgets): its INDI property and range.
struct RatePairSetting
{
    const char* property;
    const char* label;
    Value range;
    double step;
    const char* format;
};
extern const RatePairSetting RATE_PAIRS[4];

} // namespace tarvion
