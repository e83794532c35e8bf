// The address tool's window on the simulated bus, over a real pseudo-terminal: what the buttons
// and the wake-up timer put on the wire, what the modules end up numbered, what the result text,
// the lamps, the buttons and the error box show.
#include "packaddr/unit1.h"

#include "packsim/simulated_bus.h"
#include "platform/serial_device.h"
#include "ui/widgets/circle_lamp.h"
#include "telegram/hex.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <thread>

namespace zelk::packaddr {
namespace {

using namespace std::chrono_literals;
using packaddr::LampColour;
using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

constexpr const char* kPort = "COM7";
constexpr const char* kMissingPort = "COM98";

int visibleMessageBoxes()
{
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
        count += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
    return count;
}

std::string toStd(const QString& text)
{
    return text.toStdString();
}

// The window on a bus of simulated modules. The window's pauses are paced by the simulator:
// each one first waits until the simulator has read every request sent so far, then pauses for
// real only when the last request was answered (so the answer is on the line in full before the
// read, as at real timing). Silent requests cost no waiting, so a search of the whole bus takes
// a second or two instead of 13.
class WindowOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.start();
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(kPort));
        form.show();
    }

    void TearDown() override
    {
        bus.stop();
        if (QMessageBox* box = form.errors().box())
            box->close();
    }

    void addModules(std::initializer_list<std::uint16_t> identifiers)
    {
        for (std::uint16_t identifier : identifiers)
            bus.addModule(packsim::fixedModule(identifier, 0));
    }

    // Every lamp change as the lamp then shows it, and every event pump, in order.
    ToolHooks recorded(ToolHooks hooks)
    {
        hooks.setTxLamp = [this, original = hooks.setTxLamp](LampColour colour) {
            if (colour == LampColour::Red)
                ++sent;
            original(colour);
            events.push_back(form.plCircleShape2->fillColour() == QColor(255, 0, 0) ? "tx red" : "tx white");
        };
        hooks.setRxLamp = [this, original = hooks.setRxLamp](LampColour colour) {
            original(colour);
            events.push_back(form.plCircleShape1->fillColour() == QColor(255, 0, 0) ? "rx red" : "rx white");
        };
        hooks.pumpEvents = [this, original = hooks.pumpEvents] {
            events.push_back("pump");
            if (duringPump)
                duringPump();
            original();
        };
        return hooks;
    }

    void pace(std::uint32_t milliseconds)
    {
        bus.waitForRequests(sent, 2s);
        const std::vector<packsim::SeenRequest> seen = bus.requests();
        if (!seen.empty() && seen.back().answers > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

    void clearRequests()
    {
        bus.clearRequests();
        sent = 0;
    }

    // The telegrams the simulator received, as upper-case digit pairs.
    Events requestTexts() const
    {
        Events texts;
        for (const packsim::SeenRequest& request : bus.requests())
            texts.push_back(telegram::toHexText(request.bytes));
        return texts;
    }

    std::uint8_t unitOf(std::uint16_t identifier) const
    {
        for (std::size_t i = 0; i < bus.moduleCount(); ++i) {
            if (bus.module(i).identifier == identifier)
                return bus.module(i).unit;
        }
        ADD_FAILURE() << "no module " << identifier;
        return 0;
    }

    bool enumerationButtonsEnabled() const { return form.Button1->isEnabled() && form.Button2->isEnabled(); }
    bool allControlsEnabled() const
    {
        return enumerationButtonsEnabled() && form.Button3->isEnabled() && form.Button4->isEnabled()
               && form.ComboBox1->isEnabled() && form.ComboBox2->isEnabled();
    }

    testing::PrivatePortDirectory directory;
    packsim::SimulatedBus bus {packsim::BusOptions {kPort, {}, {}}};
    std::size_t sent = 0;
    Events events;
    std::function<void()> duringPump;
    TForm1 form {platform::makeSystemSerialDevice(), [this](std::uint32_t milliseconds) { pace(milliseconds); },
                 [this](ToolHooks hooks) { return recorded(std::move(hooks)); }};
};

TEST_F(WindowOnBus, automaticEnumerationOfAnEmptyBusSendsEveryProbeOnce)
{
    QTest::mouseClick(form.Button2, Qt::LeftButton);

    Events probes;
    for (int HH = 0; HH < 256; ++HH)
        probes.push_back("8080" + telegram::hexByte(static_cast<std::uint8_t>(HH)) + "00FF0001");
    EXPECT_EQ(requestTexts(), probes);
    EXPECT_EQ(toStd(form.Label1->text()), "\r\nDONE!!!");
    EXPECT_TRUE(allControlsEnabled());
    EXPECT_EQ(form.plCircleShape2->fillColour(), QColor(255, 255, 255));
    EXPECT_FALSE(form.errors().isShowing());
}

struct NumberingCase {
    const char* name;
    std::vector<std::uint16_t> modules; // in the order they sit on the bus
    Events answeredProbes;
    std::vector<std::pair<std::uint16_t, int>> unitsGiven; // identifier, unit number
    std::string result;
};

// Rows print as their names in test listings.
void PrintTo(const NumberingCase& row, std::ostream* out)
{
    *out << row.name;
}

class AutomaticEnumerationOnBus : public WindowOnBus, public ::testing::WithParamInterface<NumberingCase> {};

TEST_P(AutomaticEnumerationOnBus, numbersEveryModuleInOrderOfIdentifier)
{
    const NumberingCase& c = GetParam();
    for (std::uint16_t identifier : c.modules)
        bus.addModule(packsim::fixedModule(identifier, 0));

    QTest::mouseClick(form.Button2, Qt::LeftButton);

    Events answeredProbes;
    std::size_t assignments = 0;
    for (const packsim::SeenRequest& request : bus.requests()) {
        const bool probe = request.bytes.size() == 7 && request.bytes[5] == 0x00;
        assignments += probe ? 0 : 1;
        if (probe && request.answers > 0)
            answeredProbes.push_back(telegram::toHexText(request.bytes));
    }
    EXPECT_EQ(answeredProbes, c.answeredProbes);
    EXPECT_EQ(assignments, 256 * c.answeredProbes.size());
    for (const auto& [identifier, unit] : c.unitsGiven)
        EXPECT_EQ(unitOf(identifier), unit) << "module " << identifier;
    EXPECT_EQ(toStd(form.Label1->text()), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, AutomaticEnumerationOnBus,
    ::testing::Values(
        NumberingCase {"twoModulesSharingAHighByte", {0x01F0, 0x0102}, {"80800100FF0001"},
                       {{0x0102, 1}, {0x01F0, 2}},
                       "No.: 1 ---> bat_id: 258\r\nNo.: 2 ---> bat_id: 496\r\n\r\nDONE!!!"},
        NumberingCase {"theHighestIdentifier", {0xFFFF}, {"8080FF00FF0001"}, {{0xFFFF, 1}},
                       "No.: 1 ---> bat_id: 65535\r\n\r\nDONE!!!"},
        NumberingCase {"lowestAndHighestTogether", {0xFFFF, 0x0000}, {"80800000FF0001", "8080FF00FF0002"},
                       {{0x0000, 1}, {0xFFFF, 2}},
                       "No.: 1 ---> bat_id: 0\r\nNo.: 2 ---> bat_id: 65535\r\n\r\nDONE!!!"}),
    [](const ::testing::TestParamInfo<NumberingCase>& row) { return std::string(row.param.name); });

struct SingleCase {
    const char* name;
    std::vector<std::uint16_t> modules;
    int unitEntry; // index in the number list
    Events requests;
    std::string result;
};

void PrintTo(const SingleCase& row, std::ostream* out)
{
    *out << row.name;
}

class SingleEnumerationOnBus : public WindowOnBus, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SingleEnumerationOnBus, numbersTheModuleThatAnswersWithTheChosenNumber)
{
    const SingleCase& c = GetParam();
    for (std::uint16_t identifier : c.modules)
        bus.addModule(packsim::fixedModule(identifier, 0));
    form.ComboBox2->setCurrentIndex(c.unitEntry);

    QTest::mouseClick(form.Button1, Qt::LeftButton);

    EXPECT_EQ(requestTexts(), c.requests);
    EXPECT_EQ(toStd(form.Label1->text()), c.result);
    if (!c.modules.empty()) {
        EXPECT_EQ(unitOf(c.modules.front()), c.unitEntry + 1);
    }
    EXPECT_TRUE(allControlsEnabled());
    EXPECT_FALSE(form.errors().isShowing());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SingleEnumerationOnBus,
    ::testing::Values(
        SingleCase {"unitSixteenIsWrittenAsHexTen", {0x0123}, 15, {"8001", "80800123FFFF10"},
                    "No.: 16 ---> bat_id: 291\r\n\r\nDONE!!!"},
        SingleCase {"unitTwoToIdentifier0123", {0x0123}, 1, {"8001", "80800123FFFF02"},
                    "No.: 2 ---> bat_id: 291\r\n\r\nDONE!!!"},
        SingleCase {"identifierWithFramingValues", {0xACAD}, 3, {"8001", "8080ACADFFFF04"},
                    "No.: 4 ---> bat_id: 44205\r\n\r\nDONE!!!"},
        SingleCase {"nobodyAnswers", {}, 1, {"8001"}, "\r\nDONE!!!"}),
    [](const ::testing::TestParamInfo<SingleCase>& row) { return std::string(row.param.name); });

TEST_F(WindowOnBus, lampsTurnRedWhileSendingAndAtEachFrameStartThenWhiteAgain)
{
    addModules({0x0123});
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    // Each lamp change is followed by a pump, so it shows at once.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] != "pump") {
            ASSERT_LT(i + 1, events.size());
            EXPECT_EQ(events[i + 1], "pump") << "after event " << i << " (" << events[i] << ")";
        }
    }
    Events lamps;
    std::copy_if(events.begin(), events.end(), std::back_inserter(lamps), [](const std::string& e) { return e != "pump"; });
    const Events expected {
        "tx red", "tx white",  // identity request
        "rx red", "rx white",  // its answer: one frame start, then the read ends
        "tx red", "tx white",  // number assignment
        "rx red", "rx white",  // its answer
    };
    EXPECT_EQ(lamps, expected);

    events.clear();
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "tx white") << "automatic enumeration ends with the Tx lamp white";
    EXPECT_EQ(form.plCircleShape1->fillColour(), QColor(255, 255, 255));
    EXPECT_EQ(form.plCircleShape2->fillColour(), QColor(255, 255, 255));
}

