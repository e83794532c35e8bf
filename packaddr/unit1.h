#pragma once
// The address tool's window: the port and number lists, the four buttons, the result text, the
// Rx and Tx lamps and the wake-up timer, wired to the bus link and the address procedures.

#include "packaddr/address_procedures.h"
#include "ui/gui/error_presenter.h"
#include "platform/serial_device.h"
#include "platform/sleep.h"
#include "telegram/bus_link.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

namespace zelk::widgets {
class CircleLamp;
}

namespace zelk::packaddr {

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Given the window's own hooks, the hooks the link and procedures use instead (a test's way
    // to watch or pace them); chosen once, at construction.
    using ToolHooksTap = std::function<ToolHooks(ToolHooks windowHooks)>;

    // Builds the window and its controls over device (the system's serial ports in the program;
    // a fake or a pseudo-terminal in tests), pausing with sleepMs; tap, when given, sees the
    // hooks after sleepMs was put in. Opens no port and sends nothing.
    explicit TForm1(std::unique_ptr<platform::SerialDevice> device,
                    platform::SleepMs sleepMs = platform::systemSleepMs, ToolHooksTap tap = {},
                    QWidget* parent = nullptr);
    ~TForm1() override;

    // The shared open, writer and reader under the window's names; the procedures use the same link.
    bool COM_OPEN(const std::string& ID) { return link_.COM_OPEN(ID); }
    void WYSLIJ_LINIE(std::string_view LINIA) { link_.WYSLIJ_LINIE(LINIA); }
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE) { return link_.READ_COMM(HCOMMDEV, BUF_SIZE); }
    // Receives every finished telegram; this tool reads answers from the kept text instead, so
    // it does nothing.
    void TELEGRAM(const std::string& DANE);

    // Event handlers. Each catches at its boundary and shows what went wrong in the error box.
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Timer1Timer();
    void Image1Click();

    // The controls, under the names the window was designed with.
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QComboBox* ComboBox2 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label7 = nullptr;
    widgets::CircleLamp* plCircleShape1 = nullptr;
    widgets::CircleLamp* plCircleShape2 = nullptr;
    QTimer* Timer1 = nullptr;

    // The window's parts, for the tests and the benchmarks.
    telegram::BusLink& link() { return link_; }
    AddressProcedures& procedures() { return procedures_; }
    gui::ErrorPresenter& errors() { return errors_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class EnumerationLock;

    void createControls();
    void bindEvents();
    ToolHooks windowHooks(platform::SleepMs sleepMs);
    WindowSide windowSide();
    std::optional<std::string> selectedUnitEntry() const;
    void appendResult(const std::string& text);
    void clearResult();
    // Enumeration buttons follow the wake-up mode: usable only while the timer is off.
    void showMode();
    // Runs an enumeration with every control that could start or steer a bus exchange locked.
    void runEnumeration(Exchange (AddressProcedures::*procedure)());

    // Declared in the order they are built: the link stands on the device and the hooks (the
    // lamps, the event pump and the pause it shares with the procedures), the procedures on
    // the link.
    std::unique_ptr<platform::SerialDevice> device_;
    ToolHooks hooks_;
    gui::ErrorPresenter errors_;
    telegram::BusLink link_;
    AddressProcedures procedures_;
};

} // namespace zelk::packaddr
