#pragma once
// One unit as JSON, the same object for /api/units and for what MQTT publishes: the names are
// the CSV's columns, numbers in base units, null where nothing is known yet. And the field table
// itself as JSON, for the page.

#include "packlog/readings/readings.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zelk::packlog {

// The unit's object: unit, state, last_seen, age_s, battery_id, every value of the field table
// by its name, the cells once more as the list cells_mv, and the four request counters.
nlohmann::json unitJson(const UnitSnapshot& unit, TimeMs now);

// /api/fields: every value of the field table in its order, as
// {"name","label","unit","kind":"reading"|"whole","history":bool,"plot":null|{"position","label"}};
// "history" says whether /api/history serves it, "plot" where the page offers it for plotting.
nlohmann::json fieldsJson();

} // namespace zelk::packlog
