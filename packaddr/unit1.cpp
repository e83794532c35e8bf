#include "packaddr/unit1.h"

#include "protocol/commands.h"
#include "ui/gui/event_pump.h"
#include "ui/gui/fonts.h"
#include "ui/gui/guarded.h"
#include "ui/gui/window_layout.h"
#include "ui/gui/window_look.h"
#include "ui/widgets/artwork.h"
#include "ui/widgets/circle_lamp.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <utility>

namespace zelk::packaddr {
namespace {

constexpr QSize kClientSize {866, 553};
constexpr int kWakeUpIntervalMs = 300;
constexpr int kUnitNumberCount = protocol::kLastPolledUnit;
constexpr int kSecondUnitNumber = 1; // "02", the entry selected at start
constexpr int kLampCaptionPixels = 10;

// The window's bold italic Arial at a character height in pixels.
QFont boldItalic(int pixels)
{
    return gui::arialFont(pixels, gui::Bold | gui::Italic);
}

// A button of the window: black bold italic text.
gui::ControlLook button(QRect place, const char* text, int pixels)
{
    return {.place = place, .text = QString::fromLatin1(text), .font = boldItalic(pixels), .textColour = Qt::black};
}

QStringList numberedNames(const QString& prefix, int count, int digits)
{
    QStringList names;
    for (int n = 1; n <= count; ++n)
        names << prefix + QStringLiteral("%1").arg(n, digits, 10, QLatin1Char('0'));
    return names;
}

QColor lampColour(LampColour colour)
{
    return colour == LampColour::Red ? QColor(255, 0, 0) : QColor(255, 255, 255);
}

} // namespace

// While an enumeration runs, nothing may start another exchange or change what it reads: the
// four buttons and both lists are locked. Afterwards the lists and wake-up buttons come back,
// the enumeration buttons as the wake-up mode allows, and the focus where it was.
class TForm1::EnumerationLock {
public:
    explicit EnumerationLock(TForm1& form) : form_(form), focus_(form.focusWidget())
    {
        for (QWidget* control : controls())
            control->setEnabled(false);
    }
    ~EnumerationLock()
    {
        for (QWidget* control : controls())
            control->setEnabled(true);
        form_.showMode();
        if (focus_ && focus_->isEnabled())
            focus_->setFocus();
    }
    EnumerationLock(const EnumerationLock&) = delete;
    EnumerationLock& operator=(const EnumerationLock&) = delete;

private:
    std::array<QWidget*, 6> controls() const
    {
        return {form_.Button1, form_.Button2, form_.Button3, form_.Button4, form_.ComboBox1, form_.ComboBox2};
    }

    TForm1& form_;
    QPointer<QWidget> focus_;
};

TForm1::TForm1(std::unique_ptr<platform::SerialDevice> device, platform::SleepMs sleepMs, ToolHooksTap tap,
               QWidget* parent)
    : QWidget(parent),
      device_(std::move(device)),
      hooks_(tap ? tap(windowHooks(std::move(sleepMs))) : windowHooks(std::move(sleepMs))),
      errors_(this),
      link_(*device_, addressToolLinkPolicy(hooks_), [this](const std::string& DANE) { TELEGRAM(DANE); }),
      procedures_(link_, hooks_, windowSide())
{
    setWindowTitle(QStringLiteral("ZELK 1.0 ENUMERATION SOFTWARE"));
    setWindowIcon(QPixmap::fromImage(widgets::artwork::addressToolIcon()));
    setFixedSize(kClientSize);
    gui::paintWindowBackground(this);
    gui::centreOnScreen(this, Qt::Horizontal | Qt::Vertical);

    createControls();
    bindEvents();
    FormCreate();
}

TForm1::~TForm1() = default;

// Created in this order so that the picture lies under everything made after it.
void TForm1::createControls()
{
    using gui::place;
    Label7 = place<QLabel>(this, {.place = {328, 12, 147, 16},
                                  .text = QStringLiteral("COMM PORT NUMBER:"),
                                  .font = boldItalic(13),
                                  .textColour = Qt::white});

    // Drawn at its natural size from its top-left corner; what lies beyond the area is cut off.
    Image1 = place<QLabel>(this, {.place = {-24, 32, 896, 528}});
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(QPixmap::fromImage(widgets::artwork::modulesPicture()));

    // "Arial Black" is rarely installed outside Windows; bold Liberation Sans stands in for it.
    Label1 = place<QLabel>(this, {.place = {624, 48, 0, 0},
                                  .font = gui::arialFont(15, gui::Bold, QStringLiteral("Arial Black")),
                                  .textColour = Qt::black});
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    ComboBox1 = place<QComboBox>(this, {.place = {479, 8, 65, 23}});
    ComboBox1->addItems(gui::portNames());
    ComboBox1->setCurrentIndex(0);

    Button2 = place<QPushButton>(this, button({16, 520, 840, 25}, "AUTOMATIC  ENUMETARION  START", 16));
    Button1 = place<QPushButton>(this, button({8, 56, 353, 25}, "SINGLE ZELK 1.0 ENUMERATION", 16));

    // The field can be typed in, but only an entry of the list counts, and typing never adds one.
    ComboBox2 = place<QComboBox>(this, {.place = {8, 88, 56, 26}, .font = boldItalic(16), .textColour = Qt::black});
    ComboBox2->setEditable(true);
    ComboBox2->setInsertPolicy(QComboBox::NoInsert);
    ComboBox2->addItems(numberedNames(QString(), kUnitNumberCount, 2));
    ComboBox2->setCurrentIndex(kSecondUnitNumber);

    Button3 = place<QPushButton>(this, button({16, 416, 112, 26}, "WAKE UP ON", 15));
    Button4 = place<QPushButton>(this, button({16, 384, 112, 26}, "WAKE UP OFF", 15));

    plCircleShape1 = place<widgets::CircleLamp>(this, {.place = {16, 488, 31, 24}});
    plCircleShape2 = place<widgets::CircleLamp>(this, {.place = {53, 488, 31, 24}});
    for (widgets::CircleLamp* lamp : {plCircleShape1, plCircleShape2}) {
        lamp->setFillColour(lampColour(LampColour::White));
        lamp->setShadowOffset(2);
    }

    // The blanks put "Rx" over the receive lamp and "Tx" over the transmit lamp; the desktop's
    // usual font is too wide for that, so a small Arial is asked for.
    Label2 = place<QLabel>(this, {.place = {22, 466, 48, 15},
                                  .text = QStringLiteral("Rx        Tx"),
                                  .font = gui::arialFont(kLampCaptionPixels, gui::Plain)});

    Timer1 = new QTimer(this);
    Timer1->setInterval(kWakeUpIntervalMs);

    gui::chainTabOrder({ComboBox1, Button2, Button1, ComboBox2, Button3, Button4});
    ComboBox1->setFocus();
}

void TForm1::bindEvents()
{
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Image1->installEventFilter(this);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Image1 && event->type() == QEvent::MouseButtonRelease)
        Image1Click();
    return QWidget::eventFilter(watched, event);
}

