/*
 * Paints a vertical meter: a caption above, a bar with an optional scale and pointer in the
 * middle, the value as a number below. The setters only store a field, some of them limiting it
 * first, and ask for a repaint; no layout is cached. Each paint therefore works out fonts, columns
 * and the bar's top and bottom anew from the current fields and hands those two heights to the
 * column, scale and marker painters. These turn values into heights through the same function, so
 * bar, pointer and ticks agree.
 */
#include "ui/widgets/bar_meter.h"

#include "ui/widgets/bevel.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace zelk::widgets {

namespace {

// The logical grid the meter is laid out on; the widget scales it to its size.
constexpr qreal kGridWidth = 60;
constexpr qreal kGridHeight = 368;
constexpr qreal kMarkerSize = 6;
constexpr qreal kChannelBorder = 2;
constexpr qreal kMinorTick = 4;
constexpr qreal kMajorTick = 8;
constexpr qreal kColumnGap = 1.5;
// Ticks closer than this would blur into a grey block; numbers need about one and a half lines.
constexpr qreal kMinTickSpacing = 4;
constexpr qreal kLabelSpacingInLines = 1.5;

// Multipliers of the increment for ticks and numbers, in the usual 1-2-5 progression.
constexpr int kNiceSteps[] = {1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000, 10000};

// A QFont is sized in either pixels or points, and the unused one reads -1, so the size that is
// set gets scaled. Pixel sizes are whole and must stay above zero, hence the rounding and the
// floor of 1.
QFont scaledFont(const QFont& base, qreal factor)
{
    QFont font = base;
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * factor))));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

// The widget's font, shrunk until text fits the width.
QFont fittingFont(const QFont& base, const QString& text, qreal width)
{
    const qreal natural = QFontMetricsF(base).horizontalAdvance(text);
    // Text 116 wide in a space of 58 gets half the size. Empty text has no width and keeps the
    // base font, which also avoids dividing by zero.
    return natural <= width || natural <= 0 ? base : scaledFont(base, width / natural);
}

// The first multiplier (a multiple of within) whose step is at least minSpacing apart.
int pickStep(double increment, double pixelsPerUnit, qreal minSpacing, int within)
{
    // With increment 1, 3 pixels per unit and a spacing of 4, multiplier 1 gives 3 and fails, 2
    // gives 6 and is taken.
    for (int multiplier : kNiceSteps)
        if (multiplier % within == 0 && increment * multiplier * pixelsPerUnit >= minSpacing)
            return multiplier;
    // Nothing was wide enough: the largest step serves, and it is a multiple of every entry in the
    // table, so it still fits within.
    return kNiceSteps[std::size(kNiceSteps) - 1];
}

// A number in the user's notation, without thousands separators and never as "-0".
QString formatNumber(double value, int digits)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const double scale = std::pow(10.0, digits);
    // With one digit, -0.04 scales to 0.4 and rounds to 0, so it is shown as 0.0 and not as -0.0.
    if (std::round(std::abs(value) * scale) == 0)
        value = 0;
    return locale.toString(value, 'f', digits);
}

} // namespace

BarMeter::BarMeter(QWidget* parent) : QWidget(parent) {}

void BarMeter::setValue(double value)
{
    // Written so that NaN, which fails every comparison, is ignored like any other stray value.
    if (!(value >= valueMin_ && value <= valueMax_) || value == value_)
        return;
    value_ = value;
    update();
}

void BarMeter::setRange(double minimum, double maximum)
{
    // Limits given in reverse are swapped, since std::clamp needs them in order. Unlike setValue,
    // which ignores a stray value, this pulls the held one to the nearest limit: 80 becomes 50
    // when the range shrinks to 0 to 50.
    valueMin_ = std::min(minimum, maximum);
    valueMax_ = std::max(minimum, maximum);
    value_ = std::clamp(value_, valueMin_, valueMax_);
    update();
}

void BarMeter::setCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void BarMeter::setUnit(const QString& unit)
{
    unit_ = unit;
    update();
}

void BarMeter::setDigits(int digits)
{
    digits_ = std::clamp(digits, 0, 6);
    update();
}

