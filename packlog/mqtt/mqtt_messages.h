#pragma once
// What packlog publishes over MQTT, as topics and payloads: each unit's retained state, the
// bank's availability, and the Home Assistant discovery configs that make every value a sensor
// without any setup there. Plain C++: no network.

#include "packlog/readings/readings.h"

#include <string>
#include <vector>

namespace zelk::packlog {

struct MqttMessage {
    std::string topic;
    std::string payload;
};

inline constexpr const char* kOnlinePayload = "online";
inline constexpr const char* kOfflinePayload = "offline";

// "zelk/<bank>/status": "online" while packlog is connected, "offline" (the last will) otherwise.
std::string statusTopic(const std::string& bank);

// "zelk/<bank>/unit/<n>": the unit's JSON, the same object /api/units lists.
std::string unitTopic(const std::string& bank, int unit);

// The unit's state message, taken at `now`.
MqttMessage unitStateMessage(const std::string& bank, const UnitSnapshot& unit, TimeMs now);

// The discovery configs of one unit, one per value: "homeassistant/sensor/zelk_<bank>_<n>_<field>/config".
std::vector<MqttMessage> discoveryMessages(const std::string& bank, int unit);

} // namespace zelk::packlog
