// A host that has no QApplication yet: the service makes one when it first
// needs widgets, and refuses to run under a non-GUI QCoreApplication.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>

#include <cstdlib>

#include "qt_helpers.h"
#include "qtdialogservice.h"

namespace {

int load(tarvion::QtDialogService& service)
{
    const int type = 1;
    const int instance = 0;
    return service.loadUserInterface("Tarvion.ui", type, instance);
}

// Under a QCoreApplication the service builds no widgets and makes no second
// application object.
bool underCoreApplication()
{
    int argc = 1;
    char name[] = "core";
    char* argv[] = {name, nullptr};
    QCoreApplication core(argc, argv);
    tarvion::QtDialogService service(nullptr, pluginFolder().toStdString());
    return tarvion::ensureQApplication() == nullptr && load(service) == tarvion::QTDIALOG_NO_APPLICATION &&
           service.exchange() == nullptr && QCoreApplication::instance() == &core;
}

// In a child process, before this process has any application object.
TEST(LazyApplication, ACoreApplicationIsNoGuiAndIsLeftAlone)
{
    EXPECT_EXIT(std::exit(underCoreApplication() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(LazyApplication, TheFirstLoadCreatesOneAndLaterCallsReuseIt)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    tarvion::QtDialogService service(nullptr, pluginFolder().toStdString());
    ASSERT_EQ(load(service), 0);
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(tarvion::ensureQApplication(), app);
    ASSERT_NE(service.dialog(), nullptr);

    tarvion::QtDialogService second(nullptr, pluginFolder().toStdString());
    EXPECT_EQ(load(second), 0);
    EXPECT_EQ(QCoreApplication::instance(), app);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return RUN_ALL_TESTS();
}
