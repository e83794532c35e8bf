#include "ui/widgets/rotary_selector.h"

#include "ui/widgets/bevel.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QtMath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace zelk::widgets {

namespace {

// The logical grid: a square this wide, scaled to the widget's shorter side.
constexpr qreal kGridSide = 134;
constexpr qreal kTickGap = 3;
// A press this close to the centre has no direction.
constexpr qreal kDeadCentre = 4;
// One notch of an ordinary mouse wheel.
constexpr int kWheelNotch = 120;

// Signed difference of two angles in degrees, folded into -180..180.
double angleDifference(double a, double b)
{
    double difference = std::fmod(a - b, 360.0);
    if (difference > 180)
        difference -= 360;
    if (difference < -180)
        difference += 360;
    return difference;
}

} // namespace

RotarySelector::RotarySelector(QWidget* parent) : QWidget(parent)
{
    // Not in the tab chain by default: the window decides; a click gives it the keys.
    setFocusPolicy(Qt::ClickFocus);
}

QString RotarySelector::labelOf(const QString& item)
{
    const qsizetype equals = item.indexOf(QLatin1Char('='));
    return equals < 0 ? item : item.left(equals);
}

void RotarySelector::setItems(const QStringList& items)
{
    items_ = items;
    index_ = items_.isEmpty() ? -1 : std::clamp(index_, 0, count() - 1);
    update();
}

void RotarySelector::setIndex(int index)
{
    if (items_.isEmpty())
        return;
    const int clamped = std::clamp(index, 0, count() - 1);
    if (clamped != index_) {
        index_ = clamped;
        update();
    }
}

void RotarySelector::turnTo(int index)
{
    if (items_.isEmpty())
        return;
    const int clamped = std::clamp(index, 0, count() - 1);
    if (clamped == index_)
        return;
    index_ = clamped;
    update();
    emit activated();
}

void RotarySelector::setMinAngle(int tenthsOfDegree)
{
    minAngle_ = tenthsOfDegree;
    update();
}

void RotarySelector::setMaxAngle(int tenthsOfDegree)
{
    maxAngle_ = tenthsOfDegree;
    update();
}

void RotarySelector::setOffsetAngle(int tenthsOfDegree)
{
    offsetAngle_ = tenthsOfDegree;
    update();
}

void RotarySelector::setValuesMargin(int pixels)
{
    valuesMargin_ = std::max(0, pixels);
    update();
}

void RotarySelector::setLargeTicksColour(const QColor& colour)
{
    largeTicksColour_ = colour;
    update();
}

void RotarySelector::setLargeTicksSize(int pixels)
{
    largeTicksSize_ = std::max(0, pixels);
    update();
}

void RotarySelector::setTicksMargin(int pixels)
{
    ticksMargin_ = std::max(0, pixels);
    update();
}

void RotarySelector::setTransparent(bool on)
{
    transparent_ = on;
    update();
}

void RotarySelector::setBackgroundColour(const QColor& colour)
{
    backgroundColour_ = colour;
    update();
}

void RotarySelector::setKnobPicture(const QImage& picture)
{
    knobPicture_ = picture;
    update();
}

double RotarySelector::angleOfIndex(int index) const
{
    const double travel = count() > 1 ? double(maxAngle_ - minAngle_) * index / (count() - 1) : 0.0;
    return (minAngle_ + travel + offsetAngle_) / 10.0;
}

qreal RotarySelector::knobRadius() const
{
    return std::max<qreal>(4, kGridSide / 2 - ticksMargin_);
}

int RotarySelector::indexAt(const QPointF& point) const
{
    const qreal unit = std::min(width(), height()) / kGridSide;
    if (items_.isEmpty() || unit <= 0)
        return -1;
    const QPointF fromCentre = (point - QPointF(width() / 2.0, height() / 2.0)) / unit;
    if (std::hypot(fromCentre.x(), fromCentre.y()) < kDeadCentre)
        return -1;
    // Clockwise from six o'clock on screen: straight down is 0, left is 90, up is 180.
    const double pointed = qRadiansToDegrees(std::atan2(-fromCentre.x(), fromCentre.y()));
    int nearest = -1;
    double nearestDistance = 360;
    for (int item = 0; item < count(); ++item) {
        const double distance = std::abs(angleDifference(pointed, angleOfIndex(item)));
        if (distance < nearestDistance) {
            nearest = item;
            nearestDistance = distance;
        }
    }
    // Beyond the ends of the travel by more than half a step the knob stays put, as on a switch
    // with end stops.
    const double halfStep = count() > 1 ? std::abs(maxAngle_ - minAngle_) / 20.0 / (count() - 1) : 10.0;
    return nearestDistance <= halfStep + 1e-9 ? nearest : -1;
}

