// The host's settings store, facade, coordinate texts and step parser.

#include <gtest/gtest.h>

#include "small_disk.h"
#include "temp_dir.h"
#include "text_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QSettings>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include "coordinates.h"
#include "facade.h"
#include "failures.h"
#include "settingsstore.h"
#include "sky_clock.h"
#include "steps.h"

namespace {

// ---------------------------------------------------------------------------
// Settings store

class SettingsStoreTest : public ::testing::Test
{
protected:
    // The path lies in the fixture's own folder. Nothing exists there until a test or a store
    // writes it, so a test that opens a store first starts without a settings file.
    std::string file() const { return dir.path() + "/settings.ini"; }
    TempDir dir;
};

// The first store goes out of scope before the second opens, so what the second returns can come
// from the file alone and not from memory the two share.
TEST_F(SettingsStoreTest, ValuesSurviveANewStoreOnTheSameFile)
{
    {
        tarvion::IniSettingsStore store(file());
        EXPECT_EQ(store.writeInt("TarvionX2", "MERIDIAN", 3), 0);
        EXPECT_EQ(store.writeInt("Other", "OFFSET", -800), 0);
        EXPECT_EQ(store.writeDouble("TarvionX2", "GUIDE_RA", 0.3), 0);
        EXPECT_EQ(store.writeDouble("TarvionX2", "HOURSEAST", -1.25), 0);
        EXPECT_EQ(store.writeString("TarvionX2", "SERIALPORT", "/dev/ttyUSB0"), 0);
    }
    tarvion::IniSettingsStore store(file());
    EXPECT_EQ(store.readInt("TarvionX2", "MERIDIAN", 1), 3);
    EXPECT_EQ(store.readInt("Other", "OFFSET", 1), -800);
    // Compared exactly, not with a tolerance: the text in the file has to carry enough digits to
    // give back the same double, and 0.3 has no exact binary form.
    EXPECT_EQ(store.readDouble("TarvionX2", "GUIDE_RA", 9.0), 0.3);
    EXPECT_EQ(store.readDouble("TarvionX2", "HOURSEAST", 9.0), -1.25);
    // The buffer starts with a different port name, which is also passed as the default. A store
    // that missed the key would leave that name here and the comparison would fail.
    char szPort[64] = "/dev/cu.KeySerial1";
    EXPECT_EQ(store.readString("TarvionX2", "SERIALPORT", szPort, szPort, sizeof(szPort)), 0);
    EXPECT_STREQ(szPort, "/dev/ttyUSB0");

    // Plain INI text, the plug-in's section and key names as they are.
    const std::string strText = readFile(file());
    EXPECT_NE(strText.find("[TarvionX2]"), std::string::npos) << strText;
    EXPECT_NE(strText.find("MERIDIAN=3"), std::string::npos) << strText;
    EXPECT_NE(strText.find("GUIDE_RA=0.3"), std::string::npos) << strText;
}

// Four ways of having no usable value end at the caller's default: text that is no number
// (MERIDIAN), an empty value (FLIPHOUR), an absent key (CENTRE_RA) and an absent section
// (OtherSection).
TEST_F(SettingsStoreTest, MissingOrUnreadableValuesGiveTheDefault)
{
    {
        // The inner scope closes the stream, and so flushes the text, before the store opens the
        // file.
        std::ofstream out(file());
        out << "[TarvionX2]\nMERIDIAN=abc\nFLIPHOUR=\n";
    }
    tarvion::IniSettingsStore store(file());
    EXPECT_EQ(store.readInt("TarvionX2", "MERIDIAN", 1), 1);
    EXPECT_EQ(store.readInt("TarvionX2", "CENTRE_RA", 20), 20);
    EXPECT_EQ(store.readDouble("TarvionX2", "FLIPHOUR", 0.5), 0.5);
    EXPECT_EQ(store.readDouble("OtherSection", "FLIPHOUR", 0.25), 0.25);
    // The plug-in passes one buffer as default and out buffer.
    char szPort[32] = "/dev/cu.KeySerial1";
    EXPECT_EQ(store.readString("TarvionX2", "SERIALPORT", szPort, szPort, sizeof(szPort)), 0);
    EXPECT_STREQ(szPort, "/dev/cu.KeySerial1");
}

TEST_F(SettingsStoreTest, ReadStringStaysWithinTheBufferAndTerminatesIt)
{
    tarvion::IniSettingsStore store(file());
    store.writeString("TarvionX2", "SERIALPORT", "/dev/serial/by-id/usb-controller");
    struct Case
    {
        int nSize;
        const char* pszExpected;
    };
    // The size counts the terminator. Size 1 has room for the NUL alone, and size 5 holds "/dev"
    // and its NUL. The whole text is 32 characters, so 34 fits it with a byte to spare. A cut text
    // still returns 0, so a caller can't tell truncation from the result.
    for (const Case& c : {Case{1, ""}, Case{5, "/dev"}, Case{34, "/dev/serial/by-id/usb-controller"}}) {
        char buf[48];
        // The buffer is larger than the largest size passed and filled with a marker, so a write
        // beyond the size shows up as a changed byte.
        std::memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(store.readString("TarvionX2", "SERIALPORT", "", buf, c.nSize), 0);
        EXPECT_STREQ(buf, c.pszExpected) << c.nSize;
        for (size_t i = static_cast<size_t>(c.nSize); i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 'X') << "wrote past the size " << c.nSize;
    }
    // With size 0 there is no room even for the terminator, so the call must fail and leave the
    // byte alone, unlike size 1, which succeeds with an empty text.
    char cUntouched = 'X';
    EXPECT_NE(store.readString("TarvionX2", "SERIALPORT", "", &cUntouched, 0), 0);
    EXPECT_EQ(cUntouched, 'X');
}

// Qt's INI format reads an unquoted comma as a list separator, so the value has to be quoted in
// the file. A second store does the reading, which sends the text through the file.
TEST_F(SettingsStoreTest, TextWithCommasComesBackWhole)
{
    tarvion::IniSettingsStore store(file());
    store.writeString("TarvionX2", "SERIALPORT", "/dev/odd,name");
    tarvion::IniSettingsStore again(file());
    char buf[64] = {0};
    again.readString("TarvionX2", "SERIALPORT", "", buf, sizeof(buf));
    EXPECT_STREQ(buf, "/dev/odd,name");
}

// The override wins over the stored value on reading. The file is checked after the store is
// destroyed, so an override written out on destruction would be noticed as well.
TEST_F(SettingsStoreTest, OverrideIsReadButNeverWritten)
{
    {
        tarvion::IniSettingsStore store(file());
        store.writeString("TarvionX2", "SERIALPORT", "/dev/stored");
        store.overrideString("TarvionX2", "SERIALPORT", "/dev/pts/9");
        char buf[64] = {0};
        store.readString("TarvionX2", "SERIALPORT", "", buf, sizeof(buf));
        EXPECT_STREQ(buf, "/dev/pts/9");
    }
    EXPECT_NE(readFile(file()).find("SERIALPORT=/dev/stored"), std::string::npos);
}

TEST_F(SettingsStoreTest, WritesOfOneCallAreSavedTogetherInANewFile)
{
    tarvion::IniSettingsStore store(file());
    // This write creates the file, so that there is an old content and an old inode to compare
    // with later.
    ASSERT_EQ(store.writeInt("TarvionX2", "MERIDIAN", 0), 0);
    const std::string strBefore = readFile(file());
    struct stat before;
    ASSERT_EQ(stat(file().c_str(), &before), 0);

    // From here to endBatch() the writes are held in the store. Its own reads already see them,
    // while the file keeps MERIDIAN=0.
    store.beginBatch();
    store.writeInt("TarvionX2", "MERIDIAN", 2);
    store.writeDouble("TarvionX2", "HOURSEAST", 1.125);
    store.writeInt("TarvionX2", "SYNC_TIME", 1);
    // Held: the file and every other reader still see the old settings.
    EXPECT_EQ(readFile(file()), strBefore);
    // A fresh store sees what is on disk. The default 9 is neither the old value 0 nor the held
    // value 2, so each result shows where it came from.
    EXPECT_EQ(tarvion::IniSettingsStore(file()).readInt("TarvionX2", "MERIDIAN", 9), 0);
    EXPECT_EQ(store.readInt("TarvionX2", "MERIDIAN", 9), 2);

    std::string strError;
    ASSERT_EQ(store.endBatch(strError), 0) << strError;
    tarvion::IniSettingsStore again(file());
    EXPECT_EQ(again.readInt("TarvionX2", "MERIDIAN", 9), 2);
    EXPECT_EQ(again.readDouble("TarvionX2", "HOURSEAST", 9.0), 1.125);
    EXPECT_EQ(again.readInt("TarvionX2", "SYNC_TIME", 9), 1);
    // The changes come as KEY=value without their section and in the order of the key names, not
    // of the writes: MERIDIAN was written before HOURSEAST but is listed after it.
    const std::vector<std::string> expected = {"HOURSEAST=1.125", "MERIDIAN=2", "SYNC_TIME=1"};
    EXPECT_EQ(store.lastChanges(), expected);
    // A new file renamed over the old one, never the old one rewritten in place.
    struct stat after;
    ASSERT_EQ(stat(file().c_str(), &after), 0);
    // Rewriting in place would keep the inode. A replacement written beside the old file has
    // another one, because both exist until the rename.
    EXPECT_NE(after.st_ino, before.st_ino);
}

// The store writes the file itself: Qt's reader must read every text back
// as it was, and other programs' keys and sections stay.
TEST_F(SettingsStoreTest, EveryTextComesBackAsItWasThroughQtsReader)
{
    // The texts hold characters with a meaning in Qt's INI format: the comma splits lists, a
    // leading @ marks a typed value, quotes and backslashes escape, and a semicolon can start a
    // comment. The last text is a control character followed by a digit: written as a hex escape
    // with a bare 0 after it, it would be read back as one character, 0x10. The literal is split
    // in two for the same reason in C++.
    const std::vector<std::string> texts = {"/dev/odd,name",
                                            " leading and trailing ",
                                            "@at the start",
                                            "quote \" and \\ backslash",
                                            "a=b;c",
                                            "tab\there",
                                            "Ümlaut and ° sign",
                                            "",
                                            "line\nbreak",
                                            "\x01"
                                            "0 control then digit"};
    {
        // The file starts with content the store did not write, so the test can tell whether a
        // save keeps it.
        writeFile(file(), "[General]\nTOP=1\n\n[Other Program]\nKEEP=me, too\n\n[TarvionX2]\nMERIDIAN=3\n");
        tarvion::IniSettingsStore store(file());
        store.beginBatch();
        for (size_t i = 0; i < texts.size(); i++)
            store.writeString("TarvionX2", ("TEXT" + std::to_string(i)).c_str(), texts[i].c_str());
        // The space and the slash can't stand in a key as they are. Qt takes the slash as a
        // further group level, which is why the same path works in the lookup below.
        store.writeString("tarvion-host", "odd key/sub", "x");
        std::string strError;
        ASSERT_EQ(store.endBatch(strError), 0) << strError;
    }
    const QSettings qt(QString::fromStdString(file()), QSettings::IniFormat);
    // Checked before the values, since a file that Qt can't parse would otherwise show up as a row
    // of misleading empty texts.
    ASSERT_EQ(qt.status(), QSettings::NoError) << readFile(file());
    for (size_t i = 0; i < texts.size(); i++) {
        const QString strKey = QString::fromStdString("TarvionX2/TEXT" + std::to_string(i));
        EXPECT_EQ(qt.value(strKey).toString().toStdString(), texts[i]) << readFile(file());
    }
    EXPECT_EQ(qt.value("tarvion-host/odd key/sub").toString(), "x") << readFile(file());
    // Qt presents the keys of the [General] section without a group, so the lookup is "TOP" and
    // not "General/TOP".
    EXPECT_EQ(qt.value("TOP").toString(), "1") << readFile(file());
    EXPECT_EQ(qt.value("TarvionX2/MERIDIAN").toString(), "3");
    tarvion::IniSettingsStore again(file());
    char buf[64] = {0};
    again.readString("Other Program", "KEEP", "", buf, sizeof(buf));
    // The stored "me, too" is unquoted and therefore a list of two items. It comes back joined by
    // a bare comma, without the blank that followed it in the file.
    EXPECT_STREQ(buf, "me,too");
}

TEST_F(SettingsStoreTest, TextThatIsNotUtf8IsRefusedAndTheStoredValueKept)
{
    const std::string strBefore = "[TarvionX2]\nSERIALPORT=/dev/ttyUSB0\n";
    writeFile(file(), strBefore);
    tarvion::IniSettingsStore store(file());
    // Outside a batch: refused at once, the file untouched.
    EXPECT_NE(store.writeString("TarvionX2", "SERIALPORT", "\xff\xfetty"), 0);
    // The bad text is five bytes long, 0xFF, 0xFE and "tty". The message counts from 1 and names
    // the first byte that breaks the encoding.
    EXPECT_NE(store.saveProblem().find("SERIALPORT is not UTF-8 text (byte 1 of 5 is 0xFF)"), std::string::npos)
        << store.saveProblem();
    EXPECT_EQ(readFile(file()), strBefore);
    // In a batch: the call fails naming the key; the batch's other writes are saved.
    store.beginBatch();
    // The three bytes after "tty" have the shape of a UTF-8 sequence but encode a surrogate
    // (U+D800), which UTF-8 does not allow. Checking the bit patterns alone would let them
    // through.
    EXPECT_NE(store.writeString("TarvionX2", "SERIALPORT", "tty\xed\xa0\x80"), 0);
    EXPECT_EQ(store.writeInt("TarvionX2", "MERIDIAN", 2), 0);
    std::string strError;
    // The batch as a whole reports failure although MERIDIAN does get saved. A nonzero result here
    // therefore does not mean that the file is unchanged.
    EXPECT_NE(store.endBatch(strError), 0);
    EXPECT_NE(strError.find("SERIALPORT is not UTF-8 text"), std::string::npos) << strError;
    char buf[64] = {0};
    store.readString("TarvionX2", "SERIALPORT", "", buf, sizeof(buf));
    EXPECT_STREQ(buf, "/dev/ttyUSB0");
    const std::string strAfter = readFile(file());
    EXPECT_NE(strAfter.find("SERIALPORT=/dev/ttyUSB0"), std::string::npos) << strAfter;
    EXPECT_NE(strAfter.find("MERIDIAN=2"), std::string::npos) << strAfter;
    // U+FFFD is the replacement character a lenient conversion puts in place of bad bytes. Finding
    // it in the file would mean that the text had been altered and stored instead of refused.
    EXPECT_EQ(strAfter.find("fffd"), std::string::npos) << strAfter;
    // The next batch is judged on its own writes.
    store.beginBatch();
    // The key refused a moment ago is written again with good text. An error kept from the earlier
    // batch would make this endBatch() fail.
    EXPECT_EQ(store.writeString("TarvionX2", "SERIALPORT", "/dev/ttyACM0"), 0);
    EXPECT_EQ(store.endBatch(strError), 0) << strError;
}

TEST_F(SettingsStoreTest, ASaveKeepsTheFilesPermissions)
{
    writeFile(file(), "[TarvionX2]\nMERIDIAN=3\n");
    // Since a save puts a new file in the old one's place, the mode has to be carried over on
    // purpose. Otherwise settings that the owner had kept private could become readable to others.
    ASSERT_EQ(chmod(file().c_str(), 0600), 0);
    tarvion::IniSettingsStore store(file());
    ASSERT_EQ(store.writeInt("TarvionX2", "MERIDIAN", 1), 0);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStoreTest, ANulByteIsFoundOnItsOwnLine)
{
    writeFile(file(), std::string("[TarvionX2]\nMERIDIAN=3\0\nFLIPHOUR=1\n", 33));
    tarvion::IniSettingsStore store(file());
    EXPECT_EQ(store.loadProblem(), "it is not an INI file (line 2 holds a NUL byte)");
}

// A nearly full disk: the save fails and says why, the old file stays whole,
// nothing is left behind; with room again the next save goes through.
struct FullDiskCase
{
    const char* pszName;
    // Room left on the disk after the first save; together with nValueLength it decides whether
    // the replacement file fits.
    size_t nBytesLeft;
    size_t nValueLength;
    bool bSaved;
};

// GoogleTest finds this overload by the argument's type and prints the case by name instead of
// dumping the bytes of the struct.
void PrintTo(const FullDiskCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

// Not built on SettingsStoreTest: the settings file has to lie on the small disk, not in the
// temporary folder.
class SettingsStoreFullDisk : public ::testing::TestWithParam<FullDiskCase>
{
};

TEST_P(SettingsStoreFullDisk, KeepsTheOldFileWhole)
{
    const FullDiskCase& c = GetParam();
    SmallDisk disk;
    // Where the small disk can't be set up, the test is skipped with the reason, not failed.
    if (!disk.problem().empty())
        GTEST_SKIP() << disk.problem();
    const std::string strFile = disk.path() + "/settings.ini";
    tarvion::IniSettingsStore store(strFile);
    store.beginBatch();
    store.writeString("TarvionX2", "SERIALPORT", "/dev/ttyOLD");
    store.writeInt("TarvionX2", "MERIDIAN", 3);
    store.writeDouble("tarvion-host", "LATITUDE", 48.1);
    std::string strError;
    ASSERT_EQ(store.endBatch(strError), 0) << strError;
    const std::string strBefore = readFile(strFile);
    // Filled after the first save, so that a complete old file is already there. The replacement
    // needs space of its own while the old file still occupies its share.
    ASSERT_TRUE(disk.fill(c.nBytesLeft));

    const std::string strValue(c.nValueLength, 'x');
    // Outside a batch a write is saved at once, so its result is the result of the save.
    const int nResult = store.writeString("TarvionX2", "SERIALPORT", strValue.c_str());
    if (c.bSaved) {
        EXPECT_EQ(nResult, 0) << store.saveProblem();
        EXPECT_EQ(tarvion::IniSettingsStore(strFile).readInt("TarvionX2", "MERIDIAN", 0), 3);
        return;
    }
    EXPECT_NE(nResult, 0);
    // rfind() with position 0 can match at the start only, so this is a prefix test. The text
    // after "writing " is left open.
    EXPECT_EQ(store.saveProblem().rfind(strFile + " could not be saved: No space left on device (writing ", 0), 0u)
        << store.saveProblem();
    EXPECT_NE(store.saveProblem().find("the old file is kept as it was"), std::string::npos) << store.saveProblem();
    EXPECT_EQ(readFile(strFile), strBefore);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
        files.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"filler", "settings.ini"})) << "a half-written file was left behind";

    // Room again: what was held is saved with the next write.
    disk.empty();
    // The failed value stays held in the store. This write names another key, yet it saves both,
    // and the reads through a new store below show that both reached the file.
    ASSERT_EQ(store.writeInt("TarvionX2", "MERIDIAN", 2), 0) << store.saveProblem();
    tarvion::IniSettingsStore again(strFile);
    EXPECT_EQ(again.readInt("TarvionX2", "MERIDIAN", 0), 2);
    EXPECT_EQ(again.readDouble("tarvion-host", "LATITUDE", 0.0), 48.1);
    // Large enough for the longest value of the failing cases, 6000 characters, and its
    // terminator.
    char buf[8192] = {0};
    again.readString("TarvionX2", "SERIALPORT", "", buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), strValue);
}

