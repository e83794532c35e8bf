#pragma once
// What packlog knows of one unit's answers, decoded into named values in base units. The poller
// fills these from checked telegrams; the store keeps them; HTTP, MQTT and the CSV export read
// them. Plain C++: no I/O, no Qt.

#include "protocol/commands.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zelk::packlog {

// Milliseconds since the Unix epoch, UTC.
using TimeMs = std::int64_t;

// The requests packlog sends, by their command byte.
using Command = protocol::Command;

inline constexpr int kCellCount = 7;

struct Identity {
    std::string battery_id; // decimal, as the windows show it
    std::int32_t cell_type = 0;
    std::int32_t pcb_version = 0;
    std::int32_t software_version = 0;
    std::int32_t hours_in_use = 0;
};

struct Measurement {
    double voltage_v = 0;
    double current_a = 0;      // signed: negative while discharging
    // The module's power word carries no direction: it takes the current's sign, so it is
    // negative while discharging and positive otherwise (a current of zero included).
    double power_w = 0;
    double soc_pct = 0;
    double capacity_ah = 0;
    double max_capacity_ah = 0;
    double cell_temp_c = 0;    // signed
    double pcb_temp_c = 0;     // signed
    std::int32_t status_flag = 0;
    std::int32_t warning_flag = 0;
    std::int32_t error_flag = 0;
    std::int32_t minutes_to_empty = 0; // the module's own estimate at the present load
    std::int32_t water_detector_level = 0;
};

struct CellVoltages {
    std::array<std::int32_t, kCellCount> cells_mv {};
};

inline constexpr int kEventCounterCount = 15;

// The event counter answer's words in word order (packlog's fields name each one).
struct EventCounters {
    std::array<std::int32_t, kEventCounterCount> counts {};
};

struct ChargeStatistics {
    std::int32_t started_charge_cycles = 0;
    std::int32_t completed_charge_cycles = 0;
    std::int32_t average_dod_pct = 0;  // average depth of discharge
    std::int32_t minutes_to_full = 0;  // the module's own estimate at the present charging current
};

struct TemperatureSensors {
    double ntc_cell_1 = 0, ntc_cell_2 = 0, ntc_pcb_1 = 0, ntc_pcb_2 = 0;
};

// The values of one answer, of the kind its command asks for; std::monostate for an answer
// whose values are unknown (the store keeps such a row with empty value columns).
using AnswerValues = std::variant<std::monostate, Identity, Measurement, CellVoltages, EventCounters,
                                  ChargeStatistics, TemperatureSensors>;

// One answer that passed every check (CRC, address and command bytes equal to the request's),
// decoded once: whoever receives it reads values and never decodes the telegram again.
struct CheckedAnswer {
    TimeMs time = 0;
    int unit = 0; // 1 to 16
    Command command = Command::Measurement;
    // The telegram's bytes as received: address, command, data words; CRC excluded.
    std::vector<std::uint8_t> telegram;
    AnswerValues values;
};

// The decoded values of an answer, read with the bus protocol's answer layouts, so the numbers
// are exactly those the windows show. Nothing when the telegram is shorter than its layout needs
// or its command byte is not that of the answer asked for.
std::optional<AnswerValues> decodeAnswer(Command command, std::span<const std::uint8_t> telegram);
// The checked answer of telegram with its values decoded; nothing when it does not decode.
std::optional<CheckedAnswer> decodedAnswer(TimeMs time, int unit, Command command,
                                           std::vector<std::uint8_t> telegram);

// Link health of one unit. A unit that has never answered since the database began is not
// present: not a member of the bank, so neither a failure nor shown as one. Once it has answered
// it is a member for good: online, stale from its first missed sweep, offline after a while.
enum class UnitState { Online, Stale, Offline, NotPresent };
// "online", "stale", "offline", "not_present".
const char* unitStateName(UnitState state);

enum class RequestResult { Answered, Timeout, CrcError, Mismatch };
inline constexpr int kRequestResultCount = 4;
// "answered", "timeout", "crc_error", "mismatch".
const char* requestResultName(RequestResult result);

// Everything known of one polled unit at one moment: what /api/units, /metrics and MQTT show.
struct UnitSnapshot {
    int unit = 0;
    UnitState state = UnitState::Offline;
    std::optional<TimeMs> last_seen;
    std::optional<Identity> identity;
    std::optional<Measurement> measurement;
    std::optional<CellVoltages> cells;
    std::optional<EventCounters> events;
    std::optional<ChargeStatistics> charge;
    std::optional<TemperatureSensors> sensors;
    std::array<std::uint64_t, kRequestResultCount> requests {}; // indexed by RequestResult
    // Energy that went in and out, integrated from its measurement answers since the database
    // began, in joules; each only grows.
    double energy_charged_j = 0;
    double energy_discharged_j = 0;
};

// Puts values into unit's member of their kind, replacing what it held.
void keepValues(UnitSnapshot& unit, const AnswerValues& values);

// The whole bank: one snapshot per polled unit in unit order, plus the poller's own figures.
struct BankSnapshot {
    TimeMs taken = 0;
    bool port_open = false;
    std::optional<double> last_sweep_seconds;
    std::uint64_t sweeps = 0;
    std::vector<UnitSnapshot> units;
};

} // namespace zelk::packlog
