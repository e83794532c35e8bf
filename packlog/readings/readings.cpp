#include "packlog/readings/readings.h"

#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telegram_decoder.h"
#include "packview/telemetry/telemetry_store.h"
#include "platform/errors.h"
#include "telegram/hex.h"

#include <array>
#include <memory>

namespace zelk::packlog {
namespace {

using packview::TelemetryStore;

// The monitor's poll step whose layout reads each command's answer.
struct AnswerLayout {
    Command command;
    std::int32_t CO_ROBIC;
};

constexpr std::array<AnswerLayout, 6> kAnswerLayouts {{
    {Command::Identity, 1},
    {Command::Measurement, 2},
    {Command::CellVoltages, 3},
    {Command::EventCounters, 4},
    {Command::ChargeStatistics, 5},
    {Command::TemperatureSensors, 6},
}};

// Any slot of the store will do: each decode has a store of its own.
constexpr std::uint8_t kDecodeSlot = 1;
// The telegram's header bytes: address and command.
constexpr std::size_t kHeaderBytes = 2;

std::int32_t pollStepOf(Command command)
{
    for (const AnswerLayout& layout : kAnswerLayouts)
        if (layout.command == command)
            return layout.CO_ROBIC;
    return 0;
}

// The store after the monitor's decoder has read telegram with command's layout into slot
// kDecodeSlot; nothing when the telegram is not an answer to command or is too short for the
// layout.
//
// The text holds what the monitor's reader hands over up to the last data word: "AC" and the
// telegram's bytes as upper-case digit pairs. The CRC digits and "AD" that follow in the
// reader's text are left off on purpose: 'A' and 'D' are hexadecimal digits, so an answer one
// word short would have its CRC and end byte read as its last word instead of showing as short.
std::unique_ptr<TelemetryStore> decodeWith(std::span<const std::uint8_t> telegram, Command command)
{
    if (telegram.size() < kHeaderBytes || telegram[1] != static_cast<std::uint8_t>(command))
        return nullptr;
    const std::string text = "AC" + telegram::toHexText(telegram);
    packview::PollState poll;
    poll.CO_ROBIC = pollStepOf(command);
    poll.NUMER_ZELK = kDecodeSlot;
    auto store = std::make_unique<TelemetryStore>();
    try {
        packview::TELEGRAM(text, poll, *store);
    } catch (const RangeCheckError&) {
        return nullptr;
    }
    return store;
}

} // namespace

std::optional<Identity> decodeIdentity(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::Identity);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    return Identity {s->ID_BAT[k], s->CELL_TYPE[k], s->PCB_VERSION[k], s->SOFTWARE_VERSION[k],
                     s->HOURS_IN_USE[k]};
}

std::optional<Measurement> decodeMeasurement(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::Measurement);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    Measurement m;
    m.voltage_v = s->VOLTAGE[k];
    m.current_a = s->CURRENT[k];
    m.power_w = s->POWER[k];
    m.soc_pct = s->SOC[k];
    m.capacity_ah = s->CAPACITY[k];
    m.max_capacity_ah = s->MAX_CAPACITY[k];
    m.cell_temp_c = s->TEMP_CELLS[k];
    m.pcb_temp_c = s->TEMP_PCB[k];
    m.status_flag = s->STATUS_FLAG[k];
    m.warning_flag = s->WARNING_FLAG[k];
    m.error_flag = s->ERROR_FLAG[k];
    m.running_time = s->RUNNING_TIME[k];
    m.water_detector_level = s->WATER_DETECTOR_LEVEL[k];
    return m;
}

std::optional<CellVoltages> decodeCellVoltages(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::CellVoltages);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    return CellVoltages {{s->CELL_01[k], s->CELL_02[k], s->CELL_03[k], s->CELL_04[k],
                          s->CELL_05[k], s->CELL_06[k], s->CELL_07[k]}};
}

std::optional<EventCounters> decodeEventCounters(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::EventCounters);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    EventCounters e;
    e.over_current_d = s->OVER_CURRENT_D[k];
    e.over_cell_temp_d = s->OVER_CELL_TEMP_D[k];
    e.over_pcb_temp_d = s->OVER_PCB_TEMP_D[k];
    e.under_cell_temp_d = s->UNDER_CELL_TEMP_D[k];
    e.batt_off_d = s->BATT_OFF_D[k];
    e.over_current_c = s->OVER_CURRENT_C[k];
    e.over_cell_temp_c = s->OVER_CELL_TEMP_C[k];
    e.under_cell_temp_c = s->UNDER_CELL_TEMP_C[k];
    e.over_voltage_c = s->OVER_VOLTAGE_C[k];
    e.overcharge_counter = s->OVERCHARGE_COUNTER[k];
    e.second_protection_c = s->SECOND_PROTECTION_C[k];
    e.electric_error_counter = s->ELECTRIC_ERROR_COUNTER[k];
    e.unbalance_counter = s->UNBALANCE_COUNTER[k];
    e.leak_current_counter = s->LEAK_CURRENT_COUNTER[k];
    e.deep_discharge_counter = s->DEEP_DISCHARGE_COUNTER[k];
    return e;
}

std::optional<ChargeStatistics> decodeChargeStatistics(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::ChargeStatistics);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    return ChargeStatistics {s->STARTED_CHARGE_CYCLES[k], s->TOTAL_CHARGE[k], s->AVAREGE_DOD[k],
                             s->CHARGE_TIME[k]};
}

std::optional<TemperatureSensors> decodeTemperatureSensors(std::span<const std::uint8_t> telegram)
{
    const auto s = decodeWith(telegram, Command::TemperatureSensors);
    if (!s)
        return std::nullopt;
    constexpr auto k = kDecodeSlot;
    return TemperatureSensors {s->NTC_CELL_1[k], s->NTC_CELL_2[k], s->NTC_PCB_1[k],
                               s->NTC_PCB_2[k]};
}

const char* unitStateName(UnitState state)
{
    switch (state) {
    case UnitState::Online:
        return "online";
    case UnitState::Stale:
        return "stale";
    case UnitState::Offline:
        return "offline";
    }
    return "offline";
}

const char* requestResultName(RequestResult result)
{
    switch (result) {
    case RequestResult::Answered:
        return "answered";
    case RequestResult::Timeout:
        return "timeout";
    case RequestResult::CrcError:
        return "crc_error";
    case RequestResult::Mismatch:
        return "mismatch";
    }
    return "answered";
}

} // namespace zelk::packlog
