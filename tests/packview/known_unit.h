#pragma once
// One unit with known values, as the simulator plays it and as the decoder stores it, and the
// detailed report it gives. Values sit where rounding is easy to get wrong (12.35 Ah, a negative
// current from a signed word).

#include "packsim/module.h"
#include "packview/telemetry/telemetry_store.h"
#include "tests/packsim/test_modules.h"

#include <QDateTime>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::packview {

using Lines = std::vector<std::string>;

// The known unit on the simulated bus: fixed values, 12.35 Ah of 100 Ah left. Its sensors read
// above freezing: the temperature sensor answer carries no sign (only the measurement answer's
// temperatures and current do).
inline packsim::Module knownModule(std::uint16_t identifier, std::uint8_t unit)
{
    packsim::Module module = packsim::fixedModule(identifier, unit);
    module.telemetry.capacity = 12.35;
    module.telemetry.cellNtc = {21.5, 20.3};
    module.telemetry.pcbNtc = {31.2, 30.5};
    return module;
}

inline const QDateTime kReportMoment(QDate(2024, 3, 14), QTime(9, 26, 53));
// The unit whose report the tests write.
constexpr std::int32_t kReportUnit = 3;

// Fills slot n with what the answers of knownModule() leave in the store.
inline void fillKnownUnit(TelemetryStore& store, std::size_t n)
{
    store.ID_BAT[n] = "1003";
    store.CELL_TYPE[n] = 33;
    store.PCB_VERSION[n] = 3;
    store.SOFTWARE_VERSION[n] = 17;
    store.HOURS_IN_USE[n] = 680;
    store.RUNNING_TIME[n] = 60;
    store.CHARGE_TIME[n] = 0;
    // As the decoder stores them: scaled words, signed ones lowered by 6553.6.
    store.CURRENT[n] = 65413 * 0.1 - 6553.6;
    store.VOLTAGE[n] = 259 * 0.1;
    store.POWER[n] = 319;
    store.CAPACITY[n] = 1235 * 0.01;
    store.MAX_CAPACITY[n] = 10000 * 0.01;
    store.SOC[n] = 12;
    store.TEMP_CELLS[n] = 215 * 0.1;
    store.TEMP_PCB[n] = 312 * 0.1;
    const std::int32_t cells[] {3701, 3702, 3703, 3704, 3705, 3706, 3707};
    store.CELL_01[n] = cells[0];
    store.CELL_02[n] = cells[1];
    store.CELL_03[n] = cells[2];
    store.CELL_04[n] = cells[3];
    store.CELL_05[n] = cells[4];
    store.CELL_06[n] = cells[5];
    store.CELL_07[n] = cells[6];
    store.WATER_DETECTOR_LEVEL[n] = 7;
    store.STATUS_FLAG[n] = 0x13;
    store.WARNING_FLAG[n] = 0x210;
    store.ERROR_FLAG[n] = 0x8001;
    const IntegerField counters[] {
        &TelemetryStore::OVER_CURRENT_D,   &TelemetryStore::OVER_CELL_TEMP_D,   &TelemetryStore::OVER_PCB_TEMP_D,
        &TelemetryStore::UNDER_CELL_TEMP_D, &TelemetryStore::BATT_OFF_D,        &TelemetryStore::OVER_CURRENT_C,
        &TelemetryStore::OVER_CELL_TEMP_C, &TelemetryStore::UNDER_CELL_TEMP_C, &TelemetryStore::OVER_VOLTAGE_C,
        &TelemetryStore::OVERCHARGE_COUNTER, &TelemetryStore::SECOND_PROTECTION_C,
        &TelemetryStore::ELECTRIC_ERROR_COUNTER, &TelemetryStore::UNBALANCE_COUNTER,
        &TelemetryStore::LEAK_CURRENT_COUNTER, &TelemetryStore::DEEP_DISCHARGE_COUNTER,
    };
    for (std::size_t i = 0; i < std::size(counters); ++i)
        (store.*counters[i])[n] = static_cast<std::int32_t>(i + 1);
    store.STARTED_CHARGE_CYCLES[n] = 120;
    store.TOTAL_CHARGE[n] = 118;
    store.AVAREGE_DOD[n] = 42;
    store.NTC_CELL_1[n] = 215 * 0.1;
    store.NTC_CELL_2[n] = 203 * 0.1;
    store.NTC_PCB_1[n] = 312 * 0.1;
    store.NTC_PCB_2[n] = 305 * 0.1;
}

// The report of the known unit after its first line; "{.}" stands for the decimal separator.
inline const Lines kKnownReportBody {
    "---------------------------------------------------------------------------------",
    "Battery type: ZELK 1.0 KARVENTOL",
    "PCB version: 3",
    "Software version: 17",
    "Time to empty with current load: 60 min",
    "Time to full with current charging current: 0 min",
    "Current: -12{.}3A",
    "Voltage: 25{.}9 V",
    "Power: 319{.}0 W",
    "Capacity: 12{.}4 Ah",
    "SOC: 12{.}0%",
    "Max.capacity: 100{.}0 Ah",
    "Cell highest temperature: 21{.}5 C.deg",
    "PCB highest temperature: 31{.}2 C.deg",
    "Cell#1: 3701mV, Cell#2: 3702mV, Cell#3: 3703mV, Cell#4: 3704mV, Cell#5: 3705mV, Cell#6: 3706mV, Cell#7: 3707mV",
    "Water detector signal level: 7",
    "",
    "Status:",
    "---------------------------------------------",
    "Discharge channel: active",
    "Charge channel: active",
    "Battery is in lo stack level (minus is main minus of battery bank)",
    "",
    "Actual warnings:",
    "---------------------------------------------",
    "End of discharge (EOD) near 0% (Ucell<3,2V) detected",
    "Cells are unbalanced (delta voltage > 100mV)",
    "",
    "ERRORS:",
    "---------------------------------------------",
    "Over current in DISCHARGE (I>180A) detected",
    "Deep discharge - no charge - cell voltage under 2,00V",
    "",
    "Error counter:",
    "----------------------------------",
    "Discharge over current detected: 1",
    "Discharge over cell temperature detected: 2",
    "Discharge over PCB temperature detected: 3",
    "Discharge cell under temperature detected: 4",
    "Battery UV cut-off: 5",
    "Charge over current detected: 6",
    "Charge over cell temperature detected: 7",
    "Charge cell under temperature detected: 8",
    "Over voltage during charge detected: 9",
    "Over voltage on the cell during charge detected: 10",
    "2nd protection during charge has been used: 11",
    "Other electronics failure: 12",
    "Unbalanced cells detected: 13",
    "Leak current (water?) detected: 14",
    "Deep discharge - no charge: 15",
    "",
    "Started charging cycles: 120",
    "Completed charging cycles: 118",
    "Avarege DOD between charging cycles: 42%",
    "Hours in use with current bigger than 1,0 A: 680",
    "",
    "NTC checking:",
    "---------------------------------------------",
    "Cell NTC1 temperature: 21{.}5 C.deg",
    "Cell NTC2 temperature: 20{.}3 C.deg",
    "PCB NTC1 temperature: 31{.}2 C.deg",
    "PCB NTC2 temperature: 30{.}5 C.deg",
};

inline Lines expectedReport(const std::string& firstLine, const std::string& separator)
{
    Lines lines {firstLine};
    for (std::string line : kKnownReportBody) {
        if (const auto at = line.find("{.}"); at != std::string::npos)
            line.replace(at, 3, separator);
        lines.push_back(line);
    }
    return lines;
}

} // namespace zelk::packview
