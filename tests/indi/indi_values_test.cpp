// Numbers and texts from INDI clients and from INDI's configuration file:
// a value that is not finite or outside what the controller or the sky
// allows is refused with a message naming it and its range, and is neither
// sent to the controller nor stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "indi_rig.h"
#include "text_files.h"

namespace {

// Searches what messages() returns, in which XML's quotes are read back, so an expected text can
// hold plain quotation marks, as the one with UTC offset "nan" does. Gives false after ten seconds
// without a match.
bool waitForMessage(const IndiRig& rig, const std::string& text)
{
    return IndiRig::waitUntil([&] { return messages(rig).find(text) != std::string::npos; }, 10.0);
}

// One row of the table of refused values. The pointers own nothing, so the texts behind them have
// to outlive the tests: string literals, or a string with static lifetime.
struct BadValue
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* assignment; // PROPERTY.ELEMENTS=VALUES, after "Tarvion."
    // Must not be null: the test reads its first character to see whether there is anything to
    // compare.
    const char* unchanged;  // an element whose value must stay as it was; empty for none
    // Looked for as a substring, so a row can give the whole sentence or just the piece with the
    // name, the value and the range.
    const char* message;
};

// GoogleTest finds this operator and shows a row by its name in its reports.
std::ostream& operator<<(std::ostream& out, const BadValue& c)
{
    return out << c.name;
}

// Far below what INDI's own parser can take, far above what the plug-in keeps.
const std::string LONG_PORT_ASSIGNMENT = "DEVICE_PORT.PORT=/dev/" + std::string(1200, 'x');

// Each row spoils one element and leaves the others of its property acceptable, so the refusal can
// only come from that one. The long port name is 5 characters of "/dev/" plus 1200, hence 1205 in
// its message. Its row keeps a pointer into LONG_PORT_ASSIGNMENT, which therefore has to be
// defined earlier in this file. Rows for gotos and guide pulses name no element to compare.
const BadValue CLIENT_VALUES[] = {
    {"RatePairNaN", "TARVION_CENTRE_RATE.RA;DEC=nan;7", "TARVION_CENTRE_RATE.RA",
     "Centre rate not changed: centre rate RA is not a number (it takes 1 to 9999 times sidereal)."},
    {"RatePairInfinite", "TARVION_SLEW_RATE.RA;DEC=600;inf", "TARVION_SLEW_RATE.DEC",
     "slew rate Dec inf is outside 1 to 9999 times sidereal"},
    {"RatePairFraction", "TARVION_FIND_RATE.RA;DEC=64.5;64", "TARVION_FIND_RATE.RA",
     "find rate RA 64.5 is not a whole number"},
    {"GuideRateAbove", "TARVION_GUIDE_RATE.RA;DEC=0.95;0.5", "TARVION_GUIDE_RATE.RA",
     "guide rate RA 0.95 is outside 0.1 to 0.9 times sidereal"},
    {"LimitNaN", "TARVION_LIMITS.EAST;WEST;FLIP_HOUR=nan;1;0", "TARVION_LIMITS.EAST",
     "Limits not changed: east limit is not a number (it takes -12 to 12 h)."},
    {"FlipHourAbove", "TARVION_LIMITS.EAST;WEST;FLIP_HOUR=-1;1;13", "TARVION_LIMITS.FLIP_HOUR",
     "flip hour 13 is outside -12 to 12 h"},
    {"LatitudeAbove", "GEOGRAPHIC_COORD.LAT;LONG;ELEV=91;11;500", "GEOGRAPHIC_COORD.LAT",
     "latitude 91 is outside -90 to 90 degrees"},
    {"LatitudeNaN", "GEOGRAPHIC_COORD.LAT;LONG;ELEV=nan;11;500", "GEOGRAPHIC_COORD.LAT", "latitude is not a number"},
    {"LongitudeNaN", "GEOGRAPHIC_COORD.LAT;LONG;ELEV=48;nan;500", "GEOGRAPHIC_COORD.LONG",
     "longitude is not a number (it takes -180 to 360 degrees east)"},
    {"ElevationInfinite", "GEOGRAPHIC_COORD.LAT;LONG;ELEV=48;11;inf", "GEOGRAPHIC_COORD.ELEV",
     "ELEV is not a finite number"},
    {"GotoRa24", "EQUATORIAL_EOD_COORD.RA;DEC=24;20", "", "RA 24 is outside 0 to 24 h (24 excluded)"},
    {"GotoRaNaN", "EQUATORIAL_EOD_COORD.RA;DEC=nan;20", "", "RA is not a number"},
    {"GotoDecNaN", "EQUATORIAL_EOD_COORD.RA;DEC=5;nan", "", "Dec is not a number (it takes -90 to 90 degrees)"},
    {"GotoDecAbove", "EQUATORIAL_EOD_COORD.RA;DEC=5;90.5", "", "Dec 90.5 is outside -90 to 90 degrees"},
    {"GuidePulseNaN", "TELESCOPE_TIMED_GUIDE_NS.TIMED_GUIDE_N;TIMED_GUIDE_S=nan;0", "",
     "guide pulse north is not a number (it takes 0 to 60000 ms)"},
    {"GuidePulseTooLong", "TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_W;TIMED_GUIDE_E=60001;0", "",
     "guide pulse west 60001 is outside 0 to 60000 ms"},
    {"GuidePulseNegative", "TELESCOPE_TIMED_GUIDE_WE.TIMED_GUIDE_W;TIMED_GUIDE_E=0;-5", "",
     "guide pulse east -5 is outside 0 to 60000 ms"},
    {"PollPeriodNaN", "POLLING_PERIOD.PERIOD_MS=nan", "POLLING_PERIOD.PERIOD_MS",
     "polling period is not a number (it takes 100 to 600000 ms)"},
    {"PollPeriodTooShort", "POLLING_PERIOD.PERIOD_MS=10", "POLLING_PERIOD.PERIOD_MS",
     "polling period 10 is outside 100 to 600000 ms"},
    {"UtcOffsetNaN", "TIME_UTC.UTC;OFFSET=2026-12-25T10:00:00;nan", "TIME_UTC.OFFSET",
     "UTC time not changed: UTC offset \"nan\" is not a number (it takes -12 to 14 h)."},
    {"PortTooLong", LONG_PORT_ASSIGNMENT.c_str(), "DEVICE_PORT.PORT",
     "Port not changed: the port name is 1205 characters long; the plug-in keeps 999 at most"},
    {"UtcOffsetAbove", "TIME_UTC.UTC;OFFSET=2026-12-25T10:00:00;15", "TIME_UTC.OFFSET",
     "UTC offset 15 is outside -12 to 14 h"},
};

