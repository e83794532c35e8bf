/*
 * Checks the decoding of module answers by a round trip: a simulated module with known values
 * encodes an answer telegram, decodeAnswer reads it, and the result is compared with the values
 * put in. knownModule supplies the values, answerOf encodes them and decoded picks out the
 * expected kind of result. The remaining tests cover the edges: the signs and limits of 16-bit
 * words, the direction of the power, and telegrams that are too short, too long or belong to
 * another command.
 */
#include "packlog/readings/readings.h"

#include "packsim/answers.h"
#include "packsim/module.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelk::packlog {
namespace {

// The values of one kind of answer, as decodeAnswer gives them for command; nothing when it
// does not decode.
template <typename Values>
std::optional<Values> decoded(Command command, const std::vector<std::uint8_t>& telegram)
{
    const auto values = decodeAnswer(command, telegram);
    // Two things can go wrong: the telegram gives nothing, or it decodes to another kind of
    // values. Both count as nothing, so a test that asserts the result has also checked the kind.
    if (!values || !std::holds_alternative<Values>(*values))
        return std::nullopt;
    return std::get<Values>(*values);
}

using Bytes = std::vector<std::uint8_t>;

// Tenths decoded from words: 0.1 steps are not exact in binary.
constexpr double kTolerance = 1e-9;

// Neighbouring values differ, so that a decoder reading the wrong word gives a wrong number
// instead of the right one by chance. Each call returns a new module, which a test may change
// freely.
packsim::Module knownModule()
{
    packsim::Module module;
    module.identifier = 258;
    module.unit = 3;
    module.load.live = false;
    module.identity = {33, 4, 17, 1234};
    packsim::Telemetry& t = module.telemetry;
    t.cellMillivolts = {3701, 3702, 3703, 3704, 3705, 3706, 3707}; // 25.928 V
    t.current = -12.3;
    // The first sensor of each pair is the higher one, and the measurement is expected to report
    // it: -5.0 for the cells, since -5.5 is lower, and 31.2 for the board.
    t.cellNtc = {-5.0, -5.5};
    t.pcbNtc = {31.2, 30.5};
    t.maxCapacity = 100.0;
    t.capacity = 50.0;
    t.statusFlags = 0x0013;
    t.warningFlags = 0x0210;
    // The top bit is set, so the word must be read as unsigned: 0x8001 is 32769, while a signed
    // reading would give -32767.
    t.errorFlags = 0x8001;
    t.waterDetectorLevel = 7;
    // Each counter gets its own number, 100 for the first, 101 for the next, so two swapped words
    // are noticed.
    for (std::size_t i = 0; i < t.eventCounters.size(); ++i)
        t.eventCounters[i] = static_cast<std::uint16_t>(100 + i);
    t.startedChargeCycles = 120;
    t.completedChargeCycles = 118;
    t.averageDepthOfDischarge = 42;
    return module;
}

// The answer telegram the simulated module sends for command (address, command, words).
Bytes answerOf(const packsim::Module& module, Command command)
{
    // The result of answerWords is dereferenced unchecked, so command must be one for which the
    // simulator has words.
    const auto code = static_cast<std::uint8_t>(command);
    return packsim::answerTelegram(module, code, *packsim::answerWords(code, module));
}

TEST(Readings, decodesEveryAnswerPacksimEncodes)
{
    packsim::Module module = knownModule();

    const auto identity = decoded<Identity>(Command::Identity, answerOf(module, Command::Identity));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->battery_id, "258");
    EXPECT_EQ(identity->cell_type, 33);
    EXPECT_EQ(identity->pcb_version, 4);
    EXPECT_EQ(identity->software_version, 17);
    EXPECT_EQ(identity->hours_in_use, 1234);

