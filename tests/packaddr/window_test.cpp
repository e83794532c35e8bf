// The address tool's window as the user finds it: every control at its place with its text and
// state, the focus, the lists, the timer and lamps, and that opening it touches no port.
#include "packaddr/unit1.h"

#include "tests/support/fake_serial_device.h"
#include "ui/gui/event_pump.h"
#include "ui/widgets/circle_lamp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace zelk::packaddr {
namespace {

// One expected row of the layout table. When fontPixels is 0 the row's bold and italic are not
// compared either, so their values there mean nothing.
struct ControlRow {
    const char* name;
    QWidget* control;
    QRect geometry;
    QString text;
    int fontPixels; // 0: the default font
    bool bold;
    bool italic;
};

// Shows the window over a fake serial device that has the one port COM1. The member order matters:
// the line reference is taken while ownDevice still holds the device, then form takes the device
// over and ownDevice is left null, so tests reach the port through line only.
class WindowAtStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Focus and Tab tests need an active window, as QApplication::focusWidget() is null
        // without one. A failed wait is fatal in SetUp, so the test body is then skipped.
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }

    // Gives an empty string for a control that is none of the three kinds, such as a lamp. For an
    // editable list, currentText() is what stands in the edit field, even when it matches no
    // entry.
    static QString textOf(QWidget* control)
    {
        if (auto* button = qobject_cast<QPushButton*>(control))
            return button->text();
        if (auto* label = qobject_cast<QLabel*>(control))
            return label->text();
        if (auto* list = qobject_cast<QComboBox*>(control))
            return list->currentText();
        return {};
    }

    static QStringList entries(const QComboBox* list)
    {
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->itemText(i);
        return texts;
    }

    // The window owns the device; the fixture keeps a reference to set up and watch its line.
    std::unique_ptr<platform::FakeSerialDevice> ownDevice = std::make_unique<platform::FakeSerialDevice>();
    // Stays valid after the move into form: moving a unique_ptr hands over the pointer and leaves
    // the device where it is.
    platform::FakeSerialDevice::Line& line = ownDevice->addPort("COM1");
    std::function<void()> duringPause; // runs at every pause of the procedures
    // Replaces the window's pauses: the length is ignored and no time passes, so a whole
    // enumeration finishes within the click that starts it.
    TForm1 form {std::move(ownDevice), [this](std::uint32_t) {
                     if (duringPause)
                         duringPause();
                 }};
};

// Pixels of the control's picture in exactly colour: black text shows as such.
int pixelsOf(QWidget* control, const QColor& colour)
{
    // The comparison is exact, so the blended pixels at the edges of smoothed letters do not
    // count. Tests therefore only ask for zero or more than zero.
    const QImage picture = control->grab().toImage();
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            count += picture.pixelColor(x, y) == colour ? 1 : 0;
    return count;
}

