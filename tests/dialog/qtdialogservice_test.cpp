// The Qt dialog service on its own: loading, widget access by object name,
// click delivery, the modal run and message boxes, with forms of the test's own.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qt_helpers.h"
#include "qtdialogservice.h"

using tarvion::QtDialogService;

namespace {

// The fixture writes these form texts into a temporary folder and gives a service that folder and
// a recording event sink. A test loads a form by its bare file name and then works from both ends:
// it calls the exchange interface and inspects the real widgets, or it acts on the widgets and
// inspects what was recorded. Loading comes first, because exchange() and dialog() are null until
// a load succeeds. Tests that open a modal box schedule their clicks with whenModalOpens
// beforehand, since the opening call returns only after the box has closed.
const char* const kProbe = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Probe</class>
 <widget class="QDialog" name="Probe">
  <layout class="QVBoxLayout" name="layout">
   <item><widget class="QSpinBox" name="spin"><property name="maximum"><number>500</number></property></widget></item>
   <item><widget class="QDoubleSpinBox" name="dspin"><property name="decimals"><number>3</number></property></widget></item>
   <item><widget class="QCheckBox" name="check"/></item>
   <item><widget class="QRadioButton" name="radio"/></item>
   <item><widget class="QLabel" name="label"><property name="text"><string>abc</string></property></widget></item>
   <item>
    <widget class="QGroupBox" name="group">
     <property name="checkable"><bool>true</bool></property>
     <property name="checked"><bool>true</bool></property>
     <layout class="QVBoxLayout" name="inner">
      <item><widget class="QPushButton" name="pushButton_inner"/></item>
     </layout>
    </widget>
   </item>
   <item><widget class="QGroupBox" name="plain"/></item>
   <item><widget class="QPushButton" name="pushButton_alpha"/></item>
   <item><widget class="QPushButton" name="toggle"><property name="checkable"><bool>true</bool></property></widget></item>
   <item>
    <widget class="QDialogButtonBox" name="buttonBox">
     <property name="standardButtons"><set>QDialogButtonBox::Cancel|QDialogButtonBox::Ok</set></property>
    </widget>
   </item>
  </layout>
 </widget>
 <connections>
  <connection><sender>buttonBox</sender><signal>accepted()</signal><receiver>Probe</receiver><slot>accept()</slot></connection>
  <connection><sender>buttonBox</sender><signal>rejected()</signal><receiver>Probe</receiver><slot>reject()</slot></connection>
 </connections>
</ui>
)";

// A form whose top widget is a plain QWidget.
const char* const kPlain = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Plain</class>
 <widget class="QWidget" name="Plain">
  <property name="windowTitle"><string>Plain form</string></property>
  <layout class="QVBoxLayout" name="layout">
   <item><widget class="QSpinBox" name="count"/></item>
   <item><widget class="QPushButton" name="go"/></item>
  </layout>
 </widget>
</ui>
)";

// Stands in for the driver's side of the event interface. It records an event before running the
// hook, so a hook that looks at events already finds the current one there.
class RecordingEvents : public X2GUIEventInterface
{
public:
    void uiEvent(X2GUIExchangeInterface* pExchange, const char* pszEvent) override
    {
        // Building a std::string from a null pointer is undefined, so a null event name is
        // recorded as visible text.
        events.emplace_back(pExchange, pszEvent ? pszEvent : "(null)");
        // Most tests leave the hook unset, and calling an empty std::function would throw.
        if (onEvent)
            onEvent(pExchange);
    }
    // The pointer is stored for comparison, so that a test can tell which exchange object an event
    // came with.
    std::vector<std::pair<X2GUIExchangeInterface*, std::string>> events;
    std::function<void(X2GUIExchangeInterface*)> onEvent;
};

