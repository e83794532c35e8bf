#pragma once
// The logger's HTTP side: /metrics, /api/units, /api/history and /api/events, served on threads
// of its own. It never touches the bus: it reads copies of the poller's latest bank and asks the store's
// own read connection for history, so a slow client cannot hold up a request on the wire.
//
// One thread waits on every connection at once until its whole request head is in; only then
// does a worker run the request and answer it, and the connection goes back to wait for the
// next one. An idle, kept-alive or slow client therefore never holds a worker, and a stop ends
// every connection within a bounded time.

#include "packlog/http/http_settings.h"
#include "packlog/readings/readings.h"
#include "packlog/store/answer_store.h"
#include "packlog/store/bank_journal.h"
#include "packlog/store/history.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
class Server;
}

namespace zelk::packlog {

// What the server reads. Each is called on a server thread.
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

// The server's limits; the defaults are what packlog runs with.
struct HttpLimits {
    int workers = 4;
    // Connections open at once, at most; the oldest idle one is closed for a new one. Lowered
    // further when the open-file limit is small, so descriptors stay for the port and database.
    int connections = 256;
    // For the whole request head, from the connection's start or the last answer on it; also
    // how long a kept-alive connection may stay idle.
    int headSeconds = 10;
    int answerSeconds = 10; // for a worker's whole answer; then the connection is cut
};

class HttpServer {
public:
    explicit HttpServer(HttpSources sources, HttpSettings settings = {}, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where other parts (the page) add their routes, before listen().
    httplib::Server& routes();

    // Binds to the address and starts serving on its own threads; returns the port bound.
    // HttpError naming the address and the system's reason when it cannot be had. Warns through
    // the message source when it serves beyond this machine without authentication.
    int listen(const ListenAddress& address);
    // Closes every connection and joins the threads, within about a second whatever the
    // clients do; nothing when not serving.
    void stop();

    // How many connections are open now (for tests and the benchmark's figures).
    int openConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zelk::packlog
