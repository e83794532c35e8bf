#include "packview/telemetry/telegram_decoder.h"

#include "platform/errors.h"
#include "telegram/hex.h"

#include <array>
#include <span>
#include <string>

namespace zelk::packview {
namespace {

using Store = TelemetryStore;

enum class Conversion { AsIs, Decimal, Unscaled, Scaled };

// One data word of a layout and where it goes. Exactly one of the three fields is set, the one
// its conversion writes.
struct WordRule {
    int word;
    Conversion conversion;
    IntegerField integer = nullptr;
    FloatField real = nullptr;
    TextField text = nullptr;
    double factor = 1.0;
};

constexpr WordRule asIs(int word, IntegerField field) { return {word, Conversion::AsIs, field}; }
constexpr WordRule decimal(int word, TextField field)
{
    return {word, Conversion::Decimal, nullptr, nullptr, field};
}
constexpr WordRule unscaled(int word, FloatField field)
{
    return {word, Conversion::Unscaled, nullptr, field};
}
constexpr WordRule scaled(int word, FloatField field, double factor)
{
    return {word, Conversion::Scaled, nullptr, field, nullptr, factor};
}

// Each layout lists its words in the order they are taken. The order shows only when an answer
// is cut short: the words after the cut keep their old values.
constexpr WordRule kIdentityAnswer[] {
    decimal(1, &Store::ID_BAT),         asIs(0, &Store::CELL_TYPE),
    asIs(2, &Store::PCB_VERSION),       asIs(3, &Store::SOFTWARE_VERSION),
    asIs(4, &Store::HOURS_IN_USE),
};

constexpr WordRule kMeasurementAnswer[] {
    asIs(0, &Store::STATUS_FLAG),           asIs(1, &Store::WARNING_FLAG),
    asIs(2, &Store::ERROR_FLAG),            scaled(3, &Store::TEMP_CELLS, 0.1),
    scaled(4, &Store::TEMP_PCB, 0.1),       scaled(5, &Store::VOLTAGE, 0.1),
    scaled(6, &Store::CURRENT, 0.1),        unscaled(7, &Store::POWER),
    scaled(8, &Store::MAX_CAPACITY, 0.01),  scaled(9, &Store::CAPACITY, 0.01),
    asIs(11, &Store::RUNNING_TIME),         asIs(12, &Store::WATER_DETECTOR_LEVEL),
    unscaled(10, &Store::SOC),
};

constexpr WordRule kCellVoltageAnswer[] {
    asIs(0, &Store::CELL_01), asIs(1, &Store::CELL_02), asIs(2, &Store::CELL_03),
    asIs(3, &Store::CELL_04), asIs(4, &Store::CELL_05), asIs(5, &Store::CELL_06),
    asIs(6, &Store::CELL_07),
};

constexpr WordRule kEventCounterAnswer[] {
    asIs(0, &Store::OVER_CURRENT_D),          asIs(1, &Store::OVER_CELL_TEMP_D),
    asIs(2, &Store::OVER_PCB_TEMP_D),         asIs(3, &Store::UNDER_CELL_TEMP_D),
    asIs(4, &Store::BATT_OFF_D),              asIs(5, &Store::OVER_CURRENT_C),
    asIs(6, &Store::OVER_CELL_TEMP_C),        asIs(7, &Store::UNDER_CELL_TEMP_C),
    asIs(8, &Store::OVER_VOLTAGE_C),          asIs(10, &Store::SECOND_PROTECTION_C),
    asIs(11, &Store::ELECTRIC_ERROR_COUNTER), asIs(12, &Store::UNBALANCE_COUNTER),
    asIs(13, &Store::LEAK_CURRENT_COUNTER),   asIs(14, &Store::DEEP_DISCHARGE_COUNTER),
    asIs(9, &Store::OVERCHARGE_COUNTER),
};

constexpr WordRule kChargeStatisticsAnswer[] {
    asIs(0, &Store::STARTED_CHARGE_CYCLES), asIs(1, &Store::TOTAL_CHARGE),
    asIs(2, &Store::AVAREGE_DOD),           asIs(3, &Store::CHARGE_TIME),
};

constexpr WordRule kTemperatureSensorAnswer[] {
    scaled(0, &Store::NTC_CELL_1, 0.1), scaled(1, &Store::NTC_CELL_2, 0.1),
    scaled(5, &Store::NTC_PCB_1, 0.1),  scaled(6, &Store::NTC_PCB_2, 0.1),
};

// The measurement fields that carry two's-complement words, in the order they are corrected.
constexpr FloatField kSignedMeasurementFields[] {
    &Store::TEMP_CELLS, &Store::TEMP_PCB, &Store::CURRENT,
};

struct Layout {
    std::span<const WordRule> words;
    std::span<const FloatField> signedFields; // corrected once every word is stored
};

// Indexed by poll step - 1: the answer a step's request brings.
constexpr std::array<Layout, 6> kLayouts {{
    {kIdentityAnswer, {}},
    {kMeasurementAnswer, kSignedMeasurementFields},
    {kCellVoltageAnswer, {}},
    {kEventCounterAnswer, {}},
    {kChargeStatisticsAnswer, {}},
    {kTemperatureSensorAnswer, {}},
}};

// Where data word 0 begins in the text: after "AC" and the two header bytes.
constexpr std::size_t kFirstWordIndex = 6;
constexpr std::size_t kDigitsPerWord = 4;

// Data word k of DANE; each of its characters is checked against the text's end before it is
// read, so a short text stops at the first missing character.
std::uint16_t wordAt(std::string_view DANE, int k)
{
    const std::size_t first = kFirstWordIndex + kDigitsPerWord * static_cast<std::size_t>(k);
    unsigned value = 0;
    for (std::size_t index = first; index < first + kDigitsPerWord; ++index) {
        if (index >= DANE.size())
            throw RangeCheckError();
        const int digit = telegram::hexDigitValue(DANE[index]);
        if (digit < 0)
            throw ConversionError(std::string(DANE.substr(first, kDigitsPerWord)));
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// The slot of the unit being polled, looked up afresh for every field.
std::size_t slotOf(const PollState& poll)
{
    if (poll.NUMER_ZELK > kHighestUnitSlot)
        throw RangeCheckError();
    return poll.NUMER_ZELK;
}

void storeWord(const WordRule& rule, std::uint16_t value, const PollState& poll, Store& store)
{
    switch (rule.conversion) {
    case Conversion::AsIs:
        (store.*rule.integer)[slotOf(poll)] = value;
        break;
    case Conversion::Decimal:
        (store.*rule.text)[slotOf(poll)] = std::to_string(value);
        break;
    case Conversion::Unscaled:
        (store.*rule.real)[slotOf(poll)] = value;
        break;
    case Conversion::Scaled:
        (store.*rule.real)[slotOf(poll)] = value * rule.factor;
        break;
    }
}

// Turns stored readings of words 0x8000 to 0xFFFF into the negative values they stand for.
void applySignedReadings(std::span<const FloatField> fields, const PollState& poll, Store& store)
{
    for (FloatField field : fields) {
        double& reading = (store.*field)[slotOf(poll)];
        if (reading > kLargestPositiveReading)
            reading -= kSignedReadingSpan;
    }
}

} // namespace

void TELEGRAM(std::string_view DANE, const PollState& poll, TelemetryStore& store)
{
    if (poll.CO_ROBIC < 1 || poll.CO_ROBIC > static_cast<std::int32_t>(kLayouts.size()))
        return;
    const Layout& layout = kLayouts[static_cast<std::size_t>(poll.CO_ROBIC - 1)];
    for (const WordRule& rule : layout.words)
        storeWord(rule, wordAt(DANE, rule.word), poll, store);
    applySignedReadings(layout.signedFields, poll, store);
}

} // namespace zelk::packview
