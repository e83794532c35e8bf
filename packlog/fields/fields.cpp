#include "packlog/fields/fields.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace zelk::packlog::fields {
namespace {

// A member of one of the snapshot's decoded answers, e.g. member<&UnitSnapshot::measurement,
// &Measurement::voltage_v>.
template <auto Answer, auto Member>
std::optional<double> member(const UnitSnapshot& unit)
{
    const auto& answer = unit.*Answer;
    if (!answer)
        return std::nullopt;
    return static_cast<double>((*answer).*Member);
}

template <auto Member>
constexpr Read measured = member<&UnitSnapshot::measurement, Member>;

template <auto Member>
constexpr Read sensed = member<&UnitSnapshot::sensors, Member>;

// Cell number Cell (from 1) of the cell answer.
template <std::size_t Cell>
std::optional<double> cell(const UnitSnapshot& unit)
{
    static_assert(Cell >= 1 && Cell <= kCellCount);
    if (!unit.cells)
        return std::nullopt;
    return static_cast<double>(unit.cells->cells_mv[Cell - 1]);
}

constexpr MetricFamily kVoltage {"zelk_voltage_volts", "gauge", "Module voltage."};
constexpr MetricFamily kCurrent {"zelk_current_amperes", "gauge",
                                 "Module current: positive while charging, negative while discharging."};
constexpr MetricFamily kPower {"zelk_power_watts", "gauge", "Module power as the module reports it."};
constexpr MetricFamily kStateOfCharge {"zelk_state_of_charge_ratio", "gauge", "State of charge, 0 to 1."};
constexpr MetricFamily kCapacity {"zelk_capacity_ampere_hours", "gauge", "Remaining capacity."};
constexpr MetricFamily kMaxCapacity {"zelk_max_capacity_ampere_hours", "gauge", "Full capacity."};
constexpr MetricFamily kCellVoltage {"zelk_cell_voltage_volts", "gauge",
                                     "Voltage of each of the unit's seven cells."};
constexpr MetricFamily kTemperature {"zelk_temperature_celsius", "gauge",
                                     "Temperatures: the warmest cell and board readings and the four sensors."};

constexpr std::array<const MetricFamily*, 8> kMetricFamilies {
    &kVoltage, &kCurrent, &kPower, &kStateOfCharge, &kCapacity, &kMaxCapacity, &kCellVoltage, &kTemperature,
};

constexpr HomeAssistant kTemperatureSensor {"temperature", "measurement"};
constexpr HomeAssistant kCellSensor {"voltage", "measurement"};

// A temperature sensor's value: the family's sample labelled with its name.
constexpr MetricSample temperature(std::string_view sensor)
{
    return {&kTemperature, 1.0, "sensor", sensor};
}

// A cell's voltage, in V for /metrics.
constexpr MetricSample cellVoltage(std::string_view number)
{
    return {&kCellVoltage, 0.001, "cell", number};
}

using enum Kind;
constexpr Command kMeasurement = Command::Measurement;
constexpr Command kSensors = Command::TemperatureSensors;
constexpr Command kCells = Command::CellVoltages;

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
     {"", "measurement"}, {&kMaxCapacity}, {}},
    {"cell_temp_c", kMeasurement, measured<&Measurement::cell_temp_c>, Reading, "°C", "Cell temperature", true,
     kTemperatureSensor, temperature("cell_max"), {5, "Cell temperature (max)"}},
    {"pcb_temp_c", kMeasurement, measured<&Measurement::pcb_temp_c>, Reading, "°C", "Board temperature", true,
     kTemperatureSensor, temperature("pcb_max"), {6, "Board temperature (max)"}},

    {"ntc_cell_1", kSensors, sensed<&TemperatureSensors::ntc_cell_1>, Reading, "°C", "Cell sensor 1",
     false, kTemperatureSensor, temperature("ntc_cell_1"), {}},
    {"ntc_cell_2", kSensors, sensed<&TemperatureSensors::ntc_cell_2>, Reading, "°C", "Cell sensor 2",
     false, kTemperatureSensor, temperature("ntc_cell_2"), {}},
    {"ntc_pcb_1", kSensors, sensed<&TemperatureSensors::ntc_pcb_1>, Reading, "°C", "Board sensor 1",
     false, kTemperatureSensor, temperature("ntc_pcb_1"), {}},
    {"ntc_pcb_2", kSensors, sensed<&TemperatureSensors::ntc_pcb_2>, Reading, "°C", "Board sensor 2",
     false, kTemperatureSensor, temperature("ntc_pcb_2"), {}},

    {"cell1_mv", kCells, cell<1>, Whole, "mV", "Cell 1", true, kCellSensor, cellVoltage("1"), {8}},
    {"cell2_mv", kCells, cell<2>, Whole, "mV", "Cell 2", true, kCellSensor, cellVoltage("2"), {9}},
    {"cell3_mv", kCells, cell<3>, Whole, "mV", "Cell 3", true, kCellSensor, cellVoltage("3"), {10}},
    {"cell4_mv", kCells, cell<4>, Whole, "mV", "Cell 4", true, kCellSensor, cellVoltage("4"), {11}},
    {"cell5_mv", kCells, cell<5>, Whole, "mV", "Cell 5", true, kCellSensor, cellVoltage("5"), {12}},
    {"cell6_mv", kCells, cell<6>, Whole, "mV", "Cell 6", true, kCellSensor, cellVoltage("6"), {13}},
    {"cell7_mv", kCells, cell<7>, Whole, "mV", "Cell 7", true, kCellSensor, cellVoltage("7"), {14}},
});

constexpr std::size_t kStoredCount =
    static_cast<std::size_t>(std::count_if(kFields.begin(), kFields.end(), [](const Field& f) { return f.stored; }));

constexpr std::array<const Field*, kStoredCount> storedFields()
{
    std::array<const Field*, kStoredCount> list {};
    std::size_t next = 0;
    for (const Field& field : kFields)
        if (field.stored)
            list[next++] = &field;
    return list;
}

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

double reading(double value)
{
    const double rounded = std::round(value * 1e6) / 1e6;
    return rounded == 0 ? 0.0 : rounded;
}

std::optional<double> valueOf(const Field& field, const UnitSnapshot& unit)
{
    const std::optional<double> value = field.read(unit);
    if (!value || field.kind == Kind::Whole)
        return value;
    return reading(*value);
}

} // namespace zelk::packlog::fields
