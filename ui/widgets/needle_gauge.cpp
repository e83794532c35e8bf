/*
 * Turns the gauge's settings into a dial drawn on a logical grid whose origin is the pivot. The
 * setters store a value, bounded where the drawing needs it, and request a repaint. paintEvent
 * then fits one radius inside the frame and margin and passes it to the steps that follow the
 * scale, working from the face up to the needle and its cap, so later parts cover earlier ones.
 * Zones, ticks, numbers and needle all take their direction from angleOf, which keeps them lined
 * up.
 */
#include "ui/widgets/needle_gauge.h"

#include "ui/widgets/bevel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace zelk::widgets {

namespace {

// The logical grid: the face is laid out for a widget whose shorter side is this long and then
// scaled, so at that size every length set in pixels is exactly that many pixels.
constexpr qreal kGridSide = 352;
constexpr qreal kFrameWidth = 5;
constexpr qreal kFaceBevel = 2;
constexpr qreal kScalePadding = 6;
constexpr qreal kNeedleTail = 22;
constexpr qreal kLabelGap = 4;

// The zone band runs under the sub-ticks, so the ticks read against the colours.
constexpr qreal kZoneBandWidth = 8;

// Qt's arc angles run counter-clockwise from three o'clock; ours run clockwise from the top.
qreal qtArcAngle(qreal clockwiseFromTop) { return 90.0 - clockwiseFromTop; }

// Builds a closed ring segment between two angles given clockwise from the top. The outer arc runs
// clockwise, which is a negative sweep in Qt, and the inner arc runs back. From -135 to 0 the
// start is 225 and the sweep -135, which ends at 90, Qt's top.
QPainterPath arcBand(qreal outerRadius, qreal innerRadius, qreal fromAngle, qreal toAngle)
{
    const QRectF outer(-outerRadius, -outerRadius, 2 * outerRadius, 2 * outerRadius);
    const QRectF inner(-innerRadius, -innerRadius, 2 * innerRadius, 2 * innerRadius);
    const qreal start = qtArcAngle(fromAngle);
    const qreal sweep = -(toAngle - fromAngle);
    QPainterPath band;
    band.arcMoveTo(outer, start);
    band.arcTo(outer, start, sweep);
    // arcTo first joins the current point to the start of its arc with a straight line, which
    // forms the far edge of the band; closeSubpath adds the near one.
    band.arcTo(inner, start + sweep, -sweep);
    band.closeSubpath();
    return band;
}

// Whole numbers get no decimals and others get one: 25 gives 25 and 12.5 gives 12.5. The tolerance
// keeps a tiny floating-point error from adding a needless .0.
QString scaleNumber(double value)
{
    return QString::number(value, 'f', std::abs(value - std::round(value)) < 1e-9 ? 0 : 1);
}

} // namespace

NeedleGauge::NeedleGauge(QWidget* parent) : QWidget(parent) {}

void NeedleGauge::setPosition(double position)
{
    // Compares the raw position, so a repeated reading costs no repaint.
    if (position == position_)
        return;
    position_ = position;
    update();
}

void NeedleGauge::setScale(int scale)
{
    // angleOf divides by the scale, so it must not reach 0.
    scale_ = std::max(1, scale);
    update();
}

void NeedleGauge::setAngle(int degrees)
{
    // Beyond a full turn the end of the scale would run over its own start.
    angle_ = std::clamp(degrees, 1, 360);
    update();
}

void NeedleGauge::setNumberMainTicks(int count)
{
    // paintTicks and paintValues divide by this count, so it stays at 1 or more.
    numberMainTicks_ = std::max(1, count);
    update();
}

void NeedleGauge::setMainTickLength(int pixels)
{
    mainTickLength_ = std::max(0, pixels);
    update();
}

void NeedleGauge::setSubTickLength(int pixels)
{
    subTickLength_ = std::max(0, pixels);
    update();
}

void NeedleGauge::setIndicatorMinimum(double position)
{
    // Kept as given; paintZones fits both limits to the scale, so they may be set before or after
    // setScale.
    indicatorMinimum_ = position;
    update();
}

void NeedleGauge::setIndicatorMaximum(double position)
{
    indicatorMaximum_ = position;
    update();
}

void NeedleGauge::setMinColour(const QColor& colour)
{
    minColour_ = colour;
    update();
}

