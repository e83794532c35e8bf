// The address tool's window, offscreen, on the simulated bus over a real pseudo-terminal, when the
// line goes away in the middle of a whole-bus search: the search must run to its end without
// hanging, the window must stay usable, and a search once the line is back must number the bus.

#include "packaddr/unit1.h"

#include "packsim/simulated_bus.h"
#include "platform/serial_device.h"
#include "ui/widgets/circle_lamp.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>

namespace zelk::packaddr {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPort = "COM7";
// Telegrams sent before the line goes: the probes for high bytes 0 and 1, the 256 number
// assignments after the answered one, then probes up to high byte 0x2B.
constexpr std::size_t kTelegramsBeforeHangUp = 300;

// The window's pauses are paced by the simulator, as in the address tool's own bus tests: each
// waits until the simulator has read every telegram sent so far, and pauses for real only after
// an answered one, so a search takes seconds instead of minutes. On a hung-up line there is
// nobody to wait for, and the pauses cost nothing.
class AddressToolOnFailingLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.addModule(packsim::fixedModule(0x0102, 0));
        bus.addModule(packsim::fixedModule(0x8001, 0));
        bus.start();
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(kPort));
        form.show();
    }

    void TearDown() override { bus.stop(); }

    void pace(std::uint32_t milliseconds)
    {
        if (bus.hungUp() || !bus.waitForRequests(sent, 2s))
            return;
        const std::vector<packsim::SeenRequest> seen = bus.requests();
        if (!seen.empty() && seen.back().answers > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    bool allControlsEnabled() const
    {
        return form.Button1->isEnabled() && form.Button2->isEnabled() && form.Button3->isEnabled()
               && form.Button4->isEnabled() && form.ComboBox1->isEnabled() && form.ComboBox2->isEnabled();
    }

    std::uint8_t unitOf(std::size_t module) const { return bus.module(module).unit; }

    testing::PrivatePortDirectory directory;
    packsim::SimulatedBus bus {packsim::BusOptions {kPort, {}, {}}};
    std::size_t sent = 0;
    std::size_t hangUpAfter = kTelegramsBeforeHangUp;
    // Hangs the line up as the telegram numbered hangUpAfter starts.
    ToolHooks hangingUp(ToolHooks hooks)
    {
        hooks.setTxLamp = [this, original = hooks.setTxLamp](LampColour colour) {
            if (colour == LampColour::Red && ++sent == hangUpAfter)
                bus.hangUp();
            original(colour);
        };
        return hooks;
    }

    TForm1 form {platform::makeSystemSerialDevice(), [this](std::uint32_t milliseconds) { pace(milliseconds); },
                 [this](ToolHooks hooks) { return hangingUp(std::move(hooks)); }};
};

TEST_F(AddressToolOnFailingLine, searchRunsToDoneWhenTheLineHangsUpAndASearchAfterItsReturnNumbersTheBus)
{
    QTest::mouseClick(form.Button2, Qt::LeftButton);

    ASSERT_TRUE(bus.hungUp());
    EXPECT_EQ(bus.requests().size(), kTelegramsBeforeHangUp - 1) << "the last telegram met the closed line";
    EXPECT_EQ(sent, 256u + 256u) << "every probe was still sent, into the closed line";
    EXPECT_EQ(form.Label1->text().toStdString(), "No.: 1 ---> bat_id: 258\r\n\r\nDONE!!!");
    EXPECT_EQ(unitOf(0), 1);
    EXPECT_EQ(unitOf(1), 0) << "its probe came after the line went";
    EXPECT_TRUE(allControlsEnabled());
    EXPECT_EQ(form.plCircleShape2->fillColour(), QColor(255, 255, 255));
    EXPECT_FALSE(form.errors().isShowing()) << form.errors().firstMessage().toStdString();

    bus.restore();
    bus.clearRequests();
    sent = 0;
    hangUpAfter = 0;
    QTest::mouseClick(form.Button2, Qt::LeftButton);

    EXPECT_EQ(form.Label1->text().toStdString(),
              "No.: 1 ---> bat_id: 258\r\nNo.: 2 ---> bat_id: 32769\r\n\r\nDONE!!!");
    EXPECT_EQ(unitOf(0), 1);
    EXPECT_EQ(unitOf(1), 2);
    EXPECT_EQ(bus.requests().size(), 256u + 2 * 256u) << "two answered probes, a scan of low bytes each";
    EXPECT_TRUE(allControlsEnabled());
    EXPECT_FALSE(form.errors().isShowing()) << form.errors().firstMessage().toStdString();
}

} // namespace
} // namespace zelk::packaddr
