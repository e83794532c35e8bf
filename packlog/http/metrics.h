#pragma once
// The bank in the Prometheus text exposition format: base units, the zelk_ prefix, one family
// per quantity with its HELP and TYPE lines.

#include "packlog/readings/readings.h"

#include <string>

namespace zelk::packlog {

// Every family of the bank; a sample is left out while its value is unknown.
std::string metricsText(const BankSnapshot& bank);

} // namespace zelk::packlog
