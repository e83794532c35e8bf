#pragma once
// packlog's one table of the values it reports. For each value: its name, the answer it comes
// from and how it is read out of a unit's snapshot, its unit and label, and how the database,
// /api/units, the CSV export, /metrics, Home Assistant's discovery over MQTT and the page show
// it. All of those are built from this table, so a new value is one row. Plain C++: no I/O.

#include "packlog/fields/module_flags.h"
#include "packlog/readings/readings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelk::packlog::fields {

// packlog keeps energy in joules and shows it in watt-hours.
inline constexpr double kJoulesPerWattHour = 3600.0;

// How a value is written: a decimal reading (REAL in SQL, rounded to a millionth, "25.9" in the
// JSON) or a whole number (INTEGER in SQL, "3701" in the JSON).
enum class Kind { Reading, Whole };

// One metric family of /metrics, with the text of its HELP and TYPE lines.
struct MetricFamily {
    std::string_view name;
    std::string_view type; // "gauge" or "counter"
    std::string_view help;
};

// Where a value goes in /metrics: its family (none: not a metric), the factor from the value's
// unit to the family's base unit, and the label that tells it from the family's other values of
// the same unit (none where the value is the family's only one).
struct MetricSample {
    const MetricFamily* family = nullptr;
    double scale = 1.0;
    std::string_view labelName {};
    std::string_view labelValue {};
};

// How Home Assistant shows a value: its sensor's device class (empty where Home Assistant has
// none, as for Ah) and state class (empty: no sensor is announced for it). A diagnostic sensor
// (each cell, each temperature sensor, the full capacity) is listed under the device's
// diagnostics and stays off until the owner turns it on, so that a device page shows what an
// owner looks at.
struct HomeAssistant {
    std::string_view deviceClass;
    std::string_view stateClass;
    bool diagnostic = false;
};

// The page's choice of the value for its history plot: where in the list (from 1; 0: not
// offered) and the text there (empty: the label).
struct PlotChoice {
    int position = 0;
    std::string_view label {};
};

// The value in a unit's snapshot; nothing while its answer has not come.
using Read = std::optional<double> (*)(const UnitSnapshot& unit);

struct Field {
    std::string_view name;     // the JSON key, the database and CSV column, the history field
    Command answer;            // the answer it comes from
    Read read;                 // reads it out of the decoded answer, or works it out from it
    Kind kind;
    std::string_view unit;     // as shown: "V", "mV", "°C", "%"
    std::string_view label;    // in words: "Voltage", "Cell 3"
    bool stored;               // a column of the answer table: in the CSV and in plots
    HomeAssistant homeAssistant;
    MetricSample metric;
    PlotChoice plot;
    // packlog's own total (energy) rather than a module's word: known for every member of the
    // bank whether or not its answer has come, and kept in /metrics while the unit is not online.
    bool packlogTotal = false;
};

// Every value, in the order the JSON, the database columns, the CSV and the discovery configs
// list them.
std::span<const Field> all();

// The values kept as columns of the answer table, in table order.
std::span<const Field* const> stored();

// The stored value named name; nothing for any other text.
const Field* storedNamed(std::string_view name);

// Every metric family the table's values go to, in the order /metrics writes them.
std::span<const MetricFamily* const> metricFamilies();

// What a module reports about itself as a set of names (the bits of its warning, error and status
// words, the words of its event counter answer). Each family is one metric family of /metrics
// labelled by name, one key of the unit JSON (and so of MQTT), and one list of readable texts.
enum class FlagShape {
    ActiveNames, // the JSON lists the names of the bits set: ["cells_unbalanced"]
    EachBit,     // the JSON maps every name to true or false
    EachCount,   // the JSON maps every name to its count
};

struct FlagFamily {
    std::string_view name;     // the metric's label and the key among /api/fields' flags
    std::string_view jsonKey;  // the unit JSON's key
    FlagShape shape;
    std::span<const FlagName> (*names)(); // in bit (or word) order
    Command answer;
    // Name number index's value for the unit: 0 or 1 for a bit, the count for a counter;
    // nothing while the answer has not come.
    std::optional<std::int64_t> (*read)(const UnitSnapshot& unit, std::size_t index);
    MetricFamily metric;       // sampled once per name, the name as the label's value
};

// The families in the order the JSON and /metrics write them: status, warning, error, event.
std::span<const FlagFamily> flagFamilies();

// The names of the family's bits set for the unit, in bit order; nothing while unknown.
std::optional<std::vector<std::string_view>> activeNames(const FlagFamily& family, const UnitSnapshot& unit);

// Whether any named warning (or error) bit is set; false while the measurement has not come.
bool hasWarning(const UnitSnapshot& unit);
bool hasError(const UnitSnapshot& unit);

// One cell of a unit: its number (1 to 7) and voltage.
struct CellReading {
    int cell = 0;
    std::int32_t mv = 0;
};
// The unit's lowest (highest) cell, the first of equal ones; nothing before the cell answer.
std::optional<CellReading> lowestCell(const UnitSnapshot& unit);
std::optional<CellReading> highestCell(const UnitSnapshot& unit);

// A decoded value as packlog keeps and shows it. The decoder's values are whole words times 0.1
// or 0.01 (and minus 6553.6 for a negative one), which binary doubles hold only nearly
// (25.900000000000002, -3.39999999999964); rounded to a millionth, far below any unit's
// resolution, they are the reading the wire carried. Never "-0".
double roundedReading(double value);

// The field's value as packlog keeps it: a reading rounded, a whole number as it is; nothing
// while unknown.
std::optional<double> valueOf(const Field& field, const UnitSnapshot& unit);

} // namespace zelk::packlog::fields
