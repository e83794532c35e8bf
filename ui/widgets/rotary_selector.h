#pragma once
// A rotary switch: a knob that points at one of several labelled positions spread over an arc.
// Angles are in tenths of a degree, counted clockwise from straight down (six o'clock), so a
// travel from 300 to 3000 runs from about seven o'clock over the top to four o'clock.
//
// Each item is "label=value"; the knob shows the label, the part before "=".
//
// As with Qt's own selection widgets, activated() reports the user's doing only: it fires whenever
// the user turns the knob to another position (drag, click, wheel, arrow keys), never when the
// program sets an index (an index outside the items is pulled to the nearer end, silently).

#include <QColor>
#include <QImage>
#include <QStringList>
#include <QWidget>

namespace zelk::widgets {

class RotarySelector : public QWidget {
    Q_OBJECT
public:
    explicit RotarySelector(QWidget* parent = nullptr);

    // Replaces the items; the index is kept if still valid, else pulled into range, silently.
    void setItems(const QStringList& items);
    QStringList items() const { return items_; }
    int count() const { return int(items_.size()); }
    // The label of an item: its text before the first "=" (all of it when there is none).
    static QString labelOf(const QString& item);

    // The position the knob points at, -1 only while there are no items.
    int index() const { return index_; }
    // Points the knob at index, clamped to 0..count()-1. Fires nothing.
    void setIndex(int index);

    void setMinAngle(int tenthsOfDegree);
    int minAngle() const { return minAngle_; }
    void setMaxAngle(int tenthsOfDegree);
    int maxAngle() const { return maxAngle_; }
    // Turns the whole dial, labels and knob alike.
    void setOffsetAngle(int tenthsOfDegree);
    int offsetAngle() const { return offsetAngle_; }

    // Distance from the knob's rim to the middle of the labels; they use the widget's font and
    // its window-text colour.
    void setValuesMargin(int pixels);
    int valuesMargin() const { return valuesMargin_; }
    void setLargeTicksColour(const QColor& colour);
    QColor largeTicksColour() const { return largeTicksColour_; }
    void setLargeTicksSize(int pixels);
    int largeTicksSize() const { return largeTicksSize_; }
    // Distance from the edge of the dial (half the shorter side) to the knob's rim.
    void setTicksMargin(int pixels);
    int ticksMargin() const { return ticksMargin_; }
    // When off, the widget fills its background with backgroundColour().
    void setTransparent(bool on);
    bool transparent() const { return transparent_; }
    void setBackgroundColour(const QColor& colour);
    QColor backgroundColour() const { return backgroundColour_; }
    // The knob's face, drawn with its pointer straight up and turned to the index; without one
    // the selector paints a plain knob of its own.
    void setKnobPicture(const QImage& picture);
    QImage knobPicture() const { return knobPicture_; }

    // Degrees clockwise from six o'clock at which an item lies, offset included.
    double angleOfIndex(int index) const;

    QSize sizeHint() const override { return {152, 134}; }

signals:
    // The user turned the knob to another position.
    void activated();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The user's turn: moves to index (clamped) and fires activated() if the index changed.
    void turnTo(int index);
    // The item nearest the direction of a point in widget pixels, or -1 for a point off the travel.
    int indexAt(const QPointF& point) const;
    qreal knobRadius() const;
    void paintDial(QPainter& painter, qreal knob) const;
    void paintKnob(QPainter& painter, qreal knob) const;

    QStringList items_;
    int index_ = -1;
    int minAngle_ = 300;
    int maxAngle_ = 3000;
    int offsetAngle_ = 0;
    int valuesMargin_ = 20;
    QColor largeTicksColour_ = Qt::black;
    int largeTicksSize_ = 4;
    int ticksMargin_ = 30;
    bool transparent_ = false;
    QColor backgroundColour_ = QColor(240, 240, 240);
    QImage knobPicture_;
    bool dragging_ = false;
    int wheelRemainder_ = 0;
};

} // namespace zelk::widgets
