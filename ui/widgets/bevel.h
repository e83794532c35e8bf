#pragma once
// Small drawing pieces the indicators share, so that every instrument has the same light
// direction (from the top left) and the same edge look.

#include <QColor>
#include <QRectF>

class QPainter;

namespace zelk::widgets {

// Draws a frame of the given width just inside outer: light on the top and left edges and dark
// on the bottom and right when raised, the other way round when sunken.
void drawBevel(QPainter& painter, const QRectF& outer, qreal width, bool raised);

// Draws a ring around a circle of the given radius at the painter's origin, lit from the top
// left when raised and from the bottom right when sunken.
void drawRoundBevel(QPainter& painter, qreal radius, qreal width, bool raised);

// A colour blended towards black; amount 0 keeps the colour, 1 gives black.
QColor darkened(const QColor& colour, qreal amount);

// A colour blended towards white; amount 0 keeps the colour, 1 gives white.
QColor lightened(const QColor& colour, qreal amount);

} // namespace zelk::widgets
