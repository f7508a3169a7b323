// "Tarvion.ui" as Qt builds it: the file shipped beside the plug-in, through
// QUiLoader as the host renders it, and through uic.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSpinBox>
#include <QUiLoader>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qt_helpers.h"
#include "settings_record.h"
#include "ui_Tarvion.h"

namespace {

// Builds the form into real widgets and questions them about names, classes, ranges, texts,
// geometry and reactions to clicks and keys. This function gives each test a fresh dialog, so a
// test may change, click or close it without touching another. It returns null when the file
// cannot be opened or its top widget is no QDialog, which is why the callers assert on it before
// anything else. The kWidgets table drives both the existence suite and the layout test, and the
// RangeCase rows drive the spin box suite.
std::unique_ptr<QDialog> loadShipped()
{
    QFile file(shippedUi());
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QUiLoader loader;
    QWidget* form = loader.load(&file, nullptr);
    auto* dialog = qobject_cast<QDialog*>(form);
    // A failed cast would leave the form without an owner, because the pointer returned below
    // would hold only null. When the load itself failed, form is null and the delete does nothing.
    if (!dialog)
        delete form;
    return std::unique_ptr<QDialog>(dialog);
}

// One row of kWidgets. Both strings are literals, so rows can be copied freely into test
// parameters.
struct WidgetCase
{
    const char* name;
    const char* className;
};

// GoogleTest finds this overload through the argument's namespace. Without it a failing case would
// be described by the raw bytes of the struct, which are only pointers.
void PrintTo(const WidgetCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every widget the driver addresses, and the five buttons whose clicks reach it.
const WidgetCase kWidgets[] = {
    {"groupBox_4", "QGroupBox"},
    {"radioButton_Stop", "QRadioButton"},
    {"radioButton_Flip", "QRadioButton"},
    {"radioButton_Continue_Stop", "QRadioButton"},
    {"radioButton_Continue_Flip", "QRadioButton"},
    {"doubleSpinBox_HoursEast", "QDoubleSpinBox"},
    {"doubleSpinBox_HoursWest", "QDoubleSpinBox"},
    {"doubleSpinBox_HourFlip", "QDoubleSpinBox"},
    {"doubleSpinBox_GuideRA", "QDoubleSpinBox"},
    {"doubleSpinBox_GuideDec", "QDoubleSpinBox"},
    {"spinBox_CentreRA", "QSpinBox"},
    {"spinBox_CentreDec", "QSpinBox"},
    {"spinBox_FindRA", "QSpinBox"},
    {"spinBox_FindDec", "QSpinBox"},
    {"spinBox_SlewRA", "QSpinBox"},
    {"spinBox_SlewDec", "QSpinBox"},
    {"checkBox_syncTime", "QCheckBox"},
    {"checkBox_syncLocation", "QCheckBox"},
    {"pushButton", "QPushButton"},
    {"pushButton_2", "QPushButton"},
    {"pushButton_3", "QPushButton"},
    {"pushButton_4", "QPushButton"},
    {"pushButton_5", "QPushButton"},
};

class UiWidgets : public ::testing::TestWithParam<WidgetCase>
{
};

TEST_P(UiWidgets, ExistsExactlyOnceWithItsClass)
{
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr) << "cannot load " << shippedUi().toStdString();
    const QString name = QString::fromUtf8(GetParam().name);
    // The search goes through all levels of the tree and returns every match. A plain findChild
    // would stop at one match and so hide a duplicated object name.
    const QList<QWidget*> found = dialog->findChildren<QWidget*>(name);
    ASSERT_EQ(found.size(), 1) << GetParam().name;
    // The class name must match exactly; a qobject_cast would also accept a derived class.
    EXPECT_STREQ(found[0]->metaObject()->className(), GetParam().className);
}

// The object name becomes the last part of the test name, as in
// Table/UiWidgets.ExistsExactlyOnceWithItsClass/groupBox_4. GoogleTest wants these names unique
// and made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, UiWidgets, ::testing::ValuesIn(kWidgets),
                         [](const ::testing::TestParamInfo<WidgetCase>& info) { return std::string(info.param.name); });

