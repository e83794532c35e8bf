// The monitor's window against the simulated bus over a real pseudo-terminal: turning the knob
// brings the unit's live values onto the instruments, and a pressed "Detailed raport" brings the
// full report of what the module sent.

#include "packsim/simulated_bus.h"
#include "packview/unit1.h"
#include "ui/gui/error_presenter.h"
#include "ui/widgets/bar_meter.h"
#include "ui/widgets/led_bar.h"
#include "ui/widgets/needle_gauge.h"
#include "ui/widgets/pie_progress.h"
#include "ui/widgets/rotary_selector.h"
#include "tests/packview/known_unit.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace zelk::packview {
namespace {

// Long enough for the identity sweep and the first measurement of unit 3 at the real 500 ms
// ticks (about 9.5 s), with room for a busy machine.
constexpr int kLiveValuesWaitMs = 30'000;
// Enough ticks for the rest of a sweep and the five sweeps that end in the report.
constexpr int kMostTicksToReport = 7 * 17;

class MonitorOnSimulatedBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        bus.addModule(knownModule(1001, 1));
        bus.addModule(knownModule(1003, 3));
        bus.start();
    }
    void TearDown() override
    {
        form.reset();
        QLocale::setDefault(savedLocale);
    }

    // Builds the window with the given pause and turns the knob to unit 3 on COM1 with "+".
    void turnKnobToUnitThree(platform::SleepMs sleepMs)
    {
        form = std::make_unique<TForm1>(platform::makeSystemSerialDevice(), std::move(sleepMs));
        form->now = [] { return kReportMoment; };
        form->show();
        form->ComboBox1->setCurrentText(bus.portName().c_str());
        for (int press = 0; press < 3; ++press)
            QTest::mouseClick(form->Button1, Qt::LeftButton);
        ASSERT_EQ(form->pokretlo->index(), 3);
        ASSERT_FALSE(form->ComboBox1->isEnabled());
    }

    QLocale savedLocale;
    zelk::testing::PrivatePortDirectory ports;
    packsim::SimulatedBus bus;
    std::unique_ptr<TForm1> form;
};

TEST_F(MonitorOnSimulatedBus, turningTheKnobToAUnitShowsItsLiveValues)
{
    turnKnobToUnitThree(platform::systemSleepMs);
    const bool arrived = QTest::qWaitFor(
        [&] { return form->Label5->text() == QStringLiteral("Voltage: 25.9 V"); }, kLiveValuesWaitMs);
    ASSERT_TRUE(arrived) << "still showing " << form->Label3->text().toStdString() << " / "
                         << form->Label5->text().toStdString();
    EXPECT_EQ(form->Label3->text(), "ZELK 1.0 number: 3, ID: 1003");
    EXPECT_EQ(form->Label1->text(), "-12.3A");
    EXPECT_EQ(form->Label4->text(), "Capacity: 12.4 Ah");
    EXPECT_EQ(form->amperomierz->position(), 168);
    EXPECT_EQ(form->soc_pie->progress(), 12);
    EXPECT_EQ(form->cell_temp->value(), 22); // 21.5 rounds up
    EXPECT_EQ(form->pcb_temp->value(), 31);
    EXPECT_EQ(form->Volt->position(), 78);
    EXPECT_EQ(form->Volt->litColour(), QColor(0, 255, 0));
    EXPECT_FALSE(form->errors().isShowing());
}

// The ticks are driven here one after the other, so the whole detailed sequence takes seconds
// instead of the 40 of the real timer. Each tick keeps the window's own wait for the answer: a
// shorter one left a busy machine too little room.
TEST_F(MonitorOnSimulatedBus, detailedReportHoldsWhatTheModuleSent)
{
    turnKnobToUnitThree(platform::systemSleepMs);
    form->Timer1->stop();
    form->ToggleBox1->setChecked(true);
    int ticks = 0;
    while (!form->Button2->isEnabled() && ticks < kMostTicksToReport) {
        form->Timer1Timer();
        ++ticks;
    }
    ASSERT_TRUE(form->Button2->isEnabled()) << "no report after " << ticks << " ticks";
    EXPECT_FALSE(form->ToggleBox1->isChecked());
    EXPECT_FALSE(form->errors().isShowing());

    const Lines expected = expectedReport("ZELK 1.0 number: 3, ID: 1003 3/14/24 9:26:53 AM", ".");
    Lines memo;
    for (const QString& line : form->Memo1->toPlainText().split(u'\n'))
        memo.push_back(line.toStdString());
    ASSERT_EQ(memo.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(memo[i], expected[i]) << "line " << i;
}

} // namespace
} // namespace zelk::packview
