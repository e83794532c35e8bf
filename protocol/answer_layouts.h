#pragma once
// What the modules answer: for each command, which data word carries which value, its scale and
// its sign rule. An answer telegram is the module's address byte, the command byte, then 16-bit
// data words, high byte first. The length an answer needs follows from its layout.

#include "protocol/commands.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zelk::protocol {

// Every value an answer carries, grouped by the answer that carries it.
enum class Field : std::uint8_t {
    // identity
    CellType, BatteryId, PcbVersion, SoftwareVersion, HoursInUse,
    // measurement
    StatusFlag, WarningFlag, ErrorFlag, CellTemperature, PcbTemperature, Voltage, Current, Power,
    MaxCapacity, Capacity, StateOfCharge, MinutesToEmpty, WaterDetectorLevel,
    // cell voltages, in millivolts
    Cell1, Cell2, Cell3, Cell4, Cell5, Cell6, Cell7,
    // event counters: D while discharging, C while charging
    OverCurrentD, OverCellTempD, OverPcbTempD, UnderCellTempD, BatteryOffD, OverCurrentC,
    OverCellTempC, UnderCellTempC, OverVoltageC, Overcharge, SecondProtectionC, ElectricError,
    Unbalance, LeakCurrent, DeepDischarge,
    // charge statistics
    StartedChargeCycles, CompletedChargeCycles, AverageDepthOfDischarge, MinutesToFull,
    // temperature sensors
    CellSensor1, CellSensor2, PcbSensor1, PcbSensor2,
};
inline constexpr std::size_t kFieldCount = static_cast<std::size_t>(Field::PcbSensor2) + 1;

// How a word's bits are read: as 0 to 65535, or as a two's-complement -32768 to 32767.
enum class Sign : std::uint8_t { Unsigned, TwosComplement };

// One data word of an answer: its index among the data words, the value it carries, what one
// step of the word is worth and how its bits are read.
struct WordLayout {
    Field field;
    std::uint8_t word;
    double scale = 1.0;
    Sign sign = Sign::Unsigned;
};

inline constexpr double kTenths = 0.1;
inline constexpr double kHundredths = 0.01;

inline constexpr WordLayout kIdentityWords[] {
    {Field::CellType, 0},        {Field::BatteryId, 1}, {Field::PcbVersion, 2},
    {Field::SoftwareVersion, 3}, {Field::HoursInUse, 4},
};

inline constexpr WordLayout kMeasurementWords[] {
    {Field::StatusFlag, 0},
    {Field::WarningFlag, 1},
    {Field::ErrorFlag, 2},
    {Field::CellTemperature, 3, kTenths, Sign::TwosComplement},
    {Field::PcbTemperature, 4, kTenths, Sign::TwosComplement},
    {Field::Voltage, 5, kTenths},
    {Field::Current, 6, kTenths, Sign::TwosComplement},
    {Field::Power, 7},
    {Field::MaxCapacity, 8, kHundredths},
    {Field::Capacity, 9, kHundredths},
    {Field::StateOfCharge, 10},
    {Field::MinutesToEmpty, 11},
    {Field::WaterDetectorLevel, 12},
};

inline constexpr WordLayout kCellVoltageWords[] {
    {Field::Cell1, 0}, {Field::Cell2, 1}, {Field::Cell3, 2}, {Field::Cell4, 3},
    {Field::Cell5, 4}, {Field::Cell6, 5}, {Field::Cell7, 6},
};

inline constexpr WordLayout kEventCounterWords[] {
    {Field::OverCurrentD, 0},       {Field::OverCellTempD, 1},  {Field::OverPcbTempD, 2},
    {Field::UnderCellTempD, 3},     {Field::BatteryOffD, 4},    {Field::OverCurrentC, 5},
    {Field::OverCellTempC, 6},      {Field::UnderCellTempC, 7}, {Field::OverVoltageC, 8},
    {Field::Overcharge, 9},         {Field::SecondProtectionC, 10}, {Field::ElectricError, 11},
    {Field::Unbalance, 12},         {Field::LeakCurrent, 13},   {Field::DeepDischarge, 14},
};

