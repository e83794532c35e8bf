#pragma once
// The bank in the Prometheus text exposition format: base units, the zelk_ prefix, one family
// per quantity with its HELP and TYPE lines.

#include "packlog/readings/readings.h"
#include "packlog/store/answer_store.h"

#include <string>

namespace zelk::packlog {

// Every family of the bank; a sample is left out while its value is unknown. A unit's values
// (and what its module reports about itself) only while it is online; its link, its request
// counters and packlog's energy totals for it while it is a member; nothing at all for a unit
// that never answered. Then the bank's figures, the port and the sweeps.
std::string metricsText(const BankSnapshot& bank);

// The database's health: whether it takes rows, how many it took and dropped, how many wait,
// when the last commit was (left out before the first).
std::string storeMetricsText(const AnswerStore::Counts& store);

} // namespace zelk::packlog