    const auto m = decoded<Measurement>(Command::Measurement, answerOf(module, Command::Measurement));
    ASSERT_TRUE(m);
    // Voltage is sent in tenths: the cells add up to 25.928 V, of which 25.9 arrives. The power
    // below is worked out from the unrounded voltage.
    EXPECT_NEAR(m->voltage_v, 25.9, kTolerance);
    EXPECT_NEAR(m->current_a, -12.3, kTolerance);
    EXPECT_EQ(m->power_w, -319); // 25.928 V x 12.3 A, rounded, signed like the current
    EXPECT_EQ(m->soc_pct, 50);
    EXPECT_NEAR(m->capacity_ah, 50.0, kTolerance);
    EXPECT_NEAR(m->max_capacity_ah, 100.0, kTolerance);
    EXPECT_NEAR(m->cell_temp_c, -5.0, kTolerance);
    EXPECT_NEAR(m->pcb_temp_c, 31.2, kTolerance);
    EXPECT_EQ(m->status_flag, 0x0013);
    EXPECT_EQ(m->warning_flag, 0x0210);
    EXPECT_EQ(m->error_flag, 0x8001);
    EXPECT_EQ(m->water_detector_level, 7);
    EXPECT_EQ(m->minutes_to_empty, std::lround(packsim::minutesToEmpty(module.telemetry)));

    const auto cells = decoded<CellVoltages>(Command::CellVoltages, answerOf(module, Command::CellVoltages));
    ASSERT_TRUE(cells);
    EXPECT_EQ(cells->cells_mv, (std::array<std::int32_t, kCellCount> {3701, 3702, 3703, 3704,
                                                                      3705, 3706, 3707}));

    const auto events = decoded<EventCounters>(Command::EventCounters, answerOf(module, Command::EventCounters));
    ASSERT_TRUE(events);
    for (int word = 0; word < kEventCounterCount; ++word)
        EXPECT_EQ(events->counts[static_cast<std::size_t>(word)], 100 + word) << "word " << word;

    const auto charge = decoded<ChargeStatistics>(Command::ChargeStatistics, answerOf(module, Command::ChargeStatistics));
    ASSERT_TRUE(charge);
    EXPECT_EQ(charge->started_charge_cycles, 120);
    EXPECT_EQ(charge->completed_charge_cycles, 118);
    EXPECT_EQ(charge->average_dod_pct, 42);
    EXPECT_EQ(charge->minutes_to_full, 0) << "not charging";
    // A positive current means charging. The same module, which gave 0 minutes while discharging
    // at 12.3 A, must now give the simulator's own estimate, rounded to whole minutes.
    module.telemetry.current = 10.0;
    EXPECT_EQ(decoded<ChargeStatistics>(Command::ChargeStatistics, answerOf(module, Command::ChargeStatistics))->minutes_to_full,
              std::lround(packsim::minutesToFull(module.telemetry)));

    module.telemetry.cellNtc = {24.6, 24.1};
    const auto sensors = decoded<TemperatureSensors>(Command::TemperatureSensors, answerOf(module, Command::TemperatureSensors));
    ASSERT_TRUE(sensors);
    EXPECT_NEAR(sensors->ntc_cell_1, 24.6, kTolerance);
    EXPECT_NEAR(sensors->ntc_cell_2, 24.1, kTolerance);
    EXPECT_NEAR(sensors->ntc_pcb_1, 31.2, kTolerance);
    EXPECT_NEAR(sensors->ntc_pcb_2, 30.5, kTolerance);
}

// The signed words of the measurement answer: both signs and both ends of the word's range.
TEST(Readings, signedMeasurementsKeepTheirSign)
{
    struct Case {
        double current, cellTemp, pcbTemp;
    };
    // Words count tenths in two's complement: -12.3 is sent as -123, which is 0xFF85. A decoder
    // that took it as unsigned would give 6541.3. The values -0.1 test the smallest step below
    // zero, where all 16 bits are set.
    const Case cases[] = {
        {-12.3, -5.0, -0.1},
        {8.0, 45.5, 60.2},
        {0.0, 0.0, 0.0},
        {3276.7, -40.0, 125.0},  // 0x7FFF: the largest positive word
        {-3276.8, -0.1, -20.0},  // 0x8000: the most negative word
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        packsim::Module module = knownModule();
        module.telemetry.current = c.current;
        packsim::setCellTemperature(module.telemetry, c.cellTemp);
        packsim::setPcbTemperature(module.telemetry, c.pcbTemp);
        const auto m = decoded<Measurement>(Command::Measurement, answerOf(module, Command::Measurement));
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->current_a, c.current, kTolerance);
        EXPECT_NEAR(m->cell_temp_c, c.cellTemp, kTolerance);
        EXPECT_NEAR(m->pcb_temp_c, c.pcbTemp, kTolerance);
    }
}

