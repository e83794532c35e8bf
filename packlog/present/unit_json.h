#pragma once
// One unit as JSON, the same object for /api/units and for what MQTT publishes: the names are
// the CSV's columns, numbers in base units, null where nothing is known yet. And the field table
// itself as JSON, for the page.

#include "packlog/readings/readings.h"

#include <nlohmann/json.hpp>

#include <string>

namespace zelk::packlog {

// The unit's object: unit, state, last_seen, age_s, battery_id, every value of the field table
// by its name, the cells once more as the list cells_mv, the flag families (status, warnings,
// errors, events; null while unknown), and the four request counters.
nlohmann::json unitJson(const UnitSnapshot& unit, TimeMs now);

// The bank's figures: "time", then every figure of the bank table that has a JSON key (port_up,
// units_online, ..., cell_min and cell_max as {"unit","cell","mv"}, energy_charged_wh, ...),
// null while unknown.
nlohmann::json bankJson(const BankSnapshot& bank, TimeMs now);

// /api/fields: {"fields": [...], "flags": {...}}. "fields" holds every value of the field table
// in its order, as {"name","label","unit","kind":"reading"|"whole","history":bool,
// "plot":null|{"position","label"}}; "history" says whether /api/history serves it, "plot"
// where the page offers it for plotting. "flags" maps each flag family (status, warning, error,
// event) to its names in bit order with their readable texts, [{"name","text"}, ...].
nlohmann::json fieldsJson();

} // namespace zelk::packlog
