#pragma once
// The whole bank in a few figures, worked out from the units' snapshots: what /api/bank, the
// bank's metrics and MQTT's bank topic show. Plain C++: no I/O.

#include "packlog/fields/fields.h"
#include "packlog/readings/readings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::packlog::fields {

// One cell of the bank: the unit it is in, its number there (1 to 7) and its voltage.
struct BankCell {
    int unit = 0;
    int cell = 0;
    std::int32_t mv = 0;
};

// The bank's figures. Those of the present moment are over the units whose values are current
// (online, or stale: the last good answer less than --offline-s old) and nothing while there is
// none (or none of them has sent the answer they need); units_online counts the online ones. The energy totals are over
// every member, online or not, so that they never go down while a unit is away.
// A unit that needs the owner: offline, or reporting an error.
struct BankProblem {
    int unit = 0;
    std::string reason; // "offline", or "error: " and the error names, "deep_discharge, ..."
    bool operator==(const BankProblem&) const = default;
};

struct BankFigures {
    int units_online = 0;
    int units_current = 0; // online or stale: the units the figures of the moment are over
    int units_present = 0; // members: every unit that has ever answered
    std::optional<double> voltage_v;          // the mean of the units' voltages (they share one bus)
    std::optional<double> voltage_min_v;
    std::optional<double> voltage_max_v;
    std::optional<double> current_a;          // summed, signed like each unit's
    std::optional<double> power_w;            // summed, signed like each unit's
    std::optional<double> soc_pct;            // remaining capacity summed / full capacity summed
    std::optional<double> time_to_empty_min;  // remaining capacity / |summed current|, only while discharging
    std::optional<BankCell> cell_min;         // the lowest cell; the first unit's on a tie
    std::optional<BankCell> cell_max;
    std::optional<std::int32_t> cell_spread_mv;
    std::optional<int> units_warning;         // current units with a warning bit set
    std::optional<int> units_error;
    std::optional<double> energy_charged_j;   // nothing while the bank has no member
    std::optional<double> energy_discharged_j;
    std::vector<BankProblem> problems;        // by unit number
};

// The figures of the bank as the snapshot holds it.
BankFigures bankFigures(const BankSnapshot& bank);

} // namespace zelk::packlog::fields
