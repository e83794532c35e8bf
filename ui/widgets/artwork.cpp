#include "ui/widgets/artwork.h"

#include <QConicalGradient>
#include <QFont>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <QtMath>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

namespace zelk::widgets::artwork {

namespace {

// ---------------------------------------------------------------------------------------------
// Shared pieces

QFont artFont(int pixelSize, int weight = QFont::Bold, bool italic = true)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    font.setItalic(italic);
    return font;
}

// The casing colours of a module, shared by the big picture and the monitor's decoration.
struct Casing {
    QColor frontTop{78, 86, 100};
    QColor frontBottom{42, 47, 56};
    QColor topNear{128, 138, 154};
    QColor topFar{100, 108, 122};
    QColor side{34, 38, 46};
    QColor edge{150, 160, 176};
    QColor band{240, 138, 28};
};

// A module's box seen from the front, slightly from above and from the right: front is the front
// face; the top and right faces recede by depth (right and up).
void paintModuleCasing(QPainter& painter, const QRectF& front, const QPointF& depth, bool showTop)
{
    const Casing casing;
    const QPolygonF top({front.topLeft(), front.topRight(), front.topRight() + depth, front.topLeft() + depth});
    const QPolygonF side({front.topRight(), front.bottomRight(), front.bottomRight() + depth, front.topRight() + depth});
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(casing.side);
    painter.drawPolygon(side);
    // Cooling ribs along the side.
    painter.setPen(QPen(QColor(255, 255, 255, 28), 1));
    for (int rib = 1; rib < 6; ++rib) {
        const QPointF from = front.topRight() + depth * (rib / 6.0) + QPointF(0, front.height() * 0.12);
        painter.drawLine(from, from + QPointF(0, front.height() * 0.76));
    }
    painter.setPen(Qt::NoPen);
    if (showTop) {
        QLinearGradient topShade(front.topLeft(), front.topLeft() + depth);
        topShade.setColorAt(0, casing.topNear);
        topShade.setColorAt(1, casing.topFar);
        painter.setBrush(topShade);
        painter.drawPolygon(top);
    }
    QLinearGradient frontShade(front.topLeft(), front.bottomLeft());
    frontShade.setColorAt(0, casing.frontTop);
    frontShade.setColorAt(1, casing.frontBottom);
    painter.setBrush(frontShade);
    painter.drawRect(front);
    // The top edge catches the light; the right edge is a dark seam.
    painter.setPen(QPen(casing.edge, 1));
    painter.drawLine(front.topLeft(), front.topRight());
    painter.setPen(QPen(QColor(20, 22, 26), 1));
    painter.drawLine(front.topRight(), front.bottomRight());
    painter.restore();
}

// The brand band with the product's name and the unit's number plate, across the front's top.
void paintModuleBand(QPainter& painter, const QRectF& front, int number)
{
    const QRectF band(front.left() + front.width() * 0.06, front.top() + front.height() * 0.12, front.width() * 0.88,
                      front.height() * 0.2);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Casing().band);
    painter.drawRect(band);
    painter.setPen(QColor(30, 30, 34));
    painter.setFont(artFont(int(std::max<qreal>(7, front.height() * 0.15))));
    painter.drawText(band.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("ZELK 1.0"));

    const qreal plate = band.height() * 1.15;
    const QRectF plateRect(band.right() - plate - 2, band.center().y() - plate / 2, plate, plate);
    painter.setPen(QPen(QColor(30, 30, 34), 1));
    painter.setBrush(QColor(245, 245, 240));
    painter.drawRect(plateRect);
    painter.setPen(QColor(20, 20, 24));
    painter.setFont(artFont(int(std::max<qreal>(7, plate * 0.7)), QFont::Black, false));
    painter.drawText(plateRect, Qt::AlignCenter, QString::number(number));
    painter.restore();
}

