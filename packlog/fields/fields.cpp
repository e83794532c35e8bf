/*
 * Holds the table of reported values and the functions that look it up. A row carries a plain
 * function pointer, so getting a value means calling the row's read on a snapshot; an answer that
 * has not come travels through as an empty optional instead of a zero. Flags and counters take a
 * parallel path, where a family pairs a list of names with a reader called by index. The tables
 * are constants with static storage, so the spans and pointers handed out stay valid for the whole
 * run, and the list of stored rows is worked out from the table at compile time.
 */
#include "packlog/fields/fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>

namespace zelk::packlog::fields {
namespace {

// Scales the minute rows for /metrics, whose families are in seconds: 90 min becomes 5400 s.
constexpr double kSecondsPerMinute = 60.0;
constexpr double kVoltsPerMillivolt = 0.001;

// A member of one of the snapshot's decoded answers, e.g. member<&UnitSnapshot::measurement,
// &Measurement::voltage_v>.
template <auto Answer, auto Member>
std::optional<double> member(const UnitSnapshot& unit)
{
    // Bound by reference, so the decoded answer is not copied for the sake of one member.
    const auto& answer = unit.*Answer;
    // Must come before the dereference below: reading through an empty optional is undefined.
    if (!answer)
        return std::nullopt;
    // The cast lets integer and floating-point members share the one Read signature; a double
    // holds every 32-bit integer exactly.
    return static_cast<double>((*answer).*Member);
}

// This and the next three fix the answer, so that a row names only the member. The compiler does
// not check that the row's Command agrees with the answer chosen here, so change the two together.
template <auto Member>
constexpr Read measured = member<&UnitSnapshot::measurement, Member>;

template <auto Member>
constexpr Read sensed = member<&UnitSnapshot::sensors, Member>;

template <auto Member>
constexpr Read identified = member<&UnitSnapshot::identity, Member>;

template <auto Member>
constexpr Read charged = member<&UnitSnapshot::charge, Member>;

// The lowest or highest cell's number or voltage.
template <std::optional<CellReading> (*Pick)(const UnitSnapshot&), auto Member>
std::optional<double> cellPicked(const UnitSnapshot& unit)
{
    // Pick is a template argument rather than a parameter, which makes each combination a function
    // of its own with the signature Read needs.
    const std::optional<CellReading> picked = Pick(unit);
    if (!picked)
        return std::nullopt;
    return static_cast<double>((*picked).*Member);
}

// Both picks look at the same cell answer, so they are present or absent together. The result is
// never negative: a lowest cell of 3650 mV and a highest of 3701 mV give 51.
std::optional<double> cellSpread(const UnitSnapshot& unit)
{
    const auto lowest = lowestCell(unit);
    const auto highest = highestCell(unit);
    if (!lowest || !highest)
        return std::nullopt;
    return static_cast<double>(highest->mv - lowest->mv);
}

// packlog's energy totals, in Wh; known for every member of the bank.
template <double UnitSnapshot::*Joules>
std::optional<double> energyWh(const UnitSnapshot& unit)
{
    // Tests the unit's state and not its measurement, so a member of the bank keeps its total
    // while the answer is missing. A unit that is not present gives nothing, which differs from a
    // total of 0.
    if (unit.state == UnitState::NotPresent)
        return std::nullopt;
    // 5400 J are shown as 1.5 Wh.
    return unit.*Joules / kJoulesPerWattHour;
}

// Cell number Cell (from 1) of the cell answer.
template <std::size_t Cell>
std::optional<double> cell(const UnitSnapshot& unit)
{
    // Turns a wrong cell number in a row into a compile error. Cell is unsigned, so 0 would
    // otherwise wrap round to a huge index in the subtraction below.
    static_assert(Cell >= 1 && Cell <= kCellCount);
    if (!unit.cells)
        return std::nullopt;
    // The array counts from 0: cell<3> reads cells_mv[2].
    return static_cast<double>(unit.cells->cells_mv[Cell - 1]);
}

// Each family is a named object because the rows and kMetricFamilies hold its address. Several
// rows may share one family, as the seven cells do, and are then told apart by their label. The
// names promise base units, which the scale in each row has to deliver.
constexpr MetricFamily kVoltage {"zelk_voltage_volts", "gauge", "Module voltage."};
constexpr MetricFamily kCurrent {"zelk_current_amperes", "gauge",
                                 "Module current: positive while charging, negative while discharging."};
constexpr MetricFamily kPower {"zelk_power_watts", "gauge",
                               "Module power: positive while charging, negative while discharging, like the current."};
constexpr MetricFamily kStateOfCharge {"zelk_state_of_charge_ratio", "gauge", "State of charge, 0 to 1."};
constexpr MetricFamily kCapacity {"zelk_capacity_ampere_hours", "gauge", "Remaining capacity."};
constexpr MetricFamily kMaxCapacity {"zelk_max_capacity_ampere_hours", "gauge", "Full capacity."};
constexpr MetricFamily kCellVoltage {"zelk_cell_voltage_volts", "gauge",
                                     "Voltage of each of the unit's seven cells."};
constexpr MetricFamily kTemperature {"zelk_temperature_celsius", "gauge",
                                     "Temperatures: the warmest cell and board readings and the four sensors."};

constexpr MetricFamily kTimeToEmpty {"zelk_time_to_empty_seconds", "gauge",
                                     "The module's own estimate of the time until empty at the present load."};
constexpr MetricFamily kTimeToFull {"zelk_time_to_full_seconds", "gauge",
                                    "The module's own estimate of the time until full at the present charging current."};
constexpr MetricFamily kCyclesStarted {"zelk_charge_cycles_started_total", "counter",
                                       "Charge cycles the module has started."};
constexpr MetricFamily kCyclesCompleted {"zelk_charge_cycles_completed_total", "counter",
                                         "Charge cycles the module has completed."};
constexpr MetricFamily kDepthOfDischarge {"zelk_average_depth_of_discharge_ratio", "gauge",
                                          "The module's average depth of discharge, 0 to 1."};
constexpr MetricFamily kCellMin {"zelk_cell_voltage_min_volts", "gauge", "Voltage of the unit's lowest cell."};
constexpr MetricFamily kCellMax {"zelk_cell_voltage_max_volts", "gauge", "Voltage of the unit's highest cell."};
constexpr MetricFamily kCellSpread {"zelk_cell_voltage_spread_volts", "gauge",
                                    "Highest cell voltage minus lowest cell voltage of the unit."};
// Counted in joules although the row reads watt-hours; the row's scale of 3600 brings 1.5 Wh back
// to 5400 J.
constexpr MetricFamily kEnergyCharged {"zelk_energy_charged_joules_total", "counter",
                                       "Energy that went into the unit, integrated by packlog from voltage and current."};
constexpr MetricFamily kEnergyDischarged {"zelk_energy_discharged_joules_total", "counter",
                                          "Energy that came out of the unit, integrated by packlog from voltage and current."};

// A new family has to be added here as well as to its row. The size is written out: one entry too
// many does not compile, but one too few leaves a null pointer at the end, so raise the number
// only together with the list.
constexpr std::array<const MetricFamily*, 18> kMetricFamilies {
    &kVoltage,       &kCurrent,          &kPower,           &kStateOfCharge, &kCapacity,     &kMaxCapacity,
    &kCellVoltage,   &kTemperature,      &kTimeToEmpty,     &kTimeToFull,    &kCyclesStarted, &kCyclesCompleted,
    &kDepthOfDischarge, &kCellMin,       &kCellMax,         &kCellSpread,    &kEnergyCharged, &kEnergyDischarged,
};

// The two sensors without a third value keep diagnostic at false; the two named Diagnostic set it.
constexpr HomeAssistant kTemperatureSensor {"temperature", "measurement"};
constexpr HomeAssistant kCellSensor {"voltage", "measurement"};
constexpr HomeAssistant kTemperatureDiagnostic {"temperature", "measurement", true};
constexpr HomeAssistant kCellDiagnostic {"voltage", "measurement", true};

// A temperature sensor's value: the family's sample labelled with its name.
constexpr MetricSample temperature(std::string_view sensor)
{
    // The scale is 1 because the readings are already in degrees Celsius. The sample keeps only a
    // view of the name, so pass text that outlives the table, such as a literal.
    return {&kTemperature, 1.0, "sensor", sensor};
}

// A cell's voltage, in V for /metrics.
constexpr MetricSample cellVoltage(std::string_view number)
{
    // 3701 mV goes out as 3.701 V. The number is text because it serves as the label's value.
    return {&kCellVoltage, kVoltsPerMillivolt, "cell", number};
}

using enum Kind;
constexpr Command kMeasurement = Command::Measurement;
constexpr Command kSensors = Command::TemperatureSensors;
constexpr Command kCells = Command::CellVoltages;
constexpr Command kIdentity = Command::Identity;
constexpr Command kCharge = Command::ChargeStatistics;

// The columns are filled by position, so a member put in the middle of Field shifts every row.
// Empty braces switch a feature off: no metric family, no Home Assistant sensor, or plot position
// 0. Plot positions are independent of the row order: capacity_ah is seventh in the plot list yet
// stands above the temperatures, which are fifth and sixth. The scale converts to the family's
// unit, so a state of charge of 85 % becomes 0.85. The closing true on the energy rows sets
// packlogTotal.
constexpr std::array kFields = std::to_array<Field>({
    // name, answer, read, kind, unit, label, stored,
    //     Home Assistant, metric, plot
    {"voltage_v", kMeasurement, measured<&Measurement::voltage_v>, Reading, "V", "Voltage", true,
     {"voltage", "measurement"}, {&kVoltage}, {1}},
    {"current_a", kMeasurement, measured<&Measurement::current_a>, Reading, "A", "Current", true,
     {"current", "measurement"}, {&kCurrent}, {2}},
    {"power_w", kMeasurement, measured<&Measurement::power_w>, Reading, "W", "Power", true,
     {"power", "measurement"}, {&kPower}, {3}},
    {"soc_pct", kMeasurement, measured<&Measurement::soc_pct>, Reading, "%", "State of charge", true,
     {"battery", "measurement"}, {&kStateOfCharge, 0.01}, {4}},
    {"capacity_ah", kMeasurement, measured<&Measurement::capacity_ah>, Reading, "Ah", "Capacity", true,
     {"", "measurement"}, {&kCapacity}, {7}},
    {"max_capacity_ah", kMeasurement, measured<&Measurement::max_capacity_ah>, Reading, "Ah", "Full capacity", true,
     {"", "measurement", true}, {&kMaxCapacity}, {}},
    {"cell_temp_c", kMeasurement, measured<&Measurement::cell_temp_c>, Reading, "°C", "Cell temperature", true,
     kTemperatureSensor, temperature("cell_max"), {5, "Cell temperature (max)"}},
    {"pcb_temp_c", kMeasurement, measured<&Measurement::pcb_temp_c>, Reading, "°C", "Board temperature", true,
     kTemperatureSensor, temperature("pcb_max"), {6, "Board temperature (max)"}},

    {"ntc_cell_1", kSensors, sensed<&TemperatureSensors::ntc_cell_1>, Reading, "°C", "Cell sensor 1",
     false, kTemperatureDiagnostic, temperature("ntc_cell_1"), {}},
    {"ntc_cell_2", kSensors, sensed<&TemperatureSensors::ntc_cell_2>, Reading, "°C", "Cell sensor 2",
     false, kTemperatureDiagnostic, temperature("ntc_cell_2"), {}},
    {"ntc_pcb_1", kSensors, sensed<&TemperatureSensors::ntc_pcb_1>, Reading, "°C", "Board sensor 1",
     false, kTemperatureDiagnostic, temperature("ntc_pcb_1"), {}},
    {"ntc_pcb_2", kSensors, sensed<&TemperatureSensors::ntc_pcb_2>, Reading, "°C", "Board sensor 2",
     false, kTemperatureDiagnostic, temperature("ntc_pcb_2"), {}},

    {"cell1_mv", kCells, cell<1>, Whole, "mV", "Cell 1", true, kCellDiagnostic, cellVoltage("1"), {8}},
    {"cell2_mv", kCells, cell<2>, Whole, "mV", "Cell 2", true, kCellDiagnostic, cellVoltage("2"), {9}},
    {"cell3_mv", kCells, cell<3>, Whole, "mV", "Cell 3", true, kCellDiagnostic, cellVoltage("3"), {10}},
    {"cell4_mv", kCells, cell<4>, Whole, "mV", "Cell 4", true, kCellDiagnostic, cellVoltage("4"), {11}},
    {"cell5_mv", kCells, cell<5>, Whole, "mV", "Cell 5", true, kCellDiagnostic, cellVoltage("5"), {12}},
    {"cell6_mv", kCells, cell<6>, Whole, "mV", "Cell 6", true, kCellDiagnostic, cellVoltage("6"), {13}},
    {"cell7_mv", kCells, cell<7>, Whole, "mV", "Cell 7", true, kCellDiagnostic, cellVoltage("7"), {14}},

    {"time_to_empty_min", kMeasurement, measured<&Measurement::minutes_to_empty>, Whole, "min", "Time to empty",
     false, {"duration", "measurement"}, {&kTimeToEmpty, kSecondsPerMinute}, {}},
    {"time_to_full_min", kCharge, charged<&ChargeStatistics::minutes_to_full>, Whole, "min", "Time to full",
     false, {"duration", "measurement"}, {&kTimeToFull, kSecondsPerMinute}, {}},
    {"hours_in_use", kIdentity, identified<&Identity::hours_in_use>, Whole, "h", "Hours in use (above 1 A)",
     false, {}, {}, {}},
    {"water_level", kMeasurement, measured<&Measurement::water_detector_level>, Whole, "", "Water detector level",
     false, {}, {}, {}},
    {"charge_cycles_started", kCharge, charged<&ChargeStatistics::started_charge_cycles>, Whole, "",
     "Charge cycles started", false, {}, {&kCyclesStarted}, {}},
    {"charge_cycles_completed", kCharge, charged<&ChargeStatistics::completed_charge_cycles>, Whole, "",
     "Charge cycles completed", false, {}, {&kCyclesCompleted}, {}},
    {"average_dod_pct", kCharge, charged<&ChargeStatistics::average_dod_pct>, Whole, "%",
     "Average depth of discharge", false, {}, {&kDepthOfDischarge, 0.01}, {}},
    {"cell_min_mv", kCells, cellPicked<lowestCell, &CellReading::mv>, Whole, "mV", "Lowest cell", false,
     kCellSensor, {&kCellMin, kVoltsPerMillivolt}, {}},
    {"cell_max_mv", kCells, cellPicked<highestCell, &CellReading::mv>, Whole, "mV", "Highest cell", false,
     kCellSensor, {&kCellMax, kVoltsPerMillivolt}, {}},
    {"cell_spread_mv", kCells, cellSpread, Whole, "mV", "Cell spread", false, kCellSensor,
     {&kCellSpread, kVoltsPerMillivolt}, {}},
    {"cell_min_index", kCells, cellPicked<lowestCell, &CellReading::cell>, Whole, "", "Lowest cell's number",
     false, {}, {}, {}},
    {"cell_max_index", kCells, cellPicked<highestCell, &CellReading::cell>, Whole, "", "Highest cell's number",
     false, {}, {}, {}},
    // Integrated from the measurement answers over time, so known without the latest one.
    {"energy_charged_wh", kMeasurement, energyWh<&UnitSnapshot::energy_charged_j>, Reading, "Wh",
     "Energy charged", false, {"energy", "total_increasing"}, {&kEnergyCharged, kJoulesPerWattHour}, {}, true},
    {"energy_discharged_wh", kMeasurement, energyWh<&UnitSnapshot::energy_discharged_j>, Reading, "Wh",
     "Energy discharged", false, {"energy", "total_increasing"}, {&kEnergyDischarged, kJoulesPerWattHour}, {},
     true},
});

// Bit index of the measurement's word Member, once the measurement has come.
template <std::int32_t Measurement::*Member>
std::optional<std::int64_t> bitOf(const UnitSnapshot& unit, std::size_t index)
{
    // Without this test a missing measurement would look like a word with every bit clear.
    if (!unit.measurement)
        return std::nullopt;
    // The word is made unsigned so that bit 31 is shifted as an ordinary bit, not as a sign. For
    // the word 516 (512 + 4), index 2 and index 9 give 1 and index 1 gives 0. The index must stay
    // below 32, since a longer shift is undefined; the longest list of bits has 16 names.
    return (static_cast<std::uint32_t>((*unit.measurement).*Member) >> index) & 1U;
}

std::optional<std::int64_t> eventCount(const UnitSnapshot& unit, std::size_t index)
{
    if (!unit.events)
        return std::nullopt;
    // at() checks the index, which comes from the length of the list of names and not from the
    // answer itself.
    return unit.events->counts.at(index);
}

// Each row ties a list of names to the reader that is called with positions in that list, so both
// must follow the same order. The three bit families share bitOf and differ only in the word it
// reads; the events read counts instead, which can exceed 1.
constexpr std::array kFlagFamilies = std::to_array<FlagFamily>({
    {"status", "status", FlagShape::EachBit, statusFlags, kMeasurement, bitOf<&Measurement::status_flag>,
     {"zelk_module_status", "gauge", "The module's status bits, 1 while set: its channels and modes."}},
    {"warning", "warnings", FlagShape::ActiveNames, warningFlags, kMeasurement, bitOf<&Measurement::warning_flag>,
     {"zelk_module_warning", "gauge", "The module's warning bits, 1 while the module reports the warning."}},
    {"error", "errors", FlagShape::ActiveNames, errorFlags, kMeasurement, bitOf<&Measurement::error_flag>,
     {"zelk_module_error", "gauge", "The module's error bits, 1 while the module reports the error."}},
    {"event", "events", FlagShape::EachCount, eventCounters, Command::EventCounters, eventCount,
     {"zelk_module_events_total", "counter", "Events the module has counted over its life, by kind."}},
});

// Whether any named bit of the word is set.
bool anyNamed(std::span<const FlagName> names, std::int32_t word)
{
    // Bits beyond the list do not count: with ten warning names, a word of 1024 has only bit 10
    // set and gives false.
    return !activeFlags(names, static_cast<std::uint32_t>(word)).empty();
}

// The first cell that Better prefers over every other.
template <typename Better>
std::optional<CellReading> pickCell(const UnitSnapshot& unit, Better better)
{
    // Checked first because the search below needs an array to run over.
    if (!unit.cells)
        return std::nullopt;
    const auto& cells = unit.cells->cells_mv;
    // min_element returns the first of equal elements, so a tie goes to the lower cell number,
    // provided that better is a strict comparison.
    const auto picked = std::min_element(cells.begin(), cells.end(), better);
    // The distance from the start counts from 0 and cell numbers from 1: a lowest voltage at index
    // 1 is cell 2.
    return CellReading {static_cast<int>(picked - cells.begin()) + 1, *picked};
}

// Counted from the table at compile time, so marking a row as stored resizes the list by itself.
constexpr std::size_t kStoredCount =
    static_cast<std::size_t>(std::count_if(kFields.begin(), kFields.end(), [](const Field& f) { return f.stored; }));

// Uses the same condition as the count above, so next ends exactly at kStoredCount and no null
// pointer is left in the list. Table order is kept.
constexpr std::array<const Field*, kStoredCount> storedFields()
{
    std::array<const Field*, kStoredCount> list {};
    std::size_t next = 0;
    // The loop must go by reference: the address of a copy would not point into kFields.
    for (const Field& field : kFields)
        if (field.stored)
            list[next++] = &field;
    return list;
}

// Built at compile time, so it is ready before any code that runs at start-up.
constexpr std::array<const Field*, kStoredCount> kStored = storedFields();

} // namespace

std::span<const Field> all()
{
    return kFields;
}

std::span<const Field* const> stored()
{
    return kStored;
}

// Searches the stored rows one by one for an exact, case-sensitive match. A name that is in the
// table but not stored, such as cell_min_mv, gives a null pointer too, so callers must test the
// result.
const Field* storedNamed(std::string_view name)
{
    for (const Field* field : kStored)
        if (field->name == name)
            return field;
    return nullptr;
}

std::span<const MetricFamily* const> metricFamilies()
{
    return kMetricFamilies;
}

std::span<const FlagFamily> flagFamilies()
{
    return kFlagFamilies;
}

// Works for counters as well as bits, since any value other than 0 counts as active. A warning
// word of 513 (bits 0 and 9) gives discharge_overcurrent and cells_unbalanced.
std::optional<std::vector<std::string_view>> activeNames(const FlagFamily& family, const UnitSnapshot& unit)
{
    const std::span<const FlagName> names = family.names();
    std::vector<std::string_view> active;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::optional<std::int64_t> value = family.read(unit, index);
        // One unknown value makes the whole result unknown. An empty list, by contrast, means that
        // the answer has come and nothing in it is set.
        if (!value)
            return std::nullopt;
        if (*value != 0)
            active.push_back(names[index].name);
    }
    return active;
}

