/*
 * Turns a looked-up request into a whole answer: addTo registers one handler per path, find hands
 * the matching one to the server, and the handler reads from sources_ and builds text or JSON. The
 * history and events routes share one order of refusals: bad parameters give 400, a missing source
 * 503, a database still opening 503 with Retry-After, and an exception while reading 500 with the
 * details sent to the message source instead of the client. Handlers run on several server threads
 * at once; the one member they change is the atomic saidDatabaseOpening_.
 */
#include "packlog/http/routes.h"

#include "packlog/http/events_api.h"
#include "packlog/http/metrics.h"
#include "packlog/present/unit_json.h"
#include "packlog/readings/time_text.h"
#include "protocol/commands.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace zelk::packlog {
namespace {

using nlohmann::json;

constexpr int kMostHistoryPoints = 100'000;
// While the database is being opened at the start (seconds for a year's file, longer when an
// older layout is converted), the routes that read it ask clients to come back this much later.
constexpr int kDatabaseOpeningRetrySeconds = 5;
// One hour in milliseconds, used when a request gives no "since".
constexpr TimeMs kDefaultHistoryMs = 3600'000;

// True when the whole text is one number that fits the type. from_chars stops at the first
// character it cannot use, so "12x" fails on the end check, though value then already holds 12;
// callers must not use value after false. Leading blanks and a plus sign are refused too.
template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

HttpResponse jsonAnswer(int status, const json& body)
{
    HttpResponse response;
    response.status = status;
    response.contentType = "application/json";
    // dump() throws on a string that is not valid UTF-8. history() and events() build their 200
    // answers inside the try for this reason too; from the other routes the exception reaches the
    // server's own catch.
    response.body = body.dump();
    return response;
}

// A request's query parameters as the parameter readers take them.
std::function<std::optional<std::string>(const char*)> queryParameters(const HttpRequest& request)
{
    // The lambda refers to the request without copying it, so it must not be kept beyond the
    // request's life; the callers here use it within one call.
    return [&request](const char* name) { return request.parameter(name); };
}

// A series' values for JSON: null where the series has a gap.
json nullable(const std::vector<std::optional<double>>& values)
{
    // Starting from an explicit array makes an empty series come out as [] and not null. Values
    // 1.5, gap, 2 become [1.5,null,2].
    json array = json::array();
    for (const auto& value : values)
        array.push_back(value ? json(*value) : json(nullptr));
    return array;
}

} // namespace

// A parameter given without a value is an empty string, not nothing: "?unit=" reaches the number
// check and is refused there.
std::optional<std::string> HttpRequest::parameter(const char* name) const
{
    const auto found = query.find(name);
    if (found == query.end())
        return std::nullopt;
    return found->second;
}

void RouteTable::get(std::string path, RouteHandler handler)
{
    gets_[std::move(path)] = std::move(handler);
}

const RouteHandler* RouteTable::find(std::string_view method, std::string_view path) const
{
    // HEAD gets the same handler as GET. Another method gives nullptr just as an unknown path
    // does, so the server answers 404 to both.
    if (method != "GET" && method != "HEAD")
        return nullptr;
    const auto found = gets_.find(path);
    return found == gets_.end() ? nullptr : &found->second;
}

// Checks the parameters one after another and stops at the first bad one. Callers tell failure by
// the empty query, so it is filled in at the very end and a half-read one never gets out.
HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now)
{
    HistoryParameters result;
    HistoryQuery query;
    const auto unit = parameter("unit");
    // The range test comes from the protocol's constants while the message spells out 1 to 16:
    // change them together.
    if (!unit || !parseWhole(*unit, query.unit) || query.unit < protocol::kFirstPolledUnit
        || query.unit > protocol::kLastPolledUnit) {
        result.error = "unit: expected a unit number from 1 to 16";
        return result;
    }
    const auto field = parameter("field");
    if (!field || !isHistoryField(*field)) {
        result.error = "field: expected one of " + historyFieldList();
        return result;
    }
    query.field = *field;
    // The default counts back from now even when "until" is given. With now at 10,000,000 ms,
    // since becomes 6,400,000.
    query.since = now - kDefaultHistoryMs;
    if (const auto since = parameter("since")) {
        const auto time = parseTimeText(*since);
        if (!time) {
            result.error = "since: expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch";
            return result;
        }
        query.since = *time;
    }
    if (const auto until = parameter("until")) {
        // An unreadable time leaves until empty, which is why the test sits inside this branch:
        // without the parameter, empty is a valid state and means none was given.
        query.until = parseTimeText(*until);
        if (!query.until) {
            result.error = "until: expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch";
            return result;
        }
    }
    query.maxPoints = kDefaultHistoryPoints;
    if (const auto most = parameter("max_points")) {
        // Both ends are allowed: 1 and 100000 pass, 0 and 100001 do not. A number too large for
        // the type already fails in parseWhole.
        if (!parseWhole(*most, query.maxPoints) || query.maxPoints < 1 || query.maxPoints > kMostHistoryPoints) {
            result.error = "max_points: expected a whole number from 1 to " + std::to_string(kMostHistoryPoints);
            return result;
        }
    }
    result.query = query;
    return result;
}

