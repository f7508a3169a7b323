// The settings dialog as tarvion-host shows it, in real Qt (offscreen): the
// built plug-in, the host's dialog glue on the facade's command 101, and a
// scripted controller. A "user" presses a rate's "Set", then OK or Cancel;
// and the settings step says what that stored in the host's settings file.

#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialogsupport.h"
#include "driver_rig.h"
#include "facade.h"
#include "failures.h"
#include "hostedplugin.h"
#include "hostservices.h"
#include "modalsettingsdialoginterface.h"
#include "qt_helpers.h"
#include "settingsstore.h"
#include "sky_clock.h"
#include "steps.h"
#include "temp_dir.h"

namespace {

// Flushes what was written, then reads the stream from its start to its end. Because the last read
// hits end of file, C lets a write follow directly, so the same stream can go on collecting output
// after a look at it.
std::string textOf(FILE* pFile)
{
    std::fflush(pFile);
    std::rewind(pFile);
    std::string strText;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), pFile)) > 0)
        strText.append(buf, n);
    return strText;
}

// The driver asks the rig's facade for its window, the hook set in SetUp answers with a dialog
// from the factory, and the outcome comes back two ways: the button in *pAnswer and the printed
// lines in pErr.
class HostDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
        ASSERT_NE(pErr, nullptr);
        factory = tarvion::makeDialogFactory(pluginFolder().toStdString(), pAnswer, pErr);
        rig.facade->setCommandHook([this](int command, void* in, void** out) {
            if (command == X2_COMMAND_GET_UI) {
                // live owns the dialog object and *out only borrows it, so the pointer handed to
                // the driver holds until the release command or the next request. A factory that
                // makes nothing gives a null *out and the error 1.
                live = factory(static_cast<X2GUIEventInterface*>(in));
                *out = live.get();
                return live ? 0 : 1;
            }
            if (command == X2_COMMAND_RELEASE_UI) {
                live.reset();
                *out = nullptr;
                return 0;
            }
            return 1;
        });
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT in SetUp, one of which is for a null pErr.
        if (pErr)
            std::fclose(pErr);
    }

    // Returns once the dialog has closed. -1 means the driver offers no settings interface, which
    // the tests' check for 0 then reports.
    int runDialog()
    {
        auto* settings = rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
        return settings ? settings->execModalSettingsDialog() : -1;
    }

    DriverRig rig;
    FILE* pErr = std::tmpfile();
    // Shared with the factory: the dialog glue writes the answer here and the test reads it after
    // the dialog and its owner are gone.
    std::shared_ptr<tarvion::DialogAnswer> pAnswer =
        std::make_shared<tarvion::DialogAnswer>(tarvion::DialogAnswer::Unknown);
    tarvion::HostFacade::DialogFactory factory;
    std::unique_ptr<X2GUIInterface> live;
};

struct CloseCase
{
    const char* pszName;
    QDialogButtonBox::StandardButton button;
    tarvion::DialogAnswer answer;
};

void PrintTo(const CloseCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostDialogClose : public HostDialog, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(HostDialogClose, SetSaysItWasDoneAndTheAnswerIsKept)
{
    const CloseCase& c = GetParam();
    ASSERT_EQ(rig.createAndLink(), 0);
    // The reply "1" is the controller accepting a rate. Matching on the prefix leaves the rate
    // that follows it open, so the test does not depend on the value in the box.
    rig.serial->onPrefix("#:YSB", Reply::text("1"));
    QString strTitle;
    // The user's actions must be registered before runDialog(), which blocks in the dialog's own
    // event loop until a button closes it.
    whenModalOpens([&](QDialog* dialog) {
        auto* pSet = dialog->findChild<QPushButton*>(QStringLiteral("pushButton_2"));
        ASSERT_NE(pSet, nullptr);
        QTest::mouseClick(pSet, Qt::LeftButton);
        // Read between the two clicks: after Set has put its result in the title, and before OK or
        // Cancel ends the dialog.
        strTitle = dialog->windowTitle();
        QTest::mouseClick(dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(c.button),
                          Qt::LeftButton);
    });
    EXPECT_EQ(runDialog(), 0);
    EXPECT_EQ(*pAnswer, c.answer);
    const std::string strErr = textOf(pErr);
    EXPECT_NE(strErr.find("settings: Motion rates: Centre Set: done"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("Set: done, the controller accepted it"), std::string::npos) << strErr;
    EXPECT_TRUE(strTitle.contains(QStringLiteral("Set: done"))) << strTitle.toStdString();
    // Null only if the driver sent the release command after the dialog closed, whichever button
    // closed it.
    EXPECT_EQ(live, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDialogClose,
    ::testing::Values(CloseCase{"Ok", QDialogButtonBox::Ok, tarvion::DialogAnswer::Ok},
                      CloseCase{"Cancel", QDialogButtonBox::Cancel, tarvion::DialogAnswer::Cancel}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.pszName); });

// The settings step with the host's own store as the driver's settings
// service, as tarvion-host wires it.
class HostSettingsStep : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
        ASSERT_NE(pErr, nullptr);
        pSerial = new ScriptedSerial();
        scriptTypicalController(*pSerial);
        pStore = new tarvion::IniSettingsStore(settingsFile());
        pFacade = new tarvion::HostFacade(std::make_shared<tarvion::SkyClock>(1.0), 48.0, 11.0,
                                          tarvion::makeDialogFactory(pluginFolder().toStdString(), pAnswer, pErr));
        std::string strError;
        pDriver = builtPlugin().createDriver(
            tarvion::hostServices(pSerial, pFacade, pStore, new tarvion::HostLogger(false, "")), strError);
        ASSERT_NE(pDriver, nullptr) << strError;
    }
    void TearDown() override
    {
        // The driver goes first, while pErr is still open, since the dialog factory inside its
        // facade holds that stream. The serial port, facade and store are not deleted here: they
        // were handed over with the host services.
        delete pDriver;
        std::fclose(pErr);
    }

    // One settings step; what it printed.
    std::string runSettings(std::function<void(QDialog*)> user)
    {
        FILE* pOut = std::tmpfile();
        EXPECT_NE(pOut, nullptr);
        if (!pOut)
            return std::string();
        tarvion::SessionOptions options;
        options.pOut = pOut;
        options.pErr = pErr;
        options.pStore = pStore;
        // Read when the step asks, not when the options are filled in, so it gives the answer of
        // the dialog just closed. pAnswer is the same object the factory in SetUp writes to.
        options.dialogAnswer = [this](bool& bAccepted) { return tarvion::dialogAnswered(*pAnswer, bAccepted); };
        std::vector<tarvion::Step> steps;
        std::string strError;
        EXPECT_TRUE(tarvion::parseSteps({"settings"}, steps, strError)) << strError;
        tarvion::Session session(pDriver, pFacade, options);
        // Has to precede run(), which opens the dialog and does not return before it is closed.
        whenModalOpens(std::move(user));
        EXPECT_EQ(session.run(steps), 0) << textOf(pErr);
        const std::string strOut = textOf(pOut);
        std::fclose(pOut);
        return strOut;
    }
    std::string settingsFile() const { return dir.path() + "/settings.ini"; }

    TempDir dir;
    FILE* pErr = std::tmpfile();
    std::shared_ptr<tarvion::DialogAnswer> pAnswer =
        std::make_shared<tarvion::DialogAnswer>(tarvion::DialogAnswer::Unknown);
    ScriptedSerial* pSerial = nullptr; // the driver's from SetUp on
    tarvion::IniSettingsStore* pStore = nullptr;
    tarvion::HostFacade* pFacade = nullptr;
    MountDriverInterface* pDriver = nullptr;
};

