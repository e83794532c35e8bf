#pragma once
// What packlog answers over HTTP, apart from how the bytes travel: a table from method and path
// to a handler that takes a small request and gives back a whole answer, and the API's own
// routes (/metrics, /api/*). The server looks a request up here once its head has passed the
// server's checks; nothing here knows of sockets, TLS or the HTTP library.

#include "packlog/readings/readings.h"
#include "packlog/store/answer_store.h"
#include "packlog/store/bank_journal.h"
#include "packlog/store/history.h"

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::packlog {

// A request as a route sees it: the path and the query's parameters, decoded.
struct HttpRequest {
    std::string path;
    std::map<std::string, std::string> query;

    // The query parameter `name`; nothing when it is not given.
    std::optional<std::string> parameter(const char* name) const;
};

// A whole answer.
struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Bytes that live as long as the program (the page's files), sent without a copy; when not
    // empty they are the body and `body` is not read.
    std::string_view staticBody {};
};

using RouteHandler = std::function<HttpResponse(const HttpRequest&)>;

// Paths to their handlers. Filled before the server starts, read only afterwards, so several
// server threads may look up at once.
class RouteTable {
public:
    // Answers GET (and HEAD, without the body) on exactly `path`; a later one replaces it.
    void get(std::string path, RouteHandler handler);
    // The handler for a method and path; nullptr when there is none.
    const RouteHandler* find(std::string_view method, std::string_view path) const;

private:
    std::map<std::string, RouteHandler, std::less<>> gets_;
};

// What the routes read. Each is called on a server thread.
struct HttpSources {
    std::function<BankSnapshot()> bank;
    // The store's own reader (HistoryReader::history); empty when there is no store, and
    // /api/history then answers 503.
    std::function<HistorySeries(const HistoryQuery&)> history;
    std::function<TimeMs()> clock; // the system clock when empty
    // The store's health for /metrics; left out when empty.
    std::function<AnswerStore::Counts()> store {};
    // Further metric families appended to /metrics (the MQTT publisher's); none when empty.
    std::function<std::string()> moreMetrics;
    // Where the server's messages go, one line each (stderr in the program); dropped when empty.
    std::function<void(const std::string&)> message;
    // The stored events (BankJournal::events); empty when there is no database, and /api/events
    // then answers 503.
    std::function<std::vector<Event>(const EventQuery&)> events {};
    // Whether the database is open; while it is not (being checked or converted at the start),
    // /api/history and /api/events answer 503 with Retry-After. Always open when empty.
    std::function<bool()> databaseOpen {};
};

// The parameters of /api/history, checked; the error names the parameter and why.
struct HistoryParameters {
    std::optional<HistoryQuery> query;
    std::string error;
};
HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now);

// The API's routes over `sources`; must outlive the table it is added to.
class ApiRoutes {
public:
    explicit ApiRoutes(HttpSources sources);

    // Adds /metrics, /api/units, /api/bank, /api/fields, /api/history and /api/events.
    void addTo(RouteTable& table);
    // Says a line on the message source, when there is one.
    void say(const std::string& line) const;

private:
    HttpResponse metrics() const;
    HttpResponse units() const;
    HttpResponse bank() const;
    HttpResponse history(const HttpRequest& request);
    HttpResponse events(const HttpRequest& request);
    // 503 with Retry-After while the database is still being opened; the first time, says so
    // on the message source (once, however many requests come meanwhile).
    std::optional<HttpResponse> refusedWhileDatabaseOpens();

    HttpSources sources_;
    std::atomic<bool> saidDatabaseOpening_ {false};
};

} // namespace zelk::packlog
