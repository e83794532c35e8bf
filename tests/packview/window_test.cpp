// The monitor's window, built offscreen and driven with clicks: start-up state, every control's
// place and look, the instruments' settings, the selector and its "+" and "-" buttons, opening and
// closing the port, the display of a unit, the detailed report and its saving, what the user does
// while a tick lets events run, and how failures reach the user.

#include "tests/packview/monitor_window.h"
#include "ui/widgets/bar_meter.h"
#include "ui/widgets/led_bar.h"
#include "ui/widgets/needle_gauge.h"
#include "ui/widgets/pie_progress.h"
#include "ui/widgets/rotary_selector.h"
#include "telegram/frame.h"
#include "telegram/hex.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace zelk::packview {
namespace {

// Reads the window before any click. Label3 already names unit 1 with ID 0000 although the
// selector stands at OFF, because this is the design caption; AKUALIZUJ(0) would show number 0 and
// an empty ID. The repeated check of Label3 at the end therefore proves that ticks at OFF leave
// the display alone.
TEST_F(MonitorWindow, startsWithTheDesignCaptionsSelectorOffSavingDisabledAndNoTraffic)
{
    EXPECT_EQ(form->windowTitle(), "ZELK 1.0 COMMUNICATOR");
    EXPECT_EQ(form->size(), QSize(889, 658));
    EXPECT_EQ(form->palette().color(QPalette::Window), QColor(66, 160, 255));
    EXPECT_FALSE(form->windowIcon().isNull());
    EXPECT_EQ(form->Label1->text(), "0.0A");
    EXPECT_EQ(form->Label2->text(), "SOC");
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 1, ID: 0000");
    EXPECT_EQ(form->Label4->text(), "Capacity: 0.0 Ah");
    EXPECT_EQ(form->Label5->text(), "Voltage: 0.0 V");
    EXPECT_EQ(form->Label7->text(), "PORT:");
    EXPECT_EQ(form->Label8->text(), "ZELK number:");
    EXPECT_EQ(form->pokretlo->index(), 0);
    EXPECT_EQ(form->pokretlo->count(), 17);
    EXPECT_EQ(form->amperomierz->position(), 180);
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_FALSE(form->ToggleBox1->isChecked());
    EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(form->ComboBox1->isEnabled());
    // Item i is COM(i + 1), so index 98 is COM99. The port list's picture test below turns port
    // numbers into indexes by the same rule.
    ASSERT_EQ(form->ComboBox1->count(), 99);
    EXPECT_EQ(form->ComboBox1->itemText(0), "COM1");
    EXPECT_EQ(form->ComboBox1->itemText(98), "COM99");
    EXPECT_EQ(form->ComboBox1->currentText(), "COM1");
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_EQ(form->Timer1->interval(), 500);
    EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 0);
    EXPECT_EQ(form->poll().NUMER_ZELK, 1);
    EXPECT_EQ(form->poll().CO_ROBIC, 1);

    // Two ticks of the timer with the selector at OFF.
    form->Timer1Timer();
    form->Timer1Timer();
    EXPECT_EQ(line->openCount, 0);
    EXPECT_TRUE(line->fromProgram.empty());
    EXPECT_EQ(line->reads, 0);
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 1, ID: 0000");
}

// One expected row per control. The widget pointer belongs to the form, so a row must not outlive
// it. The italic value counts only together with a font size: with fontPixels 0 the whole font
// check is skipped.
struct ControlRow {
    const char* name;
    QWidget* control;
    QRect geometry; // an empty size: a label that takes the size of its text
    QString text;
    int fontPixels; // 0: no font of its own
    bool italic;
    QColor textColour; // invalid: the style's
};

