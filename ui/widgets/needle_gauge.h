#pragma once
// An analogue needle gauge: a scale from 0 to scale() laid out over an arc of angle() degrees,
// symmetric about the top, with main ticks, sub-ticks, numbers, coloured zones and a needle that
// pivots at the centre. Every look is a setting; the defaults are plain and the window sets the
// instrument it wants.

#include <QColor>
#include <QString>
#include <QWidget>

namespace zelk::widgets {

class NeedleGauge : public QWidget {
    Q_OBJECT
public:
    // Which parts are drawn.
    enum ShowFlag {
        ShowMargin = 0x001,     // the dark band between the frame and the face
        ShowMainTicks = 0x002,
        ShowSubTicks = 0x004,
        ShowIndicators = 0x008, // the minimum, middle and maximum colour zones along the scale
        ShowValues = 0x010,     // the numbers at the main ticks
        ShowCentre = 0x020,     // the pivot cap over the needle's root
        ShowFrame = 0x040,
        Show3D = 0x080,         // a raised frame and a sunken face edge
        ShowCaption = 0x100,
    };
    Q_DECLARE_FLAGS(ShowFlags, ShowFlag)

    explicit NeedleGauge(QWidget* parent = nullptr);

    // Moves the needle to this scale position; positions outside 0..scale() are kept but the
    // needle rests on the nearer end stop, as a real movement would.
    void setPosition(double position);
    double position() const { return position_; }

    // The scale runs from 0 to this value (at least 1).
    void setScale(int scale);
    int scale() const { return scale_; }
    // The arc the scale covers, in degrees (1..360).
    void setAngle(int degrees);
    int angle() const { return angle_; }
    // Main intervals along the scale; main ticks and numbers sit at their ends (at least 1).
    void setNumberMainTicks(int count);
    int numberMainTicks() const { return numberMainTicks_; }
    // Sub-intervals within each main interval.
    int numberSubTicks() const { return numberSubTicks_; }
    void setMainTickLength(int pixels);
    int mainTickLength() const { return mainTickLength_; }
    void setSubTickLength(int pixels);
    int subTickLength() const { return subTickLength_; }

    // The zones: minimum colour below indicatorMinimum, middle colour between, maximum colour above.
    void setIndicatorMinimum(double position);
    double indicatorMinimum() const { return indicatorMinimum_; }
    void setIndicatorMaximum(double position);
    double indicatorMaximum() const { return indicatorMaximum_; }
    void setMinColour(const QColor& colour);
    QColor minColour() const { return minColour_; }
    void setMidColour(const QColor& colour);
    QColor midColour() const { return midColour_; }
    void setMaxColour(const QColor& colour);
    QColor maxColour() const { return maxColour_; }

    void setFaceColour(const QColor& colour);
    QColor faceColour() const { return faceColour_; }
    void setTicksColour(const QColor& colour);
    QColor ticksColour() const { return ticksColour_; }
    void setValuesColour(const QColor& colour);
    QColor valuesColour() const { return valuesColour_; }
    void setCaptionColour(const QColor& colour);
    QColor captionColour() const { return captionColour_; }

    void setNeedleColour(const QColor& colour);
    QColor needleColour() const { return needleColour_; }
    void setNeedleWidth(int pixels);
    int needleWidth() const { return needleWidth_; }
    // The pivot cap: a disc of centreRadius() with a screw head of circleRadius().
    void setCentreColour(const QColor& colour);
    QColor centreColour() const { return centreColour_; }
    void setCentreRadius(int pixels);
    int centreRadius() const { return centreRadius_; }
    void setCircleRadius(int pixels);
    int circleRadius() const { return circleRadius_; }

    void setMarginColour(const QColor& colour);
    QColor marginColour() const { return marginColour_; }
    void setMargin(int pixels);
    int margin() const { return margin_; }

    void setShowFlags(ShowFlags flags);
    ShowFlags showFlags() const { return showFlags_; }
    // The unit written under the pivot, drawn in the widget's font at twice its size.
    void setCaption(const QString& caption);
    QString caption() const { return caption_; }
    // Smooth edges on the face's lines and shapes; text follows the system's font settings.
    void setAntialiased(bool on);
    bool antialiased() const { return antialiased_; }

    QSize sizeHint() const override { return {352, 370}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Degrees clockwise from straight up at which a scale position lies.
    qreal angleOf(double position) const;
    void paintFrame(QPainter& painter, const QRectF& area) const;
    void paintZones(QPainter& painter, qreal radius) const;
    void paintTicks(QPainter& painter, qreal radius) const;
    void paintValues(QPainter& painter, qreal radius) const;
    void paintCaption(QPainter& painter, qreal radius) const;
    void paintNeedle(QPainter& painter, qreal radius) const;
    void paintCentre(QPainter& painter) const;

    double position_ = 0;
    int scale_ = 100;
    int angle_ = 270;
    int numberMainTicks_ = 10;
    int numberSubTicks_ = 5;
    int mainTickLength_ = 15;
    int subTickLength_ = 8;
    double indicatorMinimum_ = 0;
    double indicatorMaximum_ = 100;
    QColor minColour_ = Qt::red;
    QColor midColour_ = Qt::green;
    QColor maxColour_ = Qt::red;
    QColor faceColour_ = Qt::white;
    QColor ticksColour_ = Qt::black;
    QColor valuesColour_ = Qt::black;
    QColor captionColour_ = Qt::black;
    QColor needleColour_ = Qt::red;
    int needleWidth_ = 3;
    QColor centreColour_ = Qt::darkGray;
    int centreRadius_ = 8;
    int circleRadius_ = 2;
    QColor marginColour_ = Qt::black;
    int margin_ = 10;
    ShowFlags showFlags_ = ShowFlags(ShowMargin) | ShowMainTicks | ShowSubTicks | ShowValues | ShowCentre |
                           ShowFrame | Show3D | ShowCaption;
    QString caption_;
    bool antialiased_ = true;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(NeedleGauge::ShowFlags)

} // namespace zelk::widgets