class IndiValueTest : public IndiRigTest<::testing::TestWithParam<BadValue>>
{
protected:
    // Joins INDI's own configuration and the plug-in's settings into one text, so a single
    // comparison notices a change in either.
    std::string stored() const
    {
        return readFile(rig.home() + "/.indi/Tarvion_config.xml") + "\n--\n" +
               readFile(rig.home() + "/.indi/Tarvion_settings.ini");
    }
};

// Takes a baseline of the commands, the stored files and the shown value, sends one bad
// assignment, then checks that only the message and the property's state tell of it. The baseline
// has to come after the site is set, or that change would be taken for an effect of the bad value.
TEST_P(IndiValueTest, IsRefusedNamingItsRangeNeitherSentNorStored)
{
    const BadValue& c = GetParam();
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << rig.clientLog();
    ASSERT_TRUE(rig.setProp("Tarvion.GEOGRAPHIC_COORD.LAT;LONG;ELEV=48;11;500"));
    ASSERT_TRUE(rig.waitFor(quoted("GEOGRAPHIC_COORD.LAT") + "==48"));

    // What an idle poll asks: two polls' worth of commands.
    const size_t polls = count(rig.simCommands(), ":GR#");
    // Counts from the present number, so polls made while connecting don't satisfy the wait.
    ASSERT_TRUE(rig.waitForCommand(":GR#", polls + 2, 10.0));
    // Filled from the whole record since the simulator started, so it also holds what connecting
    // and setting the site sent. A later command passes when its exact text is in here.
    std::set<std::string> pollCommands;
    for (const SimCommand& command : rig.simCommands())
        pollCommands.insert(command.text);
    // Connecting may already have put some of these into the set; they are taken out so that they
    // don't pass as polling. Erasing a text that isn't there does nothing.
    for (const char* request : {":MS#", "#:YSB", ":Sr", ":Sd", ":Mn#", ":Mw#", ":Me#"})
        pollCommands.erase(request);

    const std::string before = stored();
    const std::string unchangedBefore = c.unchanged[0] ? rig.getProp(c.unchanged) : std::string();
    // Index of the first command after the baseline; the record only grows while the simulator
    // runs.
    const size_t from = rig.simCommands().size();
    const std::string assignment = c.assignment;
    // Cuts at the first dot, so decimals in the values don't matter:
    // "TARVION_GUIDE_RATE.RA;DEC=0.95;0.5" gives "TARVION_GUIDE_RATE".
    const std::string property = assignment.substr(0, assignment.find('.'));

    // The client's request is expected to go through even with a bad value; the refusal shows in
    // the driver's message and state.
    EXPECT_TRUE(rig.setProp("Tarvion." + assignment));
    EXPECT_TRUE(waitForMessage(rig, c.message)) << messages(rig);
    EXPECT_NE(messages(rig).find(c.message), std::string::npos) << messages(rig);
    // _STATE asks indi_getprop for the state of the whole property instead of an element's value.
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp(property + "._STATE") == "Alert"; }, 10.0))
        << "the property shows the refusal: " << rig.getProp(property + "._STATE");
    // A poll after the refusal, so that anything sent for it has reached the controller.
    ASSERT_TRUE(rig.waitForCommand(":GR#", count(rig.simCommands(), ":GR#") + 1, 10.0));

    // One copy serves both the loop and the poll count below, so the two judge the same record.
    const std::vector<SimCommand> commands = rig.simCommands();
    for (size_t i = from; i < commands.size(); i++)
        EXPECT_TRUE(pollCommands.count(commands[i].text)) << "sent: " << commands[i].text;
    EXPECT_EQ(stored(), before) << "stored";
    if (c.unchanged[0]) {
        EXPECT_EQ(rig.getProp(c.unchanged), unchangedBefore) << c.unchanged;
    }
    // Polls since the baseline are all polls less those among the first "from" commands: 9 in all
    // with 5 before gives 4. A polling period of 10 ms taken over by mistake would soon exceed the
    // bound.
    EXPECT_LE(count(commands, ":GR#") -
                  count(std::vector<SimCommand>(commands.begin(), commands.begin() + from), ":GR#"),
              10u)
        << "the poll kept its period";
}

