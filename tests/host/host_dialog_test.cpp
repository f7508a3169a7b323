// The settings dialog as tarvion-host shows it, in real Qt (offscreen): the
// built plug-in, the host's dialog glue on the facade's command 101, and a
// scripted controller. A "user" presses a rate's "Set", then OK or Cancel.

#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>

#include <cstdio>
#include <memory>
#include <string>

#include "dialogsupport.h"
#include "driver_rig.h"
#include "modalsettingsdialoginterface.h"
#include "qt_helpers.h"

namespace {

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
        if (pErr)
            std::fclose(pErr);
    }

    int runDialog()
    {
        auto* settings = rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
        return settings ? settings->execModalSettingsDialog() : -1;
    }

    DriverRig rig;
    FILE* pErr = std::tmpfile();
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
    rig.serial->onPrefix("#:YSB", Reply::text("1"));
    QString strTitle;
    whenModalOpens([&](QDialog* dialog) {
        auto* pSet = dialog->findChild<QPushButton*>(QStringLiteral("pushButton_2"));
        ASSERT_NE(pSet, nullptr);
        QTest::mouseClick(pSet, Qt::LeftButton);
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
    EXPECT_EQ(live, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostDialogClose,
    ::testing::Values(CloseCase{"Ok", QDialogButtonBox::Ok, tarvion::DialogAnswer::Ok},
                      CloseCase{"Cancel", QDialogButtonBox::Cancel, tarvion::DialogAnswer::Cancel}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.pszName); });

} // namespace
