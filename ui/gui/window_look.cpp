#include "ui/gui/window_look.h"

#include <QPalette>
#include <QWidget>

namespace zelk::gui {
namespace {

constexpr int kPortCount = 99;

} // namespace

void paintWindowBackground(QWidget* window)
{
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, kWindowColour);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

QStringList portNames()
{
    QStringList names;
    for (int port = 1; port <= kPortCount; ++port)
        names << QStringLiteral("COM%1").arg(port);
    return names;
}

void setTextColour(QWidget* control, const QColor& colour)
{
    QPalette palette = control->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            palette.setColor(group, role, colour);
    control->setPalette(palette);
}

} // namespace zelk::gui
