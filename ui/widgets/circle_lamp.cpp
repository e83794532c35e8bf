#include "ui/widgets/circle_lamp.h"

#include "ui/widgets/bevel.h"

#include <QPainter>

#include <algorithm>

namespace zelk::widgets {

CircleLamp::CircleLamp(QWidget* parent) : QWidget(parent) {}

void CircleLamp::setFillColour(const QColor& colour)
{
    fillColour_ = colour;
    update();
}

void CircleLamp::setShadowOffset(int pixels)
{
    shadowOffset_ = std::max(0, pixels);
    update();
}

void CircleLamp::paintEvent(QPaintEvent*)
{
    // Pixels here, not a scaled grid: the lamp is tiny and a one-pixel outline must stay one pixel.
    const qreal diameter = std::min(width(), height()) - shadowOffset_ - 1;
    if (diameter <= 2)
        return;
    const qreal radius = diameter / 2;
    const QPointF centre((width() - shadowOffset_) / 2.0, (height() - shadowOffset_) / 2.0);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(centre);
    if (shadowOffset_ > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Dark));
        painter.drawEllipse(QPointF(shadowOffset_, shadowOffset_), radius, radius);
    }
    painter.setPen(QPen(darkened(fillColour_, 0.7), 1));
    painter.setBrush(fillColour_);
    painter.drawEllipse(QPointF(0, 0), radius, radius);
    // A small highlight at the top left, like light on a glass dome; the middle keeps the pure colour.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 150));
    painter.drawEllipse(QPointF(-radius * 0.4, -radius * 0.45), radius * 0.28, radius * 0.2);
}

} // namespace zelk::widgets
