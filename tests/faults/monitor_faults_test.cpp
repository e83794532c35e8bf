// The monitor's window, offscreen, polling the simulated bus over a real pseudo-terminal while the
// modules answer badly: cut short, late, twice, with stray bytes behind, two at once, or changed
// on the way; and while the line hangs up in the middle of a sweep. Polling must go on through all
// of it, errors must reach the user in the one error box, and the window must stay usable.
//
// The ticks are driven one after the other instead of by the 500 ms timer; the 100 ms answer
// window between a request and its read is the real one, so answers arrive late or in time as
// they would on the bench.

#include "packsim/simulated_bus.h"
#include "packview/unit1.h"
#include "ui/gui/error_presenter.h"
#include "ui/widgets/rotary_selector.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::packview {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPort = "COM7";
// Unit numbers a sweep asks when unit 16 is not on the bus.
constexpr int kSweepTicks = 16;
// Far beyond a tick's 100 ms answer window: a tick that takes longer is stuck, not slow.
constexpr auto kStuckTick = 2s;

int visibleMessageBoxes()
{
    int boxes = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(window) && window->isVisible())
            ++boxes;
    return boxes;
}

// A module of fixed values at a unit number, with the faults its answers suffer.
packsim::Module moduleAt(std::uint16_t identifier, std::uint8_t unit, std::vector<std::string> faults = {})
{
    packsim::Module module = packsim::fixedModule(identifier, unit);
    for (const std::string& fault : faults)
        module.faults.push_back(packsim::parseFault(fault).rule);
    return module;
}

// The bytes of a hex-spaced log text ("AC 81 01 ...").
Bytes bytesOf(const std::string& spaced)
{
    Bytes bytes;
    std::istringstream in(spaced);
    std::string pair;
    while (in >> pair)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return bytes;
}

class MonitorOnFaultyBus : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void TearDown() override
    {
        form.reset();
        bus.stop();
        QLocale::setDefault(savedLocale);
    }

    // Starts the bus with modules, builds the window on the system's ports and turns the knob
    // from OFF to unit 1 with "+", which opens the port. The timer is stopped: the test ticks.
    void startPolling(const std::vector<packsim::Module>& modules)
    {
        for (const packsim::Module& module : modules)
            bus.addModule(module);
        bus.start();
        form = std::make_unique<TForm1>(platform::makeSystemSerialDevice(), [this](std::uint32_t ms) {
            ++answerWindows;
            if (duringAnswerWindow)
                duringAnswerWindow(answerWindows);
            platform::systemSleepMs(ms);
        });
        form->show();
        form->ComboBox1->setCurrentText(QString::fromLatin1(kPort));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        ASSERT_EQ(form->pokretlo->index(), 1);
        ASSERT_EQ(form->link().port().COM_OTWIERANIE(), 1);
        form->Timer1->stop();
    }

    // Runs count ticks; fails the test when one of them is stuck.
    void tick(int count)
    {
        for (int n = 0; n < count; ++n) {
            const auto started = std::chrono::steady_clock::now();
            form->Timer1Timer();
            ASSERT_LT(std::chrono::steady_clock::now() - started, kStuckTick) << "tick " << n << " is stuck";
        }
    }

    std::string idOf(int unit) const { return form->store().ID_BAT[static_cast<std::size_t>(unit)]; }

    // The bytes the bus put on the wire in answer to each request, in order, as its log shows them.
    std::vector<Bytes> answersOnWire() const
    {
        std::lock_guard lock(logMutex);
        std::vector<Bytes> answers;
        for (const std::string& line : logLines) {
            const std::size_t answer = line.find("answer in ");
            if (answer != std::string::npos)
                answers.push_back(bytesOf(line.substr(line.find(": ", answer) + 2)));
        }
        return answers;
    }

    QLocale savedLocale;
    zelk::testing::PrivatePortDirectory ports;
    mutable std::mutex logMutex;
    std::vector<std::string> logLines;
    packsim::SimulatedBus bus {packsim::BusOptions {kPort, {}, [this](const std::string& line) {
                                                        std::lock_guard lock(logMutex);
                                                        logLines.push_back(line);
                                                    }}};
    int answerWindows = 0;
    std::function<void(int answerWindow)> duringAnswerWindow;
    std::unique_ptr<TForm1> form;
};

