// The serial ports a host offers when none is named.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "portdiscovery.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Makes an empty file: the stream closes at the return, so the file is there before the scan. An
// ofstream makes no folders, so the caller creates the parent first.
void touch(const std::string& strPath)
{
    std::ofstream file(strPath);
}

TEST(PortDiscovery, ByIdFirstThenUsbThenAcmEachInNaturalOrder)
{
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string strDev = root.path() + "/dev";
    fs::create_directories(strDev + "/serial/by-id");
    // ttyS0 is of no wanted kind, and ttyUSB and ttyUSBx lack a number, so none of them may be
    // listed.
    for (const char* pszName : {"ttyUSB0", "ttyUSB1", "ttyUSB10", "ttyUSB2", "ttyACM0", "ttyS0", "ttyUSB", "ttyUSBx"})
        touch(strDev + "/" + pszName);
    // A folder whose name fits the pattern is no port and must be left out.
    fs::create_directory(strDev + "/ttyUSB3");
    fs::create_symlink("../../ttyUSB1", strDev + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0");
    fs::create_symlink("../../ttyACM0", strDev + "/serial/by-id/usb-Arduino_Uno_55-if00");
    // An adapter pulled out leaves no link behind on a real system; a stale one leads nowhere.
    fs::create_symlink("../../ttyUSB7", strDev + "/serial/by-id/usb-gone-if00-port0");

    // ttyUSB1 and ttyACM0 are missing under their own names because links already offer them.
    // Natural order compares the numbers, so 2 comes before 10.
    const std::vector<std::string> expected = {
        strDev + "/serial/by-id/usb-Arduino_Uno_55-if00",
        strDev + "/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0",
        strDev + "/ttyUSB0",
        strDev + "/ttyUSB2",
        strDev + "/ttyUSB10",
    };
    EXPECT_EQ(tarvion::serialPortsPresent(root.path()), expected);
}

TEST(PortDiscovery, NonePresent)
{
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    EXPECT_TRUE(tarvion::serialPortsPresent(root.path()).empty());
    fs::create_directories(root.path() + "/dev");
    touch(root.path() + "/dev/ttyS0");
    EXPECT_TRUE(tarvion::serialPortsPresent(root.path()).empty());
    EXPECT_EQ(tarvion::serialPortPlaces(), "/dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*");
}

} // namespace