// Every (object name, class) pair of a widget tree.
QSet<QString> inventory(const QWidget& root)
{
    // A set makes the comparison independent of the order in which widgets were created. It also
    // merges equal pairs, so duplicates do not show here.
    QSet<QString> out;
    // Only descendants are listed, not root itself. Nameless widgets and those prefixed "qt_",
    // such as the line edit inside a spin box, are created by Qt's own classes and say nothing
    // about the form.
    for (const QWidget* w : root.findChildren<QWidget*>())
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            out.insert(w->objectName() + QLatin1Char(':') + QString::fromLatin1(w->metaObject()->className()));
    return out;
}

TEST(UiFile, UicBuildsTheSameDialogAsTheLoader)
{
    auto loaded = loadShipped();
    ASSERT_NE(loaded, nullptr);
    QDialog compiled;
    Ui::TarvionSettings ui;
    // The created widgets become children of compiled, which deletes them; ui only holds pointers
    // to them.
    ui.setupUi(&compiled);
    EXPECT_EQ(inventory(compiled), inventory(*loaded));
    EXPECT_EQ(compiled.windowTitle(), loaded->windowTitle());
    // Two empty titles would also compare equal above, so the title must be shown to exist.
    EXPECT_FALSE(loaded->windowTitle().isEmpty());
}

TEST(UiFile, MeridianBehavioursAreExclusiveInsideTheMeridianGroupAndStartUnchecked)
{
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr);
    auto* group = dialog->findChild<QGroupBox*>(QStringLiteral("groupBox_4"));
    ASSERT_NE(group, nullptr);
    std::vector<QRadioButton*> buttons;
    for (const char* name : kMeridianRadios) {
        auto* radio = dialog->findChild<QRadioButton*>(QString::fromUtf8(name));
        ASSERT_NE(radio, nullptr) << name;
        // Radio buttons exclude each other by sharing a parent widget. One placed elsewhere would
        // form a set of its own and could stay checked beside these.
        EXPECT_EQ(radio->parentWidget(), group) << name;
        // A mode outside 0..3 is shown as no radio button checked.
        EXPECT_FALSE(radio->isChecked()) << name;
        buttons.push_back(radio);
    }
    // The limits belong to the meridian group too.
    for (const char* name : {"doubleSpinBox_HoursEast", "doubleSpinBox_HoursWest", "doubleSpinBox_HourFlip"})
        EXPECT_TRUE(group->isAncestorOf(dialog->findChild<QWidget*>(QString::fromUtf8(name)))) << name;

    // Nothing is unchecked by hand: checking one button has to clear the one from the round
    // before. In round i = 1, for example, button 1 must read true and button 0, checked a moment
    // ago, must read false again.
    for (std::size_t i = 0; i < buttons.size(); i++) {
        buttons[i]->setChecked(true);
        for (std::size_t j = 0; j < buttons.size(); j++)
            EXPECT_EQ(buttons[j]->isChecked(), i == j) << kMeridianRadios[i] << " then " << kMeridianRadios[j];
    }
}

struct RangeCase
{
    const char* name;
    // Doubles serve both kinds of spin box. The largest integer limit, 214748364, is held exactly
    // by a double, so the casts to int in the test lose nothing.
    double minimum, maximum, step;
    // Read only for a QDoubleSpinBox; the integer rows carry 0.
    int decimals;
    const char* suffix;
    double sample; // a value the widget must hold exactly
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class UiRanges : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(UiRanges, FitTheValues)
{
    const RangeCase& c = GetParam();
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr);
    QWidget* w = dialog->findChild<QWidget*>(QString::fromUtf8(c.name));
    ASSERT_NE(w, nullptr);
    // Neither spin box class derives from the other, so at most one of the two casts succeeds and
    // their order does not matter.
    if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) {
        EXPECT_DOUBLE_EQ(d->minimum(), c.minimum);
        EXPECT_DOUBLE_EQ(d->maximum(), c.maximum);
        EXPECT_DOUBLE_EQ(d->singleStep(), c.step);
        EXPECT_EQ(d->decimals(), c.decimals);
        // toStdString gives UTF-8, so the multiplication sign in the table must be compiled to
        // UTF-8 as well.
        EXPECT_EQ(d->suffix().toStdString(), c.suffix);
        d->setValue(c.sample);
        // setValue rounds to the box's decimals and clamps to its range, so exact equality proves
        // that the sample fits. With two decimals instead of three, 1.125 could not come back
        // unchanged.
        EXPECT_EQ(d->value(), c.sample);
    } else if (auto* s = qobject_cast<QSpinBox*>(w)) {
        EXPECT_EQ(s->minimum(), static_cast<int>(c.minimum));
        EXPECT_EQ(s->maximum(), static_cast<int>(c.maximum));
        EXPECT_EQ(s->singleStep(), static_cast<int>(c.step));
        EXPECT_EQ(s->suffix().toStdString(), c.suffix);
        s->setValue(static_cast<int>(c.sample));
        EXPECT_EQ(s->value(), static_cast<int>(c.sample));
    } else {
        FAIL() << c.name << " is no spin box";
    }
}

