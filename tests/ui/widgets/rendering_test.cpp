// The instruments drawn at the monitor's sizes and settings, read back from their pixels the way
// a technician reads them: where the needle points, how much of the LED bar is lit, how much of
// the pie is filled, how high the bar stands, where the selector's knob points.

#include "packview/instruments.h"
#include "render.h"

#include "ui/widgets/artwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace zelk::widgets;
using namespace zelk::packview;
using namespace zelk::widgets::testing;

namespace {

bool isReddish(const QColor& colour)
{
    return colour.red() >= 180 && colour.green() <= 110 && colour.blue() <= 110;
}

// The point at radius from centre in a direction given in degrees clockwise from straight up.
QPoint toward(QPointF centre, double degrees, double radius)
{
    const double angle = qDegreesToRadians(degrees);
    return QPoint(int(std::floor(centre.x() + std::sin(angle) * radius)),
                  int(std::floor(centre.y() - std::cos(angle) * radius)));
}

// Whether colour appears at point or one pixel around it.
bool colourNear(const QImage& image, QPoint point, const QColor& colour)
{
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (image.pixelColor(point + QPoint(dx, dy)) == colour)
                return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

struct NeedleCase {
    const char* name;
    double position;
    double degreesFromTop;
};

const NeedleCase kNeedleCases[] = {
    {"zeroAmpsPointsStraightUp", 180, 0},
    {"scaleStartPointsLowerLeft", 0, -150},
    {"scaleEndPointsLowerRight", 360, 150},
    {"yellowZoneStartIsAQuarterArcLeft", 60, -100},
    {"yellowZoneEndIsAQuarterArcRight", 300, 100},
    {"minusTwelveAmpsLeansSlightlyLeft", 168, -10},
    {"belowTheScaleRestsOnTheLowerStop", -50, -150},
    {"aboveTheScaleRestsOnTheUpperStop", 500, 150},
};

TEST(NeedleGaugeRendering, theNeedlePointsAtItsScalePosition)
{
    NeedleGauge gauge;
    setUpAmmeter(gauge);
    const QPointF pivot(352 / 2.0, 370 / 2.0);
    const QColor needle(Qt::yellow);
    for (const auto& row : kNeedleCases) {
        SCOPED_TRACE(row.name);
        gauge.setPosition(row.position);
        const QImage image = renderOn(gauge, kWindowColour);
        for (double radius : {45.0, 70.0, 95.0}) {
            EXPECT_TRUE(colourNear(image, toward(pivot, row.degreesFromTop, radius), needle)) << "radius " << radius;
            EXPECT_FALSE(colourNear(image, toward(pivot, row.degreesFromTop + 180, radius + 10), needle)) << "behind";
            EXPECT_FALSE(colourNear(image, toward(pivot, row.degreesFromTop + 30, radius), needle)) << "beside";
        }
    }
}

// ---------------------------------------------------------------------------------------------

struct LedCase {
    const char* name;
    int position;
    QColor lit;
    int litSegments; // of 20
};

const LedCase kLedCases[] = {
    {"darkAtZero", 0, QColor(255, 0, 0), 0},
    {"sixtyLightsTheLowerSixtyPercent", 60, QColor(0, 255, 0), 12},
    {"fiftySevenLightsElevenSegments", 57, QColor(255, 0, 0), 11},
    {"fullAtHundred", 100, QColor(0, 255, 0), 20},
    {"clampedAboveHundredIsFull", 150, QColor(0, 255, 0), 20},
};

// Runs of lit and unlit segment colour down the middle column, from the bottom up: true for lit.
std::vector<bool> segmentsFromBottom(const QImage& image, const QColor& lit, const QColor& unlit)
{
    std::vector<bool> runs;
    int previous = -1;
    for (int y = image.height() - 1; y >= 0; --y) {
        const QColor colour = image.pixelColor(image.width() / 2, y);
        const int kind = colour == lit ? 1 : colour == unlit ? 0 : -1;
        if (kind >= 0 && kind != previous)
            runs.push_back(kind == 1);
        previous = kind;
    }
    return runs;
}

// The colour of the top segment: the first colour down the middle that is not the panel's and
// fills three rows in a row.
QColor topSegmentColour(const QImage& image)
{
    const int x = image.width() / 2;
    for (int y = 0; y + 2 < image.height(); ++y) {
        const QColor colour = image.pixelColor(x, y);
        if (colour != QColor(Qt::black) && colour == image.pixelColor(x, y + 1) && colour == image.pixelColor(x, y + 2))
            return colour;
    }
    return {};
}

TEST(LedBarRendering, litSegmentsFillTheBarFromTheBottom)
{
    for (const auto& row : kLedCases) {
        SCOPED_TRACE(row.name);
        LedBar bar;
        setUpVoltageBar(bar);
        bar.setLitColour(row.lit);
        bar.setPosition(row.position);
        const QImage image = renderOn(bar, kWindowColour);
        // An unlit segment is the lit colour dimmed; take it from the top of a bar not full.
        const QColor unlit = row.litSegments < 20 ? topSegmentColour(image) : QColor();
        ASSERT_NE(unlit, row.lit);
        const std::vector<bool> runs = segmentsFromBottom(image, row.lit, unlit);
        ASSERT_EQ(runs.size(), 20u);
        for (int segment = 0; segment < 20; ++segment)
            EXPECT_EQ(runs[segment], segment < row.litSegments) << "segment " << segment << " from the bottom";
        if (unlit.isValid()) {
            EXPECT_LT(unlit.value(), row.lit.value() / 3) << "unlit segments must read as dark";
            EXPECT_EQ(unlit.hue(), row.lit.hue()) << "unlit segments keep the lit colour's hue";
        }
    }
}

// ---------------------------------------------------------------------------------------------

TEST(PieProgressRendering, theFilledSliceRunsClockwiseFromTwelveOClock)
{
    const QColor fill(0, 255, 0);
    for (int progress : {0, 10, 25, 50, 75, 100, -5, 150}) {
        SCOPED_TRACE(progress);
        PieProgress pie;
        setUpSocPie(pie);
        pie.setProgress(progress);
        const QImage image = renderOn(pie, kWindowColour);
        const int held = std::clamp(progress, 0, 100);
        // Sample between the hub and the rim ticks, every ten degrees, away from the slice's edge.
        for (int degrees = 5; degrees < 360; degrees += 10) {
            if (held > 0 && held < 100 && std::abs(degrees - held * 3.6) < 4)
                continue;
            const QColor seen = image.pixelColor(toward(QPointF(82, 81), degrees, 52));
            EXPECT_EQ(seen, degrees < held * 3.6 ? fill : kWindowColour) << degrees << " degrees";
        }
    }
}

// ---------------------------------------------------------------------------------------------

// The longest run of bar colour in one column of the meter's picture.
int runIn(const QImage& image, int x)
{
    int tallest = 0;
    int run = 0;
    for (int y = 0; y < image.height(); ++y) {
        run = isReddish(image.pixelColor(x, y)) ? run + 1 : 0;
        tallest = std::max(tallest, run);
    }
    return tallest;
}

TEST(BarMeterRendering, theBarStandsInProportionToTheValue)
{
    BarMeter meter;
    setUpTemperatureBar(meter, QStringLiteral("cell temp."));
    meter.setValue(100);
    const QImage fullImage = renderOn(meter, kWindowColour);
    int column = 0;
    for (int x = 1; x < fullImage.width(); ++x)
        if (runIn(fullImage, x) > runIn(fullImage, column))
            column = x;
    const int full = runIn(fullImage, column);
    ASSERT_GT(full, 250) << "the bar should use most of the meter's 368 pixels";

    const struct {
        double value;
        double share;
    } rows[] = {{0, 0.0}, {25, 0.25}, {50, 0.5}, {73, 0.73}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        meter.setValue(row.value);
        EXPECT_NEAR(runIn(renderOn(meter, kWindowColour), column), full * row.share, 2);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(RotarySelectorRendering, theKnobPointsAtTheChosenUnit)
{
    RotarySelector selector;
    setUpUnitSelector(selector);
    selector.setKnobPicture(artwork::selectorKnob());
    // The knob's red dot sits on its rim, radius 37 here, just inside the edge.
    const QPointF centre(152 / 2.0, 134 / 2.0);
    auto dotAt = [&](int item) { return toward(centre, selector.angleOfIndex(item) + 180, 32.5); };
    for (int item : {0, 1, 8, 16}) {
        SCOPED_TRACE(item);
        selector.setIndex(item);
        const QImage image = renderOn(selector, kWindowColour);
        EXPECT_TRUE(isReddish(image.pixelColor(dotAt(item))));
        EXPECT_FALSE(isReddish(image.pixelColor(dotAt(item == 8 ? 0 : 8))));
    }
}

} // namespace
