// Settings stores hold whatever was last written to them, by this driver, an
// older one or a hand-edited file. Guide rates that are not numbers, or far
// outside int range once turned into tenths, must still link (the
// controller's own pair wins), with no undefined behaviour on the way
// (the sanitizer builds abort on any).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "driver_rig.h"
#include "modalsettingsdialoginterface.h"
#include "mount_on_simulator.h"

namespace {

struct StoredGuideRates
{
    const char* name;
    double dRa;
    double dDec;
};

std::ostream& operator<<(std::ostream& os, const StoredGuideRates& c)
{
    return os << c.name;
}

const StoredGuideRates kStored[] = {
    {"not_a_number", std::numeric_limits<double>::quiet_NaN(), 0.3},
    {"infinite", 0.3, -std::numeric_limits<double>::infinity()},
    {"beyond_int_tenths", 3e8, -3e8},
    {"huge", 1e300, 1e300},
};

class StoredSettingsTest : public ::testing::TestWithParam<StoredGuideRates>
{
};

TEST_P(StoredSettingsTest, GuideRatesOutsideIntRangeLinkAndTakeTheControllersPair)
{
    const StoredGuideRates& c = GetParam();
    MountOnSimulator mount;
    tarvion::SimOptions options; // guide pair 3,3 on the controller
    std::string error;
    ASSERT_TRUE(mount.start(options, error, [&](FakeSettings& settings) {
        settings.setDouble("TarvionX2", "GUIDE_RA", c.dRa);
        settings.setDouble("TarvionX2", "GUIDE_DEC", c.dDec);
    })) << error;
    auto* pDialog = mount.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
    ASSERT_NE(pDialog, nullptr);

    FakeDialog dialog;
    dialog.setAccepted(false);
    mount.facade->setCommandHook([&](int nCommand, void*, void** ppOut) {
        if (nCommand == X2_COMMAND_GET_UI && ppOut) {
            *ppOut = &dialog;
            return 0;
        }
        return 0;
    });

    ASSERT_EQ(mount.driver->establishLink(), 0) << joinLines(mount.home.logLines());
    ASSERT_EQ(pDialog->execModalSettingsDialog(), 0);
    EXPECT_EQ(dialog.widgets().doubleOf("doubleSpinBox_GuideRA"), 0.3);
    EXPECT_EQ(dialog.widgets().doubleOf("doubleSpinBox_GuideDec"), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Stored, StoredSettingsTest, ::testing::ValuesIn(kStored),
                         [](const ::testing::TestParamInfo<StoredGuideRates>& info) { return info.param.name; });

} // namespace
