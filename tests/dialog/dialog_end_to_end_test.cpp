// The driver's settings dialog in real Qt: the built plug-in, a facade that
// hands out the Qt dialog service on command 101, and a scripted controller.
// A "user" types into the open dialog, presses the centre rates' "Set" and OK.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <string>
#include <utility>
#include <vector>

#include "driver_rig.h"
#include "modalsettingsdialoginterface.h"
#include "qt_helpers.h"
#include "qtdialogservice.h"
#include "settings_record.h"

#ifndef TARVION_ARTIFACT_DIR
#error "TARVION_ARTIFACT_DIR must name the folder for test artefacts"
#endif

namespace {

// Runs the built driver's settings dialog modally and checks three ends of it: the widgets, the
// commands on the scripted serial port and the values in the settings store. The fixture plays the
// host, creating the dialog service when the driver asks for it and deleting it on release. Each
// test prepares settings and replies, creates the driver, registers a callback with whenModalOpens
// and only then calls runDialog, because the modal call does not return until the callback has
// closed the dialog. Checks on stored values, messages and the release follow that return.
const char* const kSection = "TarvionX2";

// Shared by all the tests here. The counters and the message list are filled by the command hook
// while runDialog is executing, so they are meaningful only after it, except live, which is valid
// only while the dialog exists.
class QtDialogEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(builtPlugin().loaded()) << builtPlugin().error();
        rig.facade->setCommandHook([this](int command, void* in, void** out) {
            // The in pointer carries the driver's event interface, to which the new service
            // reports. Returning 0 means the command was handled; other commands fall through to
            // 1.
            if (command == X2_COMMAND_GET_UI) {
                auto* service =
                    new tarvion::QtDialogService(static_cast<X2GUIEventInterface*>(in), pluginFolder().toStdString());
                service->setMessageHandler(
                    [this](const std::string& title, const std::string& text) { messages.emplace_back(title, text); });
                // The fixture keeps only a borrowed pointer. The service itself stays alive until
                // the driver sends the release command, which is where it is deleted.
                live = service;
                ++served;
                *out = static_cast<X2GUIInterface*>(service);
                return 0;
            }
            if (command == X2_COMMAND_RELEASE_UI) {
                // The pointer went out through a void* as X2GUIInterface*, so it has to come back
                // as exactly that type. Casting it straight to QtDialogService* could give a wrong
                // address if that base does not sit at the start of the object.
                delete static_cast<X2GUIInterface*>(*out);
                *out = nullptr;
                live = nullptr;
                ++releases;
                return 0;
            }
            return 1;
        });
    }

    // Blocks until the dialog closes, then returns the driver's own result. -1 stands for a driver
    // that does not offer the dialog interface, so a check for 0 fails instead of dereferencing
    // null.
    int runDialog()
    {
        auto* settings = rig.as<ModalSettingsDialogInterface>(ModalSettingsDialogInterface_Name);
        return settings ? settings->execModalSettingsDialog() : -1;
    }

    template <class T> static T* child(QDialog* dialog, const char* name)
    {
        // findChild matches the type as well as the object name, so a widget of another class
        // under the right name also gives null.
        T* w = dialog->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    // Replaces a spin box's text the way a user does: select, type.
    static void typeInto(QAbstractSpinBox* spin, const char* text)
    {
        spin->setFocus();
        // Selecting everything makes the first key replace the old text; otherwise the new digits
        // would be inserted into it. The keys pass through the spin box's own validation, which
        // setValue would bypass.
        spin->selectAll();
        QTest::keyClicks(spin, QString::fromUtf8(text));
    }

    DriverRig rig;
    tarvion::QtDialogService* live = nullptr;
    int served = 0;
    int releases = 0;
    std::vector<std::pair<std::string, std::string>> messages;
};