TEST_F(WindowAtStart, everyControlStandsAtItsPlaceWithItsTextAndFont)
{
    // Geometry is relative to the parent. The picture overhangs the window on purpose of its
    // numbers: -24 + 896 = 872 against a width of 866, and 32 + 528 = 560 against a height of 553.
    const ControlRow rows[] = {
        {"Label7", form.Label7, {328, 12, 147, 16}, "COMM PORT NUMBER:", 13, true, true},
        {"Image1", form.Image1, {-24, 32, 896, 528}, "", 0, false, false},
        {"ComboBox1", form.ComboBox1, {479, 8, 65, 23}, "COM1", 0, false, false},
        {"Button2", form.Button2, {16, 520, 840, 25}, "AUTOMATIC  ENUMETARION  START", 16, true, true},
        {"Button1", form.Button1, {8, 56, 353, 25}, "SINGLE ZELK 1.0 ENUMERATION", 16, true, true},
        {"ComboBox2", form.ComboBox2, {8, 88, 56, 26}, "02", 16, true, true},
        {"Button3", form.Button3, {16, 416, 112, 26}, "WAKE UP ON", 15, true, true},
        {"Button4", form.Button4, {16, 384, 112, 26}, "WAKE UP OFF", 15, true, true},
        {"plCircleShape1", form.plCircleShape1, {16, 488, 31, 24}, "", 0, false, false},
        {"plCircleShape2", form.plCircleShape2, {53, 488, 31, 24}, "", 0, false, false},
        {"Label2", form.Label2, {22, 466, 48, 15}, "Rx        Tx", 10, false, false},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.control->geometry(), row.geometry);
        EXPECT_EQ(textOf(row.control), row.text);
        EXPECT_TRUE(row.control->isEnabled());
        if (row.fontPixels == 0)
            continue;
        EXPECT_EQ(row.control->font().pixelSize(), row.fontPixels);
        EXPECT_EQ(row.control->font().bold(), row.bold);
        EXPECT_EQ(row.control->font().italic(), row.italic);
    }
    // Checked apart from the table because only its position is fixed here, not its size.
    EXPECT_EQ(form.Label1->pos(), QPoint(624, 48));
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_EQ(form.Label1->font().pixelSize(), 15);
    EXPECT_TRUE(form.Label1->font().bold());
    EXPECT_EQ(form.Label7->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_LE(form.Label2->fontMetrics().horizontalAdvance(form.Label2->text()), form.Label2->width())
        << "lamp captions cut off";
}

// Enabled buttons and lists keep their black text; disabled ones take the style's greyed text,
// so that they do not look clickable: the enumeration buttons in wake-up mode, the number list
// while an enumeration runs.
TEST_F(WindowAtStart, disabledControlsLookDisabledAndEnabledOnesKeepTheirBlackText)
{
    const QColor black(0, 0, 0);
    // Both groups are checked because an enabled control is drawn from Inactive when its window
    // loses activation.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        EXPECT_EQ(form.Button1->palette().color(group, QPalette::ButtonText), black);
        EXPECT_EQ(form.ComboBox2->palette().color(group, QPalette::Text), black);
        EXPECT_EQ(form.Label7->palette().color(group, QPalette::WindowText), QColor(255, 255, 255));
    }
    // Proves that the count finds black text in an enabled button; without it, the zero expected
    // further down could pass for a wrong reason.
    EXPECT_GT(pixelsOf(form.Button1, black), 0);

    // Button3 turns wake-up mode on, which locks Button1; Button4 below turns it off and unlocks
    // it.
    QTest::mouseClick(form.Button3, Qt::LeftButton);
    ASSERT_FALSE(form.Button1->isEnabled());
    EXPECT_NE(form.Button1->palette().color(QPalette::Disabled, QPalette::ButtonText), black);
    EXPECT_EQ(pixelsOf(form.Button1, black), 0) << "a disabled button drawn with black text";
    QTest::mouseClick(form.Button4, Qt::LeftButton);
    ASSERT_TRUE(form.Button1->isEnabled());
    EXPECT_GT(pixelsOf(form.Button1, black), 0);

    bool listEnabled = true;
    // Means no sample taken yet. If the click never reached a pause, -1 and the true above would
    // both fail the checks after it.
    int blackInList = -1;
    // The list is locked only while the click is being handled, so the sample has to be taken from
    // inside a pause. The first pause is enough; later ones return at once.
    duringPause = [&] {
        if (blackInList >= 0)
            return;
        listEnabled = form.ComboBox2->isEnabled();
        blackInList = pixelsOf(form.ComboBox2, black);
    };
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_FALSE(listEnabled);
    EXPECT_EQ(blackInList, 0) << "the number list kept its black text while locked";
    EXPECT_GT(pixelsOf(form.ComboBox2, black), 0);
}

