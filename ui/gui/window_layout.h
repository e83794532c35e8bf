#pragma once
// How both windows make their controls, order them for the keyboard and stand on the desktop:
// every control at a fixed place, with a label or button that has no size of its own taking the
// size of its text, as the windows were designed.

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

#include <initializer_list>
#include <optional>

class QWidget;

namespace zelk::gui {

// What a window gives one of its controls as it makes it.
struct ControlLook {
    // Where the control stands in the window; an empty size: at the top left corner, sized to
    // its text.
    QRect place {};
    // The text of a label or a button; others take none. A label shows plain text, never markup,
    // also what is put on it later.
    QString text {};
    // The control's own font; without one it takes the window's.
    std::optional<QFont> font {};
    // The colour of its text while enabled; invalid: the style's.
    QColor textColour {};
};

// Gives control its font, text colour and text, then puts it at its place (see ControlLook).
void applyLook(QWidget* control, const ControlLook& look);

// Makes a Control in window with look; controls made later are painted over it.
template <typename Control>
Control* place(QWidget* window, const ControlLook& look = {})
{
    auto* control = new Control(window);
    applyLook(control, look);
    return control;
}

// Makes the Tab key walk controls in the order given.
void chainTabOrder(std::initializer_list<QWidget*> controls);

// Moves window to the middle of its screen's free area along directions; the other coordinate
// stays. A window not yet shown has no frame, so its client area is centred; a shown one's
// frame is.
void centreOnScreen(QWidget* window, Qt::Orientations directions);

} // namespace zelk::gui
