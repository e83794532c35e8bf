#include "packlog/mqtt/mqtt_messages.h"

#include "packlog/fields/fields.h"
#include "packlog/http/unit_json.h"

#include <nlohmann/json.hpp>

namespace zelk::packlog {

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
    const std::string device = "zelk_" + bank + "_" + std::to_string(unit);
    const nlohmann::json deviceInfo {
        {"identifiers", {device}},
        {"name", "ZELK " + bank + " unit " + std::to_string(unit)},
        {"manufacturer", "ZELK"},
        {"model", "ZELK 1.0 battery module"},
    };
    std::vector<MqttMessage> messages;
    for (const fields::Field& field : fields::all()) {
        const fields::HomeAssistant& sensor = field.homeAssistant;
        if (sensor.stateClass.empty())
            continue;
        const std::string id = device + "_" + std::string(field.name);
        nlohmann::json config {
            {"name", field.label},
            {"unique_id", id},
            {"object_id", id},
            {"state_topic", unitTopic(bank, unit)},
            {"value_template", "{{ value_json." + std::string(field.name) + " }}"},
            {"unit_of_measurement", field.unit},
            {"state_class", sensor.stateClass},
            // Both must say online: the bank (packlog connected) and the unit (answering), so a
            // unit that stopped answering shows as unavailable instead of its last values.
            {"availability",
             {{{"topic", statusTopic(bank)}},
              {{"topic", unitTopic(bank, unit)},
               {"value_template", "{{ 'online' if value_json.state == 'online' else 'offline' }}"}}}},
            {"availability_mode", "all"},
            {"device", deviceInfo},
        };
        if (!sensor.deviceClass.empty())
            config["device_class"] = sensor.deviceClass;
        messages.push_back({"homeassistant/sensor/" + id + "/config", config.dump()});
    }
    return messages;
}

} // namespace zelk::packlog
