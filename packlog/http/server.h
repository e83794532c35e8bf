#pragma once
// The logger's HTTP side: /metrics, /api/units, /api/history and /api/events, served on threads
// of its own. It never touches the bus: it reads copies of the poller's latest bank and asks the store's
// own read connection for history, so a slow client cannot hold up a request on the wire.
//
// GNU libmicrohttpd reads the requests and writes the answers, waiting on every connection at
// once from a few threads; an idle, kept-alive or slow client therefore holds no thread. This
// file adds what packlog asks beyond the library: a deadline for the whole request head, no
// request bodies, a cap on connections that closes the one idle longest, the host name and
// password checks, and the routes (routes.h).

#include "packlog/http/http_settings.h"
#include "packlog/http/routes.h"

#include <memory>

namespace zelk::packlog {

// The server's limits; the defaults are what packlog runs with.
struct HttpLimits {
    int workers = 4;
    // Connections open at once, at most; the oldest idle one is closed for a new one. Lowered
    // further when the open-file limit is small, so descriptors stay for the port and database.
    int connections = 256;
    // For the whole request head, from the connection's start or the last answer on it; also
    // how long a kept-alive connection may stay idle.
    int headSeconds = 10;
    // Without progress in sending an answer; then the connection is cut.
    int answerSeconds = 10;
};

class HttpServer {
public:
    explicit HttpServer(HttpSources sources, HttpSettings settings = {}, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Where other parts (the page) add their routes, before listen().
    RouteTable& routes();

    // Binds to the address and starts serving on its own threads; returns the port bound.
    // HttpError naming the address and the system's reason when it cannot be had. Warns through
    // the message source when it serves beyond this machine without authentication.
    int listen(const ListenAddress& address);
    // Takes the web configuration read again (the host names and address stay): its users from
    // now on, each credential checked anew, and its TLS certificate and key; says on the message
    // source what changed. A new certificate or key, or TLS turned on or off, serves the
    // connections from now on and closes the open ones; the listening socket stays.
    void reconfigure(const HttpSettings& fresh);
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
