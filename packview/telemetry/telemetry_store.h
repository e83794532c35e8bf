#pragma once
// The latest known telemetry of every unit on the bus: one array per field, indexed by unit
// number. The decoder writes it, the display reads it, every port opening clears units 1 to 16.

#include "protocol/commands.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::packview {

// Unit numbers 0 to 20 have a slot: 0 is the selector's OFF position, 1 to 16 the units polled,
// 17 to 20 numbers a sweep may reach when the highest units answer.
inline constexpr std::size_t kUnitSlots = 21;
inline constexpr std::uint8_t kHighestUnitSlot = kUnitSlots - 1;
// The unit numbers a port opening clears.
using protocol::kFirstPolledUnit;
using protocol::kLastPolledUnit;
// What a cleared unit shows as its identifier, unlike a received identifier 0 ("0").
inline constexpr const char* kResetIdentifier = "0000";

template <typename Element>
using PerUnit = std::array<Element, kUnitSlots>;

// The 48 fields in the order the product declares them. Every element starts at 0, every
// identifier as the empty text.
struct TelemetryStore {
    PerUnit<double> CURRENT {};
    PerUnit<double> POWER {};
    PerUnit<std::int32_t> STATUS_FLAG {};
    PerUnit<std::int32_t> WARNING_FLAG {};
    PerUnit<std::int32_t> ERROR_FLAG {};
    PerUnit<std::int32_t> WATER_DETECTOR_LEVEL {};
    PerUnit<double> VOLTAGE {};
    PerUnit<std::string> ID_BAT {};
    PerUnit<double> TEMP_CELLS {};
    PerUnit<double> TEMP_PCB {};
    PerUnit<double> SOC {};
    PerUnit<double> CAPACITY {};
    PerUnit<double> MAX_CAPACITY {};
    PerUnit<std::int32_t> RUNNING_TIME {};
    PerUnit<std::int32_t> CELL_01 {};
    PerUnit<std::int32_t> CELL_02 {};
    PerUnit<std::int32_t> CELL_03 {};
    PerUnit<std::int32_t> CELL_04 {};
    PerUnit<std::int32_t> CELL_05 {};
    PerUnit<std::int32_t> CELL_06 {};
    PerUnit<std::int32_t> CELL_07 {};
    PerUnit<std::int32_t> OVER_CURRENT_D {};
    PerUnit<std::int32_t> OVER_CELL_TEMP_D {};
    PerUnit<std::int32_t> OVER_PCB_TEMP_D {};
    PerUnit<std::int32_t> UNDER_CELL_TEMP_D {};
    PerUnit<std::int32_t> BATT_OFF_D {};
    PerUnit<std::int32_t> OVER_CURRENT_C {};
    PerUnit<std::int32_t> OVER_CELL_TEMP_C {};
    PerUnit<std::int32_t> UNDER_CELL_TEMP_C {};
    PerUnit<std::int32_t> OVER_VOLTAGE_C {};
    PerUnit<std::int32_t> SECOND_PROTECTION_C {};
    PerUnit<std::int32_t> ELECTRIC_ERROR_COUNTER {};
    PerUnit<std::int32_t> UNBALANCE_COUNTER {};
    PerUnit<std::int32_t> LEAK_CURRENT_COUNTER {};
    PerUnit<std::int32_t> DEEP_DISCHARGE_COUNTER {};
    PerUnit<std::int32_t> OVERCHARGE_COUNTER {};
    PerUnit<std::int32_t> STARTED_CHARGE_CYCLES {};
    PerUnit<std::int32_t> TOTAL_CHARGE {};
    PerUnit<std::int32_t> AVAREGE_DOD {};
    PerUnit<std::int32_t> CHARGE_TIME {};
    PerUnit<std::int32_t> CELL_TYPE {};
    PerUnit<std::int32_t> PCB_VERSION {};
    PerUnit<std::int32_t> SOFTWARE_VERSION {};
    PerUnit<std::int32_t> HOURS_IN_USE {};
    PerUnit<double> NTC_CELL_1 {};
    PerUnit<double> NTC_CELL_2 {};
    PerUnit<double> NTC_PCB_1 {};
    PerUnit<double> NTC_PCB_2 {};

    // Sets every number of units 1 to 16 to 0 and their identifiers to "0000"; slot 0 and
    // slots 17 to 20 keep what they hold.
    void reset();
};

using FloatField = PerUnit<double> TelemetryStore::*;
using IntegerField = PerUnit<std::int32_t> TelemetryStore::*;
using TextField = PerUnit<std::string> TelemetryStore::*;

