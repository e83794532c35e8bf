#include "packview/telemetry/telegram_decoder.h"

#include "platform/errors.h"
#include "protocol/answer_layouts.h"
#include "telegram/hex.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <variant>

namespace zelk::packview {
namespace {

using Store = TelemetryStore;
using protocol::Command;
using protocol::Field;

// The store's array a value of an answer goes to. The array's type decides how the word is
// kept: integers as they are, readings scaled, the identifier as decimal text.
using Destination = std::variant<IntegerField, FloatField, TextField>;

struct FieldDestination {
    Field field;
    Destination destination;
};

// Each list names the fields of one answer in the order the monitor takes them. The order shows
// only when an answer is cut short: the values after the cut keep their old contents.
constexpr FieldDestination kIdentityAnswer[] {
    {Field::BatteryId, &Store::ID_BAT},        {Field::CellType, &Store::CELL_TYPE},
    {Field::PcbVersion, &Store::PCB_VERSION},  {Field::SoftwareVersion, &Store::SOFTWARE_VERSION},
    {Field::HoursInUse, &Store::HOURS_IN_USE},
};

constexpr FieldDestination kMeasurementAnswer[] {
    {Field::StatusFlag, &Store::STATUS_FLAG},      {Field::WarningFlag, &Store::WARNING_FLAG},
    {Field::ErrorFlag, &Store::ERROR_FLAG},        {Field::CellTemperature, &Store::TEMP_CELLS},
    {Field::PcbTemperature, &Store::TEMP_PCB},     {Field::Voltage, &Store::VOLTAGE},
    {Field::Current, &Store::CURRENT},             {Field::Power, &Store::POWER},
    {Field::MaxCapacity, &Store::MAX_CAPACITY},    {Field::Capacity, &Store::CAPACITY},
    {Field::MinutesToEmpty, &Store::RUNNING_TIME},    {Field::WaterDetectorLevel, &Store::WATER_DETECTOR_LEVEL},
    {Field::StateOfCharge, &Store::SOC},
};

constexpr FieldDestination kCellVoltageAnswer[] {
    {Field::Cell1, &Store::CELL_01}, {Field::Cell2, &Store::CELL_02}, {Field::Cell3, &Store::CELL_03},
    {Field::Cell4, &Store::CELL_04}, {Field::Cell5, &Store::CELL_05}, {Field::Cell6, &Store::CELL_06},
    {Field::Cell7, &Store::CELL_07},
};

constexpr FieldDestination kEventCounterAnswer[] {
    {Field::OverCurrentD, &Store::OVER_CURRENT_D},
    {Field::OverCellTempD, &Store::OVER_CELL_TEMP_D},
    {Field::OverPcbTempD, &Store::OVER_PCB_TEMP_D},
    {Field::UnderCellTempD, &Store::UNDER_CELL_TEMP_D},
    {Field::BatteryOffD, &Store::BATT_OFF_D},
    {Field::OverCurrentC, &Store::OVER_CURRENT_C},
    {Field::OverCellTempC, &Store::OVER_CELL_TEMP_C},
    {Field::UnderCellTempC, &Store::UNDER_CELL_TEMP_C},
    {Field::OverVoltageC, &Store::OVER_VOLTAGE_C},
    {Field::SecondProtectionC, &Store::SECOND_PROTECTION_C},
    {Field::ElectricError, &Store::ELECTRIC_ERROR_COUNTER},
    {Field::Unbalance, &Store::UNBALANCE_COUNTER},
    {Field::LeakCurrent, &Store::LEAK_CURRENT_COUNTER},
    {Field::DeepDischarge, &Store::DEEP_DISCHARGE_COUNTER},
    {Field::Overcharge, &Store::OVERCHARGE_COUNTER},
};

constexpr FieldDestination kChargeStatisticsAnswer[] {
    {Field::StartedChargeCycles, &Store::STARTED_CHARGE_CYCLES},
    {Field::CompletedChargeCycles, &Store::TOTAL_CHARGE},
    {Field::AverageDepthOfDischarge, &Store::AVAREGE_DOD},
    {Field::MinutesToFull, &Store::CHARGE_TIME},
};

constexpr FieldDestination kTemperatureSensorAnswer[] {
    {Field::CellSensor1, &Store::NTC_CELL_1}, {Field::CellSensor2, &Store::NTC_CELL_2},
    {Field::PcbSensor1, &Store::NTC_PCB_1},   {Field::PcbSensor2, &Store::NTC_PCB_2},
};

struct AnswerDestinations {
    Command command;
    std::span<const FieldDestination> fields;
};

constexpr std::array<AnswerDestinations, 6> kAnswers {{
    {Command::Identity, kIdentityAnswer},
    {Command::Measurement, kMeasurementAnswer},
    {Command::CellVoltages, kCellVoltageAnswer},
    {Command::EventCounters, kEventCounterAnswer},
    {Command::ChargeStatistics, kChargeStatisticsAnswer},
    {Command::TemperatureSensors, kTemperatureSensorAnswer},
}};

// Every field of every answer has exactly one place in the store, and an integer array only
// takes words that need neither scale nor sign.
constexpr bool destinationsMatchLayouts()
{
    for (const AnswerDestinations& answer : kAnswers) {
        const auto words = protocol::answerLayout(answer.command).words;
        if (words.size() != answer.fields.size())
            return false;
        for (const protocol::WordLayout& word : words) {
            const auto uses = std::count_if(answer.fields.begin(), answer.fields.end(),
                                            [&](const FieldDestination& d) { return d.field == word.field; });
            if (uses != 1)
                return false;
        }
        for (const FieldDestination& d : answer.fields) {
            const protocol::WordLayout& word = protocol::layoutOf(d.field);
            if (!std::holds_alternative<FloatField>(d.destination)
                && (word.scale != 1.0 || word.sign != protocol::Sign::Unsigned))
                return false;
        }
    }
    return true;
}
static_assert(destinationsMatchLayouts());

const AnswerDestinations& answerOf(Command command)
{
    return *std::find_if(kAnswers.begin(), kAnswers.end(),
                         [command](const AnswerDestinations& a) { return a.command == command; });
}

// Where data word 0 begins in the text: after "AC" and the two header bytes.
constexpr std::size_t kFirstWordIndex = 6;
constexpr std::size_t kDigitsPerWord = 4;

// Data word k of DANE; each of its characters is checked against the text's end before it is
// read, so a short text stops at the first missing character.
std::uint16_t wordAt(std::string_view DANE, std::size_t k)
{
    const std::size_t first = kFirstWordIndex + kDigitsPerWord * k;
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

struct WordStore {
    const protocol::WordLayout& layout;
    std::uint16_t value;
    const PollState& poll;
    Store& store;

    void operator()(IntegerField field) const { (store.*field)[slotOf(poll)] = value; }
    void operator()(FloatField field) const
    {
        (store.*field)[slotOf(poll)] = protocol::scaledValue(layout, value);
    }
    void operator()(TextField field) const { (store.*field)[slotOf(poll)] = std::to_string(value); }
};

// Turns the stored readings of two's-complement words 0x8000 to 0xFFFF into the negative
// values they stand for; run once the whole answer is stored.
void applySignedReadings(std::span<const FieldDestination> fields, const PollState& poll, Store& store)
{
    for (const FieldDestination& d : fields) {
        const protocol::WordLayout& layout = protocol::layoutOf(d.field);
        if (layout.sign != protocol::Sign::TwosComplement)
            continue;
        double& reading = (store.*std::get<FloatField>(d.destination))[slotOf(poll)];
        reading = protocol::withSign(layout, reading);
    }
}

} // namespace

void TELEGRAM(std::string_view DANE, const PollState& poll, TelemetryStore& store)
{
    const auto command = stepCommand(poll.CO_ROBIC);
    if (!command)
        return;
    const AnswerDestinations& answer = answerOf(*command);
    for (const FieldDestination& d : answer.fields) {
        const protocol::WordLayout& layout = protocol::layoutOf(d.field);
        std::visit(WordStore {layout, wordAt(DANE, layout.word), poll, store}, d.destination);
    }
    applySignedReadings(answer.fields, poll, store);
}

} // namespace zelk::packview