// Finds the visible text by trying one widget class after another; qobject_cast gives null for a
// control of another class. A control that matches none, such as the LED bar, yields a null
// QString, which compares equal to the "" in its row. A new kind of control with a text needs its
// own branch here, or its row would be compared with an empty text.
QString textOf(QWidget* control)
{
    if (auto* button = qobject_cast<QPushButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text();
    if (auto* list = qobject_cast<QComboBox*>(control))
        return list->currentText();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
        return memo->toPlainText();
    // The selector's items have the form label=number, such as "OFF=10", so the label has to be
    // cut out before it can match the row's "OFF".
    if (auto* selector = qobject_cast<widgets::RotarySelector*>(control))
        return widgets::RotarySelector::labelOf(selector->items().at(selector->index()));
    if (auto* gauge = qobject_cast<widgets::NeedleGauge*>(control))
        return gauge->caption();
    if (auto* bar = qobject_cast<widgets::BarMeter*>(control))
        return bar->caption();
    return {};
}

TEST_F(MonitorWindow, everyControlStandsAtItsPlaceWithItsTextFontAndColour)
{
    const QColor black(0, 0, 0);
    const QColor white(255, 255, 255);
    const ControlRow rows[] {
        {"Label7", form->Label7, {751, 2, 0, 0}, "PORT:", 13, true, white},
        {"ComboBox1", form->ComboBox1, {801, 0, 65, 23}, "COM1", 12, true, {}},
        {"Label8", form->Label8, {752, 40, 0, 0}, "ZELK number:", 13, true, white},
        {"pokretlo", form->pokretlo, {712, 58, 152, 134}, "OFF", 12, true, {}},
        {"Button3", form->Button3, {751, 184, 43, 25}, "-", 21, true, {}},
        {"Button1", form->Button1, {808, 184, 43, 25}, "+", 21, true, {}},
        {"amperomierz", form->amperomierz, {160, 112, 352, 370}, "A", 15, true, {}},
        {"cell_temp", form->cell_temp, {16, 112, 60, 368}, "cell temp.", 12, true, {}},
        {"pcb_temp", form->pcb_temp, {80, 112, 60, 368}, "PCB temp.", 12, true, {}},
        {"Label1", form->Label1, {312, 80, 0, 0}, "0.0A", 21, true, black},
        {"Label3", form->Label3, {16, 8, 0, 0}, "ZELK 1.0 number: 1, ID: 0000", 21, true, black},
        {"Label4", form->Label4, {16, 48, 0, 0}, "Capacity: 0.0 Ah", 21, true, black},
        {"Image1", form->Image1, {440, -32, 256, 146}, "", 0, false, {}},
        {"Label2", form->Label2, {592, 272, 0, 0}, "SOC", 21, true, black},
        {"Label5", form->Label5, {680, 272, 168, 24}, "Voltage: 0.0 V", 21, true, black},
        {"soc_pie", form->soc_pie, {536, 312, 164, 162}, "", 19, true, {}},
        {"Volt", form->Volt, {744, 306, 99, 168}, "", 0, false, {}},
        {"Memo1", form->Memo1, {8, 495, 865, 129}, "", 16, false, {}},
        {"Button2", form->Button2, {8, 628, 530, 25}, "Save raport to file", 12, true, {}},
        {"ToggleBox1", form->ToggleBox1, {560, 628, 312, 23}, "Detailed raport", 12, true, {}},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.name);
        // QSize::isEmpty is true when the width or the height is not above 0, so a row ending in
        // 0, 0 comes here. Its position is compared exactly but its size only with the hint,
        // because the width of a text depends on the fonts of the machine.
        if (row.geometry.size().isEmpty()) {
            EXPECT_EQ(row.control->pos(), row.geometry.topLeft());
            EXPECT_EQ(row.control->size(), row.control->sizeHint()) << "shows all of its text";
        } else {
            EXPECT_EQ(row.control->geometry(), row.geometry);
        }
        EXPECT_EQ(textOf(row.control), row.text);
        if (row.textColour.isValid()) {
            EXPECT_EQ(row.control->palette().color(QPalette::WindowText), row.textColour);
        }
        if (row.fontPixels != 0) {
            EXPECT_EQ(row.control->font().family(), "Arial");
            EXPECT_EQ(row.control->font().pixelSize(), row.fontPixels);
            EXPECT_TRUE(row.control->font().bold());
            EXPECT_EQ(row.control->font().italic(), row.italic);
        }
    }
    // Unlike the other text labels, Label5 has a fixed box, from x 680 to 848. Aligned to the
    // right, a longer voltage text grows to the left and its right edge stays put.
    EXPECT_EQ(form->Label5->alignment(), Qt::AlignRight | Qt::AlignTop);
    EXPECT_FALSE(form->Image1->pixmap().isNull());
    EXPECT_TRUE(form->Image1->hasScaledContents());
    EXPECT_TRUE(form->ToggleBox1->isCheckable());
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(form->Memo1->isReadOnly());
}

