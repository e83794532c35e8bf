#pragma once
// The monitor's instruments as its window sets them up: the ammeter's scale, arc and zones, the
// temperature bars' range, the voltage bar, the state-of-charge pie and the unit selector's
// travel. The window and the drawings of the instruments outside it (tests, the preview sheet)
// take them from here, so there is one definition of each.

#include "packview/telemetry/telemetry_store.h"
#include "packview/unit_display.h"
#include "ui/gui/fonts.h"
#include "ui/widgets/bar_meter.h"
#include "ui/widgets/led_bar.h"
#include "ui/widgets/needle_gauge.h"
#include "ui/widgets/pie_progress.h"
#include "ui/widgets/rotary_selector.h"

#include "ui/gui/window_look.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QRect>
#include <QStringList>

namespace zelk::packview {

// The window's background; the gauge face and the pie's empty part share it.
using gui::kWindowColour;
inline constexpr QColor kRed(255, 0, 0);
inline constexpr QColor kYellow(255, 255, 0);
inline constexpr QColor kBlack(0, 0, 0);
inline constexpr QColor kLimeGreen(0, 255, 0);
// Text size of the controls that do not set their own, the desktop's usual 9 points.
inline constexpr int kDefaultTextPixels = 12;

// Where the instruments stand in the window.
inline constexpr QRect kAmperomierzPlace {160, 112, 352, 370};
inline constexpr QRect kCellTempPlace {16, 112, 60, 368};
inline constexpr QRect kPcbTempPlace {80, 112, 60, 368};
inline constexpr QRect kSocPiePlace {536, 312, 164, 162};
inline constexpr QRect kVoltPlace {744, 306, 99, 168};
inline constexpr QRect kPokretloPlace {712, 58, 152, 134};

// The ammeter: a 360 scale over 300 degrees whose midpoint is 0 A, yellow between the two red
// ends of the scale.
struct AmmeterSettings {
    int scale;
    int angle;
    int numberMainTicks;
    int mainTickLength;
    int subTickLength;
    double indicatorMinimum;
    double indicatorMaximum;
    int needleWidth;
    int centreRadius;
    int circleRadius;
    int margin;
    int fontPixels;
};
inline constexpr AmmeterSettings kAmmeter {
    .scale = 360,
    .angle = 300,
    .numberMainTicks = 18,
    .mainTickLength = 15,
    .subTickLength = 8,
    .indicatorMinimum = 60,
    .indicatorMaximum = 300,
    .needleWidth = 3,
    .centreRadius = 8,
    .circleRadius = 2,
    .margin = 10,
    .fontPixels = 15,
};

// The temperature bars: whole degrees from 0 to 100.
struct TemperatureBarSettings {
    double valueMin;
    double valueMax;
    int digits;
    double increment;
    int gapTop;
    int gapBottom;
    int barThickness;
};
inline constexpr TemperatureBarSettings kTemperatureBar {
    .valueMin = 0,
    .valueMax = 100,
    .digits = 0,
    .increment = 1,
    .gapTop = 20,
    .gapBottom = 10,
    .barThickness = 5,
};

// The unit selector: OFF and the sixteen units over 30 to 300 degrees, in tenths of a degree.
struct SelectorSettings {
    int minAngle;
    int maxAngle;
    int offsetAngle;
    int valuesMargin;
    int largeTicksSize;
    int ticksMargin;
    int fontPixels;
};
inline constexpr SelectorSettings kSelector {
    .minAngle = 300,
    .maxAngle = 3000,
    .offsetAngle = 0,
    .valuesMargin = 20,
    .largeTicksSize = 4,
    .ticksMargin = 30,
    .fontPixels = 12,
};
inline constexpr int kSocPieFontPixels = 19;

inline QFont instrumentFont(int pixels)
{
    return gui::arialFont(pixels, gui::Bold | gui::Italic);
}

// "OFF=10", "1=20", ... "16=170": the selector's items; each shows the part before "=".
inline QStringList unitItems()
{
    QStringList items {QStringLiteral("OFF=10")};
    for (int unit = 1; unit <= kLastPolledUnit; ++unit)
        items << QStringLiteral("%1=%2").arg(unit).arg(10 * (unit + 1));
    return items;
}

// Sets gauge up as the ammeter at its size, the needle at 0 A.
inline void setUpAmmeter(widgets::NeedleGauge& gauge)
{
    using widgets::NeedleGauge;
    gauge.setScale(kAmmeter.scale);
    gauge.setAngle(kAmmeter.angle);
    gauge.setNumberMainTicks(kAmmeter.numberMainTicks);
    gauge.setMainTickLength(kAmmeter.mainTickLength);
    gauge.setSubTickLength(kAmmeter.subTickLength);
    gauge.setIndicatorMinimum(kAmmeter.indicatorMinimum);
    gauge.setIndicatorMaximum(kAmmeter.indicatorMaximum);
    gauge.setMinColour(kRed);
    gauge.setMidColour(kYellow);
    gauge.setMaxColour(kRed);
    gauge.setFaceColour(kWindowColour);
    gauge.setTicksColour(kBlack);
    gauge.setValuesColour(kBlack);
    gauge.setCaptionColour(kBlack);
    gauge.setNeedleColour(kYellow);
    gauge.setNeedleWidth(kAmmeter.needleWidth);
    gauge.setCentreColour(kYellow);
    gauge.setCentreRadius(kAmmeter.centreRadius);
    gauge.setCircleRadius(kAmmeter.circleRadius);
    gauge.setMarginColour(kBlack);
    gauge.setMargin(kAmmeter.margin);
    gauge.setShowFlags(NeedleGauge::ShowMargin | NeedleGauge::ShowMainTicks | NeedleGauge::ShowSubTicks
                       | NeedleGauge::ShowIndicators | NeedleGauge::ShowValues | NeedleGauge::ShowCentre
                       | NeedleGauge::ShowFrame | NeedleGauge::Show3D | NeedleGauge::ShowCaption);
    gauge.setCaption(QStringLiteral("A"));
    gauge.setPosition(kAmmeterZero);
    gauge.setFont(instrumentFont(kAmmeter.fontPixels));
    gauge.setAntialiased(false);
    gauge.resize(kAmperomierzPlace.size());
}

// Sets bar up as a temperature bar with caption at its size, at 0 degrees.
inline void setUpTemperatureBar(widgets::BarMeter& bar, const QString& caption)
{
    bar.setCaption(caption);
    bar.setUnit(QStringLiteral("'C"));
    bar.setRange(kTemperatureBar.valueMin, kTemperatureBar.valueMax);
    bar.setDigits(kTemperatureBar.digits);
    bar.setIncrement(kTemperatureBar.increment);
    bar.setShowIncrements(true);
    bar.setBarColour(kRed);
    bar.setBackgroundColour(QApplication::palette().color(QPalette::Button));
    bar.setMarkerColour(kRed);
    bar.setShowMarker(true);
    bar.setGapTop(kTemperatureBar.gapTop);
    bar.setGapBottom(kTemperatureBar.gapBottom);
    bar.setBarThickness(kTemperatureBar.barThickness);
    bar.setTransparent(true);
    bar.setValue(0);
    bar.setFont(instrumentFont(kDefaultTextPixels));
    bar.resize(kCellTempPlace.size());
}

// Sets bar up as the voltage bar at its size: dark, red until a voltage lights it.
inline void setUpVoltageBar(widgets::LedBar& bar)
{
    bar.setBackgroundColour(kBlack);
    bar.setLitColour(kRed);
    bar.setPosition(0);
    bar.resize(kVoltPlace.size());
}

// Sets pie up as the state-of-charge pie at its size, empty.
inline void setUpSocPie(widgets::PieProgress& pie)
{
    pie.setBackgroundColour(kWindowColour);
    pie.setFillColour(kLimeGreen);
    pie.setTextColour(kBlack);
    pie.setProgress(0);
    pie.setFont(instrumentFont(kSocPieFontPixels));
    pie.resize(kSocPiePlace.size());
}

// Sets selector up as the unit selector at its size, at OFF; the knob's picture is the caller's.
inline void setUpUnitSelector(widgets::RotarySelector& selector)
{
    selector.setItems(unitItems());
    selector.setIndex(0);
    selector.setMinAngle(kSelector.minAngle);
    selector.setMaxAngle(kSelector.maxAngle);
    selector.setOffsetAngle(kSelector.offsetAngle);
    selector.setFont(instrumentFont(kSelector.fontPixels));
    selector.setValuesMargin(kSelector.valuesMargin);
    selector.setLargeTicksColour(kBlack);
    selector.setLargeTicksSize(kSelector.largeTicksSize);
    selector.setTicksMargin(kSelector.ticksMargin);
    selector.setTransparent(true);
    selector.resize(kPokretloPlace.size());
}

} // namespace zelk::packview
