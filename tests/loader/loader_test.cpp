// The shared loader: what it does when a library is no plug-in, when the
// factory builds nothing, and with the built plug-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_log.h"
#include "fakes.h"
#include "linkinterface.h"
#include "plugin_loader.h"
#include "scripted_serial.h"
#include "temp_home.h"

namespace {

using Lines = std::vector<std::string>;

// The deletions expected from one set of services, in this order. Comparing the whole list catches
// a service deleted twice, one left over and a changed order alike.
const Lines kEveryServiceDeleted = {"~serial", "~facade", "~sleeper", "~settings", "~logger", "~mutex", "~tickcount"};

// Builds one full set of services on the heap. Whoever calls createDriver gives them away, whether
// it succeeds or fails, so a test must not delete them itself. They share the log, which the test
// holds too and can read after they are gone.
PluginServices allServices(const CallLogPtr& log)
{
    PluginServices services;
    services.serial = new ScriptedSerial(log);
    services.facade = new FakeFacade(log);
    services.sleeper = new FakeSleeper(log);
    services.settings = new FakeSettings(log);
    services.logger = new FakeLogger(log);
    services.mutex = new FakeMutex(log);
    services.tickCount = new FakeTickCount(log);
    return services;
}

Lines deletions(const CallLog& log)
{
    return log.withPrefix("~");
}

TEST(LoaderLoad, RefusesWhatIsNoPlugIn)
{
    struct Case
    {
        const char* path;
        const char* errorHas;
    };
    const Case cases[] = {
        {"/nonexistent/libTarvion.so", "/nonexistent/libTarvion.so"},
        {NO_ENTRY_POINTS_PATH, "sbPlugInName2 or sbPlugInFactory2 missing"},
        // A bare name is looked for in the current folder, never in the system's library paths.
        {"libc.so.6", "./libc.so.6"},
    };
    // Each case gets a fresh PluginLibrary, so no error or state from the one before can make it
    // pass.
    for (const Case& c : cases) {
        PluginLibrary library;
        EXPECT_FALSE(library.load(c.path)) << c.path;
        EXPECT_FALSE(library.loaded()) << c.path;
        EXPECT_NE(library.error().find(c.errorHas), std::string::npos) << c.path << ": " << library.error();
        EXPECT_EQ(library.nameEntry(), nullptr) << c.path;
        EXPECT_EQ(library.name(), "") << c.path;
    }
}

// The second path is a working plug-in, so the refusal comes from the library already loaded. The
// error text changes, while path, name and loaded state stay those of the first.
TEST(LoaderLoad, KeepsTheFirstLibraryOnASecondLoad)
{
    PluginLibrary library;
    ASSERT_TRUE(library.load(REFUSING_PLUGIN_PATH)) << library.error();
    EXPECT_FALSE(library.load(builtPluginPath()));
    EXPECT_EQ(library.error(), "a plug-in is already loaded");
    EXPECT_TRUE(library.loaded());
    EXPECT_EQ(library.path(), REFUSING_PLUGIN_PATH);
    EXPECT_EQ(library.name(), "Refusing stand-in");
}

TEST(LoaderCreate, DeletesEveryServiceOnceWhenTheFactoryBuildsNothing)
{
    PluginLibrary library;
    ASSERT_TRUE(library.load(REFUSING_PLUGIN_PATH)) << library.error();
    // Instance 0: the factory returns 206; instance 1: it returns 0 but no object.
    for (int instance : {0, 1}) {
        // A new log for each instance keeps the deletions apart; with a shared one the second
        // round would find fourteen entries instead of seven. The library itself is reused, so a
        // failed creation must leave it loaded.
        auto log = std::make_shared<CallLog>();
        std::string error;
        EXPECT_EQ(library.createDriver(allServices(log), error, instance), nullptr) << instance;
        EXPECT_EQ(error, "the plug-in's factory failed") << instance;
        EXPECT_EQ(deletions(*log), kEveryServiceDeleted) << instance;
    }
}

// The services are given away even when there is no factory to take them, so they must be deleted
// here as well.
TEST(LoaderCreate, WithNothingLoadedDeletesTheServicesAndSaysSo)
{
    PluginLibrary library;
    auto log = std::make_shared<CallLog>();
    std::string error;
    EXPECT_EQ(library.createDriver(allServices(log), error), nullptr);
    EXPECT_EQ(error, "no plug-in loaded");
    EXPECT_EQ(deletions(*log), kEveryServiceDeleted);

    void* out = nullptr;
    PluginServices none;
    // The direct call reports -1 and leaves the output pointer null. The service set is empty, so
    // there is nothing to delete.
    EXPECT_EQ(library.callFactory(none, &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(LoaderCreate, HandsTheServicesToTheBuiltPlugInsDriver)
{
    ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
    EXPECT_EQ(builtPlugin().name(), "Mount Plug In Version 1.0");
    TempHome home;
    auto log = std::make_shared<CallLog>();
    std::string error;
    MountDriverInterface* driver = builtPlugin().createDriver(allServices(log), error);
    ASSERT_NE(driver, nullptr) << error;
    EXPECT_EQ(error, "");
    // While the driver lives its services must live too; an early deletion would leave it with
    // dangling pointers.
    EXPECT_TRUE(deletions(*log).empty());
    EXPECT_NE(tarvion::queryInterface<LinkInterface>(driver, LinkInterface_Name), nullptr);
    // An unknown interface name gives null instead of a wrongly cast pointer.
    EXPECT_EQ(tarvion::queryInterface<LinkInterface>(driver, "no such interface"), nullptr);
    // Deleting the driver has to delete the services, since they went over to it when it was
    // created.
    delete driver;
    EXPECT_EQ(deletions(*log), kEveryServiceDeleted);
}

} // namespace