inline constexpr WordLayout kChargeStatisticsWords[] {
    {Field::StartedChargeCycles, 0}, {Field::CompletedChargeCycles, 1},
    {Field::AverageDepthOfDischarge, 2}, {Field::MinutesToFull, 3},
};

// Words 2 to 4 carry nothing the programs read.
inline constexpr WordLayout kTemperatureSensorWords[] {
    {Field::CellSensor1, 0, kTenths}, {Field::CellSensor2, 1, kTenths},
    {Field::PcbSensor1, 5, kTenths},  {Field::PcbSensor2, 6, kTenths},
};

// The answer to one command: its data words in word order.
struct AnswerLayout {
    Command command;
    std::span<const WordLayout> words;
};

inline constexpr std::array<AnswerLayout, 6> kAnswerLayouts {{
    {Command::Identity, kIdentityWords},
    {Command::Measurement, kMeasurementWords},
    {Command::CellVoltages, kCellVoltageWords},
    {Command::EventCounters, kEventCounterWords},
    {Command::ChargeStatistics, kChargeStatisticsWords},
    {Command::TemperatureSensors, kTemperatureSensorWords},
}};

// Address byte and command byte, ahead of the data words.
inline constexpr std::size_t kAnswerHeaderBytes = 2;
inline constexpr std::size_t kBytesPerWord = 2;

// The layout of command's answer.
constexpr const AnswerLayout& answerLayout(Command command)
{
    for (const AnswerLayout& layout : kAnswerLayouts)
        if (layout.command == command)
            return layout;
    return kAnswerLayouts[0]; // every Command has a layout: the table holds all of them
}

// The data words an answer to command must carry: one past the highest word its layout reads.
// Modules may send more; those are ignored.
constexpr std::size_t answerWordCount(Command command)
{
    std::size_t count = 0;
    for (const WordLayout& word : answerLayout(command).words)
        count = word.word + 1u > count ? word.word + 1u : count;
    return count;
}

// The data bytes an answer to command must carry.
constexpr std::size_t answerDataBytes(Command command)
{
    return kBytesPerWord * answerWordCount(command);
}

// Where each field sits, indexed by the field's number.
inline constexpr auto kFieldLayouts = [] {
    std::array<WordLayout, kFieldCount> byField {};
    for (const AnswerLayout& layout : kAnswerLayouts)
        for (const WordLayout& word : layout.words)
            byField[static_cast<std::size_t>(word.field)] = word;
    return byField;
}();

// The word that carries field.
constexpr const WordLayout& layoutOf(Field field)
{
    return kFieldLayouts[static_cast<std::size_t>(field)];
}

// The data words of an answer telegram to command (address byte first), or nothing when its
// command byte is another one or it is too short for the layout.
std::optional<std::span<const std::uint8_t>> answerData(std::span<const std::uint8_t> telegram,
                                                         Command command);

// Data word index of data, high byte first; data must hold it.
constexpr std::uint16_t wordAt(std::span<const std::uint8_t> data, std::size_t index)
{
    const std::size_t at = kBytesPerWord * index;
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

// The word times its scale, before the sign rule.
constexpr double scaledValue(const WordLayout& layout, std::uint16_t word)
{
    return word * layout.scale;
}

// The sign rule applied to a scaled value: for a two's-complement word, values above what the
// largest positive word (0x7FFF) gives stand for negative readings and are lowered by 65536
// steps, so 0xFFFF in tenths is -0.1. The limit lies halfway between the values of 0x7FFF and
// 0x8000, so the rounding of 32767 x 0.1 cannot make the largest positive reading negative.
constexpr double withSign(const WordLayout& layout, double scaled)
{
    if (layout.sign == Sign::TwosComplement && scaled > (0x7FFF + 0.5) * layout.scale)
        return scaled - 0x10000 * layout.scale;
    return scaled;
}

// The reading word stands for: scaled, sign rule applied.
constexpr double valueOf(const WordLayout& layout, std::uint16_t word)
{
    return withSign(layout, scaledValue(layout, word));
}

} // namespace zelk::protocol