// Gives each test its own folder, sink and service, so neither a loaded dialog nor a recorded
// event carries over to the next test.
class QtService : public ::testing::Test
{
protected:
    // Runs after the members are built, so the service exists before the files do. A fatal failure
    // here, also one inside write, keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        write("Probe.ui", kProbe);
        write("Plain.ui", kPlain);
        // Well-formed up to the point where it stops: neither element is closed.
        write("Broken.ui", "<ui version=\"4.0\"><widget class=\"QDialog\" name=\"x\">");
        write("Empty.ui", "");
        // A directory with a form's name, for the case where the path exists but cannot be read as
        // a file.
        ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("Folder.ui")));
    }

    // The QFile closes at the end of the function, so the text is on disk before any load. Writing
    // stops at the terminating zero, and an empty text therefore makes an empty file.
    void write(const char* name, const char* text)
    {
        QFile file(QDir(folder.path()).filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // Hands back the service's own code, where 0 means success.
    int load(const char* name)
    {
        const int type = 1;
        const int instance = 0;
        return service.loadUserInterface(name, type, instance);
    }

    // Searches below the dialog, not the dialog itself. It yields null when nothing is loaded, or
    // when no child has both that name and type T.
    template <class T> T* find(const char* name)
    {
        return service.dialog() ? service.dialog()->findChild<T*>(QString::fromUtf8(name)) : nullptr;
    }

    // The order of these members matters. The service's initialiser uses the folder and the sink,
    // so both must come before it, and because destruction runs backwards the service goes while
    // the sink it points to is still alive.
    QTemporaryDir folder;
    RecordingEvents sink;
    QtDialogService service{&sink, folder.path().toStdString()};
};

// One load that must fail, with the code it must give.
struct LoadCase
{
    const char* name;
    const char* file; // null: a null file name
    int expected;
};

void PrintTo(const LoadCase& c, std::ostream* os)
{
    *os << c.name;
}

// QtService already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class LoadFailures : public QtService, public ::testing::WithParamInterface<LoadCase>
{
};

TEST_P(LoadFailures, GiveTheirCodeAndNoWidgetAccess)
{
    EXPECT_EQ(service.exchange(), nullptr);
    EXPECT_EQ(load(GetParam().file), GetParam().expected);
    // The exchange was null before the load as well; a failed first load must not leave a
    // half-built form reachable.
    EXPECT_EQ(service.exchange(), nullptr);
    EXPECT_EQ(service.dialog(), nullptr);
}

// The two codes separate a name that leads to no readable file from a name or content that is
// unacceptable. SetUp creates no Folder.ui/Probe.ui, so a mere lookup would report a missing file;
// expecting QTDIALOG_BAD_FILE shows that the shape of the name is judged first.
INSTANTIATE_TEST_SUITE_P(Files, LoadFailures,
                         ::testing::Values(LoadCase{"Missing", "Nowhere.ui", tarvion::QTDIALOG_NO_FILE},
                                           LoadCase{"NullName", nullptr, tarvion::QTDIALOG_NO_FILE},
                                           LoadCase{"EmptyName", "", tarvion::QTDIALOG_NO_FILE},
                                           LoadCase{"AFolder", "Folder.ui", tarvion::QTDIALOG_NO_FILE},
                                           LoadCase{"Truncated", "Broken.ui", tarvion::QTDIALOG_BAD_FILE},
                                           LoadCase{"EmptyFile", "Empty.ui", tarvion::QTDIALOG_BAD_FILE},
                                           // Only bare names of the service's folder.
                                           LoadCase{"ParentPath", "../Probe.ui", tarvion::QTDIALOG_BAD_FILE},
                                           LoadCase{"SubPath", "Folder.ui/Probe.ui", tarvion::QTDIALOG_BAD_FILE},
                                           LoadCase{"Dots", "..", tarvion::QTDIALOG_BAD_FILE}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(QtService, AnAbsolutePathIsRefusedEvenForAnExistingFile)
{
    const std::string path = QDir(folder.path()).filePath(QStringLiteral("Probe.ui")).toStdString();
    // The same file loads under its bare name in other tests, so only the path in front of it can
    // be the reason for the refusal.
    EXPECT_EQ(load(path.c_str()), tarvion::QTDIALOG_BAD_FILE);
    EXPECT_EQ(service.exchange(), nullptr);
}

TEST_F(QtService, AFailedLoadKeepsTheDialogLoadedBefore)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    QDialog* before = service.dialog();
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(load("Broken.ui"), tarvion::QTDIALOG_BAD_FILE);
    EXPECT_EQ(service.dialog(), before);
    // Uses the pointer fetched before the failed load, which must still reach the live widgets.
    EXPECT_EQ(access->setPropertyInt("spin", "value", 3), 0);
}

TEST_F(QtService, ALaterLoadReplacesTheDialog)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    // A QPointer turns null when its object is deleted, which a raw pointer could not show.
    QPointer<QDialog> first = service.dialog();
    ASSERT_EQ(load("Plain.ui"), 0);
    EXPECT_TRUE(first.isNull()) << "the first dialog is still alive";
    // Fetched anew after the second load instead of reusing an earlier pointer. "spin" exists only
    // in the first form and "count" only in the second, so the two calls below show which form is
    // being addressed.
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->setPropertyInt("spin", "value", 3), tarvion::QTDIALOG_NO_WIDGET);
    EXPECT_EQ(access->setPropertyInt("count", "value", 3), 0);
}