template <typename Field>
struct NamedField {
    const char* name;
    Field field;
};

// Every numeric field with its name, for whoever has to visit them all (the reset, tests that
// compare whole stores).
inline constexpr std::array<NamedField<FloatField>, 12> kFloatFields {{
    {"CURRENT", &TelemetryStore::CURRENT},
    {"POWER", &TelemetryStore::POWER},
    {"VOLTAGE", &TelemetryStore::VOLTAGE},
    {"TEMP_CELLS", &TelemetryStore::TEMP_CELLS},
    {"TEMP_PCB", &TelemetryStore::TEMP_PCB},
    {"SOC", &TelemetryStore::SOC},
    {"CAPACITY", &TelemetryStore::CAPACITY},
    {"MAX_CAPACITY", &TelemetryStore::MAX_CAPACITY},
    {"NTC_CELL_1", &TelemetryStore::NTC_CELL_1},
    {"NTC_CELL_2", &TelemetryStore::NTC_CELL_2},
    {"NTC_PCB_1", &TelemetryStore::NTC_PCB_1},
    {"NTC_PCB_2", &TelemetryStore::NTC_PCB_2},
}};
inline constexpr std::array<NamedField<IntegerField>, 35> kIntegerFields {{
    {"STATUS_FLAG", &TelemetryStore::STATUS_FLAG},
    {"WARNING_FLAG", &TelemetryStore::WARNING_FLAG},
    {"ERROR_FLAG", &TelemetryStore::ERROR_FLAG},
    {"WATER_DETECTOR_LEVEL", &TelemetryStore::WATER_DETECTOR_LEVEL},
    {"RUNNING_TIME", &TelemetryStore::RUNNING_TIME},
    {"CELL_01", &TelemetryStore::CELL_01},
    {"CELL_02", &TelemetryStore::CELL_02},
    {"CELL_03", &TelemetryStore::CELL_03},
    {"CELL_04", &TelemetryStore::CELL_04},
    {"CELL_05", &TelemetryStore::CELL_05},
    {"CELL_06", &TelemetryStore::CELL_06},
    {"CELL_07", &TelemetryStore::CELL_07},
    {"OVER_CURRENT_D", &TelemetryStore::OVER_CURRENT_D},
    {"OVER_CELL_TEMP_D", &TelemetryStore::OVER_CELL_TEMP_D},
    {"OVER_PCB_TEMP_D", &TelemetryStore::OVER_PCB_TEMP_D},
    {"UNDER_CELL_TEMP_D", &TelemetryStore::UNDER_CELL_TEMP_D},
    {"BATT_OFF_D", &TelemetryStore::BATT_OFF_D},
    {"OVER_CURRENT_C", &TelemetryStore::OVER_CURRENT_C},
    {"OVER_CELL_TEMP_C", &TelemetryStore::OVER_CELL_TEMP_C},
    {"UNDER_CELL_TEMP_C", &TelemetryStore::UNDER_CELL_TEMP_C},
    {"OVER_VOLTAGE_C", &TelemetryStore::OVER_VOLTAGE_C},
    {"SECOND_PROTECTION_C", &TelemetryStore::SECOND_PROTECTION_C},
    {"ELECTRIC_ERROR_COUNTER", &TelemetryStore::ELECTRIC_ERROR_COUNTER},
    {"UNBALANCE_COUNTER", &TelemetryStore::UNBALANCE_COUNTER},
    {"LEAK_CURRENT_COUNTER", &TelemetryStore::LEAK_CURRENT_COUNTER},
    {"DEEP_DISCHARGE_COUNTER", &TelemetryStore::DEEP_DISCHARGE_COUNTER},
    {"OVERCHARGE_COUNTER", &TelemetryStore::OVERCHARGE_COUNTER},
    {"STARTED_CHARGE_CYCLES", &TelemetryStore::STARTED_CHARGE_CYCLES},
    {"TOTAL_CHARGE", &TelemetryStore::TOTAL_CHARGE},
    {"AVAREGE_DOD", &TelemetryStore::AVAREGE_DOD},
    {"CHARGE_TIME", &TelemetryStore::CHARGE_TIME},
    {"CELL_TYPE", &TelemetryStore::CELL_TYPE},
    {"PCB_VERSION", &TelemetryStore::PCB_VERSION},
    {"SOFTWARE_VERSION", &TelemetryStore::SOFTWARE_VERSION},
    {"HOURS_IN_USE", &TelemetryStore::HOURS_IN_USE},
}};

} // namespace zelk::packview
