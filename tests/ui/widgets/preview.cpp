// Renders every indicator and picture onto one contact sheet, for people to look at:
//   widgets_preview [output.png [x y width height factor zoom.png]...]
// (default output: widgets-preview.png in the current folder); each group of six writes a part
// of the sheet enlarged by factor, pixel for pixel, for a close look.
// The indicators stand where the monitor's window puts them, with readings a technician would
// see on a working bus; the address tool's lamps and pictures follow.

#include "packview/instruments.h"

#include "ui/widgets/artwork.h"
#include "ui/widgets/circle_lamp.h"

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace zelk::widgets;
using namespace zelk::packview;

namespace {

// Paints widget into painter at place, as it would appear on a parent of the given colour.
void renderAt(QPainter& painter, QWidget& widget, QPoint place)
{
    // DrawChildren without DrawWindowBackground keeps the widget from filling its rectangle first,
    // so whatever painter already holds at place shows through. The ground must therefore be
    // painted before this call.
    widget.render(&painter, place, QRegion(), QWidget::DrawChildren);
}

// The origin is the top left of the client area. The white band lies in the 40 rows above it, so
// the caller must leave that much room.
void drawMonitorArea(QPainter& painter, QPoint origin)
{
    painter.fillRect(QRect(origin, QSize(889, 490)), kWindowColour);
    painter.drawImage(QRect(origin + QPoint(440, -32), QSize(256, 146)), artwork::monitorDecoration());
    // Painted after the decoration on purpose: the picture starts 32 rows above the client area,
    // and the band covers those rows.
    painter.fillRect(QRect(origin + QPoint(0, -40), QSize(889, 40)), Qt::white);

    NeedleGauge gauge;
    setUpAmmeter(gauge);
    // Zero amperes stands at 180 on this scale and each ampere is one step, so 222 matches the
    // 42.0A written below.
    gauge.setPosition(180 + 42);
    renderAt(painter, gauge, origin + QPoint(160, 112));

    BarMeter cell, pcb;
    setUpTemperatureBar(cell, QStringLiteral("cell temp."));
    setUpTemperatureBar(pcb, QStringLiteral("PCB temp."));
    // Readings must lie within 0 to 100, as the meter ignores others and would keep the value it
    // had.
    cell.setValue(27);
    pcb.setValue(41);
    renderAt(painter, cell, origin + QPoint(16, 112));
    renderAt(painter, pcb, origin + QPoint(80, 112));

    PieProgress pie;
    setUpSocPie(pie);
    pie.setProgress(68);
    renderAt(painter, pie, origin + QPoint(536, 312));

    LedBar volt;
    setUpVoltageBar(volt);
    // Three steps a volt: 26 V gives 78 of 100. The bar clamps its position, so from 34 V (102) it
    // would simply be full.
    volt.setPosition(26 * 3);
    volt.setLitColour(QColor(0, 255, 0));
    renderAt(painter, volt, origin + QPoint(744, 306));

    RotarySelector selector;
    setUpUnitSelector(selector);
    selector.setKnobPicture(artwork::selectorKnob());
    selector.setIndex(3);
    renderAt(painter, selector, origin + QPoint(712, 58));

    painter.setPen(Qt::black);
    painter.setFont(instrumentFont(21));
    // At a point, drawText takes the baseline, not the top. Adding the font's 21 turns a top edge
    // at 8 into a baseline at 29; the other captions do the same.
    painter.drawText(origin + QPoint(16, 8 + 21), QStringLiteral("ZELK 1.0 number: 3, ID: 1A2F"));
    painter.drawText(origin + QPoint(16, 48 + 21), QStringLiteral("Capacity: 61.4 Ah"));
    painter.drawText(origin + QPoint(312, 80 + 21), QStringLiteral("42.0A"));
    painter.drawText(origin + QPoint(592, 272 + 21), QStringLiteral("SOC"));
    // With a rectangle the text is laid out from the top edge, so nothing is added for the
    // baseline. Right alignment keeps its end at x 848 however long the reading is.
    painter.drawText(QRect(origin + QPoint(680, 272), QSize(168, 24)), Qt::AlignRight, QStringLiteral("Voltage: 26.2 V"));
    painter.setPen(Qt::white);
    painter.setFont(instrumentFont(13));
    painter.drawText(origin + QPoint(752, 40 + 13), QStringLiteral("ZELK number:"));
}

// The small pieces, each also drawn four times larger for a close look.
void drawDetails(QPainter& painter, QPoint origin)
{
    painter.fillRect(QRect(origin, QSize(460, 490)), QColor(66, 160, 255));
    CircleLamp rx, tx;
    rx.resize(31, 24);
    tx.resize(31, 24);
    tx.setFillColour(Qt::red);
    QImage lamps(70, 26, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels and the lamps are rendered without a background, so the
    // image is filled first, in the panel's colour to hide its edges.
    lamps.fill(QColor(66, 160, 255));
    {
        // The inner scope ends this painter before the finished image is drawn onto the sheet.
        QPainter lampPainter(&lamps);
        rx.render(&lampPainter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
        tx.render(&lampPainter, QPoint(37, 0), QRegion(), QWidget::DrawChildren);
    }
    painter.drawImage(origin + QPoint(10, 10), lamps);
    // No smooth scaling is set on the painter, so each pixel becomes a plain 4 by 4 block. The
    // result is 280 by 104 and ends at y 148, above the dial at 160.
    painter.drawImage(QRect(origin + QPoint(10, 44), lamps.size() * 4), lamps);

    RotarySelector selector;
    setUpUnitSelector(selector);
    selector.setKnobPicture(artwork::selectorKnob());
    selector.setIndex(16);
    // The image must be at least as large as the selector, or the dial would be cut off.
    QImage dial(152, 134, QImage::Format_ARGB32_Premultiplied);
    dial.fill(QColor(66, 160, 255));
    {
        QPainter dialPainter(&dial);
        selector.render(&dialPainter, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    }
    // Doubled, the dial is 304 wide and ends at x 314, just short of the knob at 320.
    painter.drawImage(QRect(origin + QPoint(10, 160), dial.size() * 2), dial);
    painter.drawImage(origin + QPoint(320, 160), artwork::selectorKnob(128));

    const QImage icons[] = {artwork::monitorIcon(), artwork::addressToolIcon()};
    for (int i = 0; i < 2; ++i) {
        painter.drawImage(origin + QPoint(320 + i * 70, 300), icons[i]);
        painter.drawImage(QRect(origin + QPoint(320 - 10 + i * 70, 380), QSize(64, 64)), icons[i]);
    }
}

// The address tool's window: its picture drawn where and as the window draws it, with the
// buttons sketched as plain boxes, the two lamps and a few result lines.
void drawAddressToolArea(QPainter& painter, QPoint origin)
{
    const QRect client(origin, QSize(866, 553));
    painter.fillRect(client, kWindowColour);
    painter.save();
    // The picture is 1011 by 532 and would run past the window's right and bottom edges. The two
    // rectangles together leave 866 by 521, starting at (0, 32) of the window.
    painter.setClipRect(QRect(origin + QPoint(-24, 32), QSize(896, 528)).intersected(client));
    painter.drawImage(origin + QPoint(-24, 32), artwork::modulesPicture());
    // Lifts the clip again; otherwise the COM1 box and the port caption, both above y 32, would
    // not appear.
    painter.restore();

    const struct {
        QRect place;
        const char* text;
    } buttons[] = {
        {{16, 520, 840, 25}, "AUTOMATIC  ENUMETARION  START"}, {{8, 56, 353, 25}, "SINGLE ZELK 1.0 ENUMERATION"},
        {{8, 88, 56, 26}, "02"},   {{16, 416, 112, 26}, "WAKE UP ON"},
        {{16, 384, 112, 26}, "WAKE UP OFF"}, {{479, 8, 65, 23}, "COM1"},
    };
    painter.setFont(instrumentFont(15));
    for (const auto& button : buttons) {
        const QRect place = button.place.translated(origin);
        // Set anew for each box, because the text below leaves the pen black.
        painter.setPen(Qt::darkGray);
        painter.setBrush(QColor(240, 240, 240));
        // An outline is drawn one pixel wider and higher than its rectangle, so both are reduced
        // by one to match the button's size.
        painter.drawRect(place.adjusted(0, 0, -1, -1));
        painter.setPen(Qt::black);
        painter.drawText(place, Qt::AlignCenter, QString::fromLatin1(button.text));
    }
    painter.setPen(Qt::white);
    painter.setFont(instrumentFont(13));
    painter.drawText(origin + QPoint(328, 12 + 13), QStringLiteral("COMM PORT NUMBER:"));
    painter.setPen(Qt::black);
    painter.setFont(QFont(QStringLiteral("Arial"), 9));
    // Both captions are one string, so the spaces set where Tx stands; moving a lamp means
    // adjusting them.
    painter.drawText(origin + QPoint(22, 466 + 12), QStringLiteral("Rx        Tx"));
    QFont result(QStringLiteral("Arial Black"));
    result.setPixelSize(15);
    result.setBold(true);
    painter.setFont(result);
    const char* lines[] = {"ZELK 1.0 with ID 1A2F set as number 1", "ZELK 1.0 with ID 3C07 set as number 2",
                           "ZELK 1.0 with ID 8E51 set as number 3"};
    // Counting from line + 1 gives baselines, not tops: 66, 84 and 102 for the three rows.
    for (int line = 0; line < 3; ++line)
        painter.drawText(origin + QPoint(624, 48 + 18 * (line + 1)), QString::fromLatin1(lines[line]));

    CircleLamp rx, tx;
    rx.resize(31, 24);
    tx.resize(31, 24);
    tx.setFillColour(Qt::red);
    renderAt(painter, rx, origin + QPoint(16, 488));
    renderAt(painter, tx, origin + QPoint(53, 488));
}

} // namespace

int main(int argc, char** argv)
{
    // QApplication chooses its platform when constructed, so this must come first. Offscreen needs
    // no display, and a platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("widgets-preview.png");

    // The sums mirror the areas drawn below: 889 plus a gap of 10 and the 460 of the details
    // across, and 40 + 490 + 10 + 553 down. Changing an area's size means changing its term here
    // and the origins passed below.
    QImage sheet(889 + 470, 40 + 490 + 10 + 553, QImage::Format_RGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    drawMonitorArea(painter, QPoint(0, 40));
    drawDetails(painter, QPoint(899, 40));
    drawAddressToolArea(painter, QPoint(0, 40 + 490 + 10));
    // The painter lives until main returns, so it is ended here before the sheet is saved and
    // copied.
    painter.end();

    if (!sheet.save(output)) {
        std::fprintf(stderr, "widgets_preview: cannot write %s\n", qPrintable(output));
        return 1;
    }
    std::printf("%s\n", qPrintable(output));

    // Only complete groups are taken: with five values after the output name, argc is 7, 2 + 5 < 7
    // fails, and they are passed over without a message.
    for (int arg = 2; arg + 5 < argc; arg += 6) {
        const QRect part(std::atoi(argv[arg]), std::atoi(argv[arg + 1]), std::atoi(argv[arg + 2]), std::atoi(argv[arg + 3]));
        // Zero, a negative number or text that atoi reads as 0 becomes 1, the natural size.
        const int factor = std::max(1, std::atoi(argv[arg + 4]));
        const QString zoomed = QString::fromLocal8Bit(argv[arg + 5]);
        // The default scaling repeats pixels without blending: a part of 40 by 30 at factor 4
        // becomes 160 by 120. A zero width or height gives an empty image that cannot be saved, so
        // the program ends with 1, leaving the files already written.
        if (!sheet.copy(part).scaled(part.size() * factor).save(zoomed)) {
            std::fprintf(stderr, "widgets_preview: cannot write %s\n", qPrintable(zoomed));
            return 1;
        }
        std::printf("%s\n", qPrintable(zoomed));
    }
    return 0;
}