// ------------------------------------------------------------ widget access

TEST_F(QtService, UnknownWidgetsAreErrorsAndLeaveOutValuesAlone)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);
    // An unknown name, an empty one, and one that differs from the existing "spin" only in case,
    // as object names are case-sensitive.
    for (const char* name : {"nosuch", "", "Spin"}) {
        SCOPED_TRACE(name);
        const bool on = true;
        const int one = 1;
        const double half = 0.5;
        // The values 77 and 7.5 are set nowhere else in the test, so any write to the out
        // parameters would be noticed below.
        int n = 77;
        double d = 7.5;
        EXPECT_EQ(access->setEnabled(name, on), tarvion::QTDIALOG_NO_WIDGET);
        EXPECT_EQ(access->setChecked(name, one), tarvion::QTDIALOG_NO_WIDGET);
        // isChecked returns the state itself, not a code, so a missing widget reads the same as an
        // unchecked one.
        EXPECT_EQ(access->isChecked(name), 0);
        EXPECT_EQ(access->setPropertyInt(name, "value", one), tarvion::QTDIALOG_NO_WIDGET);
        EXPECT_EQ(access->setPropertyDouble(name, "value", half), tarvion::QTDIALOG_NO_WIDGET);
        EXPECT_EQ(access->propertyInt(name, "value", n), tarvion::QTDIALOG_NO_WIDGET);
        EXPECT_EQ(access->propertyDouble(name, "value", d), tarvion::QTDIALOG_NO_WIDGET);
        EXPECT_EQ(n, 77);
        EXPECT_EQ(d, 7.5);
    }
    EXPECT_EQ(access->setPropertyInt(nullptr, "value", 1), tarvion::QTDIALOG_NO_WIDGET);
}

TEST_F(QtService, PropertiesReachTheWidgets)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);

    EXPECT_EQ(access->setPropertyInt("spin", "value", 321), 0);
    EXPECT_EQ(find<QSpinBox>("spin")->value(), 321);
    // Changed behind the interface's back: the read below must give 123 from the widget, not the
    // 321 that was last set through the interface.
    find<QSpinBox>("spin")->setValue(123);
    int n = 0;
    EXPECT_EQ(access->propertyInt("spin", "value", n), 0);
    EXPECT_EQ(n, 123);

    // The form gives this box three decimals, and 1.625 is also exact in binary, so the
    // comparisons need no tolerance.
    EXPECT_EQ(access->setPropertyDouble("dspin", "value", 1.625), 0);
    EXPECT_EQ(find<QDoubleSpinBox>("dspin")->value(), 1.625);
    double d = 0;
    EXPECT_EQ(access->propertyDouble("dspin", "value", d), 0);
    EXPECT_EQ(d, 1.625);

    // Across types, as QVariant converts.
    EXPECT_EQ(access->setPropertyInt("dspin", "value", 4), 0);
    EXPECT_EQ(find<QDoubleSpinBox>("dspin")->value(), 4.0);
    EXPECT_EQ(access->propertyDouble("spin", "value", d), 0);
    EXPECT_EQ(d, 123.0);

    // The widget's own range still rules.
    EXPECT_EQ(access->setPropertyInt("spin", "value", 100000), 0);
    // The form sets the maximum to 500, so 100000 is clamped by the widget, and the call still
    // reports success.
    EXPECT_EQ(find<QSpinBox>("spin")->value(), 500);
}

