#pragma once
// The detailed report of one unit: identity, measurements, cell voltages, status, warnings,
// errors, event counters, charge statistics and sensor temperatures, one text line each, and the
// file a technician saves it to. No window involved: the window only shows these lines.

#include "packview/number_forms.h"
#include "packview/telemetry/telemetry_store.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packview {

// A battery type code and its line; codes not listed give no line.
struct BatteryType {
    std::int32_t code;
    const char* line;
};
inline constexpr std::array<BatteryType, 7> kBatteryTypes {{
    {1, "Battery type: 300Wh ORLIK"},
    {2, "Battery type: 400Wh ORLIK"},
    {3, "Battery type: 300Wh VESTRAMIN"},
    {4, "Battery type: 400Wh VESTRAMIN"},
    {5, "Battery type: 300Wh ultralight"},
    {32, "Battery type: ZELK 1.0"},
    {33, "Battery type: ZELK 1.0 KARVENTOL"},
}};

// A status bit and what it reads when set and when clear (nullptr: no line).
struct StatusBit {
    std::int32_t mask;
    const char* whenSet;
    const char* whenClear;
};
inline constexpr std::array<StatusBit, 5> kStatusBits {{
    {0x1, "Discharge channel: active", "Discharge channel: unactive"},
    {0x2, "Charge channel: active", "Charge channel: unactive"},
    {0x4, "Deep discharge mode active", nullptr},
    {0x8, "End of discharge (EOD) at 0%", nullptr},
    {0x10, "Battery is in lo stack level (minus is main minus of battery bank)",
     "Battery is in hi stack level (minus isnt main ground)"},
}};

// The line of each warning bit, bit 0 first; higher bits are not shown.
inline constexpr std::array<const char*, 10> kWarningLines {{
    "Over current in DISCHARGE (I>150A) detected",
    "Over temperature of cells in DISCHARGE (T>60 C.deg) detected",
    "Over temperature of PCB in DISCHARGE (T>110 C.deg) detected",
    "Under temperature during DISCHARGE (T<-10 C.deg) detected",
    "End of discharge (EOD) near 0% (Ucell<3,2V) detected",
    "Undervoltage battery cutt-off is near reached (Ucell<2,8V)",
    "Over current in CHARGE (>100A) detected",
    "Over temperature of cells in CHARGE (T>45 C.deg) detected",
    "Under temperature during CHARGE(T<1 C.deg) detected",
    "Cells are unbalanced (delta voltage > 100mV)",
}};

// The line of each error bit, bit 0 first; higher bits are not shown.
inline constexpr std::array<const char*, 16> kErrorLines {{
    "Over current in DISCHARGE (I>180A) detected",
    "Over temperature of cells in DISCHARGE (T>65 C.deg) detected",
    "Over temperature of PCB in DISCHARGE (T>120 C.deg) detected",
    "Under temperature during DISCHARGE (T<-20 C.deg) detected",
    "End of discharge (EOD) near 0% (Ucell<3,0V) detected",
    "Undervoltage battery cutt-off detected (Ucell<2,7V)",
    "Over current in CHARGE (>108A) detected",
    "Over temperature of cells in CHARGE (T>50 C.deg) detected",
    "Under temperature during CHARGE(T<0 C.deg) detected",
    "Over voltage during CHARGING (U>30,0V)",
    "Over voltage during CHARGING (Ucell>4,25V)",
    "2nd protection has been used during charge",
    "Other electronics failure detected",
    "No PYROFUSE detected (Rfuse>100 Ohm))",
    "Leak current detected (water?))",
    "Deep discharge - no charge - cell voltage under 2,00V",
}};

// An event counter line: its text, then the counter.
struct CounterLine {
    const char* text;
    IntegerField counter;
};
inline constexpr std::array<CounterLine, 15> kCounterLines {{
    {"Discharge over current detected: ", &TelemetryStore::OVER_CURRENT_D},
    {"Discharge over cell temperature detected: ", &TelemetryStore::OVER_CELL_TEMP_D},
    {"Discharge over PCB temperature detected: ", &TelemetryStore::OVER_PCB_TEMP_D},
    {"Discharge cell under temperature detected: ", &TelemetryStore::UNDER_CELL_TEMP_D},
    {"Battery UV cut-off: ", &TelemetryStore::BATT_OFF_D},
    {"Charge over current detected: ", &TelemetryStore::OVER_CURRENT_C},
    {"Charge over cell temperature detected: ", &TelemetryStore::OVER_CELL_TEMP_C},
    {"Charge cell under temperature detected: ", &TelemetryStore::UNDER_CELL_TEMP_C},
    {"Over voltage during charge detected: ", &TelemetryStore::OVER_VOLTAGE_C},
    {"Over voltage on the cell during charge detected: ", &TelemetryStore::OVERCHARGE_COUNTER},
    {"2nd protection during charge has been used: ", &TelemetryStore::SECOND_PROTECTION_C},
    {"Other electronics failure: ", &TelemetryStore::ELECTRIC_ERROR_COUNTER},
    {"Unbalanced cells detected: ", &TelemetryStore::UNBALANCE_COUNTER},
    {"Leak current (water?) detected: ", &TelemetryStore::LEAK_CURRENT_COUNTER},
    {"Deep discharge - no charge: ", &TelemetryStore::DEEP_DISCHARGE_COUNTER},
}};

// The report of unit NUMER, line by line. dateTime is the present date and time as the user's
// regional settings write them; it follows the unit caption on the first line. RangeCheckError
// for a number outside the store.
std::vector<std::string> detailedReport(const TelemetryStore& store, std::int32_t NUMER,
                                        const NumberFormat& format, std::string_view dateTime);

// The lines of a memo's text: broken at CR LF, LF or CR; a break at the very end starts no
// further line, and an empty text has no lines.
std::vector<std::string> memoLines(std::string_view text);

// The bytes of the saved report: every line followed by CR LF.
std::string reportFileText(const std::vector<std::string>& lines);

} // namespace zelk::packview