TEST_F(WindowOnBus, wakeUpModeSendsTheIdentityRequestEveryTickWithTheEnumerationButtonsLocked)
{
    addModules({0x0123});
    form.Label1->setText("earlier result");

    QTest::mouseClick(form.Button3, Qt::LeftButton);
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_FALSE(form.Button1->isEnabled());
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_TRUE(form.Button3->isEnabled());
    EXPECT_TRUE(form.Button4->isEnabled());

    // The timer's interval is the window's tests' (300 ms); here the ticks' traffic counts.
    Events labelAtTicks;
    QObject::connect(form.Timer1, &QTimer::timeout, [&] { labelAtTicks.push_back(toStd(form.Label1->text())); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus.requests().size() >= 2; }, 10000)) << "fewer than two ticks";
    QTest::mouseClick(form.Button4, Qt::LeftButton);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_TRUE(allControlsEnabled());

    // Every tick's request has reached the simulator: none is still on its way to be counted
    // after the wake-up mode is off.
    const std::size_t ticked = labelAtTicks.size();
    ASSERT_TRUE(bus.waitForRequests(ticked, 5s));
    const std::vector<packsim::SeenRequest> ticks = bus.requests();
    EXPECT_EQ(ticks.size(), ticked) << "one identity request a tick";
    for (const packsim::SeenRequest& tick : ticks)
        EXPECT_EQ(telegram::toHexText(tick.bytes), "8001");
    EXPECT_EQ(labelAtTicks, Events(labelAtTicks.size(), "")) << "the result text stays empty";
    EXPECT_EQ(form.Label1->text(), "");

    // Two intervals and more without a tick: the timer is off, not late.
    QTest::qWait(700);
    EXPECT_EQ(labelAtTicks.size(), ticked) << "no tick after wake-up off";
    EXPECT_EQ(bus.requests().size(), ticked) << "no request after wake-up off";
    EXPECT_FALSE(form.errors().isShowing());
}