// INDI's configuration file as INDI writes it: one vector of numbers.
std::string numberVector(const std::string& name, const std::vector<std::pair<std::string, std::string>>& elements)
{
    // Values go in as text, unchecked and unescaped, which is what lets a caller write "nan".
    std::string xml = "<newNumberVector device='Tarvion' name='" + name + "'>\n";
    for (const auto& element : elements)
        xml += "  <oneNumber name='" + element.first + "'>\n      " + element.second + "\n  </oneNumber>\n";
    return xml + "</newNumberVector>\n";
}

// A driver started on a configuration with bad values, the plug-in's "send
// site at connect" as its store says.
void startOnBadConfiguration(IndiRig& rig, bool sendSite)
{
    const std::string folder = rig.home() + "/.indi";
    // Folder and files must exist before the server starts, so that the driver finds them when it
    // comes up.
    std::filesystem::create_directories(folder);
    writeFile(folder + "/Tarvion_config.xml",
              "<INDIDriver>\n" + numberVector("POLLING_PERIOD", {{"PERIOD_MS", "nan"}}) +
                  numberVector("GEOGRAPHIC_COORD", {{"LAT", "91"}, {"LONG", "11"}, {"ELEV", "500"}}) +
                  numberVector("TARVION_LIMITS", {{"EAST", "nan"}, {"WEST", "1"}, {"FLIP_HOUR", "0.5"}}) +
                  numberVector("TARVION_CENTRE_RATE", {{"RA", "nan"}, {"DEC", "7"}}) + "</INDIDriver>\n");
    // The store gives an east limit of -1.5, different from the bad one in INDI's file, so a test
    // can tell which was used. It names no site.
    writeFile(folder + "/Tarvion_settings.ini",
              std::string("[TarvionX2]\nHOURSEAST=-1.5\nSYNC_LOCATION=") + (sendSite ? "1" : "0") + "\n");
    // A failed ASSERT only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
}

TEST(IndiConfigValueTest, ABadSiteInTheConfigurationIsNeverSent)
{
    IndiRig rig;
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    ASSERT_NO_FATAL_FAILURE(startOnBadConfiguration(rig, true));
    // Port and connection are set one by one because connectMount() waits for a connection, and
    // here it has to be refused.
    ASSERT_TRUE(rig.setProp("Tarvion.DEVICE_PORT.PORT=" + rig.device()));
    ASSERT_TRUE(rig.setProp("Tarvion.CONNECTION.CONNECT=On"));
    EXPECT_TRUE(waitForMessage(rig, "Not connected: \"Send site location at connect\" is on but no site is known"))
        << messages(rig);
    EXPECT_NE(messages(rig).find("INDI's configuration holds a bad site (GEOGRAPHIC_COORD): latitude 91 is outside "
                                 "-90 to 90 degrees. Not used"),
              std::string::npos)
        << messages(rig);
    for (const SimCommand& command : rig.simCommands()) {
        // rfind with position 0 matches only at the start of the text, so 0 means the command
        // begins with this prefix.
        EXPECT_NE(command.text.rfind(":St", 0), 0u) << command.text;
        EXPECT_NE(command.text.rfind(":Sg", 0), 0u) << command.text;
    }
    EXPECT_EQ(rig.getProp("CONNECTION.CONNECT"), "Off");
}

