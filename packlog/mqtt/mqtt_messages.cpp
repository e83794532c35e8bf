#include "packlog/mqtt/mqtt_messages.h"

#include "packlog/http/unit_json.h"

#include <nlohmann/json.hpp>

namespace zelk::packlog {
namespace {

// One sensor of a unit: its field in the unit's JSON, and how Home Assistant should show it.
struct SensorDescription {
    std::string field;
    std::string name;
    const char* deviceClass; // nullptr: Home Assistant has no class for the quantity (Ah)
    const char* unit;
};

std::vector<SensorDescription> sensorTable()
{
    std::vector<SensorDescription> sensors {
        {"voltage_v", "Voltage", "voltage", "V"},
        {"current_a", "Current", "current", "A"},
        {"power_w", "Power", "power", "W"},
        {"soc_pct", "State of charge", "battery", "%"},
        {"capacity_ah", "Capacity", nullptr, "Ah"},
        {"max_capacity_ah", "Full capacity", nullptr, "Ah"},
        {"cell_temp_c", "Cell temperature", "temperature", "°C"},
        {"pcb_temp_c", "Board temperature", "temperature", "°C"},
        {"ntc_cell_1", "Cell sensor 1", "temperature", "°C"},
        {"ntc_cell_2", "Cell sensor 2", "temperature", "°C"},
        {"ntc_pcb_1", "Board sensor 1", "temperature", "°C"},
        {"ntc_pcb_2", "Board sensor 2", "temperature", "°C"},
    };
    for (int cell = 1; cell <= kCellCount; ++cell)
        sensors.push_back({"cell" + std::to_string(cell) + "_mv", "Cell " + std::to_string(cell), "voltage", "mV"});
    return sensors;
}

} // namespace

std::string statusTopic(const std::string& bank)
{
    return "zelk/" + bank + "/status";
}

std::string unitTopic(const std::string& bank, int unit)
{
    return "zelk/" + bank + "/unit/" + std::to_string(unit);
}

MqttMessage unitStateMessage(const std::string& bank, const UnitSnapshot& unit, TimeMs now)
{
    return {unitTopic(bank, unit.unit), unitJson(unit, now).dump()};
}

std::vector<MqttMessage> discoveryMessages(const std::string& bank, int unit)
{
    static const std::vector<SensorDescription> sensors = sensorTable();
    const std::string device = "zelk_" + bank + "_" + std::to_string(unit);
    const nlohmann::json deviceInfo {
        {"identifiers", {device}},
        {"name", "ZELK " + bank + " unit " + std::to_string(unit)},
        {"manufacturer", "ZELK"},
        {"model", "ZELK 1.0 battery module"},
    };
    std::vector<MqttMessage> messages;
    for (const SensorDescription& sensor : sensors) {
        const std::string id = device + "_" + sensor.field;
        nlohmann::json config {
            {"name", sensor.name},
            {"unique_id", id},
            {"object_id", id},
            {"state_topic", unitTopic(bank, unit)},
            {"value_template", "{{ value_json." + sensor.field + " }}"},
            {"unit_of_measurement", sensor.unit},
            {"state_class", "measurement"},
            // Both must say online: the bank (packlog connected) and the unit (answering), so a
            // unit that stopped answering shows as unavailable instead of its last values.
            {"availability",
             {{{"topic", statusTopic(bank)}},
              {{"topic", unitTopic(bank, unit)},
               {"value_template", "{{ 'online' if value_json.state == 'online' else 'offline' }}"}}}},
            {"availability_mode", "all"},
            {"device", deviceInfo},
        };
        if (sensor.deviceClass)
            config["device_class"] = sensor.deviceClass;
        messages.push_back({"homeassistant/sensor/" + id + "/config", config.dump()});
    }
    return messages;
}

} // namespace zelk::packlog
