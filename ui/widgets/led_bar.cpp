#include "ui/widgets/led_bar.h"

#include "ui/widgets/bevel.h"

#include <QPainter>

#include <algorithm>

namespace zelk::widgets {

namespace {

// The logical grid; the widget scales it to its size.
constexpr qreal kGridWidth = 99;
constexpr qreal kGridHeight = 168;
constexpr qreal kBezel = 3;
constexpr qreal kPadding = 6;
constexpr qreal kSegmentGap = 2;
// How much of the lit colour an unlit segment keeps: enough to see the scale, far from lit.
constexpr qreal kUnlitDarkening = 0.78;

} // namespace

LedBar::LedBar(QWidget* parent) : QWidget(parent) {}

void LedBar::setPosition(int position)
{
    const int clamped = std::clamp(position, 0, 100);
    if (clamped == position_)
        return;
    position_ = clamped;
    update();
}

void LedBar::setLitColour(const QColor& colour)
{
    if (colour == litColour_)
        return;
    litColour_ = colour;
    update();
}

void LedBar::setBackgroundColour(const QColor& colour)
{
    backgroundColour_ = colour;
    update();
}

int LedBar::litSegments() const
{
    // Rounded half up, in integers: 60 of 100 over 20 segments lights 12, 57 lights 11, 3 lights 1.
    return (position_ * segmentCount_ * 2 + 100) / 200;
}

void LedBar::paintEvent(QPaintEvent*)
{
    const qreal unit = std::min(width() / kGridWidth, height() / kGridHeight);
    if (unit <= 0)
        return;
    const QRectF area(-width() / (2 * unit), -height() / (2 * unit), width() / unit, height() / unit);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(unit, unit);

    painter.fillRect(area, backgroundColour_);
    drawBevel(painter, area, kBezel, false);

    const QRectF column = area.adjusted(kBezel + kPadding, kBezel + kPadding, -(kBezel + kPadding), -(kBezel + kPadding));
    const qreal pitch = (column.height() + kSegmentGap) / segmentCount_;
    const qreal segmentHeight = pitch - kSegmentGap;
    const int lit = litSegments();
    const QColor unlit = darkened(litColour_, kUnlitDarkening);
    painter.setPen(Qt::NoPen);
    for (int segment = 0; segment < segmentCount_; ++segment) {
        const qreal top = column.bottom() - segment * pitch - segmentHeight;
        const QRectF led(column.left(), top, column.width(), segmentHeight);
        const bool on = segment < lit;
        painter.setBrush(on ? litColour_ : unlit);
        painter.drawRoundedRect(led, 1.2, 1.2);
        if (on) {
            // A bright line along the top edge, as if the lens caught the light.
            painter.setBrush(lightened(litColour_, 0.55));
            painter.drawRect(QRectF(led.left() + 2, led.top() + 0.6, led.width() - 4, std::min<qreal>(1.2, segmentHeight / 4)));
        }
    }
}

} // namespace zelk::widgets