TEST(IndiConfigValueTest, BadValuesLoadedFromTheConfigurationAreWarnedAboutAndNotUsed)
{
    IndiRig rig;
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    // With sending the site switched off, the bad site doesn't keep the mount from connecting.
    ASSERT_NO_FATAL_FAILURE(startOnBadConfiguration(rig, false));
    ASSERT_TRUE(rig.connectMount()) << messages(rig);
    // As a client that loads the configuration on connect (Ekos) does.
    ASSERT_TRUE(rig.setProp("Tarvion.CONFIG_PROCESS.CONFIG_LOAD=On"));
    for (const char* warning : {"polling period is not a number (it takes 100 to 600000 ms)",
                                "east limit is not a number (it takes -12 to 12 h)",
                                "centre rate RA is not a number (it takes 1 to 9999 times sidereal)",
                                "latitude 91 is outside -90 to 90 degrees"})
        EXPECT_TRUE(waitForMessage(rig, warning)) << warning << "\n" << messages(rig);
    EXPECT_NE(messages(rig).find("[WARNING] INDI's configuration holds a bad"), std::string::npos);
    EXPECT_EQ(rig.getProp("POLLING_PERIOD.PERIOD_MS"), "1000");
    // The plug-in's own value stays.
    EXPECT_EQ(rig.getProp("TARVION_LIMITS.EAST"), "-1.5");
    EXPECT_EQ(rig.getProp("GEOGRAPHIC_COORD.LAT"), "0");
    // With 4 polls so far, the wait ends at 6 and more than 10 fails, which a period far too short
    // would cause.
    const size_t polls = count(rig.simCommands(), ":GR#");
    EXPECT_TRUE(rig.waitForCommand(":GR#", polls + 2, 10.0));
    EXPECT_LE(count(rig.simCommands(), ":GR#"), polls + 6) << "the poll kept its period";
    for (const SimCommand& command : rig.simCommands())
        EXPECT_EQ(command.text.find("YSB"), std::string::npos) << command.text;
}

// A longitude west negative, as another host stores it or a client gives it,
// is the same place: taken, sent to the controller, shown as INDI shows one.
TEST(IndiConfigValueTest, AWestNegativeLongitudeIsTakenAndShownFrom0To360)
{
    IndiRig rig;
    ASSERT_TRUE(rig.startSimulator({"--slew", "20"}));
    const std::string folder = rig.home() + "/.indi";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/Tarvion_config.xml",
              "<INDIDriver>\n" + numberVector("GEOGRAPHIC_COORD", {{"LAT", "48"}, {"LONG", "-20"}, {"ELEV", "500"}}) +
                  "</INDIDriver>\n");
    // Sending the site at connect is on, so the stored longitude reaches the controller without a
    // client setting it.
    writeFile(folder + "/Tarvion_settings.ini", "[TarvionX2]\nSYNC_LOCATION=1\n");
    ASSERT_TRUE(rig.startServer()) << rig.serverLog();
    ASSERT_TRUE(rig.connectMount()) << messages(rig);
    EXPECT_EQ(messages(rig).find("bad site"), std::string::npos) << messages(rig);
    // The controller counts west positive.
    EXPECT_TRUE(rig.waitForCommand("#:Sg 020*00:00#", 1, 10.0)) << messages(rig);
    // -20 + 360 = 340. Polled, since the shown value may follow the command a little later.
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp("GEOGRAPHIC_COORD.LONG") == "340"; }, 10.0))
        << rig.getProp("GEOGRAPHIC_COORD.LONG");

    // The same rule for a value from a client: -75.5 + 360 = 284.5.
    ASSERT_TRUE(rig.setProp("Tarvion.GEOGRAPHIC_COORD.LAT;LONG;ELEV=-33.5;-75.5;100"));
    EXPECT_TRUE(IndiRig::waitUntil([&] { return rig.getProp("GEOGRAPHIC_COORD.LONG") == "284.5"; }, 10.0))
        << rig.getProp("GEOGRAPHIC_COORD.LONG") << "\n"
        << messages(rig);
    EXPECT_EQ(rig.getProp("GEOGRAPHIC_COORD._STATE"), "Ok");
}

// Names each test after its row, so a failure reads "LatitudeNaN" instead of an index.
INSTANTIATE_TEST_SUITE_P(FromClients, IndiValueTest, ::testing::ValuesIn(CLIENT_VALUES),
                         [](const ::testing::TestParamInfo<BadValue>& info) { return std::string(info.param.name); });

} // namespace