TEST_F(WindowOnBus, aMissingPortSendsNothingAndShowsNothing)
{
    addModules({0x0123});
    form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(kMissingPort));

    form.Label1->setText("earlier result");
    QTest::mouseClick(form.Button2, Qt::LeftButton);
    EXPECT_EQ(form.Label1->text(), "earlier result") << "automatic enumeration leaves the text";

    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_EQ(form.Label1->text(), "") << "single enumeration empties it first";

    QTest::mouseClick(form.Button3, Qt::LeftButton);
    QTest::qWait(700);
    EXPECT_TRUE(form.Timer1->isActive()) << "the timer keeps running";
    QTest::mouseClick(form.Button4, Qt::LeftButton);

    EXPECT_TRUE(bus.requests().empty());
    EXPECT_EQ(form.Label1->text(), "");
    EXPECT_FALSE(form.errors().isShowing());
    EXPECT_EQ(visibleMessageBoxes(), 0);
    EXPECT_EQ(form.link().port().COM_OTWIERANIE(), 0);
}

TEST_F(WindowOnBus, nothingElseStartsAnExchangeWhileAnEnumerationRuns)
{
    addModules({0x0102});
    std::vector<bool> controlsEnabled;
    int attempts = 0;
    duringPump = [&] {
        controlsEnabled.push_back(form.Button1->isEnabled() || form.Button2->isEnabled() || form.Button3->isEnabled()
                                  || form.Button4->isEnabled() || form.ComboBox1->isEnabled()
                                  || form.ComboBox2->isEnabled());
        if (attempts++ % 97 != 0) // now and then, not at every pump
            return;
        QTest::mouseClick(form.Button1, Qt::LeftButton);
        QTest::mouseClick(form.Button3, Qt::LeftButton);
        form.Button1Click(); // as a click queued before the lock would arrive
        form.Button2Click();
        form.Timer1Timer();
    };

    QTest::mouseClick(form.Button2, Qt::LeftButton);
    duringPump = nullptr;

    EXPECT_EQ(std::count(controlsEnabled.begin(), controlsEnabled.end(), true), 0);
    EXPECT_GT(attempts, 1);
    EXPECT_EQ(bus.requests().size(), 256u + 256u) << "one probe per high byte, one scan of low bytes";
    EXPECT_EQ(toStd(form.Label1->text()), "No.: 1 ---> bat_id: 258\r\n\r\nDONE!!!");
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_TRUE(allControlsEnabled());
}