void RotarySelector::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    dragging_ = true;
    if (const int item = indexAt(event->position()); item >= 0)
        turnTo(item);
}

void RotarySelector::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_)
        return QWidget::mouseMoveEvent(event);
    if (const int item = indexAt(event->position()); item >= 0)
        turnTo(item);
}

void RotarySelector::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}

void RotarySelector::wheelEvent(QWheelEvent* event)
{
    const QPoint delta = event->angleDelta();
    // Fine-grained wheels and touch pads send small deltas; a step is taken per whole notch.
    wheelRemainder_ += delta.y() != 0 ? delta.y() : delta.x();
    const int notches = wheelRemainder_ / kWheelNotch;
    wheelRemainder_ %= kWheelNotch;
    if (notches != 0)
        turnTo(index_ + notches);
    event->accept();
}

void RotarySelector::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Right:
        turnTo(index_ + 1);
        break;
    case Qt::Key_Down:
    case Qt::Key_Left:
        turnTo(index_ - 1);
        break;
    case Qt::Key_Home:
        turnTo(0);
        break;
    case Qt::Key_End:
        turnTo(count() - 1);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void RotarySelector::paintEvent(QPaintEvent*)
{
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!transparent_)
        painter.fillRect(rect(), backgroundColour_);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(side / kGridSide, side / kGridSide);

    const qreal knob = knobRadius();
    paintDial(painter, knob);
    paintKnob(painter, knob);
}

void RotarySelector::paintDial(QPainter& painter, qreal knob) const
{
    painter.save();
    painter.setPen(QPen(largeTicksColour_, 2, Qt::SolidLine, Qt::FlatCap));
    for (int item = 0; item < count(); ++item) {
        painter.save();
        painter.rotate(angleOfIndex(item));
        painter.drawLine(QPointF(0, knob + kTickGap), QPointF(0, knob + kTickGap + largeTicksSize_));
        painter.restore();
    }

    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const qreal middle = knob + valuesMargin_;
    for (int item = 0; item < count(); ++item) {
        const QString label = labelOf(items_[item]);
        const double angle = qDegreesToRadians(angleOfIndex(item));
        const QPointF direction(-std::sin(angle), std::cos(angle));
        const QSizeF box(metrics.horizontalAdvance(label), metrics.ascent());
        // A label at the top is centred on the margin; others are pushed out by the part of their
        // box that faces the knob, so wide labels at the sides keep clear of the ticks.
        const qreal reach = std::abs(direction.x()) * box.width() / 2 + std::abs(direction.y()) * box.height() / 2;
        const QPointF centre = direction * (middle - box.height() / 2 + reach);
        const QRectF rect(centre.x() - box.width() / 2 - 3, centre.y() - metrics.height() / 2, box.width() + 6,
                          metrics.height());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect, Qt::AlignCenter, label);
    }
    painter.restore();
}

void RotarySelector::paintKnob(QPainter& painter, qreal knob) const
{
    const double pointing = index_ >= 0 ? angleOfIndex(index_) : angleOfIndex(0);
    painter.save();
    // A shadow below and right of the knob, as if it stood out of the panel.
    QRadialGradient shadow(QPointF(2, 3), knob + 4);
    shadow.setColorAt(0.85, QColor(0, 0, 0, 110));
    shadow.setColorAt(1.0, QColor(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(QPointF(2, 3), knob + 4, knob + 4);

    // The picture's pointer is straight up, which is 180 degrees from six o'clock.
    painter.rotate(pointing - 180.0);
    const QRectF face(-knob, -knob, 2 * knob, 2 * knob);
    if (!knobPicture_.isNull()) {
        painter.drawImage(face, knobPicture_);
    } else {
        QRadialGradient body(QPointF(-knob / 3, -knob / 3), knob * 1.6);
        body.setColorAt(0, QColor(235, 235, 235));
        body.setColorAt(1, QColor(90, 90, 95));
        painter.setPen(QPen(QColor(40, 40, 40), 1));
        painter.setBrush(body);
        painter.drawEllipse(face);
        painter.setPen(QPen(QColor(20, 20, 20), 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -knob * 0.85), QPointF(0, -knob * 0.35));
    }
    painter.restore();
}

} // namespace zelk::widgets