// The instruments' settings as the window holds them, read from its widgets.
TEST_F(MonitorWindow, instrumentsHaveTheirScalesArcsZonesRangesAndColours)
{
    const QColor red(255, 0, 0);
    const QColor yellow(255, 255, 0);
    const QColor black(0, 0, 0);
    const QColor windowColour(66, 160, 255);

    const widgets::NeedleGauge& gauge = *form->amperomierz;
    // A scale of 360 with 18 main ticks sets one every 20 units. The indicator limits 60 and 300
    // lie 120 to either side of 180, the position the needle takes at zero current.
    EXPECT_EQ(gauge.scale(), 360);
    EXPECT_EQ(gauge.angle(), 300);
    EXPECT_EQ(gauge.numberMainTicks(), 18);
    EXPECT_EQ(gauge.mainTickLength(), 15);
    EXPECT_EQ(gauge.subTickLength(), 8);
    EXPECT_EQ(gauge.indicatorMinimum(), 60);
    EXPECT_EQ(gauge.indicatorMaximum(), 300);
    EXPECT_EQ(gauge.minColour(), red);
    EXPECT_EQ(gauge.midColour(), yellow);
    EXPECT_EQ(gauge.maxColour(), red);
    EXPECT_EQ(gauge.faceColour(), windowColour);
    EXPECT_EQ(gauge.ticksColour(), black);
    EXPECT_EQ(gauge.valuesColour(), black);
    EXPECT_EQ(gauge.captionColour(), black);
    EXPECT_EQ(gauge.needleColour(), yellow);
    EXPECT_EQ(gauge.needleWidth(), 3);
    EXPECT_EQ(gauge.centreColour(), yellow);
    EXPECT_EQ(gauge.centreRadius(), 8);
    EXPECT_EQ(gauge.circleRadius(), 2);
    EXPECT_EQ(gauge.marginColour(), black);
    EXPECT_EQ(gauge.margin(), 10);
    using Gauge = widgets::NeedleGauge;
    EXPECT_EQ(gauge.showFlags(), Gauge::ShowMargin | Gauge::ShowMainTicks | Gauge::ShowSubTicks | Gauge::ShowIndicators
                                     | Gauge::ShowValues | Gauge::ShowCentre | Gauge::ShowFrame | Gauge::Show3D
                                     | Gauge::ShowCaption);
    EXPECT_FALSE(gauge.antialiased());
    EXPECT_EQ(gauge.position(), 180);

    // Both temperature bars must agree in every setting read here; the caption in the trace tells
    // which one failed. The range 0 to 100 is the one that decides which readings the bars take in
    // the test of outside temperatures.
    for (const widgets::BarMeter* bar : {form->cell_temp, form->pcb_temp}) {
        SCOPED_TRACE(bar->caption().toStdString());
        EXPECT_EQ(bar->unit(), "'C");
        EXPECT_EQ(bar->valueMin(), 0);
        EXPECT_EQ(bar->valueMax(), 100);
        EXPECT_EQ(bar->digits(), 0);
        EXPECT_EQ(bar->increment(), 1);
        EXPECT_TRUE(bar->showIncrements());
        EXPECT_EQ(bar->barColour(), red);
        EXPECT_EQ(bar->backgroundColour(), QApplication::palette().color(QPalette::Button));
        EXPECT_EQ(bar->markerColour(), red);
        EXPECT_TRUE(bar->showMarker());
        EXPECT_EQ(bar->gapTop(), 20);
        EXPECT_EQ(bar->gapBottom(), 10);
        EXPECT_EQ(bar->barThickness(), 5);
        EXPECT_TRUE(bar->transparent());
        EXPECT_EQ(bar->value(), 0);
    }

    EXPECT_EQ(form->soc_pie->backgroundColour(), windowColour);
    EXPECT_EQ(form->soc_pie->fillColour(), QColor(0, 255, 0));
    EXPECT_EQ(form->soc_pie->textColour(), black);
    EXPECT_EQ(form->soc_pie->progress(), 0);
    EXPECT_EQ(form->Volt->backgroundColour(), black);
    EXPECT_EQ(form->Volt->litColour(), red);
    EXPECT_EQ(form->Volt->position(), 0);

    const widgets::RotarySelector& selector = *form->pokretlo;
    // Unit n carries the number 10 * n + 10, from "1=20" to "16=170", and OFF follows the same
    // rule with n = 0. OFF comes first, so the index of an item is also its unit number, which the
    // other tests rely on when they compare index() with a unit.
    QStringList items {"OFF=10"};
    for (int unit = 1; unit <= 16; ++unit)
        items << QStringLiteral("%1=%2").arg(unit).arg(10 * unit + 10);
    EXPECT_EQ(selector.items(), items);
    // The limits are given in tenths of what angleOfIndex returns: 300 matches the 30.0 of index
    // 0, and 3000 the 300.0 of index 16.
    EXPECT_EQ(selector.minAngle(), 300);
    EXPECT_EQ(selector.maxAngle(), 3000);
    EXPECT_EQ(selector.offsetAngle(), 0);
    EXPECT_DOUBLE_EQ(selector.angleOfIndex(0), 30.0);
    EXPECT_DOUBLE_EQ(selector.angleOfIndex(16), 300.0);
    EXPECT_EQ(selector.valuesMargin(), 20);
    EXPECT_EQ(selector.largeTicksColour(), black);
    EXPECT_EQ(selector.largeTicksSize(), 4);
    EXPECT_EQ(selector.ticksMargin(), 30);
    EXPECT_TRUE(selector.transparent());
    EXPECT_FALSE(selector.knobPicture().isNull());
}

TEST_F(MonitorWindow, everyShowPutsTheWindowAtTheTopEdge)
{
    EXPECT_EQ(form->y(), 0);
    // The window is moved away and hidden first, because show() on a widget that is already
    // visible does nothing and would leave y at 120.
    form->move(form->x(), 120);
    form->hide();
    form->show();
    EXPECT_EQ(form->y(), 0);
}

