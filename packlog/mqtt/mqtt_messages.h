#pragma once
// What packlog publishes over MQTT, as topics and payloads: each unit's retained state, the
// bank's figures and availability, and the Home Assistant discovery configs that make every
// value a sensor without any setup there: a device per unit, each reached through the bank's
// device. Plain C++: no network.

#include "packlog/readings/readings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::packlog {

struct MqttMessage {
    std::string topic;
    std::string payload;
};

inline constexpr const char* kOnlinePayload = "online";
inline constexpr const char* kOfflinePayload = "offline";

// What every discovery config says besides the unit: the bank's name, packlog's version (the
// origin block's; left out when empty) and the page's address (the devices' link; left out when
// there is none a phone could open).
struct DiscoverySource {
    std::string bank;
    std::string softwareVersion;
    std::optional<std::string> pageUrl;
};

// "zelk/<bank>/status": "online" while packlog is connected, "offline" (the last will) otherwise.
std::string statusTopic(const std::string& bank);

// "zelk/<bank>/unit/<n>": the unit's JSON, the same object /api/units lists.
std::string unitTopic(const std::string& bank, int unit);

// "zelk/<bank>/bank": the bank's figures, the same object /api/bank serves.
std::string bankTopic(const std::string& bank);

// The unit's state message, taken at `now`.
MqttMessage unitStateMessage(const std::string& bank, const UnitSnapshot& unit, TimeMs now);

// The bank's state message: its figures as /api/bank gives them, taken when the snapshot was.
MqttMessage bankStateMessage(const std::string& bank, const BankSnapshot& snapshot);

// What a unit's device block tells of the module itself. Its discovery goes out again whenever
// this changes: once the identity is first read, or when another module answers at the number.
struct ModuleIdentity {
    std::optional<std::string> batteryId;
    std::optional<std::int32_t> softwareVersion;
    std::optional<std::int32_t> pcbVersion;
    bool operator==(const ModuleIdentity&) const = default;
};

// The identity the unit's snapshot holds; all empty before its identity answer came.
ModuleIdentity moduleIdentityOf(const UnitSnapshot& unit);

// What sends a unit's state at once, whatever --publish-every says, when it differs from what
// was last published: its link state and its active warnings and errors (unnamed bits left out;
// nothing before its first measurement answer).
struct UrgentState {
    UnitState state = UnitState::Offline;
    std::optional<std::uint32_t> warnings;
    std::optional<std::uint32_t> errors;
    bool operator==(const UrgentState&) const = default;
};

UrgentState urgentStateOf(const UnitSnapshot& unit);

// The discovery configs of one unit: a sensor for each value of the field table that has a
// state class ("homeassistant/sensor/zelk_<bank>_<n>_<field>/config"), and the problem binary
// sensors "warning" and "error" ("homeassistant/binary_sensor/zelk_<bank>_<n>_warning/config").
std::vector<MqttMessage> unitDiscoveryMessages(const DiscoverySource& source, int unit,
                                               const ModuleIdentity& identity);

// The topics of unitDiscoveryMessages, so that a unit's entities can be removed (an empty
// retained message at each).
std::vector<std::string> unitDiscoveryTopics(const std::string& bank, int unit);

// The bank device's discovery configs, each reading its state from "zelk/<bank>/bank": a sensor
// per figure of the bank table that has one ("homeassistant/sensor/zelk_<bank>_<figure>/config")
// and the problem binary sensor ("homeassistant/binary_sensor/zelk_<bank>_problem/config").
std::vector<MqttMessage> bankDiscoveryMessages(const DiscoverySource& source);

} // namespace zelk::packlog
