#pragma once
// A round dial filled like a pie, clockwise from twelve o'clock, in proportion to a progress
// from 0 to 100, with the percentage written in the middle.

#include <QColor>
#include <QWidget>

namespace zelk::widgets {

class PieProgress : public QWidget {
    Q_OBJECT
public:
    explicit PieProgress(QWidget* parent = nullptr);

    // Shows progress, clamped to 0..100.
    void setProgress(int progress);
    int progress() const { return progress_; }

    // The colour of the dial's empty part.
    void setBackgroundColour(const QColor& colour);
    QColor backgroundColour() const { return backgroundColour_; }
    void setFillColour(const QColor& colour);
    QColor fillColour() const { return fillColour_; }
    // The percentage text is drawn in the widget's font in this colour.
    void setTextColour(const QColor& colour);
    QColor textColour() const { return textColour_; }

    QSize sizeHint() const override { return {164, 162}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int progress_ = 0;
    QColor backgroundColour_ = Qt::white;
    QColor fillColour_ = Qt::green;
    QColor textColour_ = Qt::black;
};

} // namespace zelk::widgets
