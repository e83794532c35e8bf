#pragma once
// A vertical bar of LED segments on a dark panel, lit from the bottom up in proportion to a
// position from 0 to 100. Unlit segments glow faintly in a dark shade of the lit colour, as real
// LED bars do, so the empty part of the scale still reads as a scale.

#include <QColor>
#include <QWidget>

namespace zelk::widgets {

class LedBar : public QWidget {
    Q_OBJECT
public:
    explicit LedBar(QWidget* parent = nullptr);

    // Shows position, clamped to 0..100.
    void setPosition(int position);
    int position() const { return position_; }

    void setLitColour(const QColor& colour);
    QColor litColour() const { return litColour_; }
    // The panel behind the segments.
    void setBackgroundColour(const QColor& colour);
    QColor backgroundColour() const { return backgroundColour_; }
    // Segments from bottom to top; each stands for 100 / count of the position.
    int segmentCount() const { return segmentCount_; }

    // Segments lit at the current position: the position's share of the segments, rounded.
    int litSegments() const;

    QSize sizeHint() const override { return {99, 168}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int position_ = 0;
    QColor litColour_ = Qt::red;
    QColor backgroundColour_ = Qt::black;
    int segmentCount_ = 20;
};

} // namespace zelk::widgets