void BarMeter::setIncrement(double increment)
{
    // paintScale divides by the increment, so zero, a negative number or NaN leaves the previous
    // one in force.
    if (increment > 0)
        increment_ = increment;
    update();
}

void BarMeter::setShowIncrements(bool on)
{
    showIncrements_ = on;
    update();
}

void BarMeter::setBarColour(const QColor& colour)
{
    barColour_ = colour;
    update();
}

void BarMeter::setBackgroundColour(const QColor& colour)
{
    backgroundColour_ = colour;
    update();
}

void BarMeter::setMarkerColour(const QColor& colour)
{
    markerColour_ = colour;
    update();
}

void BarMeter::setShowMarker(bool on)
{
    showMarker_ = on;
    update();
}

void BarMeter::setGapTop(int pixels)
{
    // The gap is added to grid coordinates when painting, so it grows and shrinks with the widget.
    gapTop_ = std::max(0, pixels);
    update();
}

void BarMeter::setGapBottom(int pixels)
{
    gapBottom_ = std::max(0, pixels);
    update();
}

void BarMeter::setBarThickness(int pixels)
{
    barThickness_ = std::max(1, pixels);
    update();
}

void BarMeter::setTransparent(bool on)
{
    transparent_ = on;
    update();
}

QString BarMeter::valueText() const
{
    const QString number = formatNumber(value_, digits_);
    return unit_.isEmpty() ? number : number + QLatin1Char(' ') + unit_;
}

// Heights grow downwards, so the minimum lies at bottom. For a range of 0 to 100, top -150 and
// bottom 150, the value 25 lands at 150 - 300 * 0.25 = 75. An empty range puts everything at
// bottom.
qreal BarMeter::levelOf(double value, qreal top, qreal bottom) const
{
    const double span = valueMax_ - valueMin_;
    const double fraction = span > 0 ? (value - valueMin_) / span : 0;
    return bottom - (bottom - top) * std::clamp(fraction, 0.0, 1.0);
}

void BarMeter::paintEvent(QPaintEvent*)
{
    // The smaller ratio lets the whole grid fit. A widget of 120 x 368 gets unit 1, and its area
    // then runs from -60 to 60 across, wider than the grid, with the origin in the middle.
    const qreal unit = std::min(width() / kGridWidth, height() / kGridHeight);
    if (unit <= 0)
        return;
    const QRectF area(-width() / (2 * unit), -height() / (2 * unit), width() / unit, height() / unit);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(unit, unit);
    if (!transparent_)
        painter.fillRect(area, backgroundColour_);

    const QFont captionFont = fittingFont(font(), caption_, area.width() - 2);
    const QFont valueFont = fittingFont(scaledFont(font(), 1.15), valueText(), area.width() - 2);
    // Without a caption its line takes no room and the bar starts higher.
    const qreal captionHeight = caption_.isEmpty() ? 0 : QFontMetricsF(captionFont).height();
    const qreal valueHeight = QFontMetricsF(valueFont).height();

    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(captionFont);
    painter.drawText(QRectF(area.left(), area.top(), area.width(), captionHeight), Qt::AlignCenter, caption_);

    const qreal top = area.top() + captionHeight + gapTop_;
    const qreal bottom = area.bottom() - valueHeight - gapBottom_;

    // Columns from left to right: marker, channel, ticks, numbers; centred as one block.
    const QFont labelFont = scaledFont(font(), 0.85);
    const QFontMetricsF labelMetrics(labelFont);
    // Only the two ends of the range are measured, as the numbers between them are rarely wider.
    const qreal labelWidth = showIncrements_
        ? std::max(labelMetrics.horizontalAdvance(formatNumber(valueMin_, digits_)),
                   labelMetrics.horizontalAdvance(formatNumber(valueMax_, digits_))) + 2
        : 0;
    const qreal channelWidth = barThickness_ + 2 * kChannelBorder;
    // The marker's column is counted even when the marker is hidden, so switching it does not
    // shift the bar. With a thickness of 10 and no scale the block is 6 + 1.5 + 14 = 21.5 wide and
    // the channel starts at -3.25.
    const qreal blockWidth = kMarkerSize + kColumnGap + channelWidth + (showIncrements_ ? kColumnGap + kMajorTick + kColumnGap + labelWidth : 0);
    const qreal channelLeft = -blockWidth / 2 + kMarkerSize + kColumnGap;
    const QRectF channel(channelLeft, top - kChannelBorder, channelWidth, bottom - top + 2 * kChannelBorder);

    paintColumn(painter, channel, top, bottom);
    if (showIncrements_) {
        // Must come before paintScale, which takes its line height from the painter's current
        // font.
        painter.setFont(labelFont);
        paintScale(painter, channel.right() + kColumnGap, top, bottom);
    }
    if (showMarker_)
        paintMarker(painter, channelLeft - 0.5, levelOf(value_, top, bottom));

    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(valueFont);
    painter.drawText(QRectF(area.left(), area.bottom() - valueHeight, area.width(), valueHeight), Qt::AlignCenter,
                     valueText());
}

