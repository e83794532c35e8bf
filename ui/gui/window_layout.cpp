#include "ui/gui/window_layout.h"

#include "ui/gui/window_look.h"

#include <QAbstractButton>
#include <QLabel>
#include <QScreen>
#include <QWidget>

namespace zelk::gui {
namespace {

// Labels show what they are given as it is, also the texts put on them later (which may come
// from the bus): never as markup.
void showText(QWidget* control, const QString& text)
{
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(text);
    }
}

// Where a length of size stands in the middle of the free stretch from start of length free.
int centred(int start, int free, int size)
{
    return start + (free - size) / 2;
}

} // namespace

void applyLook(QWidget* control, const ControlLook& look)
{
    if (look.font)
        control->setFont(*look.font);
    if (look.textColour.isValid())
        setTextColour(control, look.textColour);
    showText(control, look.text);
    if (look.place.size().isEmpty()) {
        control->move(look.place.topLeft());
        control->adjustSize();
    } else {
        control->setGeometry(look.place);
    }
}

void chainTabOrder(std::initializer_list<QWidget*> controls)
{
    QWidget* previous = nullptr;
    for (QWidget* control : controls) {
        if (previous)
            QWidget::setTabOrder(previous, control);
        previous = control;
    }
}

void centreOnScreen(QWidget* window, Qt::Orientations directions)
{
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const bool framed = window->testAttribute(Qt::WA_WState_Created);
    const QRect outline = framed ? window->frameGeometry() : window->geometry();
    QPoint corner = outline.topLeft();
    if (directions & Qt::Horizontal)
        corner.setX(centred(area.x(), area.width(), outline.width()));
    if (directions & Qt::Vertical)
        corner.setY(centred(area.y(), area.height(), outline.height()));
    if (framed)
        window->move(corner);
    else
        window->setGeometry(QRect(corner, outline.size()));
}

} // namespace zelk::gui