// One identity sweep with one module answering badly and others answering well: where each
// answer ends up in the store.
struct FaultCase {
    const char* name;
    std::vector<packsim::Module> modules;
    std::vector<std::pair<int, std::string>> identifiers; // unit number, ID_BAT after the sweep
};

void PrintTo(const FaultCase& row, std::ostream* out)
{
    *out << row.name;
}

class BadAnswersWhilePolling : public MonitorOnFaultyBus, public ::testing::WithParamInterface<FaultCase> {};

// Whatever the fault, the sweep walks all sixteen numbers and ends, no error box opens, and the
// good answers after a bad one land where they belong.
TEST_P(BadAnswersWhilePolling, pollingGoesOnAndEachAnswerLandsWhereTheWireSaysSilently)
{
    startPolling(GetParam().modules);
    tick(kSweepTicks);

    EXPECT_EQ(form->poll().CO_ROBIC, 2) << "the identity sweep ended";
    EXPECT_EQ(form->poll().NUMER_ZELK, 1);
    for (const auto& [unit, identifier] : GetParam().identifiers)
        EXPECT_EQ(idOf(unit), identifier) << "unit " << unit;
    EXPECT_FALSE(form->errors().isShowing()) << form->errors().firstMessage().toStdString();

    // The next sweep still brings measurements of a well-behaved unit.
    const int goodUnit = GetParam().identifiers.back().first;
    tick(goodUnit);
    EXPECT_DOUBLE_EQ(form->store().VOLTAGE[static_cast<std::size_t>(goodUnit)], 25.9);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadAnswersWhilePolling,
    ::testing::Values(
        // Half a frame and no end byte is no answer; the next start byte begins afresh.
        FaultCase {"truncated", {moduleAt(1001, 1, {"truncate"}), moduleAt(1002, 2)}, {{1, "0000"}, {2, "1002"}}},
        // 150 ms after the request: past this tick's read, in time for the next one, which files
        // it under the number that tick asked.
        FaultCase {"late", {moduleAt(1001, 1, {"late"}), moduleAt(1003, 3)}, {{1, "0000"}, {2, "1001"}, {3, "1003"}}},
        FaultCase {"duplicated", {moduleAt(1001, 1, {"duplicate"}), moduleAt(1002, 2)}, {{1, "1001"}, {2, "1002"}}},
        // Stray bytes after the end byte make the read end outside a frame: the answer is stored
        // but the tick goes on as for a missing one, which is the same next number.
        FaultCase {"garbageBetweenFrames", {moduleAt(1001, 1, {"garbage:bytes=8"}), moduleAt(1002, 2)},
                   {{1, "1001"}, {2, "1002"}}},
        // Two modules set to unit 1 talk at once; on the wire a low bit wins, so the identifiers
        // 0x03E9 and 0x03EA arrive as 0x03E8.
        FaultCase {"collidingAnswers", {moduleAt(1001, 1), moduleAt(1002, 1), moduleAt(1003, 3)},
                   {{1, "1000"}, {3, "1003"}}}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

// Nothing checks the CRC of an answer: a frame with one bit changed is stored as it came.
TEST_F(MonitorOnFaultyBus, corruptedAnswerIsStoredAsItCameWithoutAnError)
{
    startPolling({moduleAt(1001, 1, {"corrupt"}), moduleAt(1002, 2)});
    tick(2);

    const std::vector<Bytes> answers = answersOnWire();
    ASSERT_EQ(answers.size(), 2u);
    const Bytes clean = packsim::frameFor(packsim::fixedModule(1001, 1), 0x01);
    ASSERT_NE(answers[0], clean) << "the fault changed nothing";
    const std::vector<std::string> texts = packsim::textsIn(answers[0]);
    ASSERT_EQ(texts.size(), 1u);
    const std::string& text = texts.front();

    const TelemetryStore& store = form->store();
    EXPECT_EQ(store.ID_BAT[1], std::to_string(*packsim::wordAt(text, 1)));
    EXPECT_EQ(store.CELL_TYPE[1], *packsim::wordAt(text, 0));
    EXPECT_EQ(store.PCB_VERSION[1], *packsim::wordAt(text, 2));
    EXPECT_EQ(store.SOFTWARE_VERSION[1], *packsim::wordAt(text, 3));
    EXPECT_EQ(store.HOURS_IN_USE[1], *packsim::wordAt(text, 4));
    EXPECT_EQ(idOf(2), "1002");
    EXPECT_EQ(form->poll().NUMER_ZELK, 3);
    EXPECT_FALSE(form->errors().isShowing());
}

// Unit 16's identity answer comes late and lands in the first tick of the measurement sweep, whose
// layout reads thirteen words from an answer of five: one "Range check error" in the one box. The
// tick still moves on, later ticks add no boxes, and the measurements arrive, unit 16's included
// once it answers in time again.
TEST_F(MonitorOnFaultyBus, shortAnswerUnderALongerLayoutGivesOneRangeCheckErrorAndPollingGoesOn)
{
    startPolling({moduleAt(1002, 2), moduleAt(1016, 16, {"late"})});
    tick(kSweepTicks);
    ASSERT_EQ(form->poll().CO_ROBIC, 2);
    ASSERT_FALSE(form->errors().isShowing()) << form->errors().firstMessage().toStdString();
    EXPECT_EQ(idOf(16), "0000") << "its answer came too late for its own tick";
    bus.updateModule(1, [](packsim::Module& module) { module.faults.clear(); });

    tick(1);
    ASSERT_TRUE(form->errors().isShowing());
    EXPECT_EQ(form->errors().firstMessage(), "Range check error");
    EXPECT_EQ(form->poll().NUMER_ZELK, 2) << "the tick moved on past the error";
    // The words before the cut were stored under unit 1: the cell type word read as the status.
    EXPECT_EQ(form->store().STATUS_FLAG[1], 33);

    // The rest of the sweep, 2 to 16 and then 17, since unit 16 now answers.
    tick(kSweepTicks);
    EXPECT_EQ(form->poll().CO_ROBIC, 2);
    EXPECT_EQ(form->poll().NUMER_ZELK, 1) << "the sweep ended";
    EXPECT_EQ(form->errors().moreCount(), 0) << "one short answer, one error";
    EXPECT_EQ(visibleMessageBoxes(), 1);
    EXPECT_DOUBLE_EQ(form->store().VOLTAGE[2], 25.9);
    EXPECT_DOUBLE_EQ(form->store().VOLTAGE[16], 25.9);
}

// The line goes away while a tick waits for its answer, as when the adapter is pulled. Ticks go
// on as unanswered, promptly and without a message; once the line is back, turning the knob to
// OFF and back opens it afresh and answers arrive again.
TEST_F(MonitorOnFaultyBus, lineHungUpMidSweepIsSilentAndOffAndBackResumesPolling)
{
    startPolling({moduleAt(1001, 1), moduleAt(1002, 2), moduleAt(1003, 3), moduleAt(1005, 5)});
    duringAnswerWindow = [this](int answerWindow) {
        if (answerWindow == 4)
            bus.hangUp();
    };
    tick(kSweepTicks + 3);
    ASSERT_TRUE(bus.hungUp());
    EXPECT_EQ(idOf(3), "1003") << "answered before the line went";
    EXPECT_EQ(idOf(5), "0000") << "asked after the line went";
    EXPECT_EQ(form->poll().CO_ROBIC, 2) << "the sweep ended on unanswered ticks";
    EXPECT_EQ(form->poll().NUMER_ZELK, 4);
    EXPECT_FALSE(form->errors().isShowing()) << form->errors().firstMessage().toStdString();

    bus.restore();
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    ASSERT_EQ(form->pokretlo->index(), 0);
    EXPECT_EQ(form->link().port().COM_OTWIERANIE(), 0);
    EXPECT_TRUE(form->ComboBox1->isEnabled());

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    ASSERT_EQ(form->pokretlo->index(), 1);
    ASSERT_EQ(form->link().port().COM_OTWIERANIE(), 1) << "the returned line opens";
    form->Timer1->stop();
    bus.clearRequests();
    tick(kSweepTicks + 1);

    EXPECT_EQ(idOf(5), "1005");
    EXPECT_DOUBLE_EQ(form->store().VOLTAGE[1], 25.9);
    EXPECT_FALSE(bus.requests().empty());
    EXPECT_FALSE(form->errors().isShowing()) << form->errors().firstMessage().toStdString();
}

} // namespace
} // namespace zelk::packview
