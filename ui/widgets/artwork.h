#pragma once
// The pictures the two programs carry: the selector's knob, the monitor's decoration, the address
// tool's picture of a battery module group and the two application icons. They are drawn here
// with QPainter when asked for, so the repository holds no image files and every picture has
// exactly the size and format its window expects. Each call paints anew (a few milliseconds); a
// window asks once and keeps the result.

#include <QImage>

namespace zelk::widgets::artwork {

// A brushed-metal knob with a knurled rim and its pointer straight up, diameter pixels square,
// transparent outside the knob (ARGB32 premultiplied).
QImage selectorKnob(int diameter = 160);

// The monitor's decoration: 256 x 146, transparent where nothing is drawn; a battery module and
// the product's name, laid out below the top 32 rows, which the window places above its top edge.
QImage monitorDecoration();

// The address tool's picture: 1011 x 532, 24 bits per pixel (RGB888), a view of a group of battery
// modules on a pale ground, kept light where the window writes its results (top right).
QImage modulesPicture();

// The two application icons: 64 x 64, in the 16 classic colours plus transparency (Indexed8
// with a 17-entry colour table).
QImage monitorIcon();
QImage addressToolIcon();

} // namespace zelk::widgets::artwork
