#include "packview/unit1.h"

#include "packview/monitor_link.h"
#include "packview/regional.h"
#include "packview/report.h"
#include "packview/text_file.h"
#include "packview/unit_display.h"
#include "ui/gui/error_presenter.h"
#include "ui/gui/event_pump.h"
#include "ui/gui/fonts.h"
#include "ui/gui/guarded.h"
#include "ui/gui/window_layout.h"
#include "ui/gui/window_look.h"
#include "ui/widgets/artwork.h"
#include "ui/widgets/bar_meter.h"
#include "ui/widgets/led_bar.h"
#include "ui/widgets/needle_gauge.h"
#include "ui/widgets/pie_progress.h"
#include "ui/widgets/rotary_selector.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include <utility>

namespace zelk::packview {
namespace {

using widgets::BarMeter;
using widgets::LedBar;
using widgets::NeedleGauge;
using widgets::PieProgress;
using widgets::RotarySelector;

// The silent poll step: no requests, and the detailed report is written.
constexpr std::int32_t kReportStep = 7;

QFont arial(int pixels, int style = gui::Bold | gui::Italic)
{
    return gui::arialFont(pixels, style);
}

// A caption of the window: sized to its text, in bold italic Arial.
gui::ControlLook caption(QPoint corner, const char* text, int pixels, QColor colour)
{
    return {.place = QRect(corner, QSize()), .text = QString::fromLatin1(text), .font = arial(pixels), .textColour = colour};
}

// A button of the window, in bold italic Arial.
gui::ControlLook button(QRect place, const char* text, int pixels)
{
    return {.place = place, .text = QString::fromLatin1(text), .font = arial(pixels)};
}

// Places of the picture, the voltage text, the port list and the memo.
const QRect kImage1Place {440, -32, 256, 146};
const QRect kLabel5Place {680, 272, 168, 24};
const QRect kComboBox1Place {801, 0, 65, 23};
const QRect kMemo1Place {8, 495, 865, 129};

// Shows text on a label that grows or shrinks with its text from its top left corner.
void showAutoSized(QLabel* label, const std::string& text)
{
    label->setText(QString::fromStdString(text));
    label->adjustSize();
}

std::optional<QString> askForFileName(QWidget* window)
{
    // Replacing an existing report is the normal case at a bench, so the dialog does not ask.
    const QString fileName = QFileDialog::getSaveFileName(window, QString(), QString(), QString(), nullptr,
                                                          QFileDialog::DontConfirmOverwrite);
    if (fileName.isEmpty())
        return std::nullopt;
    return fileName;
}

std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    return text;
}

} // namespace

TForm1::TForm1(std::unique_ptr<platform::SerialDevice> device, platform::SleepMs sleepMs, QWidget* parent)
    : QWidget(parent),
      device_(std::move(device)),
      link_(monitorLink(*device_, store_, poll_, [this](std::int32_t NUMER) { AKUALIZUJ(NUMER); })),
      errors_(this)
{
    setWindowTitle(QStringLiteral("ZELK 1.0 COMMUNICATOR"));
    setWindowIcon(QPixmap::fromImage(widgets::artwork::monitorIcon()));
    setFixedSize(kClientWidth, kClientHeight);
    setFont(arial(kDefaultTextPixels));
    gui::paintWindowBackground(this);
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);

    createControls();
    setUpInstruments();
    setKeyboardOrder();
    SaveDialog1 = [this] { return askForFileName(this); };

    pollHooks_ = pollHooksOver(link_, std::move(sleepMs),
                               WindowHooks {
                                   .AKUALIZUJ = [this](std::int32_t NUMER) { AKUALIZUJ(NUMER); },
                                   .selectorIndex = [this] { return pokretlo->index(); },
                                   .toggleDown = [this] { return ToggleBox1->isChecked(); },
                                   .pumpEvents = gui::pumpEvents,
                               });

    connect(pokretlo, &RotarySelector::activated, this, &TForm1::pokretloChange);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    FormCreate();
    Timer1->start();
}

TForm1::~TForm1() = default;