TEST_F(QtService, MissingOrUnconvertiblePropertiesAreErrors)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);
    int n = 5;
    double d = 5.5;
    EXPECT_EQ(access->setPropertyInt("spin", "nosuch", 1), tarvion::QTDIALOG_NO_PROPERTY);
    // A check box has no "value" property, so the name that works for spin boxes fails here.
    EXPECT_EQ(access->setPropertyDouble("check", "value", 1.0), tarvion::QTDIALOG_NO_PROPERTY);
    EXPECT_EQ(access->propertyInt("spin", "nosuch", n), tarvion::QTDIALOG_NO_PROPERTY);
    EXPECT_EQ(access->propertyDouble("spin", nullptr, d), tarvion::QTDIALOG_NO_PROPERTY);
    // "abc" is no number.
    EXPECT_EQ(access->propertyInt("label", "text", n), tarvion::QTDIALOG_NO_PROPERTY);
    // Checked after all the failed reads together; none of them may have stored even a zero.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(d, 5.5);
    // A failed set leaves no dynamic property behind.
    EXPECT_FALSE(find<QSpinBox>("spin")->dynamicPropertyNames().contains("nosuch"));
    // QObject::setProperty adds a dynamic property when the name is not declared, so a set that
    // merely tried and failed would leave one on the widget.
    EXPECT_FALSE(find<QCheckBox>("check")->dynamicPropertyNames().contains("value"));
}

TEST_F(QtService, EnabledAndCheckedReachTheWidgets)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    X2GUIExchangeInterface* access = service.exchange();
    ASSERT_NE(access, nullptr);

    EXPECT_EQ(access->setEnabled("plain", false), 0);
    EXPECT_FALSE(find<QGroupBox>("plain")->isEnabled());
    EXPECT_EQ(access->setEnabled("plain", true), 0);
    EXPECT_TRUE(find<QGroupBox>("plain")->isEnabled());

    // The rows run in order on the same widgets. Each 0 follows a row that checked the widget, so
    // it really has to clear something. Setting 2 must read back as 1: the answer is normalised,
    // not echoed.
    struct
    {
        const char* name;
        int set;
        int expected;
    } checks[] = {{"check", 1, 1},  {"check", 0, 0},  {"check", 2, 1}, {"radio", 1, 1},
                  {"toggle", 1, 1}, {"toggle", 0, 0}, {"group", 1, 1}, {"group", 0, 0}};
    for (const auto& c : checks) {
        SCOPED_TRACE(std::string(c.name) + " set " + std::to_string(c.set));
        EXPECT_EQ(access->setChecked(c.name, c.set), 0);
        EXPECT_EQ(access->isChecked(c.name), c.expected);
        QWidget* w = find<QWidget>(c.name);
        // A checkable group box is no QAbstractButton, so the state is read through whichever of
        // the two classes fits.
        const bool shown = qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->isChecked()
                                                             : qobject_cast<QGroupBox*>(w)->isChecked();
        EXPECT_EQ(shown, c.expected != 0);
    }
    find<QCheckBox>("check")->setChecked(true);
    EXPECT_EQ(access->isChecked("check"), 1);

    // What cannot be checked says so.
    for (const char* name : {"spin", "plain", "pushButton_alpha", "label"}) {
        // A push button and a group box can be checkable, but these two are not. Being of a
        // suitable class is therefore not enough; the widget's own setting counts too.
        EXPECT_EQ(access->setChecked(name, 1), tarvion::QTDIALOG_WRONG_KIND) << name;
        EXPECT_EQ(access->isChecked(name), 0) << name;
    }
}