// Charge LEDs lit green from the left, vent slots below them and the bus socket at the right.
void paintModuleFittings(QPainter& painter, const QRectF& front, int litLeds)
{
    const qreal w = front.width();
    const qreal h = front.height();
    const qreal x = front.left();
    const qreal y = front.top();
    painter.save();
    const qreal led = h * 0.045;
    for (int dot = 0; dot < 4; ++dot) {
        painter.setPen(QPen(QColor(15, 15, 18), 1));
        painter.setBrush(dot < litLeds ? QColor(80, 255, 90) : QColor(30, 60, 34));
        painter.drawEllipse(QPointF(x + w * 0.1 + dot * led * 3.2, y + h * 0.5), led, led);
    }
    painter.setPen(QPen(QColor(18, 20, 24), std::max<qreal>(1.5, h * 0.025), Qt::SolidLine, Qt::RoundCap));
    for (int slot = 0; slot < 5; ++slot) {
        const qreal slotY = y + h * (0.64 + slot * 0.065);
        painter.drawLine(QPointF(x + w * 0.1, slotY), QPointF(x + w * 0.48, slotY));
    }
    const QRectF socket(x + w * 0.64, y + h * 0.62, w * 0.22, h * 0.22);
    painter.setPen(QPen(QColor(10, 10, 12), 1));
    painter.setBrush(QColor(25, 27, 31));
    painter.drawRoundedRect(socket, 2, 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(210, 180, 90));
    for (int pin = 0; pin < 3; ++pin)
        painter.drawEllipse(QPointF(socket.left() + socket.width() * (0.25 + pin * 0.25), socket.center().y()),
                            socket.height() * 0.12, socket.height() * 0.12);
    painter.restore();
}

// The two terminals on the top face: red plus at the left, black minus at the right.
void paintModuleTerminals(QPainter& painter, const QRectF& front, const QPointF& depth)
{
    const struct {
        qreal along;
        QColor cap;
    } terminals[] = {{0.22, QColor(215, 30, 30)}, {0.78, QColor(30, 30, 30)}};
    painter.save();
    painter.setPen(Qt::NoPen);
    for (const auto& terminal : terminals) {
        const QPointF base = front.topLeft() + QPointF(front.width() * terminal.along, 0) + depth * 0.5;
        const qreal radius = front.width() * 0.055;
        const qreal rise = radius * 1.1;
        painter.setBrush(QColor(170, 150, 90));
        painter.drawRect(QRectF(base.x() - radius, base.y() - rise, 2 * radius, rise));
        painter.drawEllipse(base, radius, radius * 0.45);
        painter.setBrush(terminal.cap);
        painter.drawEllipse(QPointF(base.x(), base.y() - rise), radius, radius * 0.45);
    }
    painter.restore();
}

// One whole battery module; its top face and terminals only when nothing stands on it.
void paintModule(QPainter& painter, const QRectF& front, const QPointF& depth, int number, int litLeds,
                 bool showTop)
{
    paintModuleCasing(painter, front, depth, showTop);
    paintModuleBand(painter, front, number);
    paintModuleFittings(painter, front, litLeds);
    if (showTop)
        paintModuleTerminals(painter, front, depth);
}

// ---------------------------------------------------------------------------------------------
// The 16-colour icons

// The sixteen colours of the classic palette, which every icon format can hold.
const QRgb kClassicColours[16] = {
    qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
    qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
    qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
    qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255),
};

enum Classic { Black, Maroon, Green, Olive, Navy, Purple, Teal, Silver, Grey, Red, Lime, Yellow, Blue, Fuchsia, Aqua, White };

QColor classic(Classic colour) { return QColor(kClassicColours[colour]); }