bool hasWarning(const UnitSnapshot& unit)
{
    // The && keeps the word from being read while there is no measurement. False therefore covers
    // both "no warning" and "not known"; activeNames tells the two apart.
    return unit.measurement && anyNamed(warningFlags(), unit.measurement->warning_flag);
}

bool hasError(const UnitSnapshot& unit)
{
    return unit.measurement && anyNamed(errorFlags(), unit.measurement->error_flag);
}

std::optional<CellReading> lowestCell(const UnitSnapshot& unit)
{
    return pickCell(unit, std::less<> {});
}

std::optional<CellReading> highestCell(const UnitSnapshot& unit)
{
    // The reversed comparison turns the search for the minimum into one for the maximum, and a tie
    // still goes to the lower cell number.
    return pickCell(unit, std::greater<> {});
}

double roundedReading(double value)
{
    // 25.900000000000002 becomes 25900000 after scaling and rounding, and the division then gives
    // the double nearest to 25.9.
    const double rounded = std::round(value * 1e6) / 1e6;
    // A tiny negative value such as -0.0000001 rounds to -0.0, which compares equal to 0 and is
    // replaced here by a plain 0.0.
    return rounded == 0 ? 0.0 : rounded;
}

std::optional<double> valueOf(const Field& field, const UnitSnapshot& unit)
{
    const std::optional<double> value = field.read(unit);
    // Whole numbers skip the rounding, and an unknown value is passed on as it is. Energy totals
    // are readings, so 1000 J come out as 0.277778 Wh.
    if (!value || field.kind == Kind::Whole)
        return value;
    return roundedReading(*value);
}

} // namespace zelk::packlog::fields
