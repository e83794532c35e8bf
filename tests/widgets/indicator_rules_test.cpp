// What the windows rely on when they write values: the bar meters ignore values outside their
// range, the LED bar and the pie clamp theirs, and a lamp shows the colour it was given.

#include "monitor_look.h"
#include "render.h"

#include "platform/widgets/circle_lamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace zelk::widgets;
using namespace zelk::widgets::testing;

namespace {

struct ValueCase {
    const char* name;
    double written;
    double shown; // what the meter holds afterwards, starting from 40
};

const ValueCase kBarMeterCases[] = {
    {"lowerBoundIsAccepted", 0, 0},
    {"upperBoundIsAccepted", 100, 100},
    {"valueInsideIsAccepted", 57.5, 57.5},
    {"negativeTemperatureIsIgnored", -5, 40},
    {"justBelowRangeIsIgnored", -0.001, 40},
    {"justAboveRangeIsIgnored", 100.001, 40},
    {"hotTemperatureIsIgnored", 120, 40},
    {"notANumberIsIgnored", std::numeric_limits<double>::quiet_NaN(), 40},
    {"infinityIsIgnored", std::numeric_limits<double>::infinity(), 40},
    {"minusInfinityIsIgnored", -std::numeric_limits<double>::infinity(), 40},
};

TEST(BarMeter, valuesOutsideTheRangeLeaveTheBarAsItWas)
{
    for (const auto& row : kBarMeterCases) {
        SCOPED_TRACE(row.name);
        BarMeter meter;
        lookLikeTemperatureBar(meter, QStringLiteral("cell temp."));
        meter.setValue(40);
        meter.setValue(row.written);
        EXPECT_DOUBLE_EQ(meter.value(), row.shown);
    }
}

TEST(BarMeter, anIgnoredValueDrawsExactlyThePreviousPicture)
{
    BarMeter meter;
    lookLikeTemperatureBar(meter, QStringLiteral("PCB temp."));
    meter.setValue(63);
    const QImage before = renderOn(meter, kWindowColour);
    meter.setValue(-10);
    meter.setValue(101);
    EXPECT_EQ(renderOn(meter, kWindowColour), before);
}

struct ClampCase {
    const char* name;
    int written;
    int held;
};

const ClampCase kPercentClampCases[] = {
    {"zeroIsKept", 0, 0},
    {"hundredIsKept", 100, 100},
    {"middleIsKept", 57, 57},
    {"negativeBecomesZero", -1, 0},
    {"farNegativeBecomesZero", -2147483647 - 1, 0},
    {"aboveHundredBecomesHundred", 101, 100},
    {"farAboveBecomesHundred", 2147483647, 100},
};

TEST(LedBar, positionIsClampedToZeroToHundred)
{
    for (const auto& row : kPercentClampCases) {
        SCOPED_TRACE(row.name);
        LedBar bar;
        bar.setPosition(row.written);
        EXPECT_EQ(bar.position(), row.held);
    }
}

TEST(PieProgress, progressIsClampedToZeroToHundred)
{
    for (const auto& row : kPercentClampCases) {
        SCOPED_TRACE(row.name);
        PieProgress pie;
        pie.setProgress(row.written);
        EXPECT_EQ(pie.progress(), row.held);
    }
}

TEST(CircleLamp, showsTheFillColourItWasGivenLast)
{
    CircleLamp lamp;
    lamp.resize(31, 24);
    const QColor red(255, 0, 0);
    lamp.setFillColour(red);
    const QImage lit = renderOn(lamp, kWindowColour);
    lamp.setFillColour(Qt::white);
    const QImage dark = renderOn(lamp, kWindowColour);

    // The middle of the circle (clear of the highlight) carries exactly the fill colour.
    const QPoint middle(14, 11);
    EXPECT_EQ(lit.pixelColor(middle), red);
    EXPECT_EQ(dark.pixelColor(middle), QColor(Qt::white));
}

TEST(CircleLamp, castsItsShadowInTheButtonShadowColour)
{
    CircleLamp lamp;
    lamp.resize(31, 24);
    QPalette palette = lamp.palette();
    palette.setColor(QPalette::Dark, QColor(10, 20, 30));
    lamp.setPalette(palette);
    const QImage image = renderOn(lamp, kWindowColour);
    // The bottom of the shadow sticks out two pixels below the circle.
    const int centreX = (31 - 2) / 2 + 2;
    EXPECT_EQ(image.pixelColor(centreX, 24 - 2), QColor(10, 20, 30));

    lamp.setShadowOffset(0);
    EXPECT_NE(renderOn(lamp, kWindowColour).pixelColor(centreX, 24 - 2), QColor(10, 20, 30));
}

} // namespace
