#pragma once
// What both windows look like alike: their background colour, the port list they offer and the
// way a control's text gets its colour.

#include <QColor>
#include <QStringList>

class QComboBox;
class QWidget;

namespace zelk::gui {

// The windows' background; the monitor's gauge face and the pie's empty part share it.
inline constexpr QColor kWindowColour(66, 160, 255);

// Fills window's background with kWindowColour.
void paintWindowBackground(QWidget* window);

// "COM1" to "COM99", the ports both windows offer.
QStringList portNames();

// Lets the port list show every name whole, "COM1" to "COM99", greyed or not: the window's
// list is narrower than the style's margins and arrow leave room for a two-digit name, so the
// names start nearer the frame and the arrow keeps the right third of its width.
void showPortNamesWhole(QComboBox* portList);

// Sets the text colour of control while it is enabled only: a disabled control keeps the style's
// greyed text, so that it does not look clickable.
void setTextColour(QWidget* control, const QColor& colour);

} // namespace zelk::gui
