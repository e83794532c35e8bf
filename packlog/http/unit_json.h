#pragma once
// One unit as JSON, the same object for /api/units and for what MQTT publishes: the names are
// the CSV's columns, numbers in base units, null where nothing is known yet.

#include "packlog/readings/readings.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zelk::packlog {

// The unit's object: unit, state, last_seen, age_s, battery_id, the measured values, the cells
// (one by one and as cells_mv), the four sensors and the four request counters.
nlohmann::json unitJson(const UnitSnapshot& unit, TimeMs now);

// A decoded value with the noise of its scaling taken off (25.900000000000002 becomes 25.9):
// rounded to a millionth, far below any unit's resolution.
double tidy(double value);

} // namespace zelk::packlog
