// How a module's values become answer words, and how a live module's values move.
#include "packsim/answers.h"
#include "packsim/live_model.h"
#include "packsim/scenario.h"
#include "tests/packsim/test_modules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelk::packsim {
namespace {

// One row of the word tables: `value` in its own unit, `step` the size of one count, `word` the
// sixteen bits expected. For example, -12.3 at a step of 0.1 is -123 counts, and 65536 - 123 =
// 65413 = 0xFF85.
struct WordCase {
    const char* name;
    double value;
    double step;
    std::uint16_t word;
};

TEST(AnswerWords, signedValuesAreTwosComplementSixteenBitWords)
{
    // The two rows beyond the range tell holding from wrapping: 5000.0 is 50000 counts, which fits
    // sixteen bits but would be read back as -15536.
    const WordCase cases[] = {
        {"current -12.3 A", -12.3, 0.1, 0xFF85},
        {"smallest step below zero", -0.1, 0.1, 0xFFFF},
        {"-10.0 degrees", -10.0, 0.1, 0xFF9C},
        {"lowest value a word holds", -3276.8, 0.1, 0x8000},
        {"highest value a word holds", 3276.7, 0.1, 0x7FFF},
        {"below the range is held at the lowest", -5000.0, 0.1, 0x8000},
        {"above the range is held at the highest", 5000.0, 0.1, 0x7FFF},
        {"positive current", 12.3, 0.1, 0x007B},
        {"zero", 0.0, 0.1, 0x0000},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signedWord(c.value, c.step), c.word);
    }
}

TEST(AnswerWords, unsignedValuesRoundToTheirStepAndStayInTheWord)
{
    // 318.9 must become 319, so fractions round rather than being cut off. 7000.0 is 70000 counts,
    // which would wrap to 4464 if it were not held at the top.
    const WordCase cases[] = {
        {"module voltage in tenths", 25.928, 0.1, 259},
        {"capacity in hundredths", 100.0, 0.01, 10000},
        {"negative is held at zero", -1.0, 0.1, 0},
        {"too large is held at the top", 7000.0, 0.1, 0xFFFF},
        {"whole watts", 318.9, 1.0, 319},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsignedWord(c.value, c.step), c.word);
    }
}

TEST(AnswerWords, sensorTemperaturesArePlainTenthsWithFrostHeldAtZero)
{
    Module module = fixedModule(0x1234, 1);
    // Both cell values are below zero, so the two answers must differ: the sensor answer holds
    // them at 0, while the measurement sends the higher, -5.5, as 65536 - 55 = 0xFFC9.
    module.telemetry.cellNtc = {-5.5, -6.0};
    module.telemetry.pcbNtc = {31.0, -0.1};
    const auto sensors = answerWords(0x20, module);
    ASSERT_TRUE(sensors.has_value());
    EXPECT_EQ(*sensors, (std::vector<std::uint16_t> {0, 0, 0, 0, 0, 310, 0}));
    const auto measurement = answerWords(0x04, module);
    ASSERT_TRUE(measurement.has_value());
    EXPECT_EQ((*measurement)[3], 0xFFC9) << "the highest cell temperature stays signed";
}

TEST(AnswerWords, onlyTheSixMonitorCommandsHaveAnswers)
{
    const Module module = fixedModule(0x1234, 1);
    const std::uint8_t known[] = {0x01, 0x04, 0x21, 0x22, 0x03, 0x20};
    // 0x02, 0x05 and 0x23 lie right beside known codes, so a lookup that accepted a range of codes
    // would fail here.
    const std::uint8_t unknown[] = {0x00, 0x02, 0x05, 0x23, 0x80, 0xFF};
    for (std::uint8_t command : known)
        EXPECT_TRUE(answerWords(command, module).has_value()) << int(command);
    for (std::uint8_t command : unknown)
        EXPECT_FALSE(answerWords(command, module).has_value()) << int(command);
}

// A live module over twenty simulated minutes: it must discharge and charge in turn, keep its
// cells in the lithium-ion range with their sum as the module voltage, and let capacity follow
// the current.
TEST(LiveModel, loadAlternatesAndEveryValueStaysPlausible)
{
    Module module = numberedModule(1);
    bool sawDischarge = false;
    bool sawCharge = false;
    // 2400 steps of half a second make the twenty minutes. The checks run after every step, and
    // the first failed ASSERT ends the test with its tick.
    for (int tick = 0; tick < 2400; ++tick) {
        // Taken before the step because advanceLoad changes the module in place.
        const double capacityBefore = module.telemetry.capacity;
        advanceLoad(module, 0.5);
        const Telemetry& t = module.telemetry;
        // Negative current is discharge. The flags stay set once raised, and the 1 A margin keeps
        // a current near zero from counting as either direction.
        sawDischarge = sawDischarge || t.current < -1.0;
        sawCharge = sawCharge || t.current > 1.0;

        unsigned sum = 0;
        for (std::uint16_t cell : t.cellMillivolts) {
            ASSERT_GE(cell, 3000) << "tick " << tick;
            ASSERT_LE(cell, 4200) << "tick " << tick;
            sum += cell;
        }
        // The sum is in millivolts and a word counts tenths of a volt, hence the division by 100.
        // It must be 100.0: with whole numbers 25970 mV would give 259 instead of 260.
        ASSERT_EQ(unsignedWord(moduleVoltage(t), 0.1), std::lround(sum / 100.0)) << "tick " << tick;
        const double change = t.capacity - capacityBefore;
        // A step may leave the capacity as it was, but a fall needs a negative current and a rise
        // must not have one.
        ASSERT_TRUE(change == 0.0 || (change < 0) == (t.current < 0)) << "tick " << tick;
        ASSERT_GE(stateOfCharge(t), 0.0);
        ASSERT_LE(stateOfCharge(t), 100.0);
        ASSERT_GT(highestCellTemperature(t), 15.0);
        ASSERT_LT(highestPcbTemperature(t), 60.0);
    }
    EXPECT_TRUE(sawDischarge);
    EXPECT_TRUE(sawCharge);
    EXPECT_GT(module.telemetry.startedChargeCycles, 0);
}

TEST(LiveModel, moduleThatIsNotLiveKeepsEveryValueAsSet)
{
    Module module = fixedModule(0x1234, 1);
    const Module before = module;
    // A full hour at this module's -12.3 A would take 12.3 Ah if the load were applied, so a
    // change could not hide in rounding.
    advanceLoad(module, 3600.0);
    EXPECT_EQ(module.telemetry.cellMillivolts, before.telemetry.cellMillivolts);
    EXPECT_EQ(module.telemetry.current, before.telemetry.current);
    EXPECT_EQ(module.telemetry.capacity, before.telemetry.capacity);
    EXPECT_EQ(module.telemetry.cellNtc, before.telemetry.cellNtc);
    EXPECT_EQ(module.identity.hoursInUse, before.identity.hoursInUse);
}

TEST(LiveModel, settingACurrentMakesTheLiveModuleKeepToIt)
{
    Module module = numberedModule(1);
    setCurrent(module, 30.0);
    advanceLoad(module, 5.0);
    EXPECT_NEAR(module.telemetry.current, 30.0, 1.0);
    // The same module is used again, so the second setting must replace the first and turn charge
    // into discharge within five seconds.
    setCurrent(module, -20.0);
    advanceLoad(module, 5.0);
    EXPECT_NEAR(module.telemetry.current, -20.0, 1.0);
}

} // namespace
} // namespace zelk::packsim