void BarMeter::paintColumn(QPainter& painter, const QRectF& channel, qreal top, qreal bottom) const
{
    painter.save();
    painter.setPen(Qt::NoPen);
    // The channel is filled even when the widget itself is transparent.
    painter.setBrush(backgroundColour_);
    painter.drawRect(channel);
    drawBevel(painter, channel, 1.2, false);

    const qreal level = levelOf(value_, top, bottom);
    // At the minimum the bar has no height, so only the empty channel shows.
    if (bottom - level > 0.01) {
        // A rounded look: a bright stripe left of the middle, shade towards the right edge.
        const QRectF bar(channel.left() + kChannelBorder, level, barThickness_, bottom - level);
        QLinearGradient shine(bar.topLeft(), bar.topRight());
        shine.setColorAt(0, barColour_);
        shine.setColorAt(0.3, lightened(barColour_, 0.35));
        shine.setColorAt(0.55, barColour_);
        shine.setColorAt(1, darkened(barColour_, 0.3));
        painter.setBrush(shine);
        painter.drawRect(bar);
    }
    painter.restore();
}

void BarMeter::paintMarker(QPainter& painter, qreal tipX, qreal level) const
{
    const QPolygonF marker({QPointF(tipX, level), QPointF(tipX - kMarkerSize, level - kMarkerSize / 1.6),
                            QPointF(tipX - kMarkerSize, level + kMarkerSize / 1.6)});
    painter.save();
    painter.setPen(QPen(darkened(markerColour_, 0.5), 0.8));
    painter.setBrush(markerColour_);
    painter.drawPolygon(marker);
    painter.restore();
}

void BarMeter::paintScale(QPainter& painter, qreal left, qreal top, qreal bottom) const
{
    const double span = valueMax_ - valueMin_;
    // An empty range has no scale, and the division below would fail.
    if (span <= 0)
        return;
    const double pixelsPerUnit = (bottom - top) / span;
    const qreal lineHeight = QFontMetricsF(painter.font()).height();
    const int minor = pickStep(increment_, pixelsPerUnit, kMinTickSpacing, 1);
    const int major = pickStep(increment_, pixelsPerUnit, lineHeight * kLabelSpacingInLines, minor);
    const QColor ink = palette().color(QPalette::WindowText);

    // The small addition saves the last tick from rounding: 0.3 / 0.1 comes out just below 3 and
    // would be floored to 2.
    const long steps = std::lround(std::floor(span / (increment_ * minor) + 1e-9));
    for (long step = 0; step <= steps; ++step) {
        // Multiplied out from the minimum each time, so rounding errors do not add up. Ticks and
        // numbers count from the minimum, not from zero: a range from 5 in tens shows 5, 15, 25.
        const double value = valueMin_ + double(step) * increment_ * minor;
        const bool labelled = (step * minor) % major == 0;
        const qreal y = levelOf(value, top, bottom);
        painter.setPen(QPen(ink, labelled ? 1.2 : 0.8, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(left, y), QPointF(left + (labelled ? kMajorTick : kMinorTick), y));
        if (labelled) {
            const QRectF box(left + kMajorTick + kColumnGap, y - lineHeight / 2, 100, lineHeight);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, formatNumber(value, digits_));
        }
    }
}

} // namespace zelk::widgets