// Children are painted in the order they are made: the picture and the instruments first, the
// buttons over the selector's lower edge, where they overlap.
void TForm1::createControls()
{
    using gui::place;
    Image1 = place<QLabel>(this, {.place = kImage1Place});
    amperomierz = place<NeedleGauge>(this, {.place = kAmperomierzPlace});
    cell_temp = place<BarMeter>(this, {.place = kCellTempPlace});
    pcb_temp = place<BarMeter>(this, {.place = kPcbTempPlace});
    soc_pie = place<PieProgress>(this, {.place = kSocPiePlace});
    Volt = place<LedBar>(this, {.place = kVoltPlace});
    pokretlo = place<RotarySelector>(this, {.place = kPokretloPlace});

    Label7 = place<QLabel>(this, caption({751, 2}, "PORT:", 13, Qt::white));
    Label8 = place<QLabel>(this, caption({752, 40}, "ZELK number:", 13, Qt::white));
    Label1 = place<QLabel>(this, caption({312, 80}, "0.0A", 21, Qt::black));
    Label3 = place<QLabel>(this, caption({16, 8}, "ZELK 1.0 number: 1, ID: 0000", 21, Qt::black));
    Label4 = place<QLabel>(this, caption({16, 48}, "Capacity: 0.0 Ah", 21, Qt::black));
    Label2 = place<QLabel>(this, caption({592, 272}, "SOC", 21, Qt::black));
    Label5 = place<QLabel>(this, {.place = kLabel5Place, .text = QStringLiteral("Voltage: 0.0 V"), .font = arial(21)});
    Label5->setAlignment(Qt::AlignRight | Qt::AlignTop);

    ComboBox1 = place<QComboBox>(this, {.place = kComboBox1Place});
    ComboBox1->addItems(gui::portNames());
    ComboBox1->setCurrentIndex(0);
    gui::showPortNamesWhole(ComboBox1);

    Button3 = place<QPushButton>(this, button({751, 184, 43, 25}, "-", 21));
    Button1 = place<QPushButton>(this, button({808, 184, 43, 25}, "+", 21));
    Button2 = place<QPushButton>(this, button({8, 628, 530, 25}, "Save raport to file", kDefaultTextPixels));
    Button2->setEnabled(false);
    ToggleBox1 = place<QPushButton>(this, button({560, 628, 312, 23}, "Detailed raport", kDefaultTextPixels));
    ToggleBox1->setCheckable(true);
    ToggleBox1->setChecked(false);

    Memo1 = place<QPlainTextEdit>(this, {.place = kMemo1Place, .font = arial(16, gui::Bold)});
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);

    Timer1 = new QTimer(this);
    Timer1->setInterval(static_cast<int>(kTickIntervalMs));
}

void TForm1::setUpInstruments()
{
    Image1->setPixmap(QPixmap::fromImage(widgets::artwork::monitorDecoration()));
    Image1->setScaledContents(true);
    setUpAmmeter(*amperomierz);
    setUpTemperatureBar(*cell_temp, QStringLiteral("cell temp."));
    setUpTemperatureBar(*pcb_temp, QStringLiteral("PCB temp."));
    setUpSocPie(*soc_pie);
    setUpVoltageBar(*Volt);
    setUpUnitSelector(*pokretlo);
    pokretlo->setKnobPicture(widgets::artwork::selectorKnob());
}

void TForm1::setKeyboardOrder()
{
    gui::chainTabOrder({ComboBox1, Button1, Button3, Memo1, Button2, ToggleBox1});
}

void TForm1::FormCreate()
{
    // The link's port starts closed (COM_OTWIERANIE 0).
    poll_.NUMER_ZELK = 1;
    poll_.CO_ROBIC = 1;
}

void TForm1::FormShow()
{
    move(x(), 0);
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    if (!placed_) {
        // Centred on the desktop the first time; FormShow then lifts it to the top edge.
        placed_ = true;
        gui::centreOnScreen(this, Qt::Horizontal);
    }
    FormShow();
}

void TForm1::pokretloChange()
{
    // A change that ended early must not leave the poll cycle stopped.
    if (!gui::guarded(errors_, [this] { selectorChanged(); }))
        Timer1->start();
}