// The integer limit works out as 214748364 * 10 = 2147483640, which is within the 32-bit maximum
// of 2147483647, while 214748365 * 10 = 2147483650 is beyond it.
INSTANTIATE_TEST_SUITE_P(Table, UiRanges,
                         // Hours to the second's tenths, guide rates to hundredths, rate pairs from 0 to
                         // the most whose tenfold (firmware before 5) is still an int on the wire.
                         ::testing::Values(RangeCase{"doubleSpinBox_HoursEast", -12, 12, 0.25, 3, " h", 1.125},
                                           RangeCase{"doubleSpinBox_HoursWest", -12, 12, 0.25, 3, " h", -2.375},
                                           RangeCase{"doubleSpinBox_HourFlip", -12, 12, 0.25, 3, " h", 12},
                                           RangeCase{"doubleSpinBox_GuideRA", 0, 9.99, 0.1, 2, " \u00d7", 0.35},
                                           RangeCase{"doubleSpinBox_GuideDec", 0, 9.99, 0.1, 2, " \u00d7", 0},
                                           RangeCase{"spinBox_CentreRA", 0, 214748364, 1, 0, "", 0},
                                           RangeCase{"spinBox_CentreDec", 0, 214748364, 1, 0, "", 9999},
                                           RangeCase{"spinBox_FindRA", 0, 214748364, 1, 0, "", 100},
                                           RangeCase{"spinBox_FindDec", 0, 214748364, 1, 0, "", 214748364},
                                           RangeCase{"spinBox_SlewRA", 0, 214748364, 1, 0, "", 800},
                                           RangeCase{"spinBox_SlewDec", 0, 214748364, 1, 0, "", 0}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(UiFile, ButtonsSayWhatTheyDo)
{
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr);
    const std::pair<const char*, const char*> texts[] = {
        {"pushButton", "Set"},
        {"pushButton_2", "Set"},
        {"pushButton_3", "Set"},
        {"pushButton_4", "Set"},
        {"pushButton_5", "Set park position to current position"},
        {"checkBox_syncTime", "Send date and time at connect"},
        {"checkBox_syncLocation", "Send site location at connect"},
    };
    for (const auto& t : texts) {
        // QAbstractButton is the common base of push buttons and check boxes, so one lookup serves
        // the whole table.
        auto* button = dialog->findChild<QAbstractButton*>(QString::fromUtf8(t.first));
        ASSERT_NE(button, nullptr) << t.first;
        EXPECT_EQ(button->text().toStdString(), t.second) << t.first;
    }
    // Each "Set" sits in the row of its pair.
    auto* rates = dialog->findChild<QGroupBox*>(QStringLiteral("groupBox_Rates"));
    ASSERT_NE(rates, nullptr);
    const char* rows[][3] = {{"doubleSpinBox_GuideRA", "doubleSpinBox_GuideDec", "pushButton"},
                             {"spinBox_CentreRA", "spinBox_CentreDec", "pushButton_2"},
                             {"spinBox_FindRA", "spinBox_FindDec", "pushButton_3"},
                             {"spinBox_SlewRA", "spinBox_SlewDec", "pushButton_4"}};
    // Positions are meaningful only once the layouts have run, which showing the dialog brings
    // about.
    dialog->show();
    for (const auto& row : rows) {
        const QWidget* ra = dialog->findChild<QWidget*>(QString::fromUtf8(row[0]));
        const QWidget* dec = dialog->findChild<QWidget*>(QString::fromUtf8(row[1]));
        const QWidget* set = dialog->findChild<QWidget*>(QString::fromUtf8(row[2]));
        ASSERT_TRUE(ra && dec && set) << row[2];
        EXPECT_TRUE(rates->isAncestorOf(ra) && rates->isAncestorOf(dec) && rates->isAncestorOf(set)) << row[2];
        // The button's vertical middle is used, as a button and a spin box in one row may differ
        // in height.
        const int y = set->mapTo(dialog.get(), set->rect().center()).y();
        for (const QWidget* spin : {ra, dec}) {
            // A widget's own geometry is relative to its parent, so both sides are mapped to the
            // dialog before they are compared. A spin box at y = 100 with height 24 covers 100 to
            // 123, and the button's middle must fall in that span.
            const QRect r(spin->mapTo(dialog.get(), QPoint(0, 0)), spin->size());
            EXPECT_TRUE(r.top() <= y && y <= r.bottom()) << row[2] << " is not in the row of " << row[0];
        }
    }
}

TEST(UiFile, OkAcceptsAndCancelRejects)
{
    for (const auto role : {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
        // A new dialog in each round keeps the first round's result out of the second.
        auto dialog = loadShipped();
        ASSERT_NE(dialog, nullptr);
        auto* box = dialog->findChild<QDialogButtonBox*>();
        ASSERT_NE(box, nullptr);
        QPushButton* button = box->button(role);
        ASSERT_NE(button, nullptr);
        dialog->show();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(dialog->isVisible());
        // A fresh dialog's result already equals Rejected, so for Cancel it is the visibility
        // check above that shows the click had an effect.
        EXPECT_EQ(dialog->result(), role == QDialogButtonBox::Ok ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST(UiFile, ReturnInASpinBoxAcceptsAndSendsNoRates)
{
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr);
    int setClicks = 0;
    for (const char* name : {"pushButton", "pushButton_2", "pushButton_3", "pushButton_4", "pushButton_5"}) {
        auto* button = dialog->findChild<QPushButton*>(QString::fromUtf8(name));
        ASSERT_NE(button, nullptr);
        // Inside a QDialog push buttons are auto-default unless told otherwise, and Return could
        // then press one of these instead of OK.
        EXPECT_FALSE(button->autoDefault()) << name;
        QObject::connect(button, &QAbstractButton::clicked, [&setClicks]() { ++setClicks; });
    }
    dialog->show();
    // Keyboard focus takes effect only in the active window, so this must precede setFocus.
    QApplication::setActiveWindow(dialog.get());
    auto* spin = dialog->findChild<QSpinBox*>(QStringLiteral("spinBox_CentreRA"));
    ASSERT_NE(spin, nullptr);
    spin->setFocus();
    QTest::keyClick(spin, Qt::Key_Return);
    EXPECT_EQ(setClicks, 0);
    // The result starts as Rejected, so Accepted shows that Return travelled from the spin box to
    // the dialog's default button.
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
}

TEST(UiFile, LaidOutWithoutClippingOrOverlap)
{
    auto dialog = loadShipped();
    ASSERT_NE(dialog, nullptr);
    dialog->show();
    dialog->adjustSize();
    // Taken after adjustSize, since the checks below need the final size.
    const QRect inside = dialog->rect();
    std::vector<std::pair<const char*, QRect>> placed;
    for (const auto& c : kWidgets) {
        const QWidget* w = dialog->findChild<QWidget*>(QString::fromUtf8(c.name));
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_TRUE(w->isVisible()) << c.name;
        const QRect r(w->mapTo(dialog.get(), QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(r)) << c.name << " is cut off";
        EXPECT_GE(w->width(), w->minimumSizeHint().width()) << c.name << " is too narrow";
        EXPECT_GE(w->height(), w->minimumSizeHint().height()) << c.name << " is too low";
        // This group box encloses the meridian widgets and would count as overlapping its own
        // children.
        if (std::string(c.name) != "groupBox_4")
            placed.emplace_back(c.name, r);
    }
    // Starting j at i + 1 tests each pair once and never a widget against itself. Neighbours may
    // touch: a rectangle 10 wide at x = 0 ends at 9 and does not intersect one that starts at 10.
    for (std::size_t i = 0; i < placed.size(); i++)
        for (std::size_t j = i + 1; j < placed.size(); j++)
            EXPECT_FALSE(placed[i].second.intersects(placed[j].second))
                << placed[i].first << " overlaps " << placed[j].first;
}

} // namespace
