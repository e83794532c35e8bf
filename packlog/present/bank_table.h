#pragma once
// The bank's table: every figure of the whole bank once, with all that each face says of it:
// its key in the bank's JSON (/api/bank and MQTT's bank topic), its metric in /metrics and its
// sensor on Home Assistant's bank device. It plays the part for the bank that the field table
// (fields.h) plays for a unit: a new bank figure is one row here. Plain C++: no I/O.

#include "packlog/fields/bank_figures.h"
#include "packlog/fields/fields.h"
#include "packlog/readings/readings.h"

#include <optional>
#include <span>
#include <string_view>

namespace zelk::packlog::present {

// How a figure shows in the bank's JSON.
enum class BankJson {
    None,    // not in the JSON (the poller's own figures, metrics only)
    Reading, // a number rounded as every reading is (fields::reading)
    Whole,   // a whole number
    Truth,   // true or false
    Cell,    // the cell's object {"unit", "cell", "mv"}
    Problems, // the units that need the owner, [{"unit", "reason"}, ...]; the figure counts them
};

// The figure's metric; name empty for none.
struct BankMetric {
    std::string_view name;
    std::string_view type; // "gauge" or "counter"
    std::string_view help;
    double scale = 1; // the figure times this is in the metric's base unit
};

// The figure's sensor on Home Assistant's bank device; label empty for none. A Problems figure's
// is a binary sensor of device class problem: on while the list is not empty, the list its
// attributes.
struct BankSensor {
    std::string_view id;    // the unique id's end: "zelk_<bank>_<id>"
    std::string_view label; // the entity's name
    std::string_view unit;  // of the JSON's value
    fields::HomeAssistant classes;
};

struct BankFigure {
    std::string_view key; // in the bank's JSON
    BankJson json;
    // The figure in its own unit (that of BankFigures); nothing while it is unknown.
    std::optional<double> (*value)(const fields::BankFigures&, const BankSnapshot&);
    // The JSON's value is the figure divided by this (joules to watt-hours).
    double jsonDivisor = 1;
    BankMetric metric {};
    BankSensor sensor {};
    // For BankJson::Cell: which cell of the figures it is.
    std::optional<fields::BankCell> fields::BankFigures::*cell = nullptr;
};

// Every bank figure, in the order /metrics lists them.
std::span<const BankFigure> bankTable();

// The cell a Cell figure shows; nothing for another kind or while unknown.
std::optional<fields::BankCell> cellOf(const BankFigure& figure, const fields::BankFigures& figures);

} // namespace zelk::packlog::present
