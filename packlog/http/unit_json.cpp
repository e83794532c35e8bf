#include "packlog/http/unit_json.h"

#include <cmath>
#include <ctime>
#include <cstdio>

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

std::string isoTime(TimeMs time)
{
    const TimeMs seconds = time >= 0 ? time / 1000 : (time - 999) / 1000;
    const auto milliseconds = static_cast<int>(time - seconds * 1000);
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm utc {};
#ifdef _WIN32
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return text;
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