// ------------------------------------------------------------------ clicks

TEST_F(QtService, EveryNamedPushButtonReportsItsClickByItsAutoConnectName)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    // Shown so that the simulated mouse clicks land on laid-out, visible buttons.
    service.dialog()->show();
    for (const char* name : {"pushButton_alpha", "pushButton_inner", "toggle"})
        QTest::mouseClick(find<QPushButton>(name), Qt::LeftButton);
    // A click made in code must be reported like one made with the mouse.
    find<QPushButton>("pushButton_alpha")->click();

    // The order is the order of the clicks, and the repeated button appears twice.
    // "pushButton_inner" lies inside a group box, so buttons at deeper levels have to be connected
    // too.
    const std::vector<std::pair<X2GUIExchangeInterface*, std::string>> expected = {
        {service.exchange(), "on_pushButton_alpha_clicked"},
        {service.exchange(), "on_pushButton_inner_clicked"},
        {service.exchange(), "on_toggle_clicked"},
        {service.exchange(), "on_pushButton_alpha_clicked"}};
    EXPECT_EQ(sink.events, expected);

    // The button box's buttons close the dialog and report nothing.
    QTest::mouseClick(find<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok), Qt::LeftButton);
    // OK is a push button as well, so an unchanged count shows that it was left out of the
    // reporting.
    EXPECT_EQ(sink.events.size(), expected.size());
    EXPECT_FALSE(service.dialog()->isVisible());
}

TEST_F(QtService, ClicksWithoutAnEventSinkGoNowhere)
{
    // A second service on the same folder, with null for its sink. The click must neither fail nor
    // turn up in the fixture's sink, which belongs to the other service.
    QtDialogService silent(nullptr, folder.path().toStdString());
    const int type = 1;
    const int instance = 0;
    ASSERT_EQ(silent.loadUserInterface("Probe.ui", type, instance), 0);
    silent.dialog()->show();
    QTest::mouseClick(silent.dialog()->findChild<QPushButton*>(QStringLiteral("pushButton_alpha")), Qt::LeftButton);
    EXPECT_TRUE(sink.events.empty());
}

// --------------------------------------------------------------- modal run

TEST_F(QtService, ExecBeforeLoadFails)
{
    // Starts as true so that the failing call is seen to set it to false.
    bool accepted = true;
    EXPECT_EQ(service.exec(accepted), tarvion::QTDIALOG_NOT_LOADED);
    EXPECT_FALSE(accepted);
}

TEST_F(QtService, ExecReportsAcceptOrRejectAndTheValuesStayReadable)
{
    for (const auto role : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        ASSERT_EQ(load("Probe.ui"), 0);
        bool clicked = false;
        // Scheduled before exec, which blocks until the dialog closes. Capturing locals by
        // reference works because the callback runs inside that call.
        whenModalOpens([&](QDialog* open) {
            EXPECT_EQ(open, service.dialog());
            open->findChild<QSpinBox*>(QStringLiteral("spin"))->setValue(42);
            QTest::mouseClick(open->findChild<QDialogButtonBox*>()->button(role), Qt::LeftButton);
            // Proves that the click was made here, as whenModalOpens would otherwise reject a
            // dialog left open and make Cancel look right.
            clicked = true;
        });
        // Starts as the opposite of the expected answer, false for OK and true for Cancel, so that
        // exec has to write it in both rounds.
        bool accepted = role != QDialogButtonBox::Ok;
        EXPECT_EQ(service.exec(accepted), 0);
        EXPECT_TRUE(clicked);
        EXPECT_EQ(accepted, role == QDialogButtonBox::Ok);
        int n = 0;
        ASSERT_NE(service.exchange(), nullptr);
        // The dialog is closed but not destroyed by exec, so the 42 entered while it was open can
        // still be read, even after Cancel.
        EXPECT_EQ(service.exchange()->propertyInt("spin", "value", n), 0);
        EXPECT_EQ(n, 42);
    }
}