// With 4096 bytes left, a value of 6000 characters can't fit, so that save runs out of space. A
// value of 12 characters keeps the whole file far below 4096 bytes, and the save succeeds.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsStoreFullDisk,
                         ::testing::Values(FullDiskCase{"NoRoomAtAll", 0, 12, false},
                                           FullDiskCase{"LessRoomThanTheNewFile", 4096, 6000, false},
                                           FullDiskCase{"OneBlockIsEnough", 4096, 12, true}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                             return std::string(info.param.pszName);
                         });

// A stored number that is not finite or out of its range is warned about
// once, at start, and never handed out: the plug-in's default applies.
TEST_F(SettingsStoreTest, BadStoredNumbersAreWarnedAboutAndNotUsed)
{
    // Seven of the ten numbers are bad, each in its own way or place. GUIDE_RA and SLEW_RA are
    // good and must not be warned about, and neither must the port, which is text.
    writeFile(file(), "[TarvionX2]\nHOURSEAST=nan\nHOURSWEST=13\nFLIPHOUR=inf\nMERIDIAN=1.5\nGUIDE_RA=0.5\n"
                      "CENTRE_RA=-2147483648\nFIND_RA=" +
                          std::string(200, '7') +
                          "x\nSLEW_RA=800\nSERIALPORT=/dev/ttyUSB0\n\n[tarvion-host]\nLATITUDE=91\n");
    tarvion::IniSettingsStore store(file());
    // These are the beginnings of the warnings, in the order of the file. A long text is quoted
    // shortened, with dots, as FIND_RA shows.
    const std::vector<std::string> expected = {
        "HOURSEAST \"nan\" is not a number (it takes",
        "HOURSWEST 13 is outside",
        "FLIPHOUR \"inf\" is not a number (it takes",
        "MERIDIAN 1.5 is not a whole number",
        "CENTRE_RA -2147483648 is outside",
        "FIND_RA \"7777777777777777777777777777777777777777...\" is not a number",
        "LATITUDE 91 is outside -90 to 90 degrees",
    };
    const std::vector<std::string>& warnings = store.loadWarnings();
    std::string strAll;
    for (const std::string& strLine : warnings)
        strAll += strLine + "\n";
    // An assertion, not an expectation, because the loop below uses one index for both lists.
    ASSERT_EQ(warnings.size(), expected.size()) << strAll;
    for (size_t i = 0; i < warnings.size(); i++) {
        EXPECT_EQ(warnings[i].rfind("the settings file " + file() + ": " + expected[i], 0), 0u) << warnings[i];
        EXPECT_NE(warnings[i].find("; not used: the plug-in's built-in value applies"), std::string::npos);
        EXPECT_LT(warnings[i].size(), 300u) << "a stored text must not make the line unbounded";
    }
    // The defaults differ from what is stored, so getting one back proves that the bad value was
    // not handed out. For LATITUDE the default 1000 lies outside the range itself and still comes
    // back: the range applies to stored values, not to the caller's default.
    EXPECT_EQ(store.readDouble("TarvionX2", "HOURSEAST", -1.0), -1.0);
    EXPECT_EQ(store.readDouble("TarvionX2", "HOURSWEST", 1.0), 1.0);
    EXPECT_EQ(store.readDouble("TarvionX2", "FLIPHOUR", 0.0), 0.0);
    EXPECT_EQ(store.readInt("TarvionX2", "MERIDIAN", 0), 0);
    EXPECT_EQ(store.readInt("TarvionX2", "CENTRE_RA", 20), 20);
    EXPECT_EQ(store.readDouble("tarvion-host", "LATITUDE", 1000.0), 1000.0);
    // Good values are used as stored.
    EXPECT_EQ(store.readDouble("TarvionX2", "GUIDE_RA", 0.0), 0.5);
    EXPECT_EQ(store.readInt("TarvionX2", "SLEW_RA", 0), 800);

    // A value the plug-in writes again is good, and used.
    ASSERT_EQ(store.writeDouble("TarvionX2", "HOURSEAST", -2.5), 0);
    EXPECT_EQ(store.readDouble("TarvionX2", "HOURSEAST", -1.0), -2.5);
    // A new store reads the file again. HOURSEAST is now good, so six of the seven warnings
    // remain; the other bad values are still in the file, and saving one key has not removed them.
    EXPECT_EQ(tarvion::IniSettingsStore(file()).loadWarnings().size(), expected.size() - 1);
}