void TForm1::selectorChanged()
{
    Timer1->stop();
    Button2->setEnabled(false);
    gui::pumpEvents();
    poll_.KTORY_WYBRANY = pokretlo->index();
    AKUALIZUJ(pokretlo->index());
    if (pokretlo->index() > 0 && link_.port().COM_OTWIERANIE() == 0) {
        if (COM_OPEN(ComboBox1->currentText().toStdString())) {
            ComboBox1->setEnabled(false);
        } else {
            // No message: the knob springs back to OFF, which the user sees.
            pokretlo->setIndex(0);
            selectorChanged();
        }
    }
    if (pokretlo->index() == 0 && link_.port().COM_OTWIERANIE() == 1) {
        link_.port().closePort();
        ComboBox1->setEnabled(true);
    }
    gui::pumpEvents();
    Timer1->start();
    gui::pumpEvents();
}

void TForm1::Button1Click()
{
    stepSelector(+1);
}

void TForm1::Button3Click()
{
    stepSelector(-1);
}

void TForm1::stepSelector(int step)
{
    const bool finished = gui::guarded(errors_, [this, step] {
        Timer1->stop();
        // Past either end the selector clamps; the change runs once either way.
        pokretlo->setIndex(pokretlo->index() + step);
        selectorChanged();
        gui::pumpEvents();
        Timer1->start();
    });
    if (!finished)
        Timer1->start();
}

void TForm1::Button2Click()
{
    // The dialog runs an event loop of its own. Opened inside a tick (a click handled while the
    // tick lets events run) it would hold Timer1's handler, and the timer sends no ticks while
    // its handler runs: polling would stop for as long as the dialog is open. So the dialog is
    // opened once the handler that got the click has returned.
    QMetaObject::invokeMethod(this, &TForm1::openSaveDialog, Qt::QueuedConnection);
}

void TForm1::openSaveDialog()
{
    if (ticksRunning_ > 0) {
        saveWaiting_ = true;
        return;
    }
    gui::guarded(errors_, [this] { saveReport(); });
}

void TForm1::saveReport()
{
    const std::optional<QString> fileName = SaveDialog1();
    if (!fileName)
        return;
    saveTextFile(*fileName, reportFileText(memoLines(Memo1->toPlainText().toStdString())));
}

void TForm1::Timer1Timer()
{
    ++ticksRunning_;
    gui::guarded(errors_, [this] { packview::Timer1Timer(poll_, pollHooks_); });
    --ticksRunning_;
    // A save asked for while this tick let events run waits until the tick has returned.
    if (ticksRunning_ == 0 && saveWaiting_) {
        saveWaiting_ = false;
        QMetaObject::invokeMethod(this, &TForm1::openSaveDialog, Qt::QueuedConnection);
    }
}

bool TForm1::COM_OPEN(const std::string& ID)
{
    return link_.COM_OPEN(ID);
}

void TForm1::WYSLIJ_LINIE(std::string_view LINIA)
{
    link_.WYSLIJ_LINIE(LINIA);
}

bool TForm1::READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE)
{
    return link_.READ_COMM(HCOMMDEV, BUF_SIZE);
}

void TForm1::AKUALIZUJ(std::int32_t NUMER)
{
    const UnitDisplay shown = unitDisplay(store_, NUMER, regionalNumberFormat(QLocale()));
    if (NUMER == 0)
        Memo1->clear();
    amperomierz->setPosition(shown.needlePosition);
    showAutoSized(Label1, shown.currentText);
    pcb_temp->setValue(shown.pcbTemperature);
    cell_temp->setValue(shown.cellTemperature);
    soc_pie->setProgress(shown.stateOfCharge);
    showAutoSized(Label3, shown.unitCaption);
    showAutoSized(Label4, shown.capacityText);
    if (ToggleBox1->isChecked() && poll_.CO_ROBIC == kReportStep) {
        writeReport(NUMER);
        Button2->setEnabled(true);
        ToggleBox1->setChecked(false);
    }
    Volt->setPosition(shown.voltBarPosition);
    const Rgb lit = voltBarColour(Volt->position());
    Volt->setLitColour(QColor(lit.red, lit.green, lit.blue));
    Label5->setText(QString::fromStdString(shown.voltageText));
}

void TForm1::writeReport(std::int32_t NUMER)
{
    const QString dateTime = regionalDateTime(QLocale(), now());
    const std::vector<std::string> lines =
        detailedReport(store_, NUMER, regionalNumberFormat(QLocale()), dateTime.toStdString());
    Memo1->setPlainText(QString::fromStdString(joinedLines(lines)));
}

} // namespace zelk::packview