TEST_F(WindowAtStart, windowHasItsCaptionSizeColourAndPicture)
{
    EXPECT_EQ(form.windowTitle(), "ZELK 1.0 ENUMERATION SOFTWARE");
    EXPECT_EQ(form.size(), QSize(866, 553));
    // Equal limits mean that the user cannot resize the window.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.palette().color(QPalette::Window), QColor(66, 160, 255));
    EXPECT_EQ(form.Image1->pixmap().size(), QSize(1011, 532));
    EXPECT_FALSE(form.windowIcon().isNull());
    const QRect available = form.screen()->availableGeometry();
    // Within the rounding of the two centres (and of the frame the platform may add).
    EXPECT_LE((form.geometry().center() - available.center()).manhattanLength(), 4);
}

TEST_F(WindowAtStart, portListHasTheFocusAndTabbingFollowsTheDesignedOrder)
{
    EXPECT_EQ(QApplication::focusWidget(), form.ComboBox1);
    // The first entry already has the focus, so the loop starts at 1 and presses Tab five times,
    // each time on whichever control holds the focus by then.
    const QWidget* const order[] = {form.ComboBox1, form.Button2, form.Button1,
                                    form.ComboBox2, form.Button3, form.Button4};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "tab " << i;
    }
}

TEST_F(WindowAtStart, listsOfferEveryPortAndUnitNumberInOrder)
{
    QStringList ports;
    // Port names carry no leading zero, unlike the unit numbers below.
    for (int n = 1; n <= 99; ++n)
        ports << QStringLiteral("COM%1").arg(n);
    EXPECT_EQ(entries(form.ComboBox1), ports);
    EXPECT_EQ(form.ComboBox1->currentIndex(), 0);
    EXPECT_FALSE(form.ComboBox1->isEditable());

    QStringList numbers;
    // Pads to two decimal digits: 7 gives "07", 16 gives "16".
    for (int n = 1; n <= 16; ++n)
        numbers << QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    EXPECT_EQ(entries(form.ComboBox2), numbers);
    // Index 1 is "02", the unit number preselected at start.
    EXPECT_EQ(form.ComboBox2->currentIndex(), 1);
    EXPECT_TRUE(form.ComboBox2->isEditable());
}

TEST_F(WindowAtStart, timerIsOffLampsWhiteAndNoPortOpened)
{
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 300);
    EXPECT_EQ(form.plCircleShape1->fillColour(), QColor(255, 255, 255));
    EXPECT_EQ(form.plCircleShape2->fillColour(), QColor(255, 255, 255));
    EXPECT_EQ(form.plCircleShape1->shadowOffset(), 2);
    // The link's own state and the device's count of openings are checked separately.
    EXPECT_EQ(form.link().port().COM_OTWIERANIE(), 0);
    EXPECT_EQ(line.openCount, 0);
    EXPECT_FALSE(form.errors().isShowing());
}

TEST_F(WindowAtStart, clickingThePictureLabelsOrLampsChangesNothing)
{
    // The casts give the list one element type, which the loop needs to deduce it.
    for (QWidget* control : {static_cast<QWidget*>(form.Image1), static_cast<QWidget*>(form.Label2),
                             static_cast<QWidget*>(form.Label7), static_cast<QWidget*>(form.plCircleShape1)}) {
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(5, 5));
    }
    // Lets anything the clicks may have queued run before the checks.
    gui::pumpEvents();
    EXPECT_EQ(line.openCount, 0);
    EXPECT_TRUE(line.fromProgram.empty());
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_FALSE(form.errors().isShowing());
    EXPECT_EQ(form.plCircleShape1->fillColour(), QColor(255, 255, 255));
}

TEST_F(WindowAtStart, typingIntoTheNumberFieldNeverAddsAnEntry)
{
    form.ComboBox2->setFocus();
    // The typed text has to replace the preselected "02", not join it.
    form.ComboBox2->lineEdit()->selectAll();
    QTest::keyClicks(form.ComboBox2, "7x");
    // Return is the key at which an editable QComboBox may insert its text as a new entry, so the
    // count is checked after it. The text itself stays in the field.
    QTest::keyClick(form.ComboBox2, Qt::Key_Return);
    EXPECT_EQ(form.ComboBox2->count(), 16);
    EXPECT_EQ(form.ComboBox2->currentText(), "7x");
}

} // namespace
} // namespace zelk::packaddr