// Maps an icon drawn without smoothing onto the classic palette plus one transparent entry.
// Every opaque pixel is taken to the nearest classic colour, so a stray shade cannot add a 17th.
QImage toClassicPalette(const QImage& drawn)
{
    QList<QRgb> table(std::begin(kClassicColours), std::end(kClassicColours));
    const int transparent = int(table.size());
    table.append(qRgba(0, 0, 0, 0));
    QImage indexed(drawn.size(), QImage::Format_Indexed8);
    indexed.setColorTable(table);
    QHash<QRgb, int> known;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb pixel = drawn.pixel(x, y);
            int entry = transparent;
            if (qAlpha(pixel) >= 128) {
                const auto found = known.constFind(pixel);
                if (found != known.constEnd()) {
                    entry = found.value();
                } else {
                    int best = 0;
                    int bestDistance = INT_MAX;
                    for (int candidate = 0; candidate < 16; ++candidate) {
                        const QRgb c = kClassicColours[candidate];
                        const int dr = qRed(c) - qRed(pixel), dg = qGreen(c) - qGreen(pixel), db = qBlue(c) - qBlue(pixel);
                        const int distance = dr * dr + dg * dg + db * db;
                        if (distance < bestDistance) {
                            best = candidate;
                            bestDistance = distance;
                        }
                    }
                    known.insert(pixel, best);
                    entry = best;
                }
            }
            indexed.setPixel(x, y, uint(entry));
        }
    }
    return indexed;
}

// A battery lying on its side, in classic colours: casing, terminal nub and four charge cells.
void paintIconBattery(QPainter& painter, int litCells)
{
    painter.setPen(QPen(classic(Black), 2));
    painter.setBrush(classic(Grey));
    painter.drawRect(QRect(2, 8, 55, 42));
    painter.setBrush(classic(Black));
    painter.drawRect(QRect(57, 20, 5, 18));
    painter.setPen(Qt::NoPen);
    painter.setBrush(classic(Silver));
    painter.drawRect(QRect(4, 10, 52, 5));
    for (int cell = 0; cell < 4; ++cell) {
        painter.setBrush(cell < litCells ? classic(Lime) : classic(Green));
        painter.drawRect(QRect(6 + cell * 13, 18, 11, 29));
    }
}

QImage iconCanvas()
{
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

} // namespace

// ---------------------------------------------------------------------------------------------