TEST_F(MonitorWindow, tabWalksPortListPlusMinusMemoSaveAndToggle)
{
    form->Button2->setEnabled(true);
    std::vector<QWidget*> order;
    QWidget* widget = form->ComboBox1;
    do {
        // Follows Qt's focus chain, which is a ring through the widgets of the window, and keeps
        // those that accept Tab. The window itself is part of the ring and is left out. The knob
        // is missing from the expected order, so giving it a Tab focus policy would fail this
        // test.
        if (!widget->isWindow() && (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
            order.push_back(widget);
        widget = widget->nextInFocusChain();
    } while (widget != form->ComboBox1 && order.size() < 50);
    const std::vector<QWidget*> expected {form->ComboBox1, form->Button1, form->Button3,
                                          form->Memo1,     form->Button2, form->ToggleBox1};
    EXPECT_EQ(order, expected);
}

// How many columns of the port list's picture differ between two of its names.
int columnsThatDiffer(QComboBox* list, int oneName, int otherName)
{
    // Changes the selection as a side effect and leaves the list at otherName, so a caller that
    // needs a certain port afterwards must select it again.
    list->setCurrentIndex(oneName);
    const QImage one = list->grab().toImage();
    list->setCurrentIndex(otherName);
    const QImage other = list->grab().toImage();
    int differing = 0;
    for (int x = 0; x < one.width(); ++x) {
        // The inner loop stops at the first pixel that differs, so a column counts once, however
        // many of its pixels changed. Both pictures come from the same widget at the same size,
        // which keeps the coordinates valid for the second one.
        bool differs = false;
        for (int y = 0; y < one.height() && !differs; ++y)
            differs = one.pixel(x, y) != other.pixel(x, y);
        differing += differs ? 1 : 0;
    }
    return differing;
}

// Each two-digit name is drawn to its last digit: the picture of "COMnd" differs from that of
// "COMn" over at least the width of the digit d (a cut name shows only part of it).
TEST_F(MonitorWindow, thePortListShowsEveryNameWholeGreyedOrNot)
{
    const QFontMetrics metrics(form->ComboBox1->font());
    const auto expectWholeNames = [&](const char* state) {
        SCOPED_TRACE(state);
        for (int port = 10; port <= 99; ++port) {
            const QString digit = QString::number(port % 10);
            const int digitWidth = metrics.boundingRect(digit).width();
            // Port 47 compares index 46, "COM47", with index 3, "COM4", so the differing columns
            // are those of the digit 7. One column less than the measured width is accepted. If
            // the list cut the name, part of the 7 would be missing from the picture and the count
            // would fall below that.
            EXPECT_GE(columnsThatDiffer(form->ComboBox1, port - 1, port / 10 - 1), digitWidth - 1)
                << "COM" << port << " is cut";
        }
    };
    expectWholeNames("enabled");
    form->ComboBox1->setCurrentIndex(0); // the port the fake line stands for
    openAndShow(1);
    ASSERT_FALSE(form->ComboBox1->isEnabled());
    // A disabled combo box refuses the user's input but still obeys setCurrentIndex, so the same
    // comparison works while the list is greyed.
    expectWholeNames("greyed while the port is open");
}

// The two ends of the selector, 0 and 16, where a further step has no target. Minus at OFF must
// also leave the port alone, hence the open count of 0. In the second half the one opening comes
// from openAndShow(16), not from the click on plus.
TEST_F(MonitorWindow, minusAtOffAndPlusAtSixteenLeaveTheSelectorWhereItIs)
{
    click(form->Button3);
    EXPECT_EQ(form->pokretlo->index(), 0);
    EXPECT_EQ(line->openCount, 0);
    EXPECT_TRUE(form->ComboBox1->isEnabled());

    openAndShow(16);
    click(form->Button1);
    EXPECT_EQ(form->pokretlo->index(), 16);
    EXPECT_EQ(form->poll().KTORY_WYBRANY, 16);
    EXPECT_EQ(line->openCount, 1) << "moving between units must not reopen the port";
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 16, ID: 0000");
    EXPECT_TRUE(form->Timer1->isActive());
}

TEST_F(MonitorWindow, plusFromOffOpensThePortResetsTheUnitsAndGreysOutThePortList)
{
    // Old readings and a step other than 1 are planted first, so that the reset by the opening can
    // be seen: the ID goes from 4660 to 0000, the voltage from 26.0 to 0.0 and the step from 2 to
    // 1. Tests that need data in the store must therefore fill it after the port was opened.
    form->store().ID_BAT[1] = "4660";
    form->store().VOLTAGE[1] = 26.0;
    form->poll().CO_ROBIC = 2;
    click(form->Button1);
    EXPECT_EQ(form->pokretlo->index(), 1);
    EXPECT_EQ(line->openCount, 1);
    EXPECT_FALSE(form->ComboBox1->isEnabled());
    EXPECT_EQ(form->poll().CO_ROBIC, 1);
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 1, ID: 0000");
    EXPECT_EQ(form->Label5->text(), "Voltage: 0.0 V");
}

TEST_F(MonitorWindow, afterAReportEverySelectorMoveDisablesSaving)
{
    // Covers the two buttons, the keyboard and a click that cannot move the selector. For plus at
    // sixteen, start and end are both 16 and saving must still be disabled, so this cannot hang on
    // a change of the index alone.
    const struct {
        const char* name;
        int start;
        std::function<void(TForm1&)> move;
        int end;
    } cases[] {
        {"plus", 5, [](TForm1& f) { click(f.Button1); }, 6},
        {"minus", 5, [](TForm1& f) { click(f.Button3); }, 4},
        {"plus at sixteen", 16, [](TForm1& f) { click(f.Button1); }, 16},
        {"knob turned by the user", 5, [](TForm1& f) { QTest::keyClick(f.pokretlo, Qt::Key_Down); }, 4},
    };
    openAndShow(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The selector is placed before the report is written. In the other order this move, and
        // not the one under test, could be what disables saving. The cases share one window with
        // the port open, so each sets its own start.
        form->pokretlo->setIndex(c.start);
        writeReport(c.start);
        ASSERT_TRUE(form->Button2->isEnabled());
        ASSERT_FALSE(form->ToggleBox1->isChecked());
        c.move(*form);
        EXPECT_EQ(form->pokretlo->index(), c.end);
        EXPECT_FALSE(form->Button2->isEnabled());
        // Moving between units keeps the previous report in the memo.
        EXPECT_FALSE(form->Memo1->toPlainText().isEmpty());
    }
}

TEST_F(MonitorWindow, displayShowsTheUnitOnEveryInstrumentAndLabel)
{
    TelemetryStore& store = form->store();
    // The values are chosen so that each instrument shows its own rounding: 55.5 becomes 56 on the
    // bar and 75.5 becomes 76 on the pie, while the needle turns 180 - 12.34 = 167.66 into 168.
    store.CURRENT[4] = -12.34;
    store.VOLTAGE[4] = 19.4;
    store.TEMP_CELLS[4] = 40;
    store.TEMP_PCB[4] = 55.5;
    store.SOC[4] = 75.5;
    // As a double this product lies a hair below 12.35, and the label must still read 12.4. Plain
    // printf rounding to one decimal would give 12.3, so a change of the formatting can break this
    // line.
    store.CAPACITY[4] = 1235 * 0.01;
    store.ID_BAT[4] = "1004";
    form->AKUALIZUJ(4);
    EXPECT_EQ(form->amperomierz->position(), 168);
    EXPECT_EQ(form->Label1->text(), "-12.3A");
    EXPECT_EQ(form->cell_temp->value(), 40);
    EXPECT_EQ(form->pcb_temp->value(), 56);
    EXPECT_EQ(form->soc_pie->progress(), 76);
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 4, ID: 1004");
    EXPECT_EQ(form->Label4->text(), "Capacity: 12.4 Ah");
    EXPECT_EQ(form->Volt->position(), 57);
    EXPECT_EQ(form->Label5->text(), "Voltage: 19.4 V");
    // Labels that take the size of their text show all of it.
    EXPECT_GE(form->Label3->width(), form->Label3->sizeHint().width());
}

TEST_F(MonitorWindow, displayOfCurrentRoundsToOneDecimalAndMovesTheNeedle)
{
    // The first row must lose its sign: -0.04 rounds to zero and is shown as 0.0A, not -0.0A. The
    // last row is an exact half, 0.25, which has to go up to 0.3, whereas rounding to the even
    // digit would give 0.2. The needle follows 180 plus the current in whole units, so 180.25
    // stays at 180.
    const struct {
        double current;
        const char* text;
        double needle;
    } cases[] {{-0.04, "0.0A", 180}, {-12.34, "-12.3A", 168}, {0.25, "0.3A", 180}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        form->store().CURRENT[2] = c.current;
        form->AKUALIZUJ(2);
        EXPECT_EQ(form->Label1->text(), c.text);
        EXPECT_EQ(form->amperomierz->position(), c.needle);
    }
}

TEST_F(MonitorWindow, voltageBarClampsAndLightsGreenOnlyAboveFiftySeven)
{
    // The first two rows stand on both sides of the colour change: 19.4 V gives 57, which is still
    // red, and 19.5 V gives 60, which is green. The last two go past the ends of the bar and must
    // stop at 100 and 0, where the colour follows the clamped position.
    const struct {
        double volts;
        int position;
        QColor colour;
    } cases[] {
        {19.4, 57, QColor(255, 0, 0)},
        {19.5, 60, QColor(0, 255, 0)},
        {40.0, 100, QColor(0, 255, 0)},
        {-3.0, 0, QColor(255, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volts);
        form->store().VOLTAGE[2] = c.volts;
        form->AKUALIZUJ(2);
        EXPECT_EQ(form->Volt->position(), c.position);
        EXPECT_EQ(form->Volt->litColour(), c.colour);
    }
}

TEST_F(MonitorWindow, temperaturesOutsideTheBarsLeaveThemWhereTheyWere)
{
    TelemetryStore& store = form->store();
    // Two different values inside the range come first, so that the later checks can tell a bar
    // that kept its value from one that fell back to 0 or took the reading of the other bar.
    store.TEMP_CELLS[2] = 40;
    store.TEMP_PCB[2] = 30;
    form->AKUALIZUJ(2);
    // Besides values clearly below and above the bar's 0 to 100, the list has 100.5, which rounds
    // to 101 and is refused. The -0.4 further down rounds to 0 and is accepted. The range check
    // thus applies to the rounded value and not to the raw reading.
    for (double outside : {-5.0, 120.0, 100.5}) {
        SCOPED_TRACE(outside);
        store.TEMP_CELLS[2] = outside;
        store.TEMP_PCB[2] = outside;
        form->AKUALIZUJ(2);
        EXPECT_EQ(form->cell_temp->value(), 40);
        EXPECT_EQ(form->pcb_temp->value(), 30);
    }
    store.TEMP_CELLS[2] = -0.4; // rounds to 0, inside the bar
    form->AKUALIZUJ(2);
    EXPECT_EQ(form->cell_temp->value(), 0);
}

TEST_F(MonitorWindow, offPositionClearsTheMemoAndShowsTheEmptySlotZero)
{
    form->Memo1->setPlainText(QStringLiteral("an old report"));
    // A current of 5 moves the needle and Label1 away from their zero state, so the checks after
    // AKUALIZUJ(0) prove that slot 0 was really drawn.
    form->store().CURRENT[3] = 5;
    form->AKUALIZUJ(3);
    form->AKUALIZUJ(0);
    EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
    // The ID is empty and not "0000", because the reset of the store covers units 1 to 16 and
    // leaves slot 0 as it was built.
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 0, ID: ");
    EXPECT_EQ(form->Label1->text(), "0.0A");
    EXPECT_EQ(form->amperomierz->position(), 180);
    EXPECT_EQ(form->Volt->litColour(), QColor(255, 0, 0));
}

TEST_F(MonitorWindow, reportIsWrittenOnlyInTheSilentStepAndReleasesTheToggle)
{
    fillKnownUnit(form->store(), kReportUnit);
    // The toggle stays pressed through steps 1 to 6, since releasing it earlier would lose the
    // user's request before the report exists. Step 7 writes the report, enables saving and lets
    // the toggle go together, so one press gives one report.
    form->ToggleBox1->setChecked(true);
    for (std::int32_t step = 1; step <= 6; ++step) {
        form->poll().CO_ROBIC = step;
        form->AKUALIZUJ(kReportUnit);
    }
    EXPECT_TRUE(form->Memo1->toPlainText().isEmpty());
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_TRUE(form->ToggleBox1->isChecked());

    form->poll().CO_ROBIC = 7;
    form->AKUALIZUJ(kReportUnit);
    EXPECT_FALSE(form->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(form->Button2->isEnabled());
    EXPECT_FALSE(form->ToggleBox1->isChecked());
}

// What a locale changes in the report: the first line with its date and time, and the decimal sign
// of the numbers. Both are written out by hand, so the expected text does not come from the
// formatting under test.
struct LocaleCase {
    const char* name;
    QLocale locale;
    std::string firstLine;
    std::string separator;
};

// Adds a locale parameter to the window fixture. Each LocaleCase runs as a test of its own with a
// new window.
class SavedReport : public MonitorWindow, public ::testing::WithParamInterface<LocaleCase> {};

// The memo and the file hold the report line by line; a note the user typed under it is kept,
// in UTF-8; an older, longer file of the same name is replaced without a question.
TEST_P(SavedReport, fileHoldsTheMemoLinesInUtf8EachEndingWithCrLf)
{
    const LocaleCase& c = GetParam();
    // Has to be in place before the report is written, because the date and the decimal signs in
    // the expected lines are those of this locale.
    DefaultLocale locale(c.locale);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("raport.txt"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(10000, 'x'));
    }
    openAndShow(kReportUnit); // the opening clears the store: fill it afterwards
    fillKnownUnit(form->store(), kReportUnit);
    writeReport(kReportUnit);

    const Lines expected = expectedReport(c.firstLine, c.separator);
    EXPECT_EQ(linesOf(form->Memo1->toPlainText()), expected);

    const QString note = QStringLiteral("Notatka: 25 \u00B0C \u00B10,5");
    form->Memo1->appendPlainText(note);
    // Counts the calls of the dialog. A count of 1 shows that one click asks for one name, with no
    // second question about the file that already exists.
    int asked = 0;
    form->SaveDialog1 = [&] {
        ++asked;
        return std::optional<QString>(path);
    };
    clickSave();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(form->errors().isShowing());
    EXPECT_TRUE(form->Button2->isEnabled());

    const QByteArray bytes = fileBytes(path);
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    // Without its last CR LF the content splits into exactly one piece per line and no empty piece
    // at the end. For "a\r\nb\r\n" the pieces are "a\r" and "b", which is why the loop expects a
    // CR on every piece except the last.
    const QList<QByteArray> fileLines = bytes.chopped(2).split('\n');
    Lines withNote = expected;
    withNote.push_back(note.toStdString());
    ASSERT_EQ(fileLines.size(), static_cast<qsizetype>(withNote.size()));
    for (std::size_t i = 0; i < withNote.size(); ++i) {
        SCOPED_TRACE(i);
        const QByteArray& fileLine = fileLines[static_cast<qsizetype>(i)];
        if (i + 1 < withNote.size()) {
            ASSERT_TRUE(fileLine.endsWith('\r'));
            EXPECT_EQ(fileLine.chopped(1).toStdString(), withNote[i]);
        } else {
            EXPECT_EQ(fileLine.toStdString(), withNote[i]);
        }
    }
    // The literal is broken after \xB0 and \xB1 because a hex escape takes in every hex digit that
    // follows: without the gaps the C and the 0 would become part of the escapes. The degree sign
    // is C2 B0 in UTF-8 and the plus-minus sign C2 B1.
    EXPECT_TRUE(bytes.endsWith("Notatka: 25 \xC2\xB0" "C \xC2\xB1" "0,5\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Locales, SavedReport,
    ::testing::Values(LocaleCase {"point", QLocale(QLocale::English, QLocale::UnitedStates),
                                  "ZELK 1.0 number: 3, ID: 1003 3/14/24 9:26:53 AM", "."},
                      LocaleCase {"comma", QLocale(QLocale::German, QLocale::Germany),
                                  "ZELK 1.0 number: 3, ID: 1003 14.03.24 09:26:53", ","}),
    [](const ::testing::TestParamInfo<LocaleCase>& row) { return std::string(row.param.name); });

TEST_F(MonitorWindow, cancellingTheSaveDialogWritesNothing)
{
    QTemporaryDir folder;
    openAndShow(kReportUnit);
    writeReport(kReportUnit);
    // An empty optional is how the dialog reports that the user cancelled. This is no failure: no
    // error box appears, and saving stays enabled so that the user can try again with the same
    // report.
    form->SaveDialog1 = [] { return std::optional<QString>(); };
    clickSave();
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
    EXPECT_FALSE(form->errors().isShowing());
    EXPECT_TRUE(form->Button2->isEnabled());
}


TEST_F(FailedSave, repeatedFailuresShareOneErrorBox)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("missing/raport.txt"));
    form->SaveDialog1 = [&] { return std::optional<QString>(path); };
    for (int i = 0; i < 3; ++i)
        clickSave();
    ASSERT_TRUE(form->errors().isShowing());
    // The count leaves out the failure whose text the box shows: three failed saves make one
    // message and 2 more.
    EXPECT_EQ(form->errors().moreCount(), 2);
    EXPECT_EQ(visibleMessageBoxes(), 1);
}

// Answers cut short make the decoder refuse every one of them: the user gets one box that counts
// them, and the poll cycle goes on to the next unit number each time.
TEST_F(MonitorWindow, noisyBusShowsOneErrorBoxWhilePollingGoesOn)
{
    openAndShow(1);
    // With the timer stopped, the ticks come only from the loop below, one for each queued answer.
    // A tick from the timer in between would take a step of its own and upset both counts.
    form->Timer1->stop();
    const std::uint8_t firstNumber = form->poll().NUMER_ZELK;
    constexpr int kBrokenAnswers = 5;
    for (int tick = 0; tick < kBrokenAnswers; ++tick) {
        line->queue({0xAC, 0x81, 0x01, 0x00, 0xAD}); // an identity answer without its words
        form->Timer1Timer();
    }
    ASSERT_TRUE(form->errors().isShowing());
    EXPECT_EQ(form->errors().firstMessage(), "Range check error");
    EXPECT_EQ(form->errors().moreCount(), kBrokenAnswers - 1);
    EXPECT_EQ(visibleMessageBoxes(), 1);
    // The plain sum holds as long as the sweep does not pass 16 during these ticks, since the
    // number after 16 is 1. Keep this in mind when raising kBrokenAnswers.
    EXPECT_EQ(form->poll().NUMER_ZELK, firstNumber + kBrokenAnswers);
    // A modal box would block the window until the user closed it, while this one has to stay up
    // beside a window that is still in use.
    EXPECT_EQ(form->errors().box()->windowModality(), Qt::NonModal);
}

// What the user does while a tick lets events run; queued during the tick's answer window, so
// that the tick's own event processing delivers it.
enum class UserEvent { PressToggle, TurnKnobUp, TurnKnobToOff, ClickSave };

// Nothing happens at the call itself. The click or key press waits in Qt's event queue until
// somebody processes events, which lets a test place it inside a running tick. A direct call to
// click() would run at once, in the middle of the fake line's pause.
void queueUserEvent(TForm1& form, UserEvent event)
{
    switch (event) {
    case UserEvent::PressToggle:
        QMetaObject::invokeMethod(form.ToggleBox1, &QAbstractButton::click, Qt::QueuedConnection);
        break;
    case UserEvent::TurnKnobUp:
    case UserEvent::TurnKnobToOff:
        // postEvent takes ownership of the event, so it must come from new and must not be deleted
        // here. Turning to OFF is a single step down, which reaches OFF only from unit 1; the
        // caller has to show that unit first.
        QCoreApplication::postEvent(form.pokretlo, new QKeyEvent(QEvent::KeyPress,
                                                                 event == UserEvent::TurnKnobUp ? Qt::Key_Up : Qt::Key_Down,
                                                                 Qt::NoModifier));
        break;
    case UserEvent::ClickSave:
        QMetaObject::invokeMethod(form.Button2, &QAbstractButton::click, Qt::QueuedConnection);
        break;
    }
}

// A measurement answer of unit number, all its words zero.
std::vector<std::uint8_t> measurementAnswer(std::uint8_t number)
{
    // The frame's content is put together as hex text. For unit 5 it is "85", from 0x80 + 5, then
    // "04" and 52 zeros, which are 13 words of four digits. The sum is cast back because the
    // addition is done in int.
    return telegram::frameOf(telegram::hexByte(static_cast<std::uint8_t>(0x80 + number)) + "04"
                             + std::string(13 * 4, '0'));
}

// The save dialog holds no tick: a click handled inside a tick opens it once the tick has
// returned, and the timer goes on polling while it is open.
TEST_F(MonitorWindow, pollingGoesOnWhileTheSaveDialogOfAClickInATickIsOpen)
{
    openAndShow(1);
    writeReport(1);
    // click() on a disabled button does nothing, so without this check a failed preparation would
    // show up only as the timeout at the end.
    ASSERT_TRUE(form->Button2->isEnabled());
    form->poll().CO_ROBIC = 2;
    form->poll().NUMER_ZELK = 16; // the next tick ends a sweep, and lets events run
    int pauses = 0;               // one per polling tick
    duringPause = [&] {
        // Only the first pause queues the click. The later ones just count, and this count is what
        // tells whether ticks still arrive while the dialog is open.
        if (pauses++ == 0)
            queueUserEvent(*form, UserEvent::ClickSave);
    };
    int dialogs = 0;
    int ticksWhileOpen = 0;
    form->SaveDialog1 = [&] {
        ++dialogs;
        const int atOpen = pauses;
        QEventLoop dialog; // as a modal dialog does, for four timer intervals
        QTimer::singleShot(4 * 500, &dialog, &QEventLoop::quit);
        dialog.exec();
        // The nested loop runs for 4 * 500 = 2000 ms, which has room for about four ticks. The
        // check below asks for only two, so that a slow machine does not fail the test.
        ticksWhileOpen = pauses - atOpen;
        return std::optional<QString>();
    };
    // Here the window's own timer drives the ticks, so the test has to keep events running. The
    // dialog raises its counter before its nested loop, but that loop runs inside the event
    // processing of this wait. The condition is looked at again only after the dialog has
    // returned, when ticksWhileOpen is already set.
    QTRY_VERIFY_WITH_TIMEOUT(dialogs == 1, 10000);
    EXPECT_GE(ticksWhileOpen, 2) << "the timer stopped polling while the dialog was open";
    EXPECT_FALSE(form->errors().isShowing());
}

// The two points at which the test interrupts a tick: unit 5 with an answer waiting on the line,
// and unit 16, the last of a sweep, with no answer queued.
enum class TickMoment { AfterAnAnswer, AtTheEndOfASweep };

struct InTickCase {
    const char* name;
    TickMoment moment;
    UserEvent event;
};

// GoogleTest finds this overload by the type of its argument and prints the name of the case in
// its messages instead of the bytes of the struct.
void PrintTo(const InTickCase& row, std::ostream* out)
{
    *out << row.name;
}

// Each pair of a moment and a user event runs on a window of its own, so a port closed or a toggle
// pressed in one case cannot reach the next.
class EventInATick : public MonitorWindow, public ::testing::WithParamInterface<InTickCase> {};

// One tick of the measurement step with the user's event delivered while the tick lets events
// run. The tick finishes its own work afterwards, and it looks at the toggle only after the
// events have run; the port is left alone once the events may have closed it.
TEST_P(EventInATick, runsInsideTheTickInTheOrderOfTheCycle)
{
    const InTickCase& c = GetParam();
    // The queued key turns the knob by one step, so the way to OFF has to start at unit 1. The
    // other events start at 2, where a step up leads to unit 3.
    const int shown = c.event == UserEvent::TurnKnobToOff ? 1 : 2;
    openAndShow(shown);
    writeReport(shown);
    // Stopped so that the one call below is the tick under test. It also gives the later isActive
    // checks their meaning, since they can hold only if the selector change started the timer
    // again.
    form->Timer1->stop();
    form->poll().CO_ROBIC = 2;
    const bool answered = c.moment == TickMoment::AfterAnAnswer;
    // Sets where the tick ends: after the answer of unit 5 the number goes on to 6, and after 16
    // it starts again at 1. The expectation on NUMER_ZELK below follows this choice.
    form->poll().NUMER_ZELK = answered ? 5 : 16;
    if (answered)
        line->queue(measurementAnswer(5));
    std::size_t bytesAtPause = 0; // the request has been sent by then
    duringPause = [&] {
        bytesAtPause = line->fromProgram.size();
        queueUserEvent(*form, c.event);
        // Takes the hook away so that the event is queued once. This must stay the last statement,
        // because the assignment drops the stored lambda and with it the captures used above.
        duringPause = nullptr;
    };
    bool tickReturned = false;
    bool dialogInsideTick = false;
    int dialogs = 0;
    form->SaveDialog1 = [&] {
        ++dialogs;
        dialogInsideTick = !tickReturned;
        return std::optional<QString>();
    };
    form->Timer1Timer();
    tickReturned = true;
    // Delivers what the tick left in the queue, such as a save put off until its return.
    // tickReturned has to be set before this line, or a dialog opened here would count as opened
    // inside the tick.
    QCoreApplication::sendPostedEvents();

    EXPECT_FALSE(form->errors().isShowing());
    // The size was noted during the pause, after the request had gone out. An equal size now shows
    // that the tick wrote nothing more once the user's event could have closed the port.
    EXPECT_EQ(line->fromProgram.size(), bytesAtPause) << "nothing is sent after the events ran";
    EXPECT_EQ(form->poll().NUMER_ZELK, answered ? 6 : 1);
    const bool toggled = c.event == UserEvent::PressToggle;
    // The sweep's end reads the toggle after the events ran: pressed there, it starts the
    // detailed sequence. After an answer the toggle is not looked at.
    EXPECT_EQ(form->poll().CO_ROBIC, toggled && !answered ? 3 : 2);
    // A press stays in force after this tick in both moments, because the toggle is released only
    // when the report is written, several steps later.
    EXPECT_EQ(form->ToggleBox1->isChecked(), toggled);
    switch (c.event) {
    case UserEvent::PressToggle:
        break;
    case UserEvent::TurnKnobUp:
        EXPECT_EQ(form->poll().KTORY_WYBRANY, shown + 1);
        EXPECT_EQ(form->Label3->text(), QStringLiteral("ZELK 1.0 number: %1, ID: 0000").arg(shown + 1));
        EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 1);
        // The tick ran with the timer stopped by hand, so an active timer here can come only from
        // the handling of the knob.
        EXPECT_TRUE(form->Timer1->isActive()) << "the selector change restarts the timer";
        break;
    case UserEvent::TurnKnobToOff:
        EXPECT_EQ(form->pokretlo->index(), 0);
        EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 0);
        EXPECT_TRUE(form->ComboBox1->isEnabled());
        EXPECT_TRUE(form->Timer1->isActive());
        break;
    case UserEvent::ClickSave:
        EXPECT_EQ(dialogs, 1);
        EXPECT_FALSE(dialogInsideTick) << "the dialog opened inside the tick";
        break;
    }
}

// Lists the full product of two moments and four user events, eight cases. A new UserEvent needs a
// row for each moment and a branch in both switches.
INSTANTIATE_TEST_SUITE_P(
    Moments, EventInATick,
    ::testing::Values(InTickCase {"toggleAfterAnAnswer", TickMoment::AfterAnAnswer, UserEvent::PressToggle},
                      InTickCase {"toggleAtTheEndOfASweep", TickMoment::AtTheEndOfASweep, UserEvent::PressToggle},
                      InTickCase {"knobAfterAnAnswer", TickMoment::AfterAnAnswer, UserEvent::TurnKnobUp},
                      InTickCase {"knobAtTheEndOfASweep", TickMoment::AtTheEndOfASweep, UserEvent::TurnKnobUp},
                      InTickCase {"knobToOffAfterAnAnswer", TickMoment::AfterAnAnswer, UserEvent::TurnKnobToOff},
                      InTickCase {"knobToOffAtTheEndOfASweep", TickMoment::AtTheEndOfASweep, UserEvent::TurnKnobToOff},
                      InTickCase {"saveAfterAnAnswer", TickMoment::AfterAnAnswer, UserEvent::ClickSave},
                      InTickCase {"saveAtTheEndOfASweep", TickMoment::AtTheEndOfASweep, UserEvent::ClickSave}),
    [](const ::testing::TestParamInfo<InTickCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace zelk::packview
