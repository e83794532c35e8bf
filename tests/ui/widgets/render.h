#pragma once
// Draws a widget into an image, over a ground of the colour its window would give it.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QWidget>

namespace zelk::widgets::testing {

inline QImage renderOn(QWidget& widget, const QColor& ground)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(ground);
    QPainter painter(&image);
    widget.render(&painter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    painter.end();
    return image;
}

} // namespace zelk::widgets::testing
