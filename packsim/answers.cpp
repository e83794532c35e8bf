#include "packsim/answers.h"

#include "telegram/frame.h"
#include "telegram/hex.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zelk::packsim {
namespace {

constexpr double kTenths = 0.1;
constexpr double kHundredths = 0.01;
constexpr double kWhole = 1.0;

std::vector<std::uint16_t> identityWords(const Module& m)
{
    const Identity& id = m.identity;
    return {id.cellType, m.identifier, id.pcbVersion, id.softwareVersion, id.hoursInUse};
}

std::vector<std::uint16_t> measurementWords(const Module& m)
{
    const Telemetry& t = m.telemetry;
    return {
        t.statusFlags,
        t.warningFlags,
        t.errorFlags,
        signedWord(highestCellTemperature(t), kTenths),
        signedWord(highestPcbTemperature(t), kTenths),
        unsignedWord(moduleVoltage(t), kTenths),
        signedWord(t.current, kTenths),
        unsignedWord(power(t), kWhole),
        unsignedWord(t.maxCapacity, kHundredths),
        unsignedWord(t.capacity, kHundredths),
        unsignedWord(stateOfCharge(t), kWhole),
        unsignedWord(minutesToEmpty(t), kWhole),
        t.waterDetectorLevel,
    };
}

std::vector<std::uint16_t> cellVoltageWords(const Module& m)
{
    const auto& cells = m.telemetry.cellMillivolts;
    return {cells.begin(), cells.end()};
}

std::vector<std::uint16_t> eventCounterWords(const Module& m)
{
    const auto& counters = m.telemetry.eventCounters;
    return {counters.begin(), counters.end()};
}

std::vector<std::uint16_t> chargeStatisticsWords(const Module& m)
{
    const Telemetry& t = m.telemetry;
    return {t.startedChargeCycles, t.completedChargeCycles, t.averageDepthOfDischarge,
            unsignedWord(minutesToFull(t), kWhole)};
}

// Words 2 to 4 are sensors this module does not have; they read 0.
std::vector<std::uint16_t> temperatureSensorWords(const Module& m)
{
    const Telemetry& t = m.telemetry;
    // The sensor answer carries plain tenths of a degree, unlike the measurement answer's
    // highest temperatures: the monitor reads these words unsigned, so a sensor below zero is
    // sent as 0 rather than as a word it would show as some 6500 degrees.
    return {unsignedWord(t.cellNtc[0], kTenths), unsignedWord(t.cellNtc[1], kTenths), 0, 0, 0,
            unsignedWord(t.pcbNtc[0], kTenths), unsignedWord(t.pcbNtc[1], kTenths)};
}

using protocol::Command;

struct AnswerLayout {
    Command command;
    std::vector<std::uint16_t> (*words)(const Module&);
};

constexpr std::array<AnswerLayout, 6> kAnswerLayouts {{
    {Command::Identity, identityWords},
    {Command::Measurement, measurementWords},
    {Command::CellVoltages, cellVoltageWords},
    {Command::EventCounters, eventCounterWords},
    {Command::ChargeStatistics, chargeStatisticsWords},
    {Command::TemperatureSensors, temperatureSensorWords},
}};

// Multiplying by the reciprocal (exactly 10 or 100) keeps values that lie halfway between two
// steps, such as 27.65 V, on the side they are written on; dividing by 0.1 can lose the half.
long steps(double value, double step)
{
    return std::lround(value * (1.0 / step));
}

} // namespace

std::uint16_t unsignedWord(double value, double step)
{
    return static_cast<std::uint16_t>(std::clamp(steps(value, step), 0L, 65535L));
}

std::uint16_t signedWord(double value, double step)
{
    const long clamped = std::clamp(steps(value, step), -32768L, 32767L);
    return static_cast<std::uint16_t>(clamped & 0xFFFF);
}

std::optional<std::vector<std::uint16_t>> answerWords(std::uint8_t command, const Module& module)
{
    for (const AnswerLayout& layout : kAnswerLayouts) {
        if (protocol::code(layout.command) == command)
            return layout.words(module);
    }
    return std::nullopt;
}

std::vector<std::uint16_t> enumerationWords(const Module& module)
{
    return {module.identifier, module.unit};
}

std::uint8_t addressOf(const Module& module)
{
    return *protocol::addressOf(module.unit);
}

std::vector<std::uint8_t> answerTelegram(const Module& module, std::uint8_t command,
                                         const std::vector<std::uint16_t>& words)
{
    std::vector<std::uint8_t> telegram {addressOf(module), command};
    for (std::uint16_t word : words) {
        telegram.push_back(static_cast<std::uint8_t>(word >> 8));
        telegram.push_back(static_cast<std::uint8_t>(word & 0xFF));
    }
    telegram.resize(telegram.size() + 2u * module.extraWords, 0);
    return telegram;
}

std::vector<std::uint8_t> frameOfTelegram(std::span<const std::uint8_t> telegram)
{
    return telegram::frameOf(telegram::toHexText(telegram));
}

} // namespace zelk::packsim
