// What the windows rely on when they write values: the bar meters ignore values outside their
// range, the LED bar and the pie clamp theirs, and a lamp shows the colour it was given.

#include "packview/instruments.h"
#include "render.h"

#include "ui/widgets/circle_lamp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace zelk::widgets;
using namespace zelk::packview;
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
        setUpTemperatureBar(meter, QStringLiteral("cell temp."));
        meter.setValue(40);
        meter.setValue(row.written);
        EXPECT_DOUBLE_EQ(meter.value(), row.shown);
    }
}

TEST(BarMeter, anIgnoredValueDrawsExactlyThePreviousPicture)
{
    BarMeter meter;
    setUpTemperatureBar(meter, QStringLiteral("PCB temp."));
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

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
    int paints = 0;
};

// Lets the shown widgets paint whatever is pending.
void paintPending()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

struct RewriteCase {
    const char* name;
    std::function<std::unique_ptr<QWidget>()> make;
    std::function<void(QWidget&, int value)> write;
};

template <typename Widget>
std::function<std::unique_ptr<QWidget>()> made()
{
    return [] { return std::make_unique<Widget>(); };
}

template <typename Widget>
std::function<void(QWidget&, int)> writing(void (Widget::*setter)(int))
{
    return [setter](QWidget& widget, int value) { (static_cast<Widget&>(widget).*setter)(value); };
}

template <typename Widget>
std::function<void(QWidget&, int)> writing(void (Widget::*setter)(double))
{
    return [setter](QWidget& widget, int value) { (static_cast<Widget&>(widget).*setter)(value); };
}

// The monitor writes every instrument on every poll tick, mostly with the value it already shows.
// Such a write must not redraw the instrument (nor, as it is transparent, the window beneath it):
// that redrawing was most of the monitor's processor time while it polls.
TEST(Indicators, writingTheValueAlreadyShownDrawsNothing)
{
    const RewriteCase cases[] = {
        {"needle gauge position", made<NeedleGauge>(), writing(&NeedleGauge::setPosition)},
        {"bar meter value", made<BarMeter>(), writing(&BarMeter::setValue)},
        {"pie progress", made<PieProgress>(), writing(&PieProgress::setProgress)},
        {"LED bar position", made<LedBar>(), writing(&LedBar::setPosition)},
        {"LED bar colour", made<LedBar>(),
         [](QWidget& bar, int value) { static_cast<LedBar&>(bar).setLitColour(QColor(value, 255, 0)); }},
    };
    for (const RewriteCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<QWidget> widget = row.make();
        widget->resize(100, 100);
        widget->show();
        row.write(*widget, 50);
        paintPending();
        PaintCounter counter(*widget);

        row.write(*widget, 50);
        paintPending();
        EXPECT_EQ(counter.paints, 0);

        row.write(*widget, 60);
        paintPending();
        EXPECT_GT(counter.paints, 0) << "a new value is drawn";
    }
}

} // namespace
