#include "packlog/mqtt/mqtt_messages.h"

#include "packlog/fields/fields.h"
#include "packlog/fields/module_flags.h"
#include "packlog/present/bank_table.h"
#include "packlog/present/unit_json.h"

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <string_view>

namespace zelk::packlog {
namespace {

using nlohmann::json;

// A value Home Assistant is given in another unit than the table's: energy in kWh, the unit its
// Energy dashboard and most users read. Converted by the config's template, so the state JSON
// keeps one unit for every client.
struct ShownUnit {
    std::string_view unit;
    std::string_view shown;
    std::string_view divisor;
};

constexpr std::array kShownUnits {ShownUnit {"Wh", "kWh", "1000"}};

const ShownUnit* shownUnit(std::string_view unit)
{
    for (const ShownUnit& shown : kShownUnits)
        if (shown.unit == unit)
            return &shown;
    return nullptr;
}

// A unit's problem binary sensor: on while any bit of the unit JSON's list is set, the active
// names as its attribute "active".
struct ProblemSensor {
    std::string_view id;
    std::string_view label;
    std::string_view list;
};

constexpr std::array kProblemSensors {ProblemSensor {"warning", "Warning", "warnings"},
                                      ProblemSensor {"error", "Error", "errors"}};

std::string bankDevice(const std::string& bank)
{
    return "zelk_" + bank;
}

std::string unitDevice(const std::string& bank, int unit)
{
    return bankDevice(bank) + "_" + std::to_string(unit);
}

// The template that reads `value` out of the state JSON, in the unit Home Assistant is given.
// A value that is null (unknown) renders as "None", which Home Assistant shows as unknown.
std::string valueTemplate(std::string_view value, const ShownUnit* shown)
{
    const std::string read = "value_json." + std::string(value);
    const auto dot = value.find('.');
    if (dot == std::string_view::npos && !shown)
        return "{{ " + read + " }}";
    std::string guard;
    if (dot != std::string_view::npos)
        guard = "value_json." + std::string(value.substr(0, dot));
    if (shown)
        guard += (guard.empty() ? "" : " and ") + read + " is number";
    const std::string result = shown ? "(" + read + " / " + std::string(shown->divisor) + ") | round(4)" : read;
    return "{{ " + result + " if " + guard + " else None }}";
}

json origin(const DiscoverySource& source)
{
    json block {{"name", "packlog"}};
    if (!source.softwareVersion.empty())
        block["sw_version"] = source.softwareVersion;
    return block;
}

// What every config carries: its name, ids, device and origin. The entity id Home Assistant
// makes for a new entity is the component and the unique id, as the object id made it before.
json entityConfig(const DiscoverySource& source, std::string_view component, const std::string& id,
                  std::string_view name, const json& device)
{
    return {
        {"name", name},
        {"unique_id", id},
        {"default_entity_id", std::string(component) + "." + id},
        {"device", device},
        {"origin", origin(source)},
    };
}

// The unit, the state class, device class and unit of measurement of a sensor.
void describeSensor(json& config, std::string_view unit, const fields::HomeAssistant& classes)
{
    const ShownUnit* shown = shownUnit(unit);
    if (shown)
        unit = shown->shown;
    if (!unit.empty())
        config["unit_of_measurement"] = unit;
    config["state_class"] = classes.stateClass;
    if (!classes.deviceClass.empty())
        config["device_class"] = classes.deviceClass;
}

MqttMessage configMessage(std::string_view component, const json& config)
{
    return {"homeassistant/" + std::string(component) + "/" + config["unique_id"].get<std::string>() + "/config",
            config.dump()};
}

json unitDeviceBlock(const DiscoverySource& source, int unit, const ModuleIdentity& identity)
{
    json device {
        {"identifiers", {unitDevice(source.bank, unit)}},
        {"name", "ZELK " + source.bank + " unit " + std::to_string(unit)},
        {"manufacturer", "ZELK"},
        {"model", "ZELK 1.0 battery module"},
        {"via_device", bankDevice(source.bank)},
    };
    if (identity.batteryId)
        device["serial_number"] = *identity.batteryId;
    if (identity.softwareVersion)
        device["sw_version"] = std::to_string(*identity.softwareVersion);
    if (identity.pcbVersion)
        device["hw_version"] = std::to_string(*identity.pcbVersion);
    if (source.pageUrl)
        device["configuration_url"] = *source.pageUrl;
    return device;
}

// The set bits of word that have a name.
std::uint32_t namedBits(std::span<const fields::FlagName> names, std::int32_t word)
{
    const std::uint32_t mask = names.size() >= 32 ? ~0u : (1u << names.size()) - 1;
    return static_cast<std::uint32_t>(word) & mask;
}

// The bank's one problem binary sensor: on while any unit is offline or in error, the units
// and their reasons as its attribute "units".
MqttMessage bankProblemConfig(const DiscoverySource& source, const present::BankFigure& figure, const json& device)
{
    const std::string list = "value_json." + std::string(figure.key);
    json config = entityConfig(source, "binary_sensor", bankDevice(source.bank) + "_" + std::string(figure.sensor.id),
                               figure.sensor.label, device);
    config["state_topic"] = bankTopic(source.bank);
    config["availability"] = {{{"topic", statusTopic(source.bank)}}};
    config["device_class"] = figure.sensor.classes.deviceClass;
    config["value_template"] = "{{ 'ON' if " + list + " else 'OFF' }}";
    config["json_attributes_topic"] = bankTopic(source.bank);
    config["json_attributes_template"] = "{{ {'units': " + list + " or []} | tojson }}";
    return configMessage("binary_sensor", config);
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

std::string bankTopic(const std::string& bank)
{
    return "zelk/" + bank + "/bank";
}

MqttMessage unitStateMessage(const std::string& bank, const UnitSnapshot& unit, TimeMs now)
{
    return {unitTopic(bank, unit.unit), unitJson(unit, now).dump()};
}

MqttMessage bankStateMessage(const std::string& bank, const BankSnapshot& snapshot)
{
    return {bankTopic(bank), bankJson(snapshot, snapshot.taken).dump()};
}

ModuleIdentity moduleIdentityOf(const UnitSnapshot& unit)
{
    if (!unit.identity)
        return {};
    return {unit.identity->battery_id, unit.identity->software_version, unit.identity->pcb_version};
}

UrgentState urgentStateOf(const UnitSnapshot& unit)
{
    UrgentState urgent;
    urgent.state = unit.state;
    if (unit.measurement) {
        urgent.warnings = namedBits(fields::warningFlags(), unit.measurement->warning_flag);
        urgent.errors = namedBits(fields::errorFlags(), unit.measurement->error_flag);
    }
    return urgent;
}

std::vector<MqttMessage> unitDiscoveryMessages(const DiscoverySource& source, int unit,
                                               const ModuleIdentity& identity)
{
    const std::string device = unitDevice(source.bank, unit);
    const json deviceBlock = unitDeviceBlock(source, unit, identity);
    const std::string state = unitTopic(source.bank, unit);
    // Both must say online: the bank (packlog connected) and the unit (not offline), so a unit
    // that stopped answering shows as unavailable instead of its last values. A stale unit
    // missed a sweep or a few: its values are still recent, and all its entities turning
    // unavailable at every missed answer would only be noise.
    const json availability {{{"topic", statusTopic(source.bank)}},
                             {{"topic", state},
                              {"value_template", "{{ 'offline' if value_json.state == 'offline' else 'online' }}"}}};
    const auto unitConfig = [&](std::string_view component, std::string_view id, std::string_view name) {
        json config = entityConfig(source, component, device + "_" + std::string(id), name, deviceBlock);
        config["state_topic"] = state;
        config["availability"] = availability;
        config["availability_mode"] = "all";
        return config;
    };

    std::vector<MqttMessage> messages;
    for (const fields::Field& field : fields::all()) {
        if (field.homeAssistant.stateClass.empty())
            continue;
        json config = unitConfig("sensor", field.name, field.label);
        config["value_template"] = valueTemplate(field.name, shownUnit(field.unit));
        describeSensor(config, field.unit, field.homeAssistant);
        if (field.homeAssistant.diagnostic) {
            config["entity_category"] = "diagnostic";
            config["enabled_by_default"] = false;
        }
        messages.push_back(configMessage("sensor", config));
    }
    for (const ProblemSensor& problem : kProblemSensors) {
        json config = unitConfig("binary_sensor", problem.id, problem.label);
        const std::string list = "value_json." + std::string(problem.list);
        config["device_class"] = "problem";
        config["value_template"] = "{{ None if " + list + " is none else ('ON' if " + list + " else 'OFF') }}";
        config["json_attributes_topic"] = state;
        config["json_attributes_template"] = "{{ {'active': " + list + " or []} | tojson }}";
        messages.push_back(configMessage("binary_sensor", config));
    }
    return messages;
}

std::vector<std::string> unitDiscoveryTopics(const std::string& bank, int unit)
{
    std::vector<std::string> topics;
    for (MqttMessage& message : unitDiscoveryMessages({bank, {}, {}}, unit, {}))
        topics.push_back(std::move(message.topic));
    return topics;
}

std::vector<MqttMessage> bankDiscoveryMessages(const DiscoverySource& source)
{
    json device {
        {"identifiers", {bankDevice(source.bank)}},
        {"name", "ZELK " + source.bank},
        {"manufacturer", "ZELK"},
        {"model", "ZELK 1.0 battery bank"},
    };
    if (source.pageUrl)
        device["configuration_url"] = *source.pageUrl;
    std::vector<MqttMessage> messages;
    for (const present::BankFigure& figure : present::bankTable()) {
        const present::BankSensor& sensor = figure.sensor;
        if (sensor.label.empty())
            continue;
        if (figure.json == present::BankJson::Problems) {
            messages.push_back(bankProblemConfig(source, figure, device));
            continue;
        }
        json config = entityConfig(source, "sensor", bankDevice(source.bank) + "_" + std::string(sensor.id),
                                   sensor.label, device);
        config["state_topic"] = bankTopic(source.bank);
        config["availability"] = {{{"topic", statusTopic(source.bank)}}};
        // A cell's figure is its object in the JSON: the voltage is read from it, and the rest
        // (the unit and cell it is) shows as the sensor's attributes.
        const bool cell = figure.json == present::BankJson::Cell;
        const std::string value = std::string(figure.key) + (cell ? ".mv" : "");
        config["value_template"] = valueTemplate(value, shownUnit(sensor.unit));
        describeSensor(config, sensor.unit, sensor.classes);
        if (cell) {
            config["json_attributes_topic"] = bankTopic(source.bank);
            config["json_attributes_template"] = "{{ (value_json." + std::string(figure.key) + " or {}) | tojson }}";
        }
        messages.push_back(configMessage("sensor", config));
    }
    return messages;
}

} // namespace zelk::packlog
