// The site a host reads back from its settings file, whichever host stored it.

#include <gtest/gtest.h>

#include <string>

#include "settingsstore.h"
#include "site.h"
#include "temp_dir.h"
#include "text_files.h"

namespace {

struct StoredSiteCase
{
    const char* name;
    const char* section; // the file's site section, as a host wrote it
    // The expected return value. When it is false, the two coordinates below are fillers and are
    // not compared.
    bool known;
    double latitude;
    double longitudeEast;
    const char* problem;
};

// Lets a failure message name the case instead of printing the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const StoredSiteCase& c)
{
    return out << c.name;
}

class StoredSite : public ::testing::TestWithParam<StoredSiteCase>
{
};

TEST_P(StoredSite, IsReadAsOnePlaceAndTheFileKeptAsItWas)
{
    const StoredSiteCase& c = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/settings.ini";
    const std::string text = std::string("[tarvion-host]\n") + c.section;
    writeFile(path, text);
    // Start values that no case expects: they show that the coordinates stay untouched when no
    // site is known, and that the problem text is set even when there is nothing to report.
    double latitude = -1.0;
    double longitudeEast = -1.0;
    std::string problem = "not cleared";
    {
        // The store lives only in this block, so anything it might write when destroyed would be
        // in the file before the comparison below.
        tarvion::IniSettingsStore store(path);
        EXPECT_EQ(tarvion::readStoredSite(store, latitude, longitudeEast, problem), c.known);
    }
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(latitude, c.known ? c.latitude : -1.0);
    EXPECT_EQ(longitudeEast, c.known ? c.longitudeEast : -1.0);
    // Read, never written back: a file another host wrote stays its own.
    EXPECT_EQ(readFile(path), text);
}

// East longitudes above 180 come out as west ones: 200 - 360 = -160, and 360 becomes 0, while 180
// stays 180 and 360.5 is refused. A file with neither key has no site and no problem; with only
// one key, the missing one is named. Several problems are joined by a comma, latitude first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSite,
    ::testing::Values(StoredSiteCase{"AsTarvionHostStoredIt", "LATITUDE=-33.5\nLONGITUDE_EAST=200\n", true, -33.5,
                                     -160.0, ""},
                      StoredSiteCase{"WestNegative", "LATITUDE=48\nLONGITUDE_EAST=-20\n", true, 48.0, -20.0, ""},
                      StoredSiteCase{"ThreeSixty", "LATITUDE=0\nLONGITUDE_EAST=360\n", true, 0.0, 0.0, ""},
                      StoredSiteCase{"OneEighty", "LATITUDE=10\nLONGITUDE_EAST=180\n", true, 10.0, 180.0, ""},
                      StoredSiteCase{"None", "OTHER=1\n", false, 0.0, 0.0, ""},
                      StoredSiteCase{"LongitudeAbove", "LATITUDE=48\nLONGITUDE_EAST=360.5\n", false, 0.0, 0.0,
                                     "LONGITUDE_EAST cannot be used"},
                      StoredSiteCase{"LatitudeMissing", "LONGITUDE_EAST=200\n", false, 0.0, 0.0, "LATITUDE is missing"},
                      StoredSiteCase{"BothBad", "LATITUDE=nan\nLONGITUDE_EAST=west\n", false, 0.0, 0.0,
                                     "LATITUDE cannot be used, LONGITUDE_EAST cannot be used"}),
    [](const ::testing::TestParamInfo<StoredSiteCase>& info) { return std::string(info.param.name); });

} // namespace