void NeedleGauge::setMidColour(const QColor& colour)
{
    midColour_ = colour;
    update();
}

void NeedleGauge::setMaxColour(const QColor& colour)
{
    maxColour_ = colour;
    update();
}

void NeedleGauge::setFaceColour(const QColor& colour)
{
    faceColour_ = colour;
    update();
}

void NeedleGauge::setTicksColour(const QColor& colour)
{
    ticksColour_ = colour;
    update();
}

void NeedleGauge::setValuesColour(const QColor& colour)
{
    valuesColour_ = colour;
    update();
}

void NeedleGauge::setCaptionColour(const QColor& colour)
{
    captionColour_ = colour;
    update();
}

void NeedleGauge::setNeedleColour(const QColor& colour)
{
    needleColour_ = colour;
    update();
}

void NeedleGauge::setNeedleWidth(int pixels)
{
    // A pen of width 0 would be a hairline in Qt that ignores the painter's scaling.
    needleWidth_ = std::max(1, pixels);
    update();
}

void NeedleGauge::setCentreColour(const QColor& colour)
{
    centreColour_ = colour;
    update();
}

void NeedleGauge::setCentreRadius(int pixels)
{
    centreRadius_ = std::max(0, pixels);
    update();
}

void NeedleGauge::setCircleRadius(int pixels)
{
    circleRadius_ = std::max(0, pixels);
    update();
}

void NeedleGauge::setMarginColour(const QColor& colour)
{
    marginColour_ = colour;
    update();
}

void NeedleGauge::setMargin(int pixels)
{
    margin_ = std::max(0, pixels);
    update();
}

void NeedleGauge::setShowFlags(ShowFlags flags)
{
    // The frame and margin flags also change the dial's radius, so toggling them resizes the
    // scale.
    showFlags_ = flags;
    update();
}

void NeedleGauge::setCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void NeedleGauge::setAntialiased(bool on)
{
    antialiased_ = on;
    update();
}

qreal NeedleGauge::angleOf(double position) const
{
    // Position 0 lies half the arc left of the top and the scale's end half the arc right of it:
    // with scale 100 and angle 270, 0 gives -135, 50 gives 0 and 100 gives 135. Positions off the
    // scale are not clamped here; callers pass values already on it.
    return (position / scale_ - 0.5) * angle_;
}

void NeedleGauge::paintEvent(QPaintEvent*)
{
    const qreal side = std::min(width(), height());
    if (side <= 0)
        return;
    const qreal unit = side / kGridSide;
    // The whole widget in grid units around the pivot. At 352 by 370 the unit is 1 and the area
    // starts at (-176, -185); the longer side gets extra face, not a stretched dial.
    const QRectF area(-width() / (2 * unit), -height() / (2 * unit), width() / unit, height() / unit);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, antialiased_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, antialiased_);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(unit, unit);

    paintFrame(painter, area);
    // Must match the insets paintFrame applies, or the scale would run into the margin. With the
    // default settings this is 5 + 10 = 15, and at a shorter side of 352 the radius is 176 - 15 -
    // 6 = 155.
    const qreal inset = (showFlags_ & ShowFrame ? kFrameWidth : 0) + (showFlags_ & ShowMargin ? margin_ : 0);
    const qreal radius = std::min(area.width(), area.height()) / 2 - inset - kScalePadding;
    if (showFlags_ & ShowIndicators)
        paintZones(painter, radius);
    paintTicks(painter, radius);
    if (showFlags_ & ShowValues)
        paintValues(painter, radius);
    if (showFlags_ & ShowCaption)
        paintCaption(painter, radius);
    paintNeedle(painter, radius);
    if (showFlags_ & ShowCentre)
        paintCentre(painter);
}

