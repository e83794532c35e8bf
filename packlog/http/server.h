#pragma once
// The logger's HTTP side: /metrics, /api/units and /api/history, served on threads of its own.
// It never touches the bus: it reads copies of the poller's latest bank and asks the store's
// own read connection for history, so a slow client cannot hold up a request on the wire.

#include "packlog/readings/readings.h"
#include "packlog/store/answer_store.h"
#include "packlog/store/history.h"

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
};

// The parameters of /api/history, checked; the error names the parameter and why.
struct HistoryParameters {
    std::optional<HistoryQuery> query;
    std::string error;
};
HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now);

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
