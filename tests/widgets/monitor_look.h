/*
 * Dresses ready-made widgets for tests: each lookLike function takes one by reference, writes its
 * colours, starting value and size, and leaves owning, showing and drawing it to the caller. The
 * helpers keep no state between calls, so the order in which widgets are dressed doesn't matter.
 * The ammeter and the pie take kWindowColour as their own background, so they merge with a window
 * painted in it, and unitItems() feeds the selector's list.
 */
#pragma once
// The monitor's indicator settings, applied the way its window sets them, so tests and the
// preview sheet look at the instruments as the user will see them.

#include "platform/widgets/bar_meter.h"
#include "platform/widgets/led_bar.h"
#include "platform/widgets/needle_gauge.h"
#include "platform/widgets/pie_progress.h"
#include "platform/widgets/rotary_selector.h"

#include <QColor>
#include <QFont>
#include <QStringList>

namespace zelk::widgets::testing {

// Inline gives one shared object to all sources that include this header; tests also pass it as
// the backdrop when they render a widget.
inline const QColor kWindowColour(66, 160, 255);

// Sized in pixels, not points, so the text height doesn't follow the screen's DPI.
inline QFont arial(int pixels, bool bold = true, bool italic = true)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

inline void lookLikeAmmeter(NeedleGauge& gauge)
{
    gauge.setScale(360);
    gauge.setAngle(300);
    gauge.setNumberMainTicks(18);
    gauge.setMainTickLength(15);
    gauge.setSubTickLength(8);
    gauge.setIndicatorMinimum(60);
    gauge.setIndicatorMaximum(300);
    gauge.setMinColour(Qt::red);
    gauge.setMidColour(Qt::yellow);
    gauge.setMaxColour(Qt::red);
    gauge.setFaceColour(kWindowColour);
    gauge.setTicksColour(Qt::black);
    gauge.setValuesColour(Qt::black);
    gauge.setCaptionColour(Qt::black);
    gauge.setNeedleColour(Qt::yellow);
    gauge.setNeedleWidth(3);
    gauge.setCentreColour(Qt::yellow);
    gauge.setCentreRadius(8);
    gauge.setCircleRadius(2);
    gauge.setMarginColour(Qt::black);
    gauge.setMargin(10);
    gauge.setShowFlags(NeedleGauge::ShowMargin | NeedleGauge::ShowMainTicks | NeedleGauge::ShowSubTicks |
                       NeedleGauge::ShowIndicators | NeedleGauge::ShowValues | NeedleGauge::ShowCentre |
                       NeedleGauge::ShowFrame | NeedleGauge::Show3D | NeedleGauge::ShowCaption);
    gauge.setCaption(QStringLiteral("A"));
    // 180 is half of the 360 scale and the midpoint between the indicator limits 60 and 300.
    gauge.setPosition(180);
    gauge.setFont(arial(15));
    gauge.setAntialiased(false);
    gauge.resize(352, 370);
}

inline void lookLikeTemperatureBar(BarMeter& bar, const QString& caption)
{
    bar.setCaption(caption);
    bar.setUnit(QStringLiteral("'C"));
    bar.setRange(0, 100);
    bar.setDigits(0);
    bar.setIncrement(1);
    bar.setShowIncrements(true);
    bar.setBarColour(Qt::red);
    bar.setBackgroundColour(QColor(240, 240, 240));
    bar.setMarkerColour(Qt::red);
    bar.setShowMarker(true);
    bar.setGapTop(20);
    bar.setGapBottom(10);
    bar.setBarThickness(5);
    bar.setTransparent(true);
    // Comes after setRange: the meter ignores values outside its range, and 0 is the lowest it
    // accepts here.
    bar.setValue(0);
    bar.setFont(arial(12));
    bar.resize(60, 368);
}

inline void lookLikeVoltageBar(LedBar& bar)
{
    bar.setBackgroundColour(Qt::black);
    bar.setLitColour(Qt::red);
    bar.setPosition(0);
    bar.resize(99, 168);
}

inline void lookLikeSocPie(PieProgress& pie)
{
    pie.setBackgroundColour(kWindowColour);
    pie.setFillColour(QColor(0, 255, 0));
    pie.setProgress(0);
    pie.setFont(arial(19));
    pie.resize(164, 162);
}

inline QStringList unitItems()
{
    QStringList items{QStringLiteral("OFF=10")};
    // Unit n lands at index n because OFF takes index 0: unit 1 gives "1=20" and unit 16 gives
    // "16=170", 17 items in all.
    for (int unit = 1; unit <= 16; ++unit)
        items << QStringLiteral("%1=%2").arg(unit).arg(10 * (unit + 1));
    return items;
}

inline void lookLikeUnitSelector(RotarySelector& selector)
{
    selector.setItems(unitItems());
    // Needs the items first: on an empty list the index stays -1.
    selector.setIndex(0);
    selector.setMinAngle(300);
    selector.setMaxAngle(3000);
    selector.setOffsetAngle(0);
    selector.setFont(arial(12));
    selector.setValuesMargin(20);
    selector.setLargeTicksColour(Qt::black);
    selector.setLargeTicksSize(4);
    selector.setTicksMargin(30);
    selector.setTransparent(true);
    selector.resize(152, 134);
}

} // namespace zelk::widgets::testing
