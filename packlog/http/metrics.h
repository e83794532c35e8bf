#pragma once
// The bank in the Prometheus text exposition format: base units, the zelk_ prefix, one family
// per quantity with its HELP and TYPE lines.

#include "packlog/readings/readings.h"
#include "packlog/store/answer_store.h"

#include <string>

namespace zelk::packlog {

// Every family of the bank; a sample is left out while its value is unknown.
std::string metricsText(const BankSnapshot& bank);

// The database's health: whether it takes rows, how many it took and dropped, how many wait,
// when the last commit was (left out before the first).
std::string storeMetricsText(const AnswerStore::Counts& store);

} // namespace zelk::packlog