TEST_F(WindowOnBus, anEnumerationStartedInWakeUpModeLeavesTheModeAsItWas)
{
    // Wake-up mode locks the enumeration buttons; a click that was already queued still runs.
    QTest::mouseClick(form.Button3, Qt::LeftButton);
    form.Button2Click();

    const Events requests = requestTexts();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "8001"), 0) << "no tick inside the enumeration";
    EXPECT_EQ(requests.size(), 256u);
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_FALSE(form.Button1->isEnabled());
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_TRUE(form.Button3->isEnabled());
    EXPECT_TRUE(form.Button4->isEnabled());

    QTest::mouseClick(form.Button4, Qt::LeftButton);
    EXPECT_TRUE(allControlsEnabled());
}

TEST_F(WindowOnBus, anUnusableIdentifierOrNumberEndsTheSingleEnumerationInOneErrorBox)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
    };
    const Case cases[] = {
        {"number field edited by hand",
         [&] {
             form.ComboBox2->lineEdit()->setText("7x");
         },
         "No unit number is selected: choose one of 01 to 16 from the list"},
        // The reader writes only hexadecimal digits, so the identifier's conversion error is
        // raised where it would be, at the read's end.
        {"identifier not hexadecimal",
         [&] {
             duringPump = [&] {
                 if (events.size() >= 2 && events[events.size() - 2] == "rx white")
                     throw ConversionError("G1");
             };
         },
         "\"G1\" is an invalid integer"},
    };
    addModules({0x0123});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRequests();
        form.ComboBox2->setCurrentIndex(1);
        c.arrange();

        QTest::mouseClick(form.Button1, Qt::LeftButton);
        duringPump = nullptr;

        EXPECT_EQ(requestTexts(), Events {"8001"}) << "nothing sent after the identity request";
        EXPECT_EQ(form.Label1->text(), "") << "no DONE";
        ASSERT_TRUE(form.errors().isShowing());
        EXPECT_EQ(form.errors().box()->text(), c.message);
        EXPECT_EQ(visibleMessageBoxes(), 1);
        EXPECT_TRUE(allControlsEnabled()) << "the window stays usable";
        form.errors().box()->close();
        QTest::qWait(10);
    }
}

// A line whose far end the test plays, for answers no module would give.
class WindowOnRawLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        form.ComboBox1->setCurrentIndex(form.ComboBox1->findText(kPort));
        form.show();
    }

    testing::PrivatePortDirectory directory;
    testing::PtyLine line {directory, kPort};
    Bytes requestBytes;
    Bytes answer;
    TForm1 form {platform::makeSystemSerialDevice(), [this](std::uint32_t milliseconds) {
                     // The far end answers the identity request during the pause that follows it.
                     if (!requestBytes.empty())
                         return;
                     requestBytes = line.receive(5);
                     line.send(answer);
                     std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(milliseconds, 20)));
                 }};
};

TEST_F(WindowOnRawLine, anAnswerTooShortToHoldTheIdentifierCountsAsNone)
{
    answer = {0xAC, 0x80, 0x01, 0x00, 0x21, 0x01}; // text "AC8001002101": the low byte is missing
    QTest::mouseClick(form.Button1, Qt::LeftButton);

    EXPECT_EQ(requestBytes, telegram::frameOf("8001"));
    EXPECT_TRUE(line.receive(0, 100).empty()) << "no number assignment";
    EXPECT_EQ(toStd(form.Label1->text()), "\r\nDONE!!!");
    EXPECT_FALSE(form.errors().isShowing());
}

} // namespace
} // namespace zelk::packaddr
