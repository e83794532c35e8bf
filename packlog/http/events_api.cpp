/*
 * Turns the parameters of an events request into a query, and a list of events into JSON.
 * Parameters are fetched one at a time through the function passed in; one that is absent leaves
 * its default. The first bad value ends the reading with an error text, and the query is handed
 * over only after all have passed.
 */
#include "packlog/http/events_api.h"

#include "packlog/readings/time_text.h"
#include "protocol/commands.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace zelk::packlog {
namespace {

// A whole number from low to high, written as digits alone.
std::optional<int> wholeIn(const std::string& text, int low, int high)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Each test catches something different: "99999999999" overflows and sets error, "7x" stops
    // before the end of the text, and "-5" parses but falls below low.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The category a kind parameter names.
std::optional<EventCategory> categoryNamed(std::string_view name)
{
    static constexpr std::pair<std::string_view, EventCategory> kCategories[] {
        {"alarm", EventCategory::Alarm}, {"link", EventCategory::Link}};
    for (const auto& [text, category] : kCategories)
        if (text == name)
            return category;
    return std::nullopt;
}

} // namespace

EventParameters readEventParameters(const std::function<std::optional<std::string>(const char*)>& parameter)
{
    EventParameters result;
    EventQuery query;
    // Set before the parameters are read, so a request without a limit is still bounded.
    query.limit = kDefaultEventLimit;
    if (const auto since = parameter("since")) {
        // An empty result means that the text could not be parsed, which is not the same as an
        // absent parameter.
        query.since = parseTimeText(*since);
        if (!query.since) {
            result.error = "since: expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch";
            return result;
        }
    }
    if (const auto unit = parameter("unit")) {
        query.unit = wholeIn(*unit, protocol::kFirstPolledUnit, protocol::kLastPolledUnit);
        if (!query.unit) {
            result.error = "unit: expected a unit number from 1 to 16";
            return result;
        }
    }
    if (const auto limit = parameter("limit")) {
        const auto most = wholeIn(*limit, 1, kMostEvents);
        if (!most) {
            result.error = "limit: expected a whole number from 1 to " + std::to_string(kMostEvents);
            return result;
        }
        query.limit = *most;
    }
    if (const auto kind = parameter("kind")) {
        const auto category = categoryNamed(*kind);
        if (!category) {
            result.error = "kind: expected alarm (warnings and errors) or link (offline, back, unstable)";
            return result;
        }
        query.category = *category;
    }
    result.query = query;
    return result;
}

nlohmann::json eventsJson(const std::vector<Event>& events)
{
    // Starts as an array so that no events give [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const Event& event : events)
        list.push_back({{"time", isoTime(event.time)},
                        {"unit", event.unit},
                        {"kind", eventKindName(event.kind)},
                        {"name", event.name},
                        {"change", event.change}});
    return {{"events", std::move(list)}};
}

} // namespace zelk::packlog
