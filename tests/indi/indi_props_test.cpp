// The INDI driver's own properties as KStars/Ekos use them: each defined
// once, the port the user connected on kept, the serial ports present
// offered, the settings tab filled with what the plug-in holds, controls it
// cannot serve said once, and the observatory program's log left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/mount.h>

#include "indi_rig.h"
#include "text_files.h"

namespace {

// How often indi_getprop saw each element of the device: once per definition.
std::map<std::string, int> definitions(IndiRig& rig)
{
    std::map<std::string, int> defined;
    for (const std::string& line : splitLines(rig.getAll())) {
        if (line.rfind("Tarvion.", 0) == 0 && line.find('=') != std::string::npos)
            defined[line.substr(8, line.find('=') - 8)]++;
    }
    return defined;
}

using IndiPropertyTest = IndiRigTest<>;

TEST_F(IndiPropertyTest, EachPropertyIsDefinedOncePerGetProperties)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        if (connected) {
            ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
        }
        // Another client's request answered while ours is read shows twice too (the
        // server hands every definition to each client): a driver at fault does so at
        // every read, so the quietest of three reads is judged.
        std::map<std::string, int> defined = definitions(rig);
        for (int read = 1; read < 3 && std::any_of(defined.begin(), defined.end(),
                                                   [](const auto& element) { return element.second > 1; });
             read++)
            defined = definitions(rig);
        EXPECT_GT(defined.size(), 20u);
        int twice = 0;
        for (const auto& element : defined) {
            EXPECT_EQ(element.second, 1) << element.first;
            twice += element.second > 1 ? 1 : 0;
        }
        std::printf("%s: %zu elements, %d of them defined more than once\n", connected ? "connected" : "disconnected",
                    defined.size(), twice);
        EXPECT_EQ(defined.count("DEVICE_PORT.PORT"), 1u);
        EXPECT_EQ(defined.count("TARVION_LIMITS.EAST"), 1u);
        // Offered only what works: the driver has no simulation mode.
        EXPECT_EQ(defined.count("SIMULATION.ENABLE"), 0u);
    }
}

TEST_F(IndiPropertyTest, ThePortConnectedOnIsTheOneSavedThoughTheClientLoadsTheConfigurationAfterConnecting)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    std::filesystem::create_directories(rig.home() + "/.indi");
    writeFile(rig.home() + "/.indi/Tarvion_config.xml",
              "<INDIDriver>\n<newTextVector device='Tarvion' name='DEVICE_PORT'>\n  <oneText name='PORT'>\n"
              "      /dev/ttyOLD\n  </oneText>\n</newTextVector>\n</INDIDriver>\n");
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    // The first client's request defines the port and then loads the configuration's value into
    // it: a reader that takes the definition alone and leaves may see the value before it.
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp("DEVICE_PORT.PORT") == "/dev/ttyOLD"; }, 30.0))
        << rig.getProp("DEVICE_PORT.PORT");

    // The user picks the new port and connects; Ekos then loads the configuration.
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.CONFIG_PROCESS.CONFIG_LOAD=On"));
    ASSERT_TRUE(rig.waitFor(quoted("CONFIG_PROCESS._STATE") + "!=2"));
    EXPECT_EQ(rig.getProp("DEVICE_PORT.PORT"), rig.device());
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.DISCONNECT=On"));
    ASSERT_TRUE(rig.waitFor(quoted("CONNECTION.CONNECT") + "==0"));

    rig.stopServer();
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    EXPECT_EQ(rig.getProp("DEVICE_PORT.PORT"), rig.device());
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.CONNECT=On"));
    EXPECT_TRUE(rig.waitFor(quoted("CONNECTION.CONNECT") + "==1")) << messages(rig);
}

TEST_F(IndiPropertyTest, TheConfigurationSavedLoadsBackWithoutAnError)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    // A whole save, then a client's load after connecting.
    ASSERT_TRUE(rig.setProp("Tarvion.CONFIG_PROCESS.CONFIG_SAVE=On"));
    ASSERT_TRUE(rig.waitFor(quoted("CONFIG_PROCESS._STATE") + "==1"));
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.CONFIG_PROCESS.CONFIG_LOAD=On"));
    ASSERT_TRUE(IndiRig::waitUntil(
        [&] { return messages(rig).find("Device configuration applied") != std::string::npos; }, 10.0))
        << messages(rig);
    const std::string log = messages(rig);
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
}

