#pragma once
// /api/events: its parameters, checked, and its answer's JSON.

#include "packlog/store/bank_journal.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::packlog {

inline constexpr int kDefaultEventLimit = 1000;
inline constexpr int kMostEvents = 10'000;

// The parameters of /api/events (since, unit, limit, kind: alarm or link), checked; error names
// the parameter and why when one cannot be used.
struct EventParameters {
    std::optional<EventQuery> query;
    std::string error;
};
EventParameters readEventParameters(const std::function<std::optional<std::string>(const char*)>& parameter);

// {"events": [{"time", "unit", "kind", "name", "change"}, ...]} in the order given.
nlohmann::json eventsJson(const std::vector<Event>& events);

} // namespace zelk::packlog