ToolHooks TForm1::windowHooks(platform::SleepMs sleepMs)
{
    return {
        [this](LampColour colour) { plCircleShape2->setFillColour(lampColour(colour)); },
        [this](LampColour colour) { plCircleShape1->setFillColour(lampColour(colour)); },
        [] { gui::pumpEvents(); },
        std::move(sleepMs),
    };
}

WindowSide TForm1::windowSide()
{
    return {
        [this] { return ComboBox1->currentText().toStdString(); },
        [this] { return selectedUnitEntry(); },
        [this](const std::string& text) { appendResult(text); },
        [this] { clearResult(); },
    };
}

std::optional<std::string> TForm1::selectedUnitEntry() const
{
    // A hand-edited field selects the entry it spells exactly, and nothing otherwise.
    const int index = ComboBox2->findText(ComboBox2->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        return std::nullopt;
    return ComboBox2->itemText(index).toStdString();
}

void TForm1::appendResult(const std::string& text)
{
    Label1->setText(Label1->text() + QString::fromStdString(text));
    Label1->adjustSize();
}

void TForm1::clearResult()
{
    Label1->clear();
    Label1->adjustSize();
}

void TForm1::showMode()
{
    const bool wakeUpMode = Timer1->isActive();
    Button1->setEnabled(!wakeUpMode);
    Button2->setEnabled(!wakeUpMode);
}

void TForm1::runEnumeration(Exchange (AddressProcedures::*procedure)())
{
    gui::guarded(errors_, [&] {
        // A click that reaches us from an event pump inside a running exchange is not a start.
        if (procedures_.exchangeRunning())
            return;
        const EnumerationLock lock(*this);
        (procedures_.*procedure)();
    });
}

void TForm1::TELEGRAM(const std::string&)
{
}

void TForm1::FormCreate()
{
    // The link's port starts closed (COM_OTWIERANIE 0), so there is nothing left to set here.
}

void TForm1::Button1Click()
{
    runEnumeration(&AddressProcedures::singleEnumeration);
}

void TForm1::Button2Click()
{
    runEnumeration(&AddressProcedures::automaticEnumeration);
}

void TForm1::Button3Click()
{
    gui::guarded(errors_, [this] {
        // Pressing it again while the timer runs changes nothing; a restart would delay the tick.
        if (!Timer1->isActive())
            Timer1->start();
        Button2->setEnabled(false);
        Button1->setEnabled(false);
    });
}

void TForm1::Button4Click()
{
    gui::guarded(errors_, [this] {
        Timer1->stop();
        Button2->setEnabled(true);
        Button1->setEnabled(true);
    });
}

void TForm1::Timer1Timer()
{
    gui::guarded(errors_, [this] { procedures_.wakeUpTick(); });
}

void TForm1::Image1Click()
{
}

} // namespace zelk::packaddr
