// Placing the windows' controls: a control without a size of its own takes its text's, labels
// never read markup, the tab order follows the list given, and centring moves only the
// directions asked for, by the client area before the window is shown and by the frame after.

#include "ui/gui/window_layout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <vector>

using namespace zelk::gui;

namespace {

// Three controls cover three ways of asking: a full rectangle, a place with zero width and height,
// and a place with neither text nor font.
TEST(ControlPlacing, controlsStandAtTheirPlaceOrTakeTheSizeOfTheirText)
{
    QWidget window;
    // QFont::pixelSize() is -1 for a font set in points, so the 21 read back below cannot have
    // come from the window.
    window.setFont(QFont(QStringLiteral("Liberation Sans"), 9));
    QFont large(QStringLiteral("Liberation Sans"));
    large.setPixelSize(21);

    auto* fixed = place<QPushButton>(&window, {.place = {8, 628, 530, 25}, .text = QStringLiteral("Save"), .font = large});
    EXPECT_EQ(fixed->geometry(), QRect(8, 628, 530, 25));
    EXPECT_EQ(fixed->text(), "Save");
    EXPECT_EQ(fixed->font().pixelSize(), 21);

    auto* sized = place<QLabel>(&window, {.place = {16, 8, 0, 0},
                                          .text = QStringLiteral("ZELK 1.0 number: 1"),
                                          .font = large,
                                          .textColour = Qt::white});
    EXPECT_EQ(sized->pos(), QPoint(16, 8));
    // This holds only if the label is sized after its text and font are set; sized earlier, it
    // would keep the hint of an empty label.
    EXPECT_EQ(sized->size(), sized->sizeHint());
    EXPECT_GT(sized->width(), sized->height()) << "sized to the text, not left empty";
    EXPECT_EQ(sized->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::white));
    // Setting the palette's colour without naming a group would change the disabled group too, and
    // a disabled label would then look enabled.
    EXPECT_NE(sized->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(Qt::white));

    auto* plain = place<QComboBox>(&window, {.place = {801, 0, 65, 23}});
    EXPECT_EQ(plain->geometry(), QRect(801, 0, 65, 23));
    EXPECT_FALSE(plain->testAttribute(Qt::WA_SetFont)) << "a control without a font of its own follows the window's";
}

// A result text comes from the bus; a label must show it as it is.
TEST(ControlPlacing, labelsShowMarkupAsPlainTextAlsoWhenSetLater)
{
    QWidget window;
    const QString markup = QStringLiteral("<b>01</b>");
    // Made without text, this label shows that the format is fixed when the label is made and does
    // not depend on there being a text to place.
    auto* empty = place<QLabel>(&window, {.place = {624, 48, 0, 0}});
    auto* given = place<QLabel>(&window, {.place = {0, 0, 0, 0}, .text = markup});
    empty->setText(markup);
    for (QLabel* label : {empty, given}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // Shown as markup, the text would be two bold digits, narrower than its nine characters.
        EXPECT_GT(label->sizeHint().width(), 2 * QLabel(QStringLiteral("01")).sizeHint().width());
    }
}

// The buttons are made as 0, 1, 2, 3 and chained as 3, 1, 0, 2. Starting at 3, Tab must reach 1,
// then 0, then 2, whereas the order made would wrap from 3 to 0.
TEST(ControlPlacing, tabWalksTheControlsInTheOrderGivenNotTheOrderMade)
{
    QWidget window;
    std::vector<QPushButton*> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(place<QPushButton>(&window, {.place = {0, 30 * i, 40, 25}, .text = QString::number(i)}));
    chainTabOrder({made[3], made[1], made[0], made[2]});
    window.show();
    made[3]->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (QWidget* expected : {made[1], made[0], made[2]}) {
        // The key goes to whichever control has the focus now, so each step starts where the last
        // one ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
}

TEST(ControlPlacing, centringMovesOnlyTheDirectionsAskedFor)
{
    const struct {
        const char* name;
        Qt::Orientations directions;
        bool shown;
    } cases[] {
        {"across, before it is shown", Qt::Horizontal, false},
        {"both ways, before it is shown", Qt::Horizontal | Qt::Vertical, false},
        {"across, once shown", Qt::Horizontal, true},
        {"down only, once shown", Qt::Vertical, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        // Odd sizes make the halving round: on an area 1920 wide at x 0, (1920 - 301) / 2 gives
        // 809, and centreOnScreen must round the same way.
        window.setFixedSize(301, 151);
        // A start away from the centre lets a direction that was not asked for show up as still 7
        // or 9.
        window.move(7, 9);
        if (c.shown) {
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        }
        // The available area leaves out task bars and may not begin at 0, so its own x and y are
        // added to the expected place.
        const QRect area = window.screen()->availableGeometry();
        const QRect before = c.shown ? window.frameGeometry() : window.geometry();
        centreOnScreen(&window, c.directions);
        const QRect after = c.shown ? window.frameGeometry() : window.geometry();
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.x(), c.directions & Qt::Horizontal ? area.x() + (area.width() - before.width()) / 2 : before.x());
        EXPECT_EQ(after.y(), c.directions & Qt::Vertical ? area.y() + (area.height() - before.height()) / 2 : before.y());
    }
}

} // namespace
