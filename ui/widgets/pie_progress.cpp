#include "ui/widgets/pie_progress.h"

#include "ui/widgets/bevel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>

namespace zelk::widgets {

namespace {

// The logical grid: a square this wide, scaled to the widget's shorter side.
constexpr qreal kGridSide = 162;
constexpr qreal kBezelWidth = 5;
constexpr qreal kEdgeGap = 1.5;
constexpr qreal kTickLength = 6;
// The hub that carries the percentage, as a share of the dial's radius.
constexpr qreal kHubShare = 0.40;

} // namespace

PieProgress::PieProgress(QWidget* parent) : QWidget(parent) {}

void PieProgress::setProgress(int progress)
{
    const int clamped = std::clamp(progress, 0, 100);
    if (clamped == progress_)
        return;
    progress_ = clamped;
    update();
}

void PieProgress::setBackgroundColour(const QColor& colour)
{
    backgroundColour_ = colour;
    update();
}

void PieProgress::setFillColour(const QColor& colour)
{
    fillColour_ = colour;
    update();
}

void PieProgress::setTextColour(const QColor& colour)
{
    textColour_ = colour;
    update();
}

void PieProgress::paintEvent(QPaintEvent*)
{
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / kGridSide, side / kGridSide);

    const qreal radius = kGridSide / 2 - kEdgeGap - kBezelWidth;
    drawRoundBevel(painter, radius, kBezelWidth, true);

    painter.setPen(Qt::NoPen);
    painter.setBrush(backgroundColour_);
    painter.drawEllipse(QPointF(0, 0), radius, radius);

    const QRectF dial(-radius, -radius, 2 * radius, 2 * radius);
    if (progress_ > 0) {
        QPainterPath slice;
        slice.moveTo(0, 0);
        // From twelve o'clock, clockwise: Qt counts angles counter-clockwise from three o'clock.
        slice.arcTo(dial, 90, -3.6 * progress_);
        slice.closeSubpath();
        painter.setPen(progress_ < 100 ? QPen(darkened(fillColour_, 0.45), 1.2) : Qt::NoPen);
        painter.setBrush(fillColour_);
        painter.drawPath(slice);
    }

    // Ticks every tenth, longer at the quarters, over both parts of the dial.
    for (int tenth = 0; tenth < 20; ++tenth) {
        const bool quarter = tenth % 5 == 0;
        painter.save();
        painter.rotate(18.0 * tenth);
        painter.setPen(QPen(QColor(0, 0, 0, quarter ? 170 : 110), quarter ? 1.6 : 1.0));
        painter.drawLine(QPointF(0, -radius), QPointF(0, -radius + kTickLength * (quarter ? 1.5 : 1.0)));
        painter.restore();
    }

    painter.setPen(QPen(QColor(0, 0, 0, 150), 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(0, 0), radius, radius);

    // The hub: a pale disc so the number reads the same over the fill and over the empty part.
    const qreal hub = radius * kHubShare;
    QRadialGradient glass(QPointF(-hub / 3, -hub / 3), hub * 1.5);
    glass.setColorAt(0, QColor(255, 255, 255, 235));
    glass.setColorAt(1, QColor(225, 230, 235, 215));
    painter.setPen(QPen(QColor(0, 0, 0, 120), 1));
    painter.setBrush(glass);
    painter.drawEllipse(QPointF(0, 0), hub, hub);

    const QString text = QString::number(progress_) + QLatin1Char('%');
    QFont textFont = font();
    const qreal natural = QFontMetricsF(textFont).horizontalAdvance(text);
    if (natural > 2 * hub - 4 && natural > 0) {
        if (textFont.pixelSize() > 0)
            textFont.setPixelSize(std::max(1, int(textFont.pixelSize() * (2 * hub - 4) / natural)));
        else
            textFont.setPointSizeF(textFont.pointSizeF() * (2 * hub - 4) / natural);
    }
    painter.setFont(textFont);
    painter.setPen(textColour_);
    painter.drawText(QRectF(-hub, -hub, 2 * hub, 2 * hub), Qt::AlignCenter, text);
}

} // namespace zelk::widgets
