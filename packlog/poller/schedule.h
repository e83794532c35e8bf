#pragma once
// Which requests one unit gets in one sweep.

#include "packlog/readings/readings.h"

#include <cstdint>
#include <vector>

namespace zelk::packlog {

struct ScheduleSettings {
    int detailEvery = 10;          // counters, charge statistics and sensors every Nth sweep
    bool measurementsOnly = false; // only "04" (after the identity): the sweep benchmark's mode
};

// The commands for one unit in sweep number sweep (counted from 0). A unit that is offline (or
// not yet seen) is first asked who it is; if it stays silent the poller skips the rest. Then
// measurements and cells every sweep, and the detailed answers on every detailEvery-th sweep,
// the first one included.
std::vector<Command> unitCommands(std::uint64_t sweep, bool unitOffline, const ScheduleSettings& settings);

} // namespace zelk::packlog