ApiRoutes::ApiRoutes(HttpSources sources) : sources_(std::move(sources))
{
    // Filled in here so that history() can call the clock without a test. The bank source gets no
    // such default and is called untested, so it must be set.
    if (!sources_.clock)
        sources_.clock = nowMs;
}

void ApiRoutes::say(const std::string& line) const
{
    if (sources_.message)
        sources_.message(line);
}

void ApiRoutes::addTo(RouteTable& table)
{
    // The handlers hold a pointer to this object, so it must stay at its address while the table
    // is in use.
    table.get("/metrics", [this](const HttpRequest&) { return metrics(); });
    table.get("/api/units", [this](const HttpRequest&) { return units(); });
    table.get("/api/bank", [this](const HttpRequest&) { return bank(); });
    // The field table, so that the page offers the values this packlog has without a list of
    // its own.
    table.get("/api/fields", [](const HttpRequest&) { return jsonAnswer(200, fieldsJson()); });
    table.get("/api/history", [this](const HttpRequest& request) { return history(request); });
    table.get("/api/events", [this](const HttpRequest& request) { return events(request); });
}

HttpResponse ApiRoutes::metrics() const
{
    HttpResponse response;
    response.contentType = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metricsText(sources_.bank());
    // The parts are joined with nothing between them, so each must end its own last line.
    if (sources_.store)
        response.body += storeMetricsText(sources_.store());
    if (sources_.moreMetrics)
        response.body += sources_.moreMetrics();
    return response;
}

HttpResponse ApiRoutes::units() const
{
    // One snapshot serves the whole list, so the units are all described against the same moment,
    // bank.taken.
    const BankSnapshot bank = sources_.bank();
    json units = json::array();
    for (const UnitSnapshot& unit : bank.units)
        units.push_back(unitJson(unit, bank.taken));
    return jsonAnswer(200, units);
}

HttpResponse ApiRoutes::bank() const
{
    const BankSnapshot bank = sources_.bank();
    return jsonAnswer(200, bankJson(bank, bank.taken));
}

HttpResponse ApiRoutes::history(const HttpRequest& request)
{
    const HistoryParameters parameters = readHistoryParameters(queryParameters(request), sources_.clock());
    if (!parameters.query)
        return jsonAnswer(400, {{"error", parameters.error}});
    // Tested before the opening check: without a database there is nothing to wait for, so this
    // 503 carries no Retry-After.
    if (!sources_.history)
        return jsonAnswer(503, {{"error", "no history: packlog runs without a database"}});
    if (auto refusal = refusedWhileDatabaseOpens())
        return *refusal;
    const HistoryQuery& query = *parameters.query;
    try {
        const HistorySeries series = sources_.history(query);
        return jsonAnswer(200, {{"unit", query.unit}, {"field", query.field},
                                {"resolution", tierOf(series.resolution).name}, {"t", series.t},
                                {"v", nullable(series.v)}, {"min", nullable(series.min)},
                                {"max", nullable(series.max)}});
    } catch (const std::exception& error) {
        // The database's path and SQLite's words are for the owner, not for any client.
        say(std::string("/api/history: ") + error.what());
        return jsonAnswer(500, {{"error", "history could not be read; packlog's log says why"}});
    }
}

HttpResponse ApiRoutes::events(const HttpRequest& request)
{
    const EventParameters parameters = readEventParameters(queryParameters(request));
    if (!parameters.query)
        return jsonAnswer(400, {{"error", parameters.error}});
    if (!sources_.events)
        return jsonAnswer(503, {{"error", "no events: packlog runs without a database"}});
    if (auto refusal = refusedWhileDatabaseOpens())
        return *refusal;
    try {
        return jsonAnswer(200, eventsJson(sources_.events(*parameters.query)));
    } catch (const std::exception& error) {
        say(std::string("/api/events: ") + error.what());
        return jsonAnswer(500, {{"error", "events could not be read; packlog's log says why"}});
    }
}

std::optional<HttpResponse> ApiRoutes::refusedWhileDatabaseOpens()
{
    // Asked again on each request, so the routes begin to answer as soon as the source reports the
    // database open.
    if (!sources_.databaseOpen || sources_.databaseOpen())
        return std::nullopt;
    const std::string retry = std::to_string(kDatabaseOpeningRetrySeconds);
    // exchange returns the old value in one atomic step: of several threads arriving together, one
    // sees false and says the line, the others see true.
    if (!saidDatabaseOpening_.exchange(true))
        say("HTTP: the database is still being opened: /api/history and /api/events answer 503 (Retry-After: "
            + retry + ") until it is");
    HttpResponse response =
        jsonAnswer(503, {{"error", "the database is still being opened; try again in " + retry + " s"}});
    response.headers.emplace_back("Retry-After", retry);
    return response;
}

} // namespace zelk::packlog
