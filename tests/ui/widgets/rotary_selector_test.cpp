// The unit selector's change event: the monitor opens and closes its port from it, so it must
// fire for every turn by the user and for a clamped request, and never for an in-range request.

#include "packview/instruments.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <memory>

using namespace zelk::widgets;
using namespace zelk::packview;

namespace {

class UnitSelector : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpUnitSelector(selector);
        changes = std::make_unique<QSignalSpy>(&selector, &RotarySelector::activated);
    }

    // Shows the selector as a window, for tests that send it real input.
    void showForInput()
    {
        selector.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&selector));
    }

    // The widget pixel in a direction (degrees clockwise from six o'clock), radius logical units
    // from the centre.
    QPoint pointToward(double degrees, double radius) const
    {
        const double unit = std::min(selector.width(), selector.height()) / 134.0;
        const double angle = qDegreesToRadians(degrees);
        return QPoint(int(std::lround(selector.width() / 2.0 - std::sin(angle) * radius * unit)),
                      int(std::lround(selector.height() / 2.0 + std::cos(angle) * radius * unit)));
    }

    QPoint pointAt(int item, double radius = 50) const { return pointToward(selector.angleOfIndex(item), radius); }

    // A point in the gap between the two ends of the travel, where the switch has its end stops.
    QPoint pointInDeadZone() const
    {
        return pointToward((selector.angleOfIndex(selector.count() - 1) + selector.angleOfIndex(0) + 360) / 2, 50);
    }

    void turnWheel(int delta)
    {
        const QPointF at(selector.width() / 2.0, selector.height() / 2.0);
        QWheelEvent wheel(at, selector.mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&selector, &wheel);
    }

    RotarySelector selector;
    std::unique_ptr<QSignalSpy> changes;
};

TEST_F(UnitSelector, startsAtOffWithSeventeenItemsLabelledBeforeTheEqualsSign)
{
    EXPECT_EQ(selector.count(), 17);
    EXPECT_EQ(selector.index(), 0);
    EXPECT_EQ(RotarySelector::labelOf(selector.items().at(0)), QStringLiteral("OFF"));
    EXPECT_EQ(RotarySelector::labelOf(selector.items().at(16)), QStringLiteral("16"));
    EXPECT_EQ(RotarySelector::labelOf(QStringLiteral("plain")), QStringLiteral("plain"));
}

struct SetCase {
    const char* name;
    int from;
    int requested;
    int held;
    int changes;
};

const SetCase kSetCases[] = {
    {"inRangeMove", 0, 5, 5, 0},
    {"inRangeSameIndex", 7, 7, 7, 0},
    {"inRangeMoveToLast", 3, 16, 16, 0},
    {"minusOneAtOffIsClamped", 0, -1, 0, 0},
    {"seventeenAtSixteenIsClamped", 16, 17, 16, 0},
    {"seventeenFromTheMiddleIsClamped", 4, 17, 16, 0},
    {"farNegativeIsClamped", 9, -1000, 0, 0},
};

TEST_F(UnitSelector, programmaticSetClampsAndNeverFires)
{
    for (const auto& row : kSetCases) {
        SCOPED_TRACE(row.name);
        selector.setIndex(row.from);
        changes->clear();
        selector.setIndex(row.requested);
        EXPECT_EQ(selector.index(), row.held);
        EXPECT_EQ(changes->count(), row.changes);
    }
}

TEST_F(UnitSelector, draggingTheKnobFiresAtEveryIndexChange)
{
    showForInput();
    QTest::mousePress(&selector, Qt::LeftButton, Qt::NoModifier, pointAt(0));
    EXPECT_EQ(changes->count(), 0) << "pressing on the current position changes nothing";
    for (int item = 1; item < selector.count(); ++item) {
        QTest::mouseMove(&selector, pointAt(item));
        EXPECT_EQ(selector.index(), item);
        EXPECT_EQ(changes->count(), item);
    }
    // Past the end stop the knob stays on the last position and reports nothing new.
    QTest::mouseMove(&selector, pointInDeadZone());
    QTest::mouseRelease(&selector, Qt::LeftButton, Qt::NoModifier, pointInDeadZone());
    EXPECT_EQ(selector.index(), 16);
    EXPECT_EQ(changes->count(), 16);
}

TEST_F(UnitSelector, clickingALabelJumpsThereWithOneChange)
{
    showForInput();
    QTest::mouseClick(&selector, Qt::LeftButton, Qt::NoModifier, pointAt(9, 58));
    EXPECT_EQ(selector.index(), 9);
    EXPECT_EQ(changes->count(), 1);

    QTest::mouseClick(&selector, Qt::LeftButton, Qt::NoModifier, pointInDeadZone());
    EXPECT_EQ(selector.index(), 9);
    EXPECT_EQ(changes->count(), 1);
}

TEST_F(UnitSelector, wheelNotchesTurnOneStepEachAndStopAtTheEnds)
{
    turnWheel(120);
    EXPECT_EQ(selector.index(), 1);
    EXPECT_EQ(changes->count(), 1);
    turnWheel(-120);
    turnWheel(-120);
    EXPECT_EQ(selector.index(), 0);
    EXPECT_EQ(changes->count(), 2) << "a notch against the end stop is not a change";
    // A fine-grained wheel moves only once its deltas add up to a notch.
    turnWheel(60);
    EXPECT_EQ(changes->count(), 2);
    turnWheel(60);
    EXPECT_EQ(selector.index(), 1);
    EXPECT_EQ(changes->count(), 3);
}

TEST_F(UnitSelector, arrowKeysTurnOneStepAndHomeEndJumpToTheEnds)
{
    QTest::keyClick(&selector, Qt::Key_Right);
    QTest::keyClick(&selector, Qt::Key_Up);
    EXPECT_EQ(selector.index(), 2);
    QTest::keyClick(&selector, Qt::Key_Left);
    EXPECT_EQ(selector.index(), 1);
    QTest::keyClick(&selector, Qt::Key_End);
    EXPECT_EQ(selector.index(), 16);
    QTest::keyClick(&selector, Qt::Key_Up);
    EXPECT_EQ(selector.index(), 16);
    QTest::keyClick(&selector, Qt::Key_Home);
    EXPECT_EQ(selector.index(), 0);
    QTest::keyClick(&selector, Qt::Key_Down);
    EXPECT_EQ(selector.index(), 0);
    EXPECT_EQ(changes->count(), 5);
}

TEST_F(UnitSelector, aHandlerThatSpringsTheKnobBackToOffIsNotCalledAgain)
{
    // The monitor's handler does this when the port will not open: it sets OFF from inside the
    // change event. That in-range set must not fire once more.
    int handled = 0;
    QObject::connect(&selector, &RotarySelector::activated, [&] {
        ++handled;
        if (selector.index() != 0)
            selector.setIndex(0);
    });
    QTest::keyClick(&selector, Qt::Key_Right);
    EXPECT_EQ(selector.index(), 0);
    EXPECT_EQ(handled, 1);
}

TEST_F(UnitSelector, newItemsKeepAValidIndexSilently)
{
    selector.setIndex(12);
    selector.setItems({QStringLiteral("OFF=10"), QStringLiteral("1=20")});
    EXPECT_EQ(selector.index(), 1);
    selector.setItems({});
    EXPECT_EQ(selector.index(), -1);
    selector.setIndex(3);
    EXPECT_EQ(selector.index(), -1);
    EXPECT_EQ(changes->count(), 0);
}

} // namespace
