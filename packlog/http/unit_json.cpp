#include "packlog/http/unit_json.h"

#include "packlog/readings/time_text.h"

#include <cmath>

namespace zelk::packlog {
namespace {

using nlohmann::json;

struct MeasurementField {
    const char* name;
    double Measurement::*value;
};

constexpr MeasurementField kMeasurementFields[] {
    {"voltage_v", &Measurement::voltage_v},       {"current_a", &Measurement::current_a},
    {"power_w", &Measurement::power_w},           {"soc_pct", &Measurement::soc_pct},
    {"capacity_ah", &Measurement::capacity_ah},   {"max_capacity_ah", &Measurement::max_capacity_ah},
    {"cell_temp_c", &Measurement::cell_temp_c},   {"pcb_temp_c", &Measurement::pcb_temp_c},
};

struct SensorField {
    const char* name;
    double TemperatureSensors::*value;
};

constexpr SensorField kSensorFields[] {
    {"ntc_cell_1", &TemperatureSensors::ntc_cell_1}, {"ntc_cell_2", &TemperatureSensors::ntc_cell_2},
    {"ntc_pcb_1", &TemperatureSensors::ntc_pcb_1},   {"ntc_pcb_2", &TemperatureSensors::ntc_pcb_2},
};

} // namespace

double tidy(double value)
{
    return std::round(value * 1e6) / 1e6;
}

json unitJson(const UnitSnapshot& unit, TimeMs now)
{
    json object = json::object();
    object["unit"] = unit.unit;
    object["state"] = unitStateName(unit.state);
    object["last_seen"] = unit.last_seen ? json(isoTime(*unit.last_seen)) : json(nullptr);
    object["age_s"] = unit.last_seen ? json(tidy(static_cast<double>(now - *unit.last_seen) / 1000.0)) : json(nullptr);
    object["battery_id"] = unit.identity ? json(unit.identity->battery_id) : json(nullptr);
    for (const MeasurementField& field : kMeasurementFields)
        object[field.name] = unit.measurement ? json(tidy(*unit.measurement.*field.value)) : json(nullptr);
    json cells = unit.cells ? json::array() : json(nullptr);
    for (int cell = 0; cell < kCellCount; ++cell) {
        const std::string name = "cell" + std::to_string(cell + 1) + "_mv";
        if (!unit.cells) {
            object[name] = nullptr;
            continue;
        }
        object[name] = unit.cells->cells_mv[static_cast<std::size_t>(cell)];
        cells.push_back(unit.cells->cells_mv[static_cast<std::size_t>(cell)]);
    }
    object["cells_mv"] = cells;
    for (const SensorField& field : kSensorFields)
        object[field.name] = unit.sensors ? json(tidy(*unit.sensors.*field.value)) : json(nullptr);
    for (int result = 0; result < kRequestResultCount; ++result)
        object[requestResultName(static_cast<RequestResult>(result))] =
            unit.requests[static_cast<std::size_t>(result)];
    return object;
}

} // namespace zelk::packlog