TEST_F(QtService, AFormWithoutADialogIsRunInOneWithOkAndCancel)
{
    ASSERT_EQ(load("Plain.ui"), 0);
    ASSERT_NE(service.dialog(), nullptr);
    EXPECT_EQ(service.dialog()->windowTitle(), QStringLiteral("Plain form"));
    // The form's own top widget is found below the dialog, so it was placed inside a dialog and
    // not turned into one.
    ASSERT_NE(find<QWidget>("Plain"), nullptr);
    QTest::mouseClick(find<QPushButton>("go"), Qt::LeftButton);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].second, "on_go_clicked");
    EXPECT_EQ(service.exchange()->setPropertyInt("count", "value", 9), 0);

    whenModalOpens([](QDialog* open) {
        // The form text has no button box, so the one found here can only come from the dialog
        // around it.
        QTest::mouseClick(open->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    bool accepted = false;
    EXPECT_EQ(service.exec(accepted), 0);
    EXPECT_TRUE(accepted);
}

// ------------------------------------------------------------ message boxes

TEST_F(QtService, MessagesGoToTheHandlerWhenOneIsSet)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    std::vector<std::pair<std::string, std::string>> shown;
    service.setMessageHandler(
        [&](const std::string& title, const std::string& text) { shown.emplace_back(title, text); });
    EXPECT_EQ(service.exchange()->messageBox("Error", "Error setting Park Position 215"), 0);
    // Null title and text are accepted and reach the handler as empty strings.
    EXPECT_EQ(service.exchange()->messageBox(nullptr, nullptr), 0);
    const std::vector<std::pair<std::string, std::string>> expected = {{"Error", "Error setting Park Position 215"},
                                                                       {"", ""}};
    EXPECT_EQ(shown, expected);
}

TEST_F(QtService, WithoutAHandlerAWarningBoxOpensOverTheDialog)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    QString title;
    QString text;
    QWidget* parent = nullptr;
    whenModalOpens([&](QDialog* open) {
        auto* box = qobject_cast<QMessageBox*>(open);
        // A failed assertion leaves only this callback. whenModalOpens then rejects the box if it
        // is still visible, so the blocked messageBox call below still returns.
        ASSERT_NE(box, nullptr);
        title = box->windowTitle();
        text = box->text();
        // The box may be gone once messageBox returns, so everything needed from it is copied
        // here.
        parent = box->parentWidget();
        box->accept();
    });
    EXPECT_EQ(service.exchange()->messageBox("Error", "Error setting slew rate to 1 : 2"), 0);
    EXPECT_EQ(title, QStringLiteral("Error"));
    EXPECT_EQ(text, QStringLiteral("Error setting slew rate to 1 : 2"));
    EXPECT_EQ(parent, service.dialog());
}

TEST_F(QtService, ADriverCanShowAMessageFromInsideAClick)
{
    ASSERT_EQ(load("Probe.ui"), 0);
    std::vector<std::string> shown;
    // With a handler set no modal box opens, so the click below can finish without anyone closing
    // one.
    service.setMessageHandler([&](const std::string&, const std::string& text) { shown.push_back(text); });
    // Uses the exchange pointer that came with the event, as a driver would, and calls back into
    // the service while the click is still being delivered.
    sink.onEvent = [](X2GUIExchangeInterface* access) { access->messageBox("Error", "from the click"); };
    service.dialog()->show();
    QTest::mouseClick(find<QPushButton>("pushButton_alpha"), Qt::LeftButton);
    EXPECT_EQ(shown, std::vector<std::string>{"from the click"});
}

// ------------------------------------------------------------------ threads

TEST_F(QtService, RefusesToBuildWidgetsOffTheGuiThread)
{
    int result = -1;
    // Widgets may be created only in the thread of the QApplication. The code for having no
    // application also covers the case where one exists but belongs to another thread.
    std::thread other([&]() { result = load("Probe.ui"); });
    // Joining first makes it sound to read result here, as the other thread has finished writing
    // it.
    other.join();
    EXPECT_EQ(result, tarvion::QTDIALOG_NO_APPLICATION);
    EXPECT_EQ(service.exchange(), nullptr);
}

} // namespace
