#include "packlog/http/metrics.h"

#include "packlog/http/unit_json.h"

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk::packlog {
namespace {

struct Label {
    std::string_view name;
    std::string value;
};

// The shortest text that reads back as the same number, whatever the locale.
std::string numberText(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        name_ = name;
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    void sample(const std::vector<Label>& labels, double value)
    {
        text_.append(name_);
        if (!labels.empty()) {
            text_.append("{");
            for (std::size_t i = 0; i < labels.size(); ++i)
                text_.append(i == 0 ? "" : ",").append(labels[i].name).append("=\"").append(labels[i].value).append("\"");
            text_.append("}");
        }
        text_.append(" ").append(numberText(value)).append("\n");
    }
    std::string take() { return std::move(text_); }

private:
    std::string name_;
    std::string text_;
};

// A gauge with one sample per unit whose value is known.
struct UnitGauge {
    std::string_view name;
    std::string_view help;
    std::function<std::optional<double>(const UnitSnapshot&)> value;
};

template <typename Field>
std::optional<double> measured(const UnitSnapshot& unit, Field Measurement::*field, double scale = 1.0)
{
    if (!unit.measurement)
        return std::nullopt;
    return tidy(static_cast<double>(unit.measurement.value().*field) * scale);
}

const UnitGauge kUnitGauges[] {
    {"zelk_unit_up", "1 while the unit answers within the stale time, 0 when stale or offline.",
     [](const UnitSnapshot& u) -> std::optional<double> { return u.state == UnitState::Online ? 1.0 : 0.0; }},
    {"zelk_unit_last_seen_timestamp_seconds", "When the unit last gave a good answer, in seconds since the epoch.",
     [](const UnitSnapshot& u) -> std::optional<double> {
         if (!u.last_seen)
             return std::nullopt;
         return static_cast<double>(*u.last_seen) / 1000.0;
     }},
    {"zelk_voltage_volts", "Module voltage.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::voltage_v); }},
    {"zelk_current_amperes", "Module current: positive while charging, negative while discharging.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::current_a); }},
    {"zelk_power_watts", "Module power as the module reports it.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::power_w); }},
    {"zelk_state_of_charge_ratio", "State of charge, 0 to 1.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::soc_pct, 0.01); }},
    {"zelk_capacity_ampere_hours", "Remaining capacity.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::capacity_ah); }},
    {"zelk_max_capacity_ampere_hours", "Full capacity.",
     [](const UnitSnapshot& u) { return measured(u, &Measurement::max_capacity_ah); }},
};

struct Sensor {
    std::string_view name;
    std::function<std::optional<double>(const UnitSnapshot&)> value;
};

template <typename Field>
std::optional<double> sensed(const UnitSnapshot& unit, Field TemperatureSensors::*field)
{
    if (!unit.sensors)
        return std::nullopt;
    return tidy(unit.sensors.value().*field);
}

const Sensor kSensors[] {
    {"cell_max", [](const UnitSnapshot& u) { return measured(u, &Measurement::cell_temp_c); }},
    {"pcb_max", [](const UnitSnapshot& u) { return measured(u, &Measurement::pcb_temp_c); }},
    {"ntc_cell_1", [](const UnitSnapshot& u) { return sensed(u, &TemperatureSensors::ntc_cell_1); }},
    {"ntc_cell_2", [](const UnitSnapshot& u) { return sensed(u, &TemperatureSensors::ntc_cell_2); }},
    {"ntc_pcb_1", [](const UnitSnapshot& u) { return sensed(u, &TemperatureSensors::ntc_pcb_1); }},
    {"ntc_pcb_2", [](const UnitSnapshot& u) { return sensed(u, &TemperatureSensors::ntc_pcb_2); }},
};

} // namespace

std::string metricsText(const BankSnapshot& bank)
{
    Exposition out;
    for (const UnitGauge& gauge : kUnitGauges) {
        out.family(gauge.name, "gauge", gauge.help);
        for (const UnitSnapshot& unit : bank.units) {
            if (const auto value = gauge.value(unit))
                out.sample({{"unit", std::to_string(unit.unit)}}, *value);
        }
    }

    out.family("zelk_cell_voltage_volts", "gauge", "Voltage of each of the unit's seven cells.");
    for (const UnitSnapshot& unit : bank.units) {
        if (!unit.cells)
            continue;
        for (int cell = 0; cell < kCellCount; ++cell)
            out.sample({{"unit", std::to_string(unit.unit)}, {"cell", std::to_string(cell + 1)}},
                       tidy(unit.cells->cells_mv[static_cast<std::size_t>(cell)] / 1000.0));
    }

    out.family("zelk_temperature_celsius", "gauge",
               "Temperatures: the warmest cell and board readings and the four sensors.");
    for (const UnitSnapshot& unit : bank.units) {
        for (const Sensor& sensor : kSensors) {
            if (const auto value = sensor.value(unit))
                out.sample({{"unit", std::to_string(unit.unit)}, {"sensor", std::string(sensor.name)}}, *value);
        }
    }

    out.family("zelk_requests_total", "counter",
               "Requests by outcome: answered, timeout (nothing came), crc_error (a damaged frame), "
               "mismatch (a sound frame that was not the answer asked for).");
    for (const UnitSnapshot& unit : bank.units) {
        for (int result = 0; result < kRequestResultCount; ++result)
            out.sample({{"unit", std::to_string(unit.unit)},
                        {"result", requestResultName(static_cast<RequestResult>(result))}},
                       static_cast<double>(unit.requests[static_cast<std::size_t>(result)]));
    }

    out.family("zelk_sweep_duration_seconds", "gauge", "How long the last complete sweep over every unit took.");
    if (bank.last_sweep_seconds)
        out.sample({}, *bank.last_sweep_seconds);
    return out.take();
}

std::string storeMetricsText(const AnswerStore::Counts& store)
{
    Exposition out;
    out.family("zelk_store_up", "gauge", "1 while the database takes rows, 0 after a failed commit or once its file is lost");
    out.sample({}, store.up ? 1 : 0);
    out.family("zelk_store_rows_written_total", "counter", "Answers committed to the database");
    out.sample({}, static_cast<double>(store.rowsCommitted));
    out.family("zelk_store_rows_dropped_total", "counter",
               "Answers dropped, the oldest first, while the database refused rows and the queue was full");
    out.sample({}, static_cast<double>(store.rowsDropped));
    out.family("zelk_store_queue_rows", "gauge", "Answers waiting for their commit");
    out.sample({}, static_cast<double>(store.queueRows));
    if (store.lastCommit) {
        out.family("zelk_store_last_commit_timestamp_seconds", "gauge", "When the last commit ended, seconds since the epoch");
        out.sample({}, static_cast<double>(*store.lastCommit) / 1000.0);
    }
    return out.take();
}

} // namespace zelk::packlog
