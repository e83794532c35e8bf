#pragma once
// The monitor's window: the unit selector with its port list, the instruments that show the
// chosen unit, the detailed report and its saving. It owns the program's one serial device, bus
// link, telemetry store, poll state and error presentation; the routines below keep the product's
// names and forward to the shared layers.

#include "packview/instruments.h"
#include "packview/poll_cycle.h"
#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telemetry_store.h"
#include "platform/serial_device.h"
#include "platform/sleep.h"
#include "telegram/bus_link.h"
#include "ui/gui/error_presenter.h"

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QShowEvent;
class QTimer;

namespace zelk::widgets {
class BarMeter;
class LedBar;
class NeedleGauge;
class PieProgress;
class RotarySelector;
} // namespace zelk::widgets

namespace zelk::packview {

inline constexpr int kClientWidth = 889;
inline constexpr int kClientHeight = 658;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Builds the window and its controls over device (the system's serial ports in the program;
    // a fake or a pseudo-terminal in tests), then runs FormCreate. sleepMs is the poll tick's
    // pause before it reads the answer. Opens no port and sends nothing.
    explicit TForm1(std::unique_ptr<platform::SerialDevice> device,
                    platform::SleepMs sleepMs = platform::systemSleepMs, QWidget* parent = nullptr);
    ~TForm1() override;

    // The controls, in the product's order.
    QPushButton* Button1;   // "+": selector one step up
    QPushButton* Button2;   // "Save raport to file"
    QPushButton* Button3;   // "-": selector one step down
    QComboBox* ComboBox1;   // port names COM1 to COM99
    QLabel* Image1;         // decoration
    QLabel* Label1;         // current as text
    QLabel* Label2;         // "SOC"
    QLabel* Label3;         // unit number and identifier
    QLabel* Label4;         // capacity
    QLabel* Label5;         // voltage
    QPlainTextEdit* Memo1;  // the detailed report
    widgets::BarMeter* pcb_temp;
    widgets::BarMeter* cell_temp;
    QLabel* Label7;         // "PORT:"
    QLabel* Label8;         // "ZELK number:"
    widgets::NeedleGauge* amperomierz;
    // Asks for the report's file name; nothing when the user cancels. Replaceable for tests.
    std::function<std::optional<QString>()> SaveDialog1;
    widgets::PieProgress* soc_pie;
    QPushButton* ToggleBox1; // "Detailed raport", a two-state button
    widgets::LedBar* Volt;
    widgets::RotarySelector* pokretlo;
    QTimer* Timer1;

    // The moment the report's first line shows; the clock of the system unless a test fixes it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

    // Event handlers. Each catches at its boundary and shows an error through errors().
    void FormCreate();
    void FormShow();
    void pokretloChange();
    void Button1Click();
    // Opens the save dialog once the handler that got the click (perhaps a tick) has returned.
    void Button2Click();
    void Button3Click();
    void Timer1Timer();

    // The program's routines.
    bool COM_OPEN(const std::string& ID);
    void WYSLIJ_LINIE(std::string_view LINIA);
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE);
    // Shows unit NUMER (0 to 20) on the instruments and labels; writes the detailed report when
    // "Detailed raport" is down in the silent poll step. RangeCheckError outside the store.
    void AKUALIZUJ(std::int32_t NUMER);

    // The window's state, for the tests and the snapshot tool.
    telegram::BusLink& link() { return link_; }
    TelemetryStore& store() { return store_; }
    PollState& poll() { return poll_; }
    gui::ErrorPresenter& errors() { return errors_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void createControls();
    void setUpInstruments();
    void setKeyboardOrder();
    // The body of pokretloChange, which also runs itself again after a failed opening.
    void selectorChanged();
    // The body of "+" and "-".
    void stepSelector(int step);
    void writeReport(std::int32_t NUMER);
    // Asks for the file name and saves, unless a tick is running: then it waits for the tick.
    void openSaveDialog();
    void saveReport();

    std::unique_ptr<platform::SerialDevice> device_;
    TelemetryStore store_;
    PollState poll_;
    telegram::BusLink link_;
    gui::ErrorPresenter errors_;
    PollHooks pollHooks_;
    bool placed_ = false;
    int ticksRunning_ = 0;     // ticks in progress, nested ones included
    bool saveWaiting_ = false; // "Save raport to file" clicked during a tick
};

} // namespace zelk::packview
