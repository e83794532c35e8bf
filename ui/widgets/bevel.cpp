/*
 * Paints the light and dark edges that make a flat shape look raised or sunken, and derives shades
 * from a base colour. Both bevels draw on the same pair of translucent colours, so what lies
 * underneath tints the edge. They swap that pair for the sunken look and put the painter back as
 * they found it.
 */
#include "ui/widgets/bevel.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace zelk::widgets {

namespace {

const QColor kLight(255, 255, 255, 200);
const QColor kDark(0, 0, 0, 150);

// Linear blend that does not clamp, so callers keep amount within 0..1.
qreal mix(qreal from, qreal to, qreal amount) { return from + (to - from) * amount; }

} // namespace

void drawBevel(QPainter& painter, const QRectF& outer, qreal width, bool raised)
{
    const QRectF inner = outer.adjusted(width, width, -width, -width);
    // Two L-shaped polygons: the top-left one catches the light, the bottom-right one is in shade.
    const QPolygonF topLeft({outer.bottomLeft(), outer.topLeft(), outer.topRight(), inner.topRight(),
                            inner.topLeft(), inner.bottomLeft()});
    // Both polygons run along the same diagonals at the top right and bottom left corners, which
    // gives a mitred joint without overlap; an overlap would show, as the colours are translucent.
    const QPolygonF bottomRight({outer.topRight(), outer.bottomRight(), outer.bottomLeft(),
                                 inner.bottomLeft(), inner.bottomRight(), inner.topRight()});
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(raised ? kLight : kDark);
    painter.drawPolygon(topLeft);
    painter.setBrush(raised ? kDark : kLight);
    painter.drawPolygon(bottomRight);
    painter.restore();
}

void drawRoundBevel(QPainter& painter, qreal radius, qreal width, bool raised)
{
    // A conical gradient turns the ring from light at the top left to dark at the bottom right.
    QConicalGradient gradient(QPointF(0, 0), 135);
    const QColor lit = raised ? kLight : kDark;
    const QColor shade = raised ? kDark : kLight;
    gradient.setColorAt(0.0, lit);
    gradient.setColorAt(0.5, shade);
    // The last stop repeats the first, so no seam shows where the gradient closes its turn.
    gradient.setColorAt(1.0, lit);
    QPainterPath ring;
    ring.addEllipse(QPointF(0, 0), radius + width, radius + width);
    // The path's default odd-even fill leaves this inner circle as a hole, so the disc itself
    // stays unpainted.
    ring.addEllipse(QPointF(0, 0), radius, radius);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawPath(ring);
    painter.restore();
}

QColor darkened(const QColor& colour, qreal amount)
{
    // Scales each channel by 1 - amount and keeps alpha: 0.7 turns a channel of 1.0 into 0.3.
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), 0, amount)),
                            static_cast<float>(mix(colour.greenF(), 0, amount)),
                            static_cast<float>(mix(colour.blueF(), 0, amount)), colour.alphaF());
}

QColor lightened(const QColor& colour, qreal amount)
{
    // Moves each channel towards 1 by the given share: 0.6 turns 0.5 into 0.8.
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), 1, amount)),
                            static_cast<float>(mix(colour.greenF(), 1, amount)),
                            static_cast<float>(mix(colour.blueF(), 1, amount)), colour.alphaF());
}

} // namespace zelk::widgets