TEST_F(IndiPropertyTest, TheSerialPortsPresentAreOfferedAndThePortPickedFillsDevicePort)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    // A /dev of the test's own: an adapter's stable name and its ttyUSB lead to the
    // simulator's terminal, a ttyACM to another device.
    const std::string root = rig.home() + "/root";
    std::filesystem::create_directories(root + "/dev/serial/by-id");
    const std::string byId = root + "/dev/serial/by-id/usb-Tarvion_Controller-if00-port0";
    std::filesystem::create_symlink(rig.device(), byId);
    std::filesystem::create_symlink(rig.device(), root + "/dev/ttyUSB0");
    std::filesystem::create_symlink("/dev/null", root + "/dev/ttyACM3");
    ASSERT_TRUE(rig.startServer({"TARVION_INDI_PORT_ROOT=" + root})) << rig.serverLog();

    // Nothing stored yet: the first port present, not the plug-in's macOS default.
    EXPECT_EQ(rig.getProp("DEVICE_PORT.PORT"), byId);
    // Element names are the paths where INDI's names can hold them.
    const std::string acm = root + "/dev/ttyACM3";
    const std::string byIdName = byId.size() < 64 ? byId : "PORT_1";
    const std::string acmName = acm.size() < 64 ? acm : "PORT_2";
    std::map<std::string, int> ports;
    for (const auto& element : definitions(rig)) {
        if (element.first.rfind("SYSTEM_PORTS.", 0) == 0)
            ports[element.first.substr(13)] = element.second;
    }
    EXPECT_EQ(ports, (std::map<std::string, int>{{byIdName, 1}, {acmName, 1}}))
        << "the adapter is listed once, by its stable name";

    // Pick the other port and back: DEVICE_PORT follows; then connect on it.
    ASSERT_TRUE(rig.setProp("Tarvion.SYSTEM_PORTS." + acmName + "=On"));
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp("DEVICE_PORT.PORT") == acm; }, 10.0));
    ASSERT_TRUE(rig.setProp("Tarvion.SYSTEM_PORTS." + byIdName + "=On"));
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp("DEVICE_PORT.PORT") == byId; }, 10.0));
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.CONNECT=On"));
    EXPECT_TRUE(rig.waitFor(quoted("CONNECTION.CONNECT") + "==1")) << messages(rig);
}

TEST_F(IndiPropertyTest, WithNoSerialPortPresentDevicePortShowsTheUsualNameAndSaysSo)
{
    const std::string root = rig.home() + "/empty";
    std::filesystem::create_directories(root + "/dev");
    ASSERT_TRUE(rig.startServer({"TARVION_INDI_PORT_ROOT=" + root})) << rig.serverLog();
    // Not the plug-in's macOS name.
    EXPECT_EQ(rig.getProp("DEVICE_PORT.PORT"), "/dev/ttyUSB0");
    // Said at start, and again to a user who connects all the same.
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.CONNECT=On"));
    ASSERT_TRUE(IndiRig::waitUntil(
        [&] { return messages(rig).find("No serial port found (looked in ") != std::string::npos; }, 10.0))
        << messages(rig);
    EXPECT_NE(messages(rig).find("plug in the controller's adapter"), std::string::npos) << messages(rig);
}

TEST_F(IndiPropertyTest, AfterConnectTheSettingsAreDefinedAgainWithTheControllersRates)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    const std::string before = rig.getProp("TARVION_CENTRE_RATE.RA");
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    // The simulator's centre rate is 8; the plug-in's own default is not.
    EXPECT_EQ(rig.getProp("TARVION_CENTRE_RATE.RA"), "8");
    EXPECT_NE(before, "8");
    // A client builds its edit fields from a definition: one with the controller's value follows the connect.
    const std::string log = rig.clientLog();
    const size_t connected = log.find("Connected to the Tarvion controller");
    ASSERT_NE(connected, std::string::npos);
    const size_t defined = log.find("<defNumberVector device=\"Tarvion\" name=\"TARVION_CENTRE_RATE\"", connected);
    ASSERT_NE(defined, std::string::npos) << log.substr(connected);
    const std::string definition = log.substr(defined, log.find("</defNumberVector>", defined) - defined);
    EXPECT_NE(definition.find("\n8\n"), std::string::npos) << definition;
}

TEST_F(IndiPropertyTest, ControlsThatCannotBeServedAreSaidOncePlainly)
{
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.DISCONNECT=On"));
    ASSERT_TRUE(rig.waitFor(quoted("CONNECTION.CONNECT") + "==0"));
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();

    // A diagonal move: north runs, west is refused; said once however often it is tried.
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_NS.MOTION_NORTH=On"));
    ASSERT_TRUE(rig.waitForCommand(":Mn#"));
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_WE.MOTION_WEST=On"));
        ASSERT_TRUE(rig.waitFor(quoted("TELESCOPE_MOTION_WE._STATE") + "==3"));
        ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_WE.MOTION_WEST=Off"));
    }
    ASSERT_TRUE(rig.setProp("Tarvion.TELESCOPE_MOTION_NS.MOTION_NORTH=Off"));
    ASSERT_TRUE(rig.waitForCommand(":Qn#"));
    const std::string log = messages(rig);
    EXPECT_EQ(occurrences(log, "moves one axis at a time, so no diagonal moves"), 1u) << log;
    EXPECT_EQ(occurrences(log, "[ERROR]"), 0u) << log;
    EXPECT_EQ(rig.waitForCommand(":Mw#", 1, 0.5), false) << "west never started";
    // Clear Model and Clear Parking have nothing to clear: said once, at the first connect.
    EXPECT_EQ(occurrences(log, "have nothing to clear here"), 1u) << log;
}

