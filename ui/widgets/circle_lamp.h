#pragma once
// A round indicator lamp with a drop shadow, filled with one colour the program sets.

#include <QColor>
#include <QWidget>

namespace zelk::widgets {

class CircleLamp : public QWidget {
    Q_OBJECT
public:
    explicit CircleLamp(QWidget* parent = nullptr);

    // The lamp shows this colour from its next paint on (the next event pump).
    void setFillColour(const QColor& colour);
    QColor fillColour() const { return fillColour_; }
    // The shadow falls this many pixels down and right (0 turns it off); its colour is the
    // palette's button-shadow colour.
    void setShadowOffset(int pixels);
    int shadowOffset() const { return shadowOffset_; }

    QSize sizeHint() const override { return {31, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fillColour_ = Qt::white;
    int shadowOffset_ = 2;
};

} // namespace zelk::widgets