// Works from the outside in: face colour over everything, then frame, margin and sheen, with
// inside shrinking to what each step leaves free.
void NeedleGauge::paintFrame(QPainter& painter, const QRectF& area) const
{
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(faceColour_);
    painter.drawRect(area);
    QRectF inside = area;
    if (showFlags_ & ShowFrame) {
        if (showFlags_ & Show3D)
            drawBevel(painter, area, kFrameWidth - 1, true);
        painter.setPen(QPen(darkened(faceColour_, 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        // The half-unit inset keeps the one-unit outline wholly within the area, as a pen is
        // centred on its path.
        painter.drawRect(area.adjusted(0.5, 0.5, -0.5, -0.5));
        inside = area.adjusted(kFrameWidth, kFrameWidth, -kFrameWidth, -kFrameWidth);
    }
    if ((showFlags_ & ShowMargin) && margin_ > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(marginColour_);
        painter.drawRoundedRect(inside, margin_, margin_);
        inside = inside.adjusted(margin_, margin_, -margin_, -margin_);
        // Filling the smaller rectangle with the face colour again leaves the margin as a band
        // around it.
        painter.setBrush(faceColour_);
        painter.drawRoundedRect(inside, margin_ / 2.0, margin_ / 2.0);
    }
    if (showFlags_ & Show3D) {
        // The face sits a little below the bezel; a soft light from the top brightens its upper half.
        QRadialGradient sheen(QPointF(0, -inside.height() * 0.35), inside.width() * 0.75);
        sheen.setColorAt(0, QColor(255, 255, 255, 60));
        sheen.setColorAt(1, QColor(255, 255, 255, 0));
        painter.setPen(Qt::NoPen);
        painter.setBrush(sheen);
        painter.drawRoundedRect(inside, margin_ / 2.0, margin_ / 2.0);
        drawBevel(painter, inside, kFaceBevel, false);
    }
    painter.restore();
}

void NeedleGauge::paintZones(QPainter& painter, qreal radius) const
{
    const double low = std::clamp(indicatorMinimum_, 0.0, double(scale_));
    // Using low as the lower bound keeps the zones in order: with limits of 30 and 20 both become
    // 30 and the middle zone vanishes.
    const double high = std::clamp(indicatorMaximum_, low, double(scale_));
    const struct {
        double from, to;
        QColor colour;
    } zones[] = {{0, low, minColour_}, {low, high, midColour_}, {high, double(scale_), maxColour_}};

    painter.save();
    painter.setPen(Qt::NoPen);
    for (const auto& zone : zones) {
        // Empty zones are skipped; with limits 0 and 100 on a scale of 100 just the middle colour
        // is drawn.
        if (zone.to <= zone.from)
            continue;
        painter.setBrush(zone.colour);
        painter.drawPath(arcBand(radius, radius - kZoneBandWidth, angleOf(zone.from), angleOf(zone.to)));
    }
    painter.restore();
}

void NeedleGauge::paintTicks(QPainter& painter, qreal radius) const
{
    if (!(showFlags_ & (ShowMainTicks | ShowSubTicks)))
        return;
    painter.save();
    // The scale's base line, along the outer ends of the ticks.
    painter.setPen(QPen(ticksColour_, 1.5));
    painter.setBrush(Qt::NoBrush);
    const QRectF arcRect(-radius, -radius, 2 * radius, 2 * radius);
    // drawArc counts in sixteenths of a degree and a negative span runs clockwise. An angle of 270
    // starts at 225 * 16 = 3600 and spans -4320.
    painter.drawArc(arcRect, int(std::lround(qtArcAngle(angleOf(0)) * 16)), int(std::lround(-angle_ * 16.0)));

    // Both ends of the scale get a tick, hence the inclusive loop: 10 main intervals of 5 give 50
    // steps and 51 ticks, 11 of them main.
    const int steps = numberMainTicks_ * numberSubTicks_;
    for (int step = 0; step <= steps; ++step) {
        const bool main = step % numberSubTicks_ == 0;
        // A hidden main tick leaves its place empty; no sub-tick takes over there.
        if (main ? !(showFlags_ & ShowMainTicks) : !(showFlags_ & ShowSubTicks))
            continue;
        const qreal length = main ? mainTickLength_ : subTickLength_;
        painter.save();
        // The painter's positive rotation is clockwise on screen, as angleOf counts, so every tick
        // can be drawn straight up and turned into place.
        painter.rotate(angleOf(double(scale_) * step / steps));
        painter.setPen(QPen(ticksColour_, main ? 3 : 1.2, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(0, -radius), QPointF(0, -radius + length));
        painter.restore();
    }
    painter.restore();
}

void NeedleGauge::paintValues(QPainter& painter, qreal radius) const
{
    painter.save();
    painter.setFont(font());
    painter.setPen(valuesColour_);
    const QFontMetricsF metrics(font());
    // The longer tick kind sets the rim even when ticks are hidden, so switching them off does not
    // move the numbers.
    const qreal rim = radius - std::max(mainTickLength_, subTickLength_) - kLabelGap;
    for (int tick = 0; tick <= numberMainTicks_; ++tick) {
        const double value = double(scale_) * tick / numberMainTicks_;
        const QString text = scaleNumber(value);
        const qreal angle = qDegreesToRadians(angleOf(value));
        // Digits have no descenders, so the ascent is enough for their height.
        const QSizeF box(metrics.horizontalAdvance(text), metrics.ascent());
        // Pull each number in by the half of its box that faces the rim, so all of them keep the
        // same gap to the ticks whatever their direction.
        const qreal reach = std::abs(std::sin(angle)) * box.width() / 2 + std::abs(std::cos(angle)) * box.height() / 2;
        // At the top a number moves in by half its height, at three o'clock by half its width. A
        // 20 by 10 box at 45 degrees moves in by about 10.6.
        const QPointF centre(std::sin(angle) * (rim - reach), -std::cos(angle) * (rim - reach));
        const QRectF rect(centre.x() - box.width() / 2 - 2, centre.y() - metrics.height() / 2,
                          box.width() + 4, metrics.height());
        painter.drawText(rect, Qt::AlignCenter, text);
    }
    painter.restore();
}

void NeedleGauge::paintCaption(QPainter& painter, qreal radius) const
{
    QFont big = font();
    // A font sized in points reports a pixel size of -1, so the size must be doubled in whichever
    // unit the font uses.
    if (big.pixelSize() > 0)
        big.setPixelSize(big.pixelSize() * 2);
    else
        big.setPointSizeF(big.pointSizeF() * 2);
    painter.save();
    painter.setFont(big);
    painter.setPen(captionColour_);
    const qreal height = QFontMetricsF(big).height();
    // A box one radius wide, centred 0.42 of the radius below the pivot.
    painter.drawText(QRectF(-radius / 2, radius * 0.42 - height / 2, radius, height), Qt::AlignCenter, caption_);
    painter.restore();
}

void NeedleGauge::paintNeedle(QPainter& painter, qreal radius) const
{
    // The end stops are applied here and not in setPosition: 120 on a scale of 100 draws at 100
    // while position() still returns 120.
    const qreal angle = angleOf(std::clamp(position_, 0.0, double(scale_)));
    const qreal tip = radius - 3;
    const QPen pen(needleColour_, needleWidth_, Qt::SolidLine, Qt::FlatCap);
    // A soft shadow a little down and right lifts the needle off the face.
    painter.save();
    // Shifting before rotating keeps the shadow down and right for every needle direction; in the
    // other order the offset would turn with the needle.
    painter.translate(2.5, 2.5);
    painter.rotate(angle);
    painter.setPen(QPen(QColor(0, 0, 0, 90), needleWidth_ + 1, Qt::SolidLine, Qt::FlatCap));
    // The line starts below the pivot, which gives the needle a short tail opposite its tip.
    painter.drawLine(QPointF(0, kNeedleTail), QPointF(0, -tip));
    painter.restore();

    painter.save();
    painter.rotate(angle);
    painter.setPen(pen);
    painter.drawLine(QPointF(0, kNeedleTail), QPointF(0, -tip));
    painter.restore();
}

// Drawn after the needle so that the cap hides its root.
void NeedleGauge::paintCentre(QPainter& painter) const
{
    painter.save();
    painter.setPen(QPen(darkened(centreColour_, 0.55), 1));
    if (showFlags_ & Show3D) {
        // The bright spot sits up and left of the middle, in line with the light on the bevels.
        QRadialGradient dome(QPointF(-centreRadius_ / 3.0, -centreRadius_ / 3.0), centreRadius_ * 1.4);
        dome.setColorAt(0, lightened(centreColour_, 0.6));
        dome.setColorAt(1, darkened(centreColour_, 0.25));
        painter.setBrush(dome);
    } else {
        painter.setBrush(centreColour_);
    }
    painter.drawEllipse(QPointF(0, 0), centreRadius_, centreRadius_);
    painter.setBrush(centreColour_);
    // The screw head shares the cap's base colour, and the pen set above outlines it against the
    // disc.
    painter.drawEllipse(QPointF(0, 0), circleRadius_, circleRadius_);
    painter.restore();
}

} // namespace zelk::widgets