QImage selectorKnob(int diameter)
{
    diameter = std::max(8, diameter);
    QImage image(diameter, diameter, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(diameter / 2.0, diameter / 2.0);
    const qreal r = diameter / 2.0 - 0.5;

    // The rim: dark plastic with a knurl of fine ridges.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(28, 29, 33));
    painter.drawEllipse(QPointF(0, 0), r, r);
    const int ridges = 40;
    for (int ridge = 0; ridge < ridges; ++ridge) {
        painter.save();
        painter.rotate(360.0 * ridge / ridges);
        const qreal light = 0.5 + 0.5 * std::cos(qDegreesToRadians(360.0 * ridge / ridges + 45));
        painter.setPen(QPen(QColor::fromRgbF(0.35f + 0.4f * float(light), 0.36f + 0.4f * float(light),
                                             0.4f + 0.4f * float(light)),
                            r * 0.035, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(QPointF(0, -r * 0.97), QPointF(0, -r * 0.8));
        painter.restore();
    }

    // The cap: brushed aluminium, which a conical gradient imitates with its alternating sheen.
    const qreal cap = r * 0.78;
    QConicalGradient brushed(QPointF(0, 0), 30);
    const QColor bright(238, 240, 244), mid(170, 174, 182), dark(118, 122, 130);
    brushed.setColorAt(0.00, bright);
    brushed.setColorAt(0.12, mid);
    brushed.setColorAt(0.25, dark);
    brushed.setColorAt(0.38, mid);
    brushed.setColorAt(0.50, bright);
    brushed.setColorAt(0.62, mid);
    brushed.setColorAt(0.75, dark);
    brushed.setColorAt(0.88, mid);
    brushed.setColorAt(1.00, bright);
    painter.setPen(QPen(QColor(60, 62, 68), r * 0.02));
    painter.setBrush(brushed);
    painter.drawEllipse(QPointF(0, 0), cap, cap);
    // A bevel ring: lit at the top left, in shade at the bottom right.
    QLinearGradient bevel(QPointF(-cap, -cap), QPointF(cap, cap));
    bevel.setColorAt(0, QColor(255, 255, 255, 170));
    bevel.setColorAt(1, QColor(0, 0, 0, 150));
    painter.setPen(QPen(QBrush(bevel), r * 0.05));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QPointF(0, 0), cap * 0.97, cap * 0.97);

    // The pointer: an engraved groove filled white, reaching to the rim, plus a dot on the rim.
    painter.setPen(QPen(QColor(20, 20, 24), r * 0.14, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -cap * 0.92), QPointF(0, -cap * 0.3));
    painter.setPen(QPen(QColor(250, 250, 250), r * 0.07, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(0, -cap * 0.9), QPointF(0, -cap * 0.32));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(230, 40, 30));
    painter.drawEllipse(QPointF(0, -r * 0.885), r * 0.065, r * 0.065);
    return image;
}

QImage monitorDecoration()
{
    QImage image(256, 146, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // The module stands at the left, under the hidden top rows.
    paintModule(painter, QRectF(8, 62, 84, 58), QPointF(20, -14), 1, 3, true);

    // The name, white with a dark shadow so it reads on the window's blue.
    const QFont name = artFont(40, QFont::Black);
    const QFont version = artFont(22, QFont::Bold);
    const QFont strap = artFont(12, QFont::Bold, false);
    const struct {
        QFont font;
        QRectF box;
        QString text;
    } lines[] = {
        {name, QRectF(118, 50, 136, 46), QStringLiteral("ZELK")},
        {version, QRectF(118, 90, 136, 26), QStringLiteral("1.0")},
        {strap, QRectF(118, 116, 136, 18), QStringLiteral("BATTERY MONITOR")},
    };
    for (const auto& line : lines) {
        painter.setFont(line.font);
        painter.setPen(QColor(0, 30, 70, 170));
        painter.drawText(line.box.translated(2, 2), Qt::AlignLeft | Qt::AlignVCenter, line.text);
        painter.setPen(Qt::white);
        painter.drawText(line.box, Qt::AlignLeft | Qt::AlignVCenter, line.text);
    }
    // A charge stroke under the name.
    painter.setPen(QPen(QColor(255, 200, 40), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(162, 104), QPointF(248, 104));
    return image;
}

namespace {

// Where the module group stands in the address tool's picture: three rows of three on a base,
// left of the middle, clear of the buttons at the left and of the results at the top right.
struct ModuleGroup {
    QSizeF front{132, 80};
    QPointF depth{34, -22};
    qreal gap = 6;
    QPointF origin{196, 330}; // top left of the lowest left module
    int columns = 3;
    int rows = 3;

    QRectF box(int row, int column) const
    {
        return {origin.x() + column * (front.width() + gap), origin.y() - row * front.height(), front.width(),
                front.height()};
    }
    QPointF socket(int row, int column) const
    {
        const QRectF face = box(row, column);
        return {face.left() + face.width() * 0.75, face.top() + face.height() * 0.73};
    }
    qreal width() const { return columns * front.width() + (columns - 1) * gap; }
};

// A pale workshop wall over a floor, with a faint grid; light enough for black text anywhere.
void paintWorkshop(QPainter& painter, const QSize& size)
{
    const int floorLine = int(size.height() * 0.72);
    QLinearGradient wall(0, 0, 0, size.height());
    wall.setColorAt(0.0, QColor(236, 242, 249));
    wall.setColorAt(0.72, QColor(214, 224, 236));
    wall.setColorAt(0.721, QColor(196, 204, 214));
    wall.setColorAt(1.0, QColor(222, 228, 235));
    painter.fillRect(QRect(QPoint(0, 0), size), wall);
    painter.setPen(QPen(QColor(255, 255, 255, 90), 1));
    for (int x = 0; x < size.width(); x += 24)
        painter.drawLine(x, 0, x, floorLine);
    for (int y = 0; y < floorLine; y += 24)
        painter.drawLine(0, y, size.width(), y);
}

// The base frame the group stands on, and the group's soft shadow on the floor.
void paintGroupBase(QPainter& painter, const ModuleGroup& group)
{
    const QRectF base(group.origin.x() - 8, group.origin.y() + group.front.height(), group.width() + 16, 14);
    const QPointF shadowCentre(base.center().x() + 30, base.bottom() + 6);
    QRadialGradient shadow(shadowCentre, group.width() * 0.7);
    shadow.setColorAt(0, QColor(0, 0, 0, 90));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(shadow);
    painter.drawEllipse(shadowCentre, group.width() * 0.7, 34);
    painter.setBrush(QColor(58, 62, 70));
    painter.drawPolygon(QPolygonF({base.topRight(), base.bottomRight(), base.bottomRight() + group.depth,
                                   base.topRight() + group.depth}));
    painter.setBrush(QColor(90, 96, 106));
    painter.drawRect(base);
}

// The orange bus cable from socket to socket, snaking down the stack, then off the bottom edge.
void paintBusCable(QPainter& painter, const ModuleGroup& group, int bottomEdge)
{
    QPainterPath cable;
    cable.moveTo(group.socket(group.rows - 1, 0));
    for (int step = 1; step < group.rows * group.columns; ++step) {
        const int row = group.rows - 1 - step / group.columns;
        const int along = step % group.columns;
        const int column = (step / group.columns) % 2 == 0 ? along : group.columns - 1 - along;
        const QPointF from = cable.currentPosition();
        const QPointF to = group.socket(row, column);
        cable.cubicTo(from + QPointF(0, 30), to + QPointF(0, 30), to);
    }
    // Off the bottom edge, where the window's long button covers the picture.
    cable.cubicTo(cable.currentPosition() + QPointF(0, 70), QPointF(300, 470), QPointF(290, bottomEdge + 10));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(70, 40, 10), 6, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(cable);
    painter.setPen(QPen(QColor(245, 140, 30), 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawPath(cable);
}

} // namespace

QImage modulesPicture()
{
    const QSize size(1011, 532);
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintWorkshop(painter, size);

    const ModuleGroup group;
    paintGroupBase(painter, group);
    // Lower rows first and left to right, so each module covers the hidden faces of the ones behind.
    for (int row = 0; row < group.rows; ++row)
        for (int column = 0; column < group.columns; ++column) {
            const int number = row * group.columns + column + 1;
            paintModule(painter, group.box(row, column), group.depth, number, 1 + (number * 5) % 4,
                        row == group.rows - 1);
        }
    paintBusCable(painter, group, size.height());

    // A faint name at the bottom right, below where the window writes its results.
    painter.setFont(artFont(44, QFont::Black));
    painter.setPen(QColor(190, 202, 218));
    painter.drawText(QRectF(560, 390, 310, 70), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("ZELK 1.0"));
    painter.end();
    return image.convertToFormat(QImage::Format_RGB888);
}

QImage monitorIcon()
{
    QImage image = iconCanvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    paintIconBattery(painter, 3);
    // A small meter over the battery: white dial, red needle.
    painter.setPen(QPen(classic(Black), 2));
    painter.setBrush(classic(White));
    painter.drawPie(QRect(18, 30, 40, 40), 0, 180 * 16);
    painter.setPen(QPen(classic(Red), 3));
    painter.drawLine(QPoint(38, 49), QPoint(48, 36));
    painter.setPen(Qt::NoPen);
    painter.setBrush(classic(Black));
    painter.drawRect(QRect(36, 47, 5, 4));
    painter.end();
    return toClassicPalette(image);
}

QImage addressToolIcon()
{
    QImage image = iconCanvas();
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    paintIconBattery(painter, 4);
    // A number tag hanging at the bottom right.
    painter.setPen(QPen(classic(Black), 2));
    painter.setBrush(classic(Yellow));
    painter.drawEllipse(QRect(34, 34, 28, 28));
    QFont digits = artFont(20, QFont::Black, false);
    digits.setStyleStrategy(QFont::NoAntialias);
    painter.setFont(digits);
    painter.setPen(classic(Navy));
    painter.drawText(QRect(34, 34, 28, 28), Qt::AlignCenter, QStringLiteral("#"));
    painter.end();
    return toClassicPalette(image);
}

} // namespace zelk::widgets::artwork