TEST_F(QtDialogEndToEnd, TypedValuesAreStoredAndTheCentreButtonReachesTheController)
{
    // The record is filled before the driver is created, so these values are there whenever the
    // driver first reads them.
    rig.settings->setDouble(kSection, "HOURSEAST", 1.5);
    rig.settings->setDouble(kSection, "HOURSWEST", -0.75);
    rig.settings->setDouble(kSection, "FLIPHOUR", 0.25);
    rig.settings->setInt(kSection, "MERIDIAN", 3);
    rig.settings->setInt(kSection, "SYNC_TIME", 1);
    // With SYNC_TIME at 1 the link also sets date and time. The replies are matched by prefix
    // because the rest of the command depends on the current time.
    rig.serial->onPrefix("#:SC ", Reply::text("1"));
    rig.serial->onPrefix("#:SL ", Reply::text("1"));
    ASSERT_EQ(rig.createAndLink(), 0);
    rig.serial->onPrefix("#:YSB", Reply::text("1"));
    // Drops the traffic of creating and linking, so the exact command and write counts below cover
    // the dialog alone.
    rig.clearRecords();

    // The checks inside the callback would be skipped silently if it never ran; this flag turns
    // that into a failure.
    bool opened = false;
    whenModalOpens([&](QDialog* dialog) {
        opened = true;
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(dialog, live->dialog());

        // The driver filled the dialog from its record (rates as the controller reported them).
        EXPECT_TRUE(child<QGroupBox>(dialog, "groupBox_4")->isEnabled());
        // MERIDIAN 3 corresponds to this button. The click on radioButton_Continue_Stop further
        // down must store 2.
        EXPECT_TRUE(child<QRadioButton>(dialog, "radioButton_Continue_Flip")->isChecked());
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HoursEast")->value(), 1.5);
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HoursWest")->value(), -0.75);
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HourFlip")->value(), 0.25);
        // The controller reports guide rates in tenths, so its 3 appears as 0.3.
        EXPECT_EQ(child<QDoubleSpinBox>(dialog, "doubleSpinBox_GuideRA")->value(), 0.3);
        EXPECT_EQ(child<QSpinBox>(dialog, "spinBox_CentreRA")->value(), 20);
        EXPECT_EQ(child<QSpinBox>(dialog, "spinBox_FindDec")->value(), 100);
        EXPECT_EQ(child<QSpinBox>(dialog, "spinBox_SlewDec")->value(), 800);
        EXPECT_TRUE(child<QCheckBox>(dialog, "checkBox_syncTime")->isChecked());
        EXPECT_FALSE(child<QCheckBox>(dialog, "checkBox_syncLocation")->isChecked());

        // A picture of the dialog as the driver opened it, for a person to look at.
        const QString artefacts = QStringLiteral(TARVION_ARTIFACT_DIR);
        ASSERT_TRUE(QDir().mkpath(artefacts));
        const QPixmap shot = dialog->grab();
        EXPECT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(artefacts + QStringLiteral("/tarvion-dialog.png")));

        // The user's edits.
        clickIndicator(child<QRadioButton>(dialog, "radioButton_Continue_Stop"));
        // All the numbers typed from here on differ from each other, so a value stored under the
        // wrong key cannot pass unnoticed.
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HoursEast"), "-2.5");
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HoursWest"), "3.25");
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_HourFlip"), "0.5");
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_GuideRA"), "0.7");
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_GuideDec"), "0.4");
        typeInto(child<QSpinBox>(dialog, "spinBox_CentreRA"), "45");
        typeInto(child<QSpinBox>(dialog, "spinBox_CentreDec"), "55");
        typeInto(child<QSpinBox>(dialog, "spinBox_FindRA"), "150");
        typeInto(child<QSpinBox>(dialog, "spinBox_FindDec"), "160");
        typeInto(child<QSpinBox>(dialog, "spinBox_SlewRA"), "1200");
        typeInto(child<QSpinBox>(dialog, "spinBox_SlewDec"), "1300");
        // Both boxes change state: syncTime was checked and must be stored as 0, syncLocation was
        // clear and must be stored as 1.
        clickIndicator(child<QCheckBox>(dialog, "checkBox_syncTime"));
        clickIndicator(child<QCheckBox>(dialog, "checkBox_syncLocation"));

        QTest::mouseClick(child<QPushButton>(dialog, "pushButton_2"), Qt::LeftButton);
        // Checked while the dialog is still open, so the command must come from the button and not
        // from OK.
        EXPECT_EQ(rig.serial->commands(), std::vector<std::string>{"#:YSB45,55#"});

        QTest::mouseClick(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });

    // The result is 0 after Cancel too, as the next test shows, so only the store tells whether
    // the edits were accepted.
    EXPECT_EQ(runDialog(), 0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(served, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(live, nullptr);
    EXPECT_TRUE(messages.empty());

    // The click came while the dialog held the host's mutex, and nothing else went to the controller.
    ASSERT_EQ(rig.serial->writes().size(), 1u);
    EXPECT_EQ(rig.serial->writes()[0].command, "#:YSB45,55#");
    EXPECT_TRUE(rig.serial->writes()[0].mutexHeld);
    // A depth of 1 means the button's handler did not lock the mutex again on top of the lock
    // already held.
    EXPECT_EQ(rig.mutex->maxDepth(), 1);
    EXPECT_FALSE(rig.mutex->held());

    const std::pair<const char*, double> doubles[] = {
        {"HOURSEAST", -2.5}, {"HOURSWEST", 3.25}, {"FLIPHOUR", 0.5}, {"GUIDE_RA", 0.7}, {"GUIDE_DEC", 0.4}};
    for (const auto& d : doubles)
        EXPECT_EQ(rig.settings->storedDouble(kSection, d.first), d.second) << d.first;
    const std::pair<const char*, int> ints[] = {{"MERIDIAN", 2},    {"CENTRE_RA", 45}, {"CENTRE_DEC", 55},
                                                {"FIND_RA", 150},   {"FIND_DEC", 160}, {"SLEW_RA", 1200},
                                                {"SLEW_DEC", 1300}, {"SYNC_TIME", 0},  {"SYNC_LOCATION", 1}};
    for (const auto& i : ints)
        EXPECT_EQ(rig.settings->storedInt(kSection, i.first), i.second) << i.first;

    std::size_t writes = 0;
    for (const auto& access : rig.settings->accesses())
        if (access.op.compare(0, 5, "write") == 0)
            ++writes;
    // Five doubles and nine integers make 14 keys. As each key has a new value to receive, 14
    // writes means one per key.
    EXPECT_EQ(writes, 14u);
}

TEST_F(QtDialogEndToEnd, AFailingButtonShowsItsMessageAndCancelStoresNothing)
{
    ASSERT_TRUE(rig.create()); // not linked: every controller call answers 215
    rig.clearRecords();

    whenModalOpens([&](QDialog* dialog) {
        // 0.35 and 0.45 are 3.5 and 4.5 tenths, so a message built from whole tenths could not
        // show the typed pair.
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_GuideRA"), "0.35");
        typeInto(child<QDoubleSpinBox>(dialog, "doubleSpinBox_GuideDec"), "0.45");
        QTest::mouseClick(child<QPushButton>(dialog, "pushButton"), Qt::LeftButton);
        typeInto(child<QSpinBox>(dialog, "spinBox_SlewRA"), "900");
        typeInto(child<QSpinBox>(dialog, "spinBox_SlewDec"), "950");
        QTest::mouseClick(child<QPushButton>(dialog, "pushButton_4"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(dialog, "pushButton_5"), Qt::LeftButton);
        QTest::mouseClick(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
    });

    EXPECT_EQ(runDialog(), 0);
    // The guide pair as typed, not the tenths the controller would be sent.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Error", "Error setting guide rates to 0.35 : 0.45"},
        {"Error", "Error setting slew rate to 900 : 950"},
        {"Error", "Error setting Park Position 215"}};
    // Comparing whole vectors also fixes the order of the clicks and shows that Cancel adds no
    // message of its own.
    EXPECT_EQ(messages, expected);
    EXPECT_TRUE(rig.serial->commands().empty());
    // Reads are allowed; compare gives 0 only for an operation whose name begins with "write".
    for (const auto& access : rig.settings->accesses())
        EXPECT_NE(access.op.compare(0, 5, "write"), 0) << access.op << " " << access.key;
    EXPECT_EQ(releases, 1);
}

// OK pressed after nothing or one field was touched. The spin boxes must show
// what the record holds, and a value left alone must reach the store exactly
// as the record held it, however the widget rounds or clamps.
struct RoundTripCase
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* banner; // firmware before 5 reports the rate pairs tenfold
    int wireScale;
    const char* typed;                   // what the user types into the one field changed; null: none
    // A pointer to member lets one case name its field for both the typing and the expected
    // record. It is null, and never dereferenced, when typed is null.
    double SettingsRecord::*editedField; // that field, a double spin box
    double editedValue;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

// Uses WithParamInterface because the fixture already derives from ::testing::Test, and
// TestWithParam would bring in a second copy of that base.
class QtDialogRoundTrip : public QtDialogEndToEnd, public ::testing::WithParamInterface<RoundTripCase>
{
};

TEST_P(QtDialogRoundTrip, OkStoresTheRecordAsItWasSaveWhatTheUserChanged)
{
    const RoundTripCase& c = GetParam();
    // The centre pair 0,0 and the slew pair 9999,9999 come from the controller; the
    // controller's 3 tenths keep both guide rates. No spin box shows 0.333 exactly.
    const SettingsRecord record = {1.125, -2.375, 0.125, 1, 0.35, 0.333, 0, 0, 100, 100, 9999, 9999, 0, 0};
    SettingsRecord shown = record;
    // The guide boxes round to two decimals, so 0.333 is shown as 0.33. The hour values keep their
    // third decimal, as in 1.125.
    shown.guideDec = 0.33;

    for (const DoubleField& f : kDoubleFields)
        rig.settings->setDouble(kSection, f.key, record.*f.field);
    rig.serial->on("#:YV#", Reply::text(c.banner));
    // Both axes get the same number, which fits the record's equal pairs. With a scale of 10 the
    // find rate 100 goes out as "1000,1000#".
    const auto pair = [&](int value) {
        const std::string text = std::to_string(value * c.wireScale);
        return Reply::text(text + "," + text + "#");
    };
    // The guide pair "#:YGA#" is left at the rig's reply, as the tenfold scale does not apply to
    // it.
    rig.serial->on("#:YGB#", pair(record.centreRA));
    rig.serial->on("#:YGC#", pair(record.findRA));
    rig.serial->on("#:YGD#", pair(record.slewRA));
    ASSERT_EQ(rig.createAndLink(), 0);

    bool opened = false;
    whenModalOpens([&](QDialog* dialog) {
        opened = true;
        for (const DoubleField& f : kDoubleFields) {
            EXPECT_EQ(child<QDoubleSpinBox>(dialog, f.widget)->value(), shown.*f.field) << f.widget;
            // Typing comes after the value check, so every box is compared in its untouched state.
            // Without typed text no field is edited.
            if (c.typed && f.field == c.editedField)
                typeInto(child<QDoubleSpinBox>(dialog, f.widget), c.typed);
        }
        for (const IntField& f : kIntFields)
            EXPECT_EQ(child<QSpinBox>(dialog, f.widget)->value(), shown.*f.field) << f.widget;
        QTest::mouseClick(child<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });

    EXPECT_EQ(runDialog(), 0);
    EXPECT_TRUE(opened);
    // Starts from record, not from shown: guideDec must be stored as 0.333 although its box
    // displayed 0.33, so writing back every widget's value would fail here.
    SettingsRecord stored = record;
    if (c.typed)
        stored.*c.editedField = c.editedValue;
    for (const DoubleField& f : kDoubleFields)
        EXPECT_EQ(rig.settings->storedDouble(kSection, f.key), stored.*f.field) << f.key;
    for (const IntField& f : kIntFields)
        EXPECT_EQ(rig.settings->storedInt(kSection, f.key), stored.*f.field) << f.key;
    EXPECT_EQ(rig.settings->storedInt(kSection, "MERIDIAN"), stored.meridianMode);
    EXPECT_EQ(rig.settings->storedInt(kSection, "SYNC_TIME"), stored.syncTime);
    EXPECT_EQ(rig.settings->storedInt(kSection, "SYNC_LOCATION"), stored.syncLocation);
}

// The third case moves hoursWest from -2.375 to 3.5 and still expects the untouched guideDec to
// keep 0.333.
INSTANTIATE_TEST_SUITE_P(
    Ok, QtDialogRoundTrip,
    ::testing::Values(RoundTripCase{"NothingChanged", kBannerV5, 1, nullptr, nullptr, 0},
                      RoundTripCase{"NothingChangedOldFirmware", kBannerV4, 10, nullptr, nullptr, 0},
                      RoundTripCase{"OneFieldChanged", kBannerV5, 1, "3.5", &SettingsRecord::hoursWest, 3.5}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(QtDialogEndToEnd, EachButtonReachesTheDriverUnderItsName)
{
    ASSERT_EQ(rig.createAndLink(), 0);
    rig.serial->onPrefix("#:YS", Reply::text("1"));
    // The park button reads altitude and azimuth, then sends them back in decimal degrees:
    // 090*00:00 becomes 90.0000, padded with a space to the width of +10.0000.
    rig.serial->on(":GA#", Reply::text("+10*00:00#"));
    rig.serial->on(":GZ#", Reply::text("090*00:00#"));
    rig.clearRecords();

    whenModalOpens([&](QDialog* dialog) {
        // The click order sets the command order expected below. No rate is typed, so each pair
        // goes out as the controller reported it.
        for (const char* name : {"pushButton", "pushButton_2", "pushButton_3", "pushButton_4", "pushButton_5"})
            QTest::mouseClick(child<QPushButton>(dialog, name), Qt::LeftButton);
        dialog->reject();
    });

    EXPECT_EQ(runDialog(), 0);
    const std::vector<std::string> expected = {"#:YSA3,3#", "#:YSB20,20#", "#:YSC100,100#",          "#:YSD800,800#",
                                               ":GA#",      ":GZ#",        "#:YSX+10.0000, 90.0000#"};
    EXPECT_EQ(rig.serial->commands(), expected) << joinLines(rig.serial->commands());
    EXPECT_TRUE(messages.empty());
}

} // namespace