void press(QDialog* dialog, QDialogButtonBox::StandardButton button)
{
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(button),
                      Qt::LeftButton);
}

struct StepCase
{
    const char* pszName;
    QDialogButtonBox::StandardButton button;
    // NaN can mark "leave it" because no test types it; it needs std::isnan, as NaN compares
    // unequal even to itself.
    double dHoursEast; // typed into the box first; NaN leaves it
    const char* pszSays;
};

void PrintTo(const StepCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class HostSettingsSays : public HostSettingsStep, public ::testing::WithParamInterface<StepCase>
{
};

TEST_P(HostSettingsSays, WhatTheDialogStoredAndWhere)
{
    // A first OK writes every setting, so that the second shows only what changed.
    runSettings([](QDialog* dialog) { press(dialog, QDialogButtonBox::Ok); });
    const StepCase& c = GetParam();
    const std::string strOut = runSettings([&c](QDialog* dialog) {
        if (!std::isnan(c.dHoursEast)) {
            auto* pBox = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("doubleSpinBox_HoursEast"));
            ASSERT_NE(pBox, nullptr);
            pBox->setValue(c.dHoursEast);
        }
        press(dialog, c.button);
    });
    // The text must run on without a gap, e.g. "settings: OK, stored HOURSEAST=1.5 in " and the
    // path. A second stored key between the value and " in " would break the match, so this also
    // shows that nothing else changed.
    EXPECT_NE(strOut.find(std::string("settings: ") + c.pszSays + " in " + settingsFile()), std::string::npos)
        << strOut;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSettingsSays,
    ::testing::Values(StepCase{"OkWithAChange", QDialogButtonBox::Ok, 1.5, "OK, stored HOURSEAST=1.5"},
                      StepCase{"OkUnchanged", QDialogButtonBox::Ok, NAN, "OK, nothing changed"},
                      StepCase{"CancelAfterAChange", QDialogButtonBox::Cancel, 1.5, "Cancel, nothing changed"}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return std::string(info.param.pszName); });

// A first run, before the port is known, is when the settings are opened:
// the dialog opens without a controller, its buttons that need one say so,
// and OK stores what was set.
TEST_F(HostSettingsStep, OpensWithoutAControllerAndItsButtonsSaySo)
{
    pSerial->failOpen(tarvion::SERIAL_NOT_FOUND);
    QString strBox;
    const std::string strOut = runSettings([&strBox](QDialog* dialog) {
        // Registered from inside the first dialog and before the click, because the click opens a
        // message box that blocks until it is closed.
        whenModalOpens([&strBox](QDialog* box) {
            if (auto* pBox = qobject_cast<QMessageBox*>(box))
                strBox = pBox->text();
            // Accepted whatever kind of dialog it is; left open, it would keep the click, and with
            // it the whole test, from returning.
            box->accept();
        });
        QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("pushButton_5")), Qt::LeftButton);
        auto* pBox = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("doubleSpinBox_HoursEast"));
        ASSERT_NE(pBox, nullptr);
        pBox->setValue(2.5);
        press(dialog, QDialogButtonBox::Ok);
    });
    EXPECT_TRUE(strBox.contains(QStringLiteral("215"))) << strBox.toStdString();
    // This is the first OK on an empty store, so the line lists other settings too. The new value
    // is therefore looked for on its own, not directly after "stored".
    EXPECT_NE(strOut.find("settings: OK, stored "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("HOURSEAST=2.5"), std::string::npos) << strOut;
    const std::string strErr = textOf(pErr);
    EXPECT_NE(strErr.find("link: 31 serial port not found"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("settings: without the controller"), std::string::npos) << strErr;
}

} // namespace