// The module's power word is a size; packlog gives it the current's direction, and a current
// that reads as zero (though the module still reports a watt) leaves it positive.
TEST(Readings, powerTakesTheSignOfTheCurrent)
{
    // At 0.04 A the power is 25.928 times 0.04, or 1.04, so the module reports 1 W, while the
    // current rounds to 0 tenths. Its direction is lost, so both 0.04 and -0.04 are expected to
    // give +1.
    const struct {
        double current;
        double power;
    } cases[] {{-12.3, -319}, {12.3, 319}, {0.04, 1}, {-0.04, 1}, {0.0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        packsim::Module module = knownModule();
        module.telemetry.current = c.current;
        const auto m = decoded<Measurement>(Command::Measurement, answerOf(module, Command::Measurement));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->power_w, c.power);
        if (c.power >= 0) {
            // EXPECT_EQ cannot see this, because -0.0 equals 0.0. Giving a power of zero a minus
            // sign would pass the check above and still print as -0.
            EXPECT_FALSE(std::signbit(m->power_w)) << "no negative zero";
        }
    }
}

// A decode of command's answer, reduced to whether it gave anything.
bool decodes(Command command, const Bytes& telegram)
{
    return decodeAnswer(command, telegram).has_value();
}

// Every kind of answer is first decoded whole, so that a refusal of its altered copies can only
// come from the change made to them.
TEST(Readings, shortOrForeignAnswersGiveNothing)
{
    const Command commands[] = {Command::Identity,      Command::Measurement,
                                Command::CellVoltages,  Command::EventCounters,
                                Command::ChargeStatistics, Command::TemperatureSensors};
    packsim::Module module = knownModule();
    for (Command command : commands) {
        SCOPED_TRACE(static_cast<int>(command));
        const Bytes whole = answerOf(module, command);
        EXPECT_TRUE(decodes(command, whole));

        // A word is two bytes. The cut by one byte below leaves half a word at the end, which must
        // not be completed or read past.
        const Bytes oneWordShort(whole.begin(), whole.end() - 2);
        EXPECT_FALSE(decodes(command, oneWordShort));
        const Bytes oneByteShort(whole.begin(), whole.end() - 1);
        EXPECT_FALSE(decodes(command, oneByteShort));
        // Only the address is left, so there is not even a command byte to compare.
        EXPECT_FALSE(decodes(command, Bytes(whole.begin(), whole.begin() + 1)));

        // The answer to another request, long enough for this layout.
        Bytes foreign = whole;
        foreign.resize(whole.size() + 40, 0);
        // Byte 1 is the command, after the address. Two codes are needed so that the measurement
        // answer is not given its own code back. The 40 added bytes rule out length as the reason
        // for the refusal.
        foreign[1] = command == Command::Measurement ? 0x21 : 0x04;
        EXPECT_FALSE(decodes(command, foreign));
    }
}

// The length check is a minimum, not an exact match: a module that sends more words than the
// layout knows must still be readable, with the known words at their usual places.
TEST(Readings, extraTrailingWordsAreIgnored)
{
    packsim::Module module = knownModule();
    module.extraWords = 3;
    const auto m = decoded<Measurement>(Command::Measurement, answerOf(module, Command::Measurement));
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->current_a, -12.3, kTolerance);
    EXPECT_EQ(m->water_detector_level, 7);
}

} // namespace
} // namespace zelk::packlog