TEST_F(IndiPropertyTest, TheObservatoryProgramsLogIsLeftAlone)
{
    const std::string programLog = rig.home() + "/TarvionLog.txt";
    writeFile(programLog, "last night's lines\n");
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    // A refused goto is one the plug-in writes to its diagnostic log.
    ASSERT_TRUE(rig.setProp("Tarvion.EQUATORIAL_EOD_COORD.RA;DEC=5;-80"));
    ASSERT_TRUE(rig.waitFor(quoted("EQUATORIAL_EOD_COORD._STATE") + "==3"));
    rig.stopServer();
    EXPECT_EQ(readFile(programLog), "last night's lines\n");
    EXPECT_TRUE(std::filesystem::exists(rig.home() + "/state/indi_tarvion_telescope/TarvionLog.txt"));
}

// A small file system of its own over a folder, unmounted when the test ends.
class SmallDisk
{
public:
    explicit SmallDisk(const std::string& folderIn) : folder(folderIn)
    {
        std::filesystem::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0)
            mounted = true;
        else
            why = std::string("cannot mount a 64 kB tmpfs here: ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Fills every block left; false when the disk took it all.
    bool fill()
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler; i++)
            filler.write(block.data(), static_cast<std::streamsize>(block.size())).flush();
        return !filler;
    }
    void free() { std::filesystem::remove(folder + "/filler"); }

    bool mounted = false;
    std::string why;

private:
    std::string folder;
};

TEST_F(IndiPropertyTest, AFullDiskLeavesBothSettingsFilesWholeAndSaysWhy)
{
    SmallDisk disk(rig.home() + "/.indi");
    if (!disk.mounted)
        GTEST_SKIP() << disk.why;
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_LIMITS.EAST;WEST;FLIP_HOUR=-1;1;0"));
    ASSERT_TRUE(rig.waitFor(quoted("TARVION_LIMITS._STATE") + "==1 && " + quoted("TARVION_LIMITS.WEST") + "==1"));
    const std::string config = rig.home() + "/.indi/Tarvion_config.xml";
    const std::string store = rig.home() + "/.indi/Tarvion_settings.ini";
    const std::string configBefore = readFile(config);
    const std::string storeBefore = readFile(store);
    ASSERT_NE(configBefore.find("TARVION_LIMITS"), std::string::npos);
    ASSERT_NE(storeBefore.find("HOURSWEST=1"), std::string::npos);

    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_LIMITS.EAST;WEST;FLIP_HOUR=-2;2;0.5"));
    EXPECT_TRUE(rig.waitFor(quoted("TARVION_LIMITS._STATE") + "==3"));
    EXPECT_TRUE(IndiRig::waitUntil(
        [&] { return messages(rig).find("Limits not saved: " + store + " could not be saved") != std::string::npos; },
        10.0))
        << messages(rig);
    EXPECT_NE(messages(rig).find("No space left on device"), std::string::npos) << messages(rig);
    // INDI's own save, asked for by the client, fails the same way and says so.
    ASSERT_TRUE(rig.setProp("Tarvion.CONFIG_PROCESS.CONFIG_SAVE=On"));
    EXPECT_TRUE(IndiRig::waitUntil(
        [&] { return messages(rig).find("INDI's configuration not saved to " + config) != std::string::npos; }, 10.0))
        << messages(rig);
    std::printf("full disk: INDI's configuration %zu of %zu bytes, the plug-in's store %zu of %zu bytes\n",
                readFile(config).size(), configBefore.size(), readFile(store).size(), storeBefore.size());
    for (const std::string& line : splitLines(messages(rig))) {
        if (line.find("not saved") != std::string::npos)
            std::printf("%s\n", line.c_str());
    }
    EXPECT_EQ(readFile(config), configBefore);
    EXPECT_EQ(readFile(store), storeBefore);

    // With room again the next change is saved in both.
    disk.free();
    ASSERT_TRUE(rig.setProp("Tarvion.TARVION_LIMITS.EAST;WEST;FLIP_HOUR=-2;2;0.5"));
    EXPECT_TRUE(rig.waitFor(quoted("TARVION_LIMITS._STATE") + "==1"));
    EXPECT_TRUE(IndiRig::waitUntil([&] { return readFile(store).find("HOURSWEST=2") != std::string::npos; }, 10.0));
    EXPECT_TRUE(IndiRig::waitUntil(
        [&] {
            const std::string now = readFile(config);
            return now != configBefore && now.find("</INDIDriver>") != std::string::npos;
        },
        10.0));
    rig.stopServer();
}

} // namespace
