#pragma once
// A vertical bar meter, like a thermometer: a caption on top, a channel that fills from the
// bottom up to the value, a scale with ticks and numbers beside it, a marker at the value and the
// value with its unit underneath. Values outside valueMin()..valueMax() are not shown at all: the
// meter keeps what it showed before.

#include <QColor>
#include <QString>
#include <QWidget>

namespace zelk::widgets {

class BarMeter : public QWidget {
    Q_OBJECT
public:
    explicit BarMeter(QWidget* parent = nullptr);

    // Shows value if it lies within valueMin()..valueMax(), bounds included; any other value
    // (NaN too) is ignored and the meter keeps its previous value.
    void setValue(double value);
    double value() const { return value_; }

    // The range; a value outside a new range is pulled to its nearer end.
    void setRange(double minimum, double maximum);
    double valueMin() const { return valueMin_; }
    double valueMax() const { return valueMax_; }

    void setCaption(const QString& caption);
    QString caption() const { return caption_; }
    // Written after the value, separated by a blank ("23 'C").
    void setUnit(const QString& unit);
    QString unit() const { return unit_; }
    // Decimals of the value text (0..6).
    void setDigits(int digits);
    int digits() const { return digits_; }
    // The step between ticks; the meter thins the ticks out where they would crowd.
    void setIncrement(double increment);
    double increment() const { return increment_; }
    void setShowIncrements(bool on);
    bool showIncrements() const { return showIncrements_; }

    void setBarColour(const QColor& colour);
    QColor barColour() const { return barColour_; }
    // The colour of the empty channel, and of the whole widget when not transparent.
    void setBackgroundColour(const QColor& colour);
    QColor backgroundColour() const { return backgroundColour_; }
    void setMarkerColour(const QColor& colour);
    QColor markerColour() const { return markerColour_; }
    void setShowMarker(bool on);
    bool showMarker() const { return showMarker_; }
    // Space between the caption and the top of the bar, and between the bar and the value text.
    void setGapTop(int pixels);
    int gapTop() const { return gapTop_; }
    void setGapBottom(int pixels);
    int gapBottom() const { return gapBottom_; }
    // Width of the filled column, in pixels.
    void setBarThickness(int pixels);
    int barThickness() const { return barThickness_; }
    // When on, only the instrument is painted and the parent shows around it.
    void setTransparent(bool on);
    bool transparent() const { return transparent_; }

    QSize sizeHint() const override { return {60, 368}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString valueText() const;
    // The y coordinate of a value along the bar running from top to bottom.
    qreal levelOf(double value, qreal top, qreal bottom) const;
    // The channel with the bar standing in it; the bar runs from bottom up to the value's level.
    void paintColumn(QPainter& painter, const QRectF& channel, qreal top, qreal bottom) const;
    // A small triangle pointing right at the bar, its tip at (tipX, level).
    void paintMarker(QPainter& painter, qreal tipX, qreal level) const;
    // Ticks and numbers in a column starting at left, for the bar running from top to bottom.
    void paintScale(QPainter& painter, qreal left, qreal top, qreal bottom) const;

    double value_ = 0;
    double valueMin_ = 0;
    double valueMax_ = 100;
    QString caption_;
    QString unit_;
    int digits_ = 0;
    double increment_ = 1;
    bool showIncrements_ = true;
    QColor barColour_ = Qt::red;
    QColor backgroundColour_ = QColor(240, 240, 240);
    QColor markerColour_ = Qt::red;
    bool showMarker_ = true;
    int gapTop_ = 20;
    int gapBottom_ = 10;
    int barThickness_ = 5;
    bool transparent_ = false;
};

} // namespace zelk::widgets
