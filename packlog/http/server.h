#pragma once
// The logger's HTTP side: /metrics, /api/units and /api/history, served on threads of its own.
// It never touches the bus: it reads copies of the poller's latest bank and asks the store's
// own read connection for history, so a slow client cannot hold up a request on the wire.

#include "packlog/readings/readings.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zelk::packlog {

// A listening address that cannot be had, or a bad --http value; the message names the address
// and the reason.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 8485;
};

// "ADDR:PORT", "[v6-address]:PORT"; PORT 0 takes any free port. HttpError naming the text and
// what is wrong with it.
ListenAddress parseListenAddress(std::string_view text);

// The history names a plot may ask for: the CSV's value columns.
const std::vector<std::string>& historyFields();

struct HistoryQuery {
    int unit = 0;
    std::string field;   // one of historyFields()
    TimeMs since = 0;
    int maxPoints = 2000; // more rows are averaged into this many equal time buckets
};

struct HistorySeries {
    std::vector<double> t; // seconds since the epoch
    std::vector<double> v;
};

// What the server reads. Each is called on a server thread.
struct HttpSources {
    std::function<BankSnapshot()> bank;
    // Empty when there is no store: /api/history then answers 503.
    std::function<HistorySeries(const HistoryQuery&)> history;
    std::function<TimeMs()> clock; // the system clock when empty
};

// The parameters of /api/history, checked; the error names the parameter and why.
struct HistoryParameters {
    std::optional<HistoryQuery> query;
    std::string error;
};
HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now);

// A time as ISO 8601 UTC ("2026-12-17T06:00:00Z", fraction and offset-free) or seconds since
// the epoch (fraction allowed); nothing when it is neither.
std::optional<TimeMs> parseTime(std::string_view text);

class HttpServer {
public:
    explicit HttpServer(HttpSources sources);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where other parts (the page) add their routes, before listen().
    httplib::Server& routes() { return *server_; }

    // Binds to the address and starts serving on its own threads; returns the port bound.
    // HttpError naming the address and the system's reason when it cannot be had.
    int listen(const ListenAddress& address);
    // Stops serving and joins the threads; nothing when not serving.
    void stop();

private:
    HttpSources sources_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

} // namespace zelk::packlog
