// The bus protocol as data: request texts, answer lengths, where a telegram's words are, and the
// sign rule, each against figures worked out by hand.
#include "protocol/answer_layouts.h"
#include "protocol/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Protocol, requestTextIsTheAddressByteThenTheCommandByte)
{
    struct Case {
        unsigned unit;
        Command command;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {1, Command::Measurement, "8104"},
        {10, Command::CellVoltages, "8A21"},
        {16, Command::TemperatureSensors, "9020"},
        {0, Command::Identity, "8001"},            // unit 0: the address bit alone
        {127, Command::EventCounters, "FF22"},     // the last unit with an address byte
        {128, Command::Measurement, std::nullopt}, // 0x80 + 128 does not fit in a byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(unitRequestText(c.unit, c.command), c.text);
    }
    EXPECT_EQ(requestText(kAddressBit, kEnumerationCommand), "8080");
}

TEST(Protocol, commandBytesNameOnlyThePollingCommands)
{
    for (Command command : kCommands)
        EXPECT_EQ(commandOf(code(command)), command);
    for (int other : {0x00, 0x02, 0x05, 0x23, int {kEnumerationCommand}, 0xFF})
        EXPECT_EQ(commandOf(static_cast<std::uint8_t>(other)), std::nullopt) << other;
}

TEST(Protocol, eachAnswerNeedsTheWordsUpToTheLastOneItsLayoutReads)
{
    struct Case {
        Command command;
        std::size_t words;
    };
    // The temperature sensor answer's words 2 to 4 are read by nobody but still have to be there.
    const Case cases[] = {
        {Command::Identity, 5},      {Command::Measurement, 13},     {Command::CellVoltages, 7},
        {Command::EventCounters, 15}, {Command::ChargeStatistics, 4}, {Command::TemperatureSensors, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(code(c.command)));
        EXPECT_EQ(answerWordCount(c.command), c.words);
        EXPECT_EQ(answerDataBytes(c.command), 2 * c.words);
    }
}

TEST(Protocol, answerDataNeedsTheRightCommandByteAndEnoughBytes)
{
    Bytes whole {0x83, code(Command::ChargeStatistics)};
    for (std::uint8_t b = 1; b <= 8; ++b)
        whole.push_back(b);

    const auto data = answerData(whole, Command::ChargeStatistics);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 8u);
    EXPECT_EQ(wordAt(*data, 0), 0x0102); // high byte first
    EXPECT_EQ(wordAt(*data, 3), 0x0708);

    Bytes longer = whole;
    longer.push_back(0xEE);
    EXPECT_TRUE(answerData(longer, Command::ChargeStatistics)) << "extra bytes are ignored";
    EXPECT_FALSE(answerData(Bytes(whole.begin(), whole.end() - 1), Command::ChargeStatistics));
    EXPECT_FALSE(answerData(Bytes(whole.begin(), whole.begin() + 1), Command::ChargeStatistics));
    EXPECT_FALSE(answerData(whole, Command::Identity)) << "the answer to another command";
}

TEST(Protocol, signedWordsFromHalfTheRangeUpAreNegative)
{
    struct Case {
        Field field;
        std::uint16_t word;
        double value;
    };
    const Case cases[] = {
        {Field::Current, 0x0000, 0.0},
        {Field::Current, 0x0001, 0.1},
        {Field::Current, 0x7FFF, 3276.7},  // the largest positive word stays positive
        {Field::Current, 0x8000, -3276.8}, // the most negative word
        {Field::Current, 0xFF9C, -10.0},
        {Field::CellTemperature, 0xFFFF, -0.1},
        {Field::PcbTemperature, 0xFF85, -12.3},
        {Field::CellSensor1, 0xFFFF, 6553.5}, // the sensor answer's words are unsigned
        {Field::Voltage, 0x0103, 25.9},
        {Field::Capacity, 0x1388, 50.0},      // hundredths
        {Field::Power, 0xFFFF, 65535.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_NEAR(valueOf(layoutOf(c.field), c.word), c.value, 1e-9);
    }
}

} // namespace
} // namespace zelk::protocol