// The variables belong to the whole process, so the test puts them back at the end for the tests
// that run after it.
TEST(SettingsStoreDefault, FollowsXdgConfigHomeThenHome)
{
    const char* pszXdg = std::getenv("XDG_CONFIG_HOME");
    // The texts are copied because setenv() and unsetenv() may invalidate what getenv() returned.
    // Afterwards the two pointers serve only to tell whether the variable was set.
    const std::string strSavedXdg = pszXdg ? pszXdg : "";
    const char* pszHome = std::getenv("HOME");
    const std::string strSavedHome = pszHome ? pszHome : "";

    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(tarvion::IniSettingsStore::defaultPath(), "/tmp/xdg/tarvion-host/settings.ini");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", "/home/observer", 1);
    EXPECT_EQ(tarvion::IniSettingsStore::defaultPath(), "/home/observer/.config/tarvion-host/settings.ini");

    // No else is needed here: the variable was removed above, which is already the right state if
    // it was not set before. HOME still holds the test's value and does need one.
    if (pszXdg)
        setenv("XDG_CONFIG_HOME", strSavedXdg.c_str(), 1);
    if (pszHome)
        setenv("HOME", strSavedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

// ---------------------------------------------------------------------------
// Facade

// 2024-03-01 12:34:56 UTC.
const double T0 = 1709296496.0;

// The local time texts depend on the process's time zone, so the fixture sets it to UTC for each
// test and restores it afterwards. The clock is built anew with the fixture and starts at T0 every
// time.
class FacadeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* pszTz = std::getenv("TZ");
        bHadTz = pszTz != nullptr;
        strTz = pszTz ? pszTz : "";
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ at once; localtime_r() is not obliged to look at
        // the variable again.
        tzset();
    }
    void TearDown() override
    {
        if (bHadTz)
            setenv("TZ", strTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A frozen clock: only advance() moves it.
    std::shared_ptr<tarvion::SkyClock> clock = std::make_shared<tarvion::SkyClock>(0.0, T0);
    // Tells a TZ that was unset from one that was set but empty. The saved text is empty in both
    // cases, but they are restored differently.
    bool bHadTz = false;
    std::string strTz;
};

TEST_F(FacadeTest, SiteLongitudeIsWestPositive)
{
    struct Case
    {
        double dLat;
        double dLonEast;
    };
    // The sites lie north and south of the equator and east and west of Greenwich. Longitude goes
    // in east positive and comes out negated: 11 gives -11, and -155.5 gives 155.5.
    for (const Case& c : {Case{48.0, 11.0}, Case{-33.9, 18.4}, Case{19.8, -155.5}}) {
        tarvion::HostFacade facade(clock, c.dLat, c.dLonEast);
        EXPECT_EQ(facade.latitude(), c.dLat);
        EXPECT_EQ(facade.longitude(), -c.dLonEast);
    }
}

TEST_F(FacadeTest, HourAngleComesFromTheSharedClock)
{
    tarvion::HostFacade facade(clock, 48.0, 11.0);
    const double dLst = tarvion::localSiderealHours(T0, 11.0);
    EXPECT_NEAR(facade.localSiderealTime(), dLst, 1e-9);
    // The right ascension is the sidereal time minus the hour angle, brought into 0 to 24. The way
    // back must yield a signed hour angle: -11.9 has to return as -11.9 and not as 12.1.
    for (double dHa : {-11.9, -0.05, 0.0, 0.05, 3.5}) {
        const double dRa = facade.raAtHourAngle(dHa);
        EXPECT_GE(dRa, 0.0);
        EXPECT_LT(dRa, 24.0);
        EXPECT_NEAR(facade.hourAngle(dRa), dHa, 1e-9);
    }
    // An hour of the clock moves the hour angle by a sidereal hour.
    const double dRa = facade.raAtHourAngle(-0.5);
    clock->advance(3600.0);
    // The right ascension stays fixed while the clock runs, so the hour angle grows from -0.5 by
    // 1.0027379 to about 0.5027. A solar hour is slightly longer than a sidereal one.
    EXPECT_NEAR(facade.hourAngle(dRa), -0.5 + 1.0027379, 1e-5);
}

// The plug-in's hour-angle calls tell a poll that its supervision looked; a
// host's own (a client's pier side from another thread) must not.
TEST_F(FacadeTest, OnlyThePluginsHourAnglesAreCounted)
{
    tarvion::HostFacade facade(clock, 48.0, 11.0);
    const double dRa = facade.raAtHourAngle(1.25);
    // Read after raAtHourAngle(), so the comparison does not depend on whether that call is
    // counted.
    const unsigned long long ullBefore = facade.hourAngleCalls();
    EXPECT_NEAR(facade.hostHourAngle(dRa), 1.25, 1e-9);
    EXPECT_EQ(facade.hourAngleCalls(), ullBefore);
    EXPECT_NEAR(facade.hourAngle(dRa), 1.25, 1e-9);
    EXPECT_EQ(facade.hourAngleCalls(), ullBefore + 1);
}

TEST_F(FacadeTest, LocalDateTimeIsTheClocksLocalTime)
{
    tarvion::HostFacade facade(clock, 48.0, 11.0);
    char buf[40];
    int nSize = 40;
    EXPECT_EQ(facade.localDateTime(buf, nSize), 0);
    EXPECT_STREQ(buf, "2024-03-01 12:34:56");

    // A day and three seconds: the date must move on with the clock, from 1 March 12:34:56 to 2
    // March 12:34:59.
    clock->advance(86400.0 + 3.0);
    EXPECT_EQ(facade.localDateTime(buf, nSize), 0);
    EXPECT_STREQ(buf, "2024-03-02 12:34:59");

    // Eleven bytes hold the ten characters of the date and the terminator. The text is cut to fit
    // and stays terminated, while a size of 0 is an error.
    char small[11];
    std::memset(small, 'X', sizeof(small));
    int nSmall = 11;
    facade.localDateTime(small, nSmall);
    EXPECT_STREQ(small, "2024-03-02");
    int nZero = 0;
    EXPECT_NE(facade.localDateTime(small, nZero), 0);
}

class RecordingDialog : public X2GUIInterface
{
public:
    explicit RecordingDialog(int* pDestroyed) : pDestroyedCount(pDestroyed) {}
    ~RecordingDialog() override { ++*pDestroyedCount; }
    int loadUserInterface(const char*, const int&, const int&) override { return 0; }
    X2GUIExchangeInterface* exchange() override { return nullptr; }
    int exec(bool& bAccepted) override
    {
        bAccepted = false;
        return 0;
    }

private:
    int* pDestroyedCount;
};

TEST_F(FacadeTest, DialogServiceIsHandedOutAndReleased)
{
    int nDestroyed = 0;
    X2GUIEventInterface* pSeenEvents = nullptr;
    // An arbitrary address that is compared and not dereferenced; it shows that the facade passes
    // the caller's event pointer on to the factory.
    X2GUIEventInterface* const pEvents = reinterpret_cast<X2GUIEventInterface*>(0x1234);
    // The factory captures the test's locals by reference. They are declared before the facade, so
    // they outlive it and any dialog it still holds.
    tarvion::HostFacade facade(clock, 48.0, 11.0, [&](X2GUIEventInterface* pIn) -> std::unique_ptr<X2GUIInterface> {
        pSeenEvents = pIn;
        return std::unique_ptr<X2GUIInterface>(new RecordingDialog(&nDestroyed));
    });
    const int nGet = X2_COMMAND_GET_UI;
    const int nRelease = X2_COMMAND_RELEASE_UI;
    void* pUi = nullptr;
    ASSERT_EQ(facade.doCommand(nGet, pEvents, &pUi), 0);
    ASSERT_NE(pUi, nullptr);
    EXPECT_EQ(pSeenEvents, pEvents);

    // The driver's own utility class releases through the held pointer.
    X2GUIInterface* pHeld = static_cast<X2GUIInterface*>(pUi);
    // Release takes the address of the caller's pointer. It destroys the dialog and also clears
    // that pointer, so the caller is not left holding a dangling one.
    EXPECT_EQ(facade.doCommand(nRelease, nullptr, reinterpret_cast<void**>(&pHeld)), 0);
    EXPECT_EQ(nDestroyed, 1);
    EXPECT_EQ(pHeld, nullptr);

    const int nOther = 7;
    void* pOut = nullptr;
    EXPECT_NE(facade.doCommand(nOther, nullptr, &pOut), 0);
}

TEST_F(FacadeTest, NoDialogServiceWithoutAFactory)
{
    tarvion::HostFacade facade(clock, 48.0, 11.0);
    const int nGet = X2_COMMAND_GET_UI;
    // Starts as a non-null value so that the null found afterwards must have been written by the
    // facade. A caller that checks the pointer and not the result is then told as well.
    void* pUi = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(facade.doCommand(nGet, nullptr, &pUi), 211);
    EXPECT_EQ(pUi, nullptr);
}

TEST_F(FacadeTest, DriverBuiltWithTheFacadeSeesTheSameDialogAsItsUtility)
{
    // X2ModalUIUtil obtains on construction and releases on destruction.
    int nDestroyed = 0;
    tarvion::HostFacade facade(clock, 48.0, 11.0, [&](X2GUIEventInterface*) -> std::unique_ptr<X2GUIInterface> {
        return std::unique_ptr<X2GUIInterface>(new RecordingDialog(&nDestroyed));
    });
    {
        // The inner scope ends the utility's life before the last check: no dialog is destroyed
        // while it exists, and exactly one by the time it is gone.
        X2ModalUIUtil util(nullptr, &facade);
        EXPECT_NE(util.X2UI(), nullptr);
        EXPECT_EQ(nDestroyed, 0);
    }
    EXPECT_EQ(nDestroyed, 1);
}

// ---------------------------------------------------------------------------
// Coordinate texts

struct ParseCase
{
    const char* pszText;
    bool bOk;
    // Compared only where bOk is true; the rows to be rejected carry a 0 that nothing reads.
    double dValue;
};

void PrintTo(const ParseCase& c, std::ostream* pOut)
{
    *pOut << (c.bOk ? "accepts " : "rejects ") << '"' << c.pszText << '"';
    if (c.bOk) {
        // Wide enough that 23.99997 does not read as 24.
        const std::streamsize nPrecision = pOut->precision(12);
        *pOut << " as " << c.dValue;
        // The stream belongs to GoogleTest, so its precision is put back; otherwise later numbers
        // in the report would be printed with 12 digits too.
        pOut->precision(nPrecision);
    }
}

// The text spelt in the letters, digits and '_' a case name may hold: "-05*07:30" is
// accepts_minus05deg07_30.
std::string parseCaseName(const ::testing::TestParamInfo<ParseCase>& info)
{
    std::string strName = info.param.bOk ? "accepts_" : "rejects_";
    if (!*info.param.pszText)
        return strName + "empty";
    for (const char* p = info.param.pszText; *p; p++) {
        switch (*p) {
        case ':': strName += '_'; break;
        case '.': strName += 'p'; break;
        case '-': strName += "minus"; break;
        case '+': strName += "plus"; break;
        case '*': strName += "deg"; break;
        // isalnum() is undefined for negative values, which the bytes of the degree sign are where
        // char is signed, hence the cast. Each of its two bytes becomes an x, so that text reads
        // minus05xx07x30x and stays apart from the other spellings. GoogleTest needs the names
        // within a suite to be unique.
        default: strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : 'x'; break;
        }
    }
    return strName;
}

class HoursParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(HoursParse, ReadsHours)
{
    const ParseCase& c = GetParam();
    // Outside the valid range, so a parser that reports success without setting the value is
    // caught by the comparison.
    double dValue = -99.0;
    EXPECT_EQ(tarvion::parseHours(c.pszText, dValue), c.bOk) << c.pszText;
    if (c.bOk) {
        EXPECT_NEAR(dValue, c.dValue, 1e-9) << c.pszText;
    }
}

// A fraction is allowed in the last field only: 12:34.5 is 12 + 34.5/60 = 12.575, but 12.5:30 is
// refused. The range includes 0 and excludes 24, and minutes stop below 60.
INSTANTIATE_TEST_SUITE_P(Cases, HoursParse,
                         ::testing::Values(ParseCase{"12:34:56", true, 12.0 + 34.0 / 60 + 56.0 / 3600},
                                           ParseCase{"12:34.5", true, 12.575}, ParseCase{"5.5", true, 5.5},
                                           ParseCase{"0", true, 0.0}, ParseCase{"23:59:59.9", true, 23.99997222222},
                                           ParseCase{"24", false, 0}, ParseCase{"-1", false, 0},
                                           ParseCase{"12:60", false, 0}, ParseCase{"12.5:30", false, 0},
                                           ParseCase{"1:2:3:4", false, 0}, ParseCase{"", false, 0},
                                           ParseCase{"12h", false, 0}, ParseCase{"12:", false, 0}),
                         parseCaseName);

class DegreesParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(DegreesParse, ReadsDegrees)
{
    const ParseCase& c = GetParam();
    double dValue = -99.0;
    EXPECT_EQ(tarvion::parseDegrees(c.pszText, dValue), c.bOk) << c.pszText;
    if (c.bOk) {
        EXPECT_NEAR(dValue, c.dValue, 1e-9) << c.pszText;
    }
}

// -05*07:30 is 5 + 7/60 + 30/3600 = 5.125, negated as a whole. Unlike the hours, both limits
// belong to the range: 90 and -90 pass, and a second beyond is refused. With unit letters the
// order is d, m, s without repeats, and the last letter may be missing.
INSTANTIATE_TEST_SUITE_P(Cases, DegreesParse,
                         ::testing::Values(ParseCase{"-05*07:30", true, -5.125}, ParseCase{"-05:07:30", true, -5.125},
                                           ParseCase{"+20*15", true, 20.25}, ParseCase{"-5.125", true, -5.125},
                                           // The sign belongs to the whole value, also below one degree.
                                           ParseCase{"-00*30", true, -0.5}, ParseCase{"90", true, 90.0},
                                           ParseCase{"-90", true, -90.0}, ParseCase{"-90:00:01", false, 0},
                                           ParseCase{"91", false, 0}, ParseCase{"--5", false, 0},
                                           ParseCase{"5*60", false, 0}, ParseCase{"north", false, 0},
                                           // Forms a shell leaves alone, and the degree sign.
                                           ParseCase{"-05d07m30s", true, -5.125}, ParseCase{"+20d15m", true, 20.25},
                                           ParseCase{"-05d07m30", true, -5.125}, ParseCase{"-05d", true, -5.0},
                                           ParseCase{"-05\xC2\xB0"
                                                     "07'30\"",
                                                     true, -5.125},
                                           ParseCase{"5d60m", false, 0}, ParseCase{"-05d07m30s1", false, 0},
                                           ParseCase{"-05m07d", false, 0}, ParseCase{"-5d7m30s2m", false, 0}),
                         parseCaseName);

TEST(CoordinateFormat, RoundsOnceAndCarries)
{
    EXPECT_EQ(tarvion::formatHours(12.0 + 34.0 / 60 + 56.0 / 3600), "12:34:56.0");
    // 5.999999 hours is 21599.9964 seconds, which rounds to 21600.0 and gives 06:00:00.0. Rounding
    // the seconds field by itself would give 05:59:60.0.
    EXPECT_EQ(tarvion::formatHours(5.999999), "06:00:00.0");
    // Rounding reaches 24 hours here, and an hour text wraps to zero. Degrees don't wrap: 89.99999
    // becomes +90*00:00.
    EXPECT_EQ(tarvion::formatHours(23.99999999), "00:00:00.0");
    EXPECT_EQ(tarvion::formatHours(NAN), "--:--:--.-");
    EXPECT_EQ(tarvion::formatDegrees(-5.125), "-05*07:30");
    // The whole degrees are zero, so the sign has to come from the value and not from the degrees
    // field.
    EXPECT_EQ(tarvion::formatDegrees(-0.5), "-00*30:00");
    EXPECT_EQ(tarvion::formatDegrees(89.99999), "+90*00:00");
    // 59.6 seconds round to 60, which carries into the minutes, and from there 59 into the
    // degrees: 20 becomes 21.
    EXPECT_EQ(tarvion::formatDegrees(20.0 + 59.0 / 60 + 59.6 / 3600), "+21*00:00");
}

// ---------------------------------------------------------------------------
// Step parser

std::vector<std::string> words(const std::string& strLine)
{
    // Splits at white space with no regard for quotes, much as a shell hands over plain arguments.
    // An empty line gives an empty list, which is how the first rejected case reaches the parser.
    std::vector<std::string> out;
    std::istringstream in(strLine);
    std::string strWord;
    while (in >> strWord)
        out.push_back(strWord);
    return out;
}

// One line holds all the steps, so the test also shows that each step takes exactly its own
// arguments and leaves the next word to the following step.
TEST(StepParser, ReadsEveryStepWithItsArguments)
{
    std::vector<tarvion::Step> steps;
    std::string strError;
    ASSERT_TRUE(tarvion::parseSteps(words("firmware goto 5:30 -05*07:30 goto ha:-0:03 +30 move east centre 1.5 "
                                          "move north 3 2 track lunar monitor 10 wait 0.5 port /dev/ttyS0 park"),
                                    steps, strError))
        << strError;
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[0].strName, "firmware");
    EXPECT_DOUBLE_EQ(steps[1].dRa, 5.5);
    EXPECT_FALSE(steps[1].bRaIsHourAngle);
    EXPECT_DOUBLE_EQ(steps[1].dDec, -5.125);
    EXPECT_TRUE(steps[2].bRaIsHourAngle);
    // ha:-0:03 is three minutes before the meridian, 3/60 = 0.05 hours. The minus applies although
    // the hour field is zero.
    EXPECT_DOUBLE_EQ(steps[2].dRa, -0.05);
    EXPECT_DOUBLE_EQ(steps[2].dDec, 30.0);
    EXPECT_EQ(steps[3].nDirection, MountDriverInterface::MD_EAST);
    // A rate may be given as a word or as a number on one scale: "centre" is read as 1, and the
    // next move gives 3 directly.
    EXPECT_EQ(steps[3].nRate, 1);
    EXPECT_DOUBLE_EQ(steps[3].dSeconds, 1.5);
    EXPECT_EQ(steps[4].nDirection, MountDriverInterface::MD_NORTH);
    EXPECT_EQ(steps[4].nRate, 3);
    EXPECT_EQ(steps[5].nTrack, 2);
    EXPECT_DOUBLE_EQ(steps[6].dSeconds, 10.0);
    EXPECT_EQ(steps[8].strText, "/dev/ttyS0");
    EXPECT_EQ(steps[9].strName, "park");
}

class StepParserRejects : public ::testing::TestWithParam<const char*>
{
};

TEST_P(StepParserRejects, NamesTheProblem)
{
    std::vector<tarvion::Step> steps;
    std::string strError;
    EXPECT_FALSE(tarvion::parseSteps(words(GetParam()), steps, strError)) << GetParam();
    // A refusal must also say why; false with an empty text would leave the user without a reason.
    EXPECT_FALSE(strError.empty());
}

// Beyond unknown words, these cover missing arguments, values out of range and negative times.
// "wait 1:30" shows that durations are plain seconds, and "position goto" that one incomplete step
// spoils the whole line, even after a good one.
INSTANTIATE_TEST_SUITE_P(Cases, StepParserRejects,
                         ::testing::Values("", "fly", "goto 25 0", "goto 5", "goto 5 95", "goto ha:13 0",
                                           "move up guide 1", "move north fast 1", "move north 4 1",
                                           "move north guide -1", "track fast", "wait -1", "wait 1:30", "monitor",
                                           "position goto"));

TEST(ResultText, NamesHostSerialAndPlugInCodes)
{
    EXPECT_STREQ(tarvion::resultText(209), "no reply from the controller");
    EXPECT_STREQ(tarvion::resultText(229), "slew refused");
    EXPECT_STREQ(tarvion::resultText(215), "not linked / not connected");
    EXPECT_STREQ(tarvion::resultText(31), "serial port not found");
    EXPECT_EQ(tarvion::exitStatusFor(234), 234);
    // An exit status holds 8 bits.
    EXPECT_EQ(tarvion::exitStatusFor(701), 1);
}

} // namespace
