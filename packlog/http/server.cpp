#include "packlog/http/server.h"

#include "packlog/http/events_api.h"
#include "packlog/http/metrics.h"
#include "packlog/http/request_guard.h"
#include "packlog/present/unit_json.h"
#include "packlog/readings/time_text.h"
#include "protocol/commands.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::packlog {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr int kMostHistoryPoints = 100'000;
// While the database is being opened at the start (seconds for a year's file, longer when an
// older layout is converted), the routes that read it ask clients to come back this much later.
constexpr int kDatabaseOpeningRetrySeconds = 5;
constexpr TimeMs kDefaultHistoryMs = 3600'000;
// Descriptors the rest of packlog may need beside the server's: the serial port (reopened
// after a loss), the database with its journal files and lock, the history reader, MQTT.
constexpr rlim_t kDescriptorsKeptBack = 64;
constexpr int kFewestConnections = 8;
// A full accept queue drops new connections for a second (the client's SYN is sent again): a
// long one, emptied each round, keeps a flood of attackers from costing others that second.
constexpr int kListenBacklog = SOMAXCONN;
// After the answer, what the client still sends is read and dropped for this long, so that the
// close does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMostLingerBytes = 1 << 20;
// A full descriptor table: wait this long before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kLongestPollWait = std::chrono::seconds(1);
constexpr int kAcceptsPerRound = 256;
// Connections looked at for unread input before the oldest is closed regardless.
constexpr int kIdleLooksBeforeClosing = 8;
constexpr int kServerNiceness = 10;
// Requests on one kept-alive connection before it is closed, so no client keeps one for ever.
constexpr int kMostRequestsPerConnection = 100;

template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

void sendJson(httplib::Response& response, int status, const json& body)
{
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// A request's query parameter by name; nothing when it is not given.
std::function<std::optional<std::string>(const char*)> queryParameters(const httplib::Request& request)
{
    return [&request](const char* name) -> std::optional<std::string> {
        if (!request.has_param(name))
            return std::nullopt;
        return request.get_param_value(name);
    };
}

void describeAddress(const sockaddr_storage& address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// The server's threads yield the processor to the poller: on a small board a flood of requests
// must slow the answers, not the sweep.
void yieldToThePoller()
{
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kServerNiceness);
}

void setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// One client connection, from accept to close. Its owner is one thread at a time: the acceptor
// while the head arrives and while it lingers, then a worker while it is answered.
struct Connection {
    explicit Connection(int socket, std::atomic<int>& open) : fd(socket), openCount(open) { ++openCount; }
    ~Connection()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        ::close(fd);
        --openCount;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    std::atomic<int>& openCount;
    SSL* ssl = nullptr; // TLS when set
    bool handshaken = false;
    bool wantsWrite = false; // TLS needs the socket writable to go on
    bool lingering = false;  // answered for the last time; what comes in is dropped until the client closes
    bool refused = false;    // lingering after a refusal: what comes in is left unread (a body being pushed)
    std::string received;    // what has arrived of the next request (and any pipelined after it)
    std::string head;        // the request head a worker is to answer
    int answered = 0;        // requests answered on this connection
    std::size_t dropped = 0;
    SteadyClock::time_point deadline;
    SteadyClock::time_point lastActive;
    std::string remoteIp, localIp;
    int remotePort = 0, localPort = 0;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// What the acceptor waits for on a connection. A refused one is only watched for the client's
// close: left unread, a body being pushed at us stops at the socket's buffers instead of being
// read and dropped.
short interest(const Connection& connection)
{
    if (connection.refused)
        return POLLRDHUP;
    return static_cast<short>(POLLIN | (connection.wantsWrite ? POLLOUT : 0));
}

// Sends what it can without waiting; an answer the client does not take is its loss.
void sendNow(Connection& connection, std::string_view bytes)
{
    if (connection.ssl != nullptr)
        SSL_write(connection.ssl, bytes.data(), static_cast<int>(bytes.size()));
    else
        ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The stream a worker hands to the library: the request head the acceptor read, then the end
// (no request here has a body); answers go to the socket, through TLS when there is one.
class HeadStream : public httplib::Stream {
public:
    HeadStream(Connection& connection, std::string head) : connection_(connection), head_(std::move(head)) {}

    bool is_readable() const override { return offset_ < head_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override
    {
        const std::size_t count = std::min(size, head_.size() - offset_);
        std::memcpy(ptr, head_.data() + offset_, count);
        offset_ += count;
        return static_cast<ssize_t>(count);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (status_ == 0 && size >= 12 && std::string_view(ptr, 9).starts_with("HTTP/1."))
            std::from_chars(ptr + 9, ptr + 12, status_);
        if (connection_.ssl != nullptr) {
            const int written = SSL_write(connection_.ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
            return written > 0 ? written : -1;
        }
        ssize_t written;
        do
            written = ::send(connection_.fd, ptr, size, MSG_NOSIGNAL);
        while (written < 0 && errno == EINTR);
        return written;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = connection_.remoteIp;
        port = connection_.remotePort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = connection_.localIp;
        port = connection_.localPort;
    }
    socket_t socket() const override { return connection_.fd; }
    // The status of the answer written, 0 before it is.
    int status() const { return status_; }

private:
    Connection& connection_;
    std::string head_;
    std::size_t offset_ = 0;
    int status_ = 0;
};

// The library's routing and answer writing, run on one request whose head is already in.
class RequestRunner : public httplib::Server {
public:
    // Answers the request on `stream`, with "Connection: close" when `last`. Whether the
    // connection may carry another request: the answer went out whole and neither side ended it.
    bool serve(HeadStream& stream, bool last)
    {
        bool closed = last;
        const bool written = process_request(stream, last, closed, nullptr);
        // A request the library could not read ends the connection: what follows it is suspect.
        return written && !closed && stream.status() != 400 && stream.status() != 414;
    }
};

struct Refusal {
    int status;
    std::string_view text;
};
constexpr Refusal kRefusals[] = {
    {400, "400 Bad Request\r\n\r\nnot a request packlog can read\n"},
    {413, "413 Payload Too Large\r\n\r\nno request here takes a body\n"},
    {431, "431 Request Header Fields Too Large\r\n\r\nthe request head is over 8 KiB\n"},
};

std::string refusalAnswer(int status)
{
    const auto* refusal = std::find_if(std::begin(kRefusals), std::end(kRefusals),
                                       [status](const Refusal& r) { return r.status == status; });
    const std::string_view text = refusal->text;
    const std::size_t split = text.find("\r\n\r\n");
    const std::string_view body = text.substr(split + 4);
    return "HTTP/1.1 " + std::string(text.substr(0, split)) + "\r\nContent-Type: text/plain\r\nContent-Length: "
         + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A series' values for JSON: null where the series has a gap.
json nullable(const std::vector<std::optional<double>>& values)
{
    json array = json::array();
    for (const auto& value : values)
        array.push_back(value ? json(*value) : json(nullptr));
    return array;
}

} // namespace

HistoryParameters readHistoryParameters(const std::function<std::optional<std::string>(const char*)>& parameter,
                                        TimeMs now)
{
    HistoryParameters result;
    HistoryQuery query;
    const auto unit = parameter("unit");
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
        query.until = parseTimeText(*until);
        if (!query.until) {
            result.error = "until: expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch";
            return result;
        }
    }
    query.maxPoints = kDefaultHistoryPoints;
    if (const auto most = parameter("max_points")) {
        if (!parseWhole(*most, query.maxPoints) || query.maxPoints < 1 || query.maxPoints > kMostHistoryPoints) {
            result.error = "max_points: expected a whole number from 1 to " + std::to_string(kMostHistoryPoints);
            return result;
        }
    }
    result.query = query;
    return result;
}

class HttpServer::Impl {
public:
    Impl(HttpSources sources, HttpSettings settings, HttpLimits limits);
    ~Impl() { stop(); }

    int listen(const ListenAddress& address);
    void stop();

    void say(const std::string& line) const
    {
        if (sources_.message)
            sources_.message(line);
    }

    RequestRunner runner_;
    std::atomic<int> open_ {0};

private:
    void addRoutes();
    // True, with 503 and Retry-After sent, while the database is still being opened; the first
    // time, says so on the message source (once, however many requests come meanwhile).
    bool refusedWhileDatabaseOpens(httplib::Response& response);
    void acceptLoop();
    void acceptNew(SteadyClock::time_point now);
    bool closeOldestIdle(SteadyClock::time_point now);
    // Moves a waiting connection on as far as what has arrived allows; false when it is done
    // with (closed or handed to a worker).
    bool advance(ConnectionPtr& connection, SteadyClock::time_point now);
    // Takes back the connections the workers have answered: to wait for their next request
    // (judging one already pipelined) or to linger before the close.
    void takeBackAnswered(SteadyClock::time_point now);
    bool readHead(Connection& connection);
    void startLingering(Connection& connection, SteadyClock::time_point now);
    void expire(SteadyClock::time_point now);
    int pollWaitMs(SteadyClock::time_point now) const;
    void workLoop();
    void wake() const;

    HttpSources sources_;
    HttpSettings settings_;
    HttpLimits limits_;
    std::unique_ptr<BasicAuth> auth_;
    int connectionCap_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_ {false};
    std::atomic<bool> saidDatabaseOpening_ {false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    // The acceptor's own: connections whose head is arriving, and answered ones lingering.
    std::vector<ConnectionPtr> waiting_;
    SteadyClock::time_point acceptPausedUntil_ {};
    SteadyClock::time_point saidFullAt_ {};

    // Shared between the acceptor and the workers.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ConnectionPtr> queue_;                     // heads complete, waiting for a worker
    std::map<int, SteadyClock::time_point> busy_;         // in a worker: socket to its deadline
    std::vector<ConnectionPtr> answered_;                 // back from the workers, to linger
};

HttpServer::Impl::Impl(HttpSources sources, HttpSettings settings, HttpLimits limits)
    : sources_(std::move(sources)), settings_(std::move(settings)), limits_(limits)
{
    if (!sources_.clock)
        sources_.clock = nowMs;
    if (!settings_.users.empty())
        auth_ = std::make_unique<BasicAuth>(settings_.users, [this](const std::string& line) { say(line); });
    runner_.set_keep_alive_timeout(limits_.headSeconds);
    runner_.set_keep_alive_max_count(kMostRequestsPerConnection);
    addRoutes();
}

void HttpServer::Impl::addRoutes()
{
    // The name check keeps a page elsewhere from reaching us through a name it rebinds to our
    // address; credentials are checked after it, and before any route runs.
    runner_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (request.has_header("Host") && !isServedHost(request.get_header_value("Host"), settings_.hostNames)) {
            response.status = 421;
            response.set_content("packlog does not answer to this host name; start it with --http-host NAME "
                                 "to allow the name\n",
                                 "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (auth_ && auth_->check(request.get_header_value("Authorization"), request.remote_addr)
                         != BasicAuth::Verdict::Allowed) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Basic realm=\"packlog\", charset=\"UTF-8\"");
            response.set_content("packlog asks for a user name and password\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    runner_.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
        std::string text = metricsText(sources_.bank());
        if (sources_.store)
            text += storeMetricsText(sources_.store());
        if (sources_.moreMetrics)
            text += sources_.moreMetrics();
        response.set_content(text, "text/plain; version=0.0.4; charset=utf-8");
    });
    runner_.Get("/api/units", [this](const httplib::Request&, httplib::Response& response) {
        const BankSnapshot bank = sources_.bank();
        json units = json::array();
        for (const UnitSnapshot& unit : bank.units)
            units.push_back(unitJson(unit, bank.taken));
        sendJson(response, 200, units);
    });
    runner_.Get("/api/bank", [this](const httplib::Request&, httplib::Response& response) {
        const BankSnapshot bank = sources_.bank();
        sendJson(response, 200, bankJson(bank, bank.taken));
    });
    // The field table, so that the page offers the values this packlog has without a list of
    // its own.
    runner_.Get("/api/fields", [](const httplib::Request&, httplib::Response& response) {
        sendJson(response, 200, fieldsJson());
    });
    runner_.Get("/api/history", [this](const httplib::Request& request, httplib::Response& response) {
        const HistoryParameters parameters = readHistoryParameters(queryParameters(request), sources_.clock());
        if (!parameters.query) {
            sendJson(response, 400, {{"error", parameters.error}});
            return;
        }
        if (!sources_.history) {
            sendJson(response, 503, {{"error", "no history: packlog runs without a database"}});
            return;
        }
        if (refusedWhileDatabaseOpens(response))
            return;
        const HistoryQuery& query = *parameters.query;
        try {
            const HistorySeries series = sources_.history(query);
            sendJson(response, 200, {{"unit", query.unit}, {"field", query.field},
                                     {"resolution", tierOf(series.resolution).name}, {"t", series.t},
                                     {"v", nullable(series.v)}, {"min", nullable(series.min)},
                                     {"max", nullable(series.max)}});
        } catch (const std::exception& error) {
            // The database's path and SQLite's words are for the owner, not for any client.
            say(std::string("/api/history: ") + error.what());
            sendJson(response, 500, {{"error", "history could not be read; packlog's log says why"}});
        }
    });
    runner_.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) {
        const EventParameters parameters = readEventParameters(queryParameters(request));
        if (!parameters.query) {
            sendJson(response, 400, {{"error", parameters.error}});
            return;
        }
        if (!sources_.events) {
            sendJson(response, 503, {{"error", "no events: packlog runs without a database"}});
            return;
        }
        if (refusedWhileDatabaseOpens(response))
            return;
        try {
            sendJson(response, 200, eventsJson(sources_.events(*parameters.query)));
        } catch (const std::exception& error) {
            say(std::string("/api/events: ") + error.what());
            sendJson(response, 500, {{"error", "events could not be read; packlog's log says why"}});
        }
    });
}

bool HttpServer::Impl::refusedWhileDatabaseOpens(httplib::Response& response)
{
    if (!sources_.databaseOpen || sources_.databaseOpen())
        return false;
    const std::string retry = std::to_string(kDatabaseOpeningRetrySeconds);
    if (!saidDatabaseOpening_.exchange(true))
        say("HTTP: the database is still being opened: /api/history and /api/events answer 503 (Retry-After: "
            + retry + ") until it is");
    response.set_header("Retry-After", retry);
    sendJson(response, 503, {{"error", "the database is still being opened; try again in " + retry + " s"}});
    return true;
}

int HttpServer::Impl::listen(const ListenAddress& address)
{
    const std::string named = address.host + ":" + std::to_string(address.port);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (lookup != 0)
        throw HttpError("cannot listen on " + named + ": the name " + address.host + " could not be resolved ("
                        + gai_strerror(lookup) + ")");
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(found, freeaddrinfo);
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
    int yes = 1;
    // No SO_REUSEPORT: a second logger on the same port must be refused, not share it.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0
        || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
        const int reason = errno;
        if (fd >= 0)
            ::close(fd);
        throw HttpError("cannot listen on " + named + ": " + std::strerror(reason));
    }
    listenFd_ = fd;
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string ip;
    int port = 0;
    describeAddress(bound, ip, port);
    if (!isLoopbackAddress(ip) && settings_.users.empty())
        say("warning: serving " + named + " beyond this machine without authentication: anyone who can reach it "
            "reads the bank's data (--web-config sets users and TLS)");

    connectionCap_ = limits_.connections;
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = files.rlim_cur > kDescriptorsKeptBack ? (files.rlim_cur - kDescriptorsKeptBack) / 2 : 0;
        if (spare < static_cast<rlim_t>(connectionCap_)) {
            connectionCap_ = std::max(kFewestConnections, static_cast<int>(spare));
            say("HTTP: at most " + std::to_string(connectionCap_) + " connections at once (open-file limit "
                + std::to_string(files.rlim_cur) + ")");
        }
    }
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    for (int i = 0; i < limits_.workers; ++i)
        workers_.emplace_back([this] { workLoop(); });
    return port;
}

void HttpServer::Impl::wake() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void HttpServer::Impl::stop()
{
    if (!acceptor_.joinable())
        return;
    stopping_ = true;
    wake();
    {
        std::lock_guard lock(mutex_);
        // A worker blocked on a client's socket gets an error at once.
        for (const auto& [fd, deadline] : busy_)
            ::shutdown(fd, SHUT_RDWR);
        queue_.clear();
    }
    ready_.notify_all();
    acceptor_.join();
    for (std::thread& worker : workers_)
        worker.join();
    workers_.clear();
    answered_.clear();
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

void HttpServer::Impl::acceptLoop()
{
    yieldToThePoller();
    std::vector<pollfd> polled;
    while (!stopping_) {
        SteadyClock::time_point now = SteadyClock::now();
        takeBackAnswered(now);
        polled.clear();
        polled.push_back({wakeFd_, POLLIN, 0});
        polled.push_back({now >= acceptPausedUntil_ ? listenFd_ : -1, POLLIN, 0});
        for (const ConnectionPtr& connection : waiting_)
            polled.push_back({connection->fd, interest(*connection), 0});
        if (::poll(polled.data(), polled.size(), pollWaitMs(now)) < 0 && errno != EINTR) {
            say(std::string("HTTP: waiting for clients failed: ") + std::strerror(errno));
            std::this_thread::sleep_for(kAcceptPause);
        }
        now = SteadyClock::now();
        if (polled[0].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
        }
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            if (polled[i + 2].revents != 0 && !advance(waiting_[i], now))
                waiting_[i].reset();
        }
        waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), nullptr), waiting_.end());
        expire(now);
        if (polled[1].revents != 0)
            acceptNew(now);
    }
    waiting_.clear();
}

void HttpServer::Impl::takeBackAnswered(SteadyClock::time_point now)
{
    std::vector<ConnectionPtr> answered;
    {
        std::lock_guard lock(mutex_);
        answered.swap(answered_);
    }
    for (ConnectionPtr& connection : answered) {
        // Bytes of the next request may already be in, here or inside TLS: look without waiting.
        if (connection->lingering || advance(connection, now))
            waiting_.push_back(std::move(connection));
    }
}

int HttpServer::Impl::pollWaitMs(SteadyClock::time_point now) const
{
    SteadyClock::time_point next = now + kLongestPollWait;
    for (const ConnectionPtr& connection : waiting_)
        next = std::min(next, connection->deadline);
    {
        std::lock_guard lock(mutex_);
        for (const auto& [fd, deadline] : busy_)
            next = std::min(next, deadline);
    }
    if (acceptPausedUntil_ > now)
        next = std::min(next, acceptPausedUntil_);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<decltype(wait)>(0, wait));
}

void HttpServer::Impl::expire(SteadyClock::time_point now)
{
    std::erase_if(waiting_, [now](const ConnectionPtr& connection) { return connection->deadline <= now; });
    std::lock_guard lock(mutex_);
    for (auto& [fd, deadline] : busy_) {
        if (deadline <= now) {
            // A client that does not take its answer loses the connection, not a worker.
            ::shutdown(fd, SHUT_RDWR);
            deadline = SteadyClock::time_point::max();
        }
    }
}

bool HttpServer::Impl::closeOldestIdle(SteadyClock::time_point now)
{
    // Answered connections go first, then the one quiet longest. A request may have arrived on
    // it that this thread has not read yet (it was busy accepting): that one is not idle.
    const auto first = [](const ConnectionPtr& a, const ConnectionPtr& b) {
        return a->lingering != b->lingering ? a->lingering : a->lastActive < b->lastActive;
    };
    for (int look = 0; look < kIdleLooksBeforeClosing; ++look) {
        const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), first);
        if (oldest == waiting_.end())
            return false;
        char byte;
        if ((*oldest)->lingering || ::recv((*oldest)->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
            waiting_.erase(oldest);
            return true;
        }
        (*oldest)->lastActive = now;
    }
    const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), first);
    waiting_.erase(oldest);
    return true;
}

void HttpServer::Impl::acceptNew(SteadyClock::time_point now)
{
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        sockaddr_storage remote {};
        socklen_t length = sizeof remote;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            const int reason = errno;
            if (reason == EMFILE || reason == ENFILE || reason == ENOBUFS || reason == ENOMEM) {
                if (!closeOldestIdle(now))
                    acceptPausedUntil_ = now + kAcceptPause;
                if (now - saidFullAt_ > std::chrono::minutes(1)) {
                    say(std::string("HTTP: cannot take a connection: ") + std::strerror(reason)
                        + "; closing the oldest idle ones");
                    saidFullAt_ = now;
                }
            }
            return;
        }
        if (open_ >= connectionCap_ && !closeOldestIdle(now)) {
            ::close(fd); // every connection is being answered: this one is turned away
            continue;
        }
        auto connection = std::make_unique<Connection>(fd, open_);
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        describeAddress(remote, connection->remoteIp, connection->remotePort);
        sockaddr_storage local {};
        length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        describeAddress(local, connection->localIp, connection->localPort);
        if (settings_.tls) {
            connection->ssl = SSL_new(settings_.tls.get());
            if (connection->ssl == nullptr)
                continue;
            SSL_set_fd(connection->ssl, fd);
        }
        connection->deadline = now + std::chrono::seconds(limits_.headSeconds);
        connection->lastActive = now;
        waiting_.push_back(std::move(connection));
    }
}

bool HttpServer::Impl::advance(ConnectionPtr& connection, SteadyClock::time_point now)
{
    Connection& c = *connection;
    if (c.refused)
        return false; // the client has gone
    if (c.lingering) {
        char scratch[16384];
        for (;;) {
            const ssize_t count = ::recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (count > 0 && (c.dropped += count) <= kMostLingerBytes)
                continue;
            return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }
    c.lastActive = now;
    if (!readHead(c))
        return false;
    const HeadVerdict verdict = judgeRequestHead(c.received);
    if (verdict.refusal != 0) {
        sendNow(c, refusalAnswer(verdict.refusal));
        startLingering(c, now);
        c.refused = true;
        return true;
    }
    if (verdict.length == 0)
        return true;
    c.head = c.received.substr(0, verdict.length);
    c.received.erase(0, verdict.length);
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(connection));
    ready_.notify_one();
    return false;
}

bool HttpServer::Impl::readHead(Connection& c)
{
    if (c.ssl != nullptr && !c.handshaken) {
        ERR_clear_error();
        const int result = SSL_accept(c.ssl);
        if (result != 1) {
            const int error = SSL_get_error(c.ssl, result);
            c.wantsWrite = error == SSL_ERROR_WANT_WRITE;
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        c.handshaken = true;
        c.wantsWrite = false;
    }
    char chunk[4096];
    while (c.received.size() <= kMostRequestHeadBytes) {
        if (c.ssl != nullptr) {
            const int count = SSL_read(c.ssl, chunk, sizeof chunk);
            if (count > 0) {
                c.received.append(chunk, count);
                continue;
            }
            const int error = SSL_get_error(c.ssl, count);
            c.wantsWrite = error == SSL_ERROR_WANT_WRITE;
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        const ssize_t count = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (count > 0) {
            c.received.append(chunk, count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void HttpServer::Impl::startLingering(Connection& connection, SteadyClock::time_point now)
{
    if (connection.ssl != nullptr && connection.handshaken)
        SSL_shutdown(connection.ssl);
    ::shutdown(connection.fd, SHUT_WR);
    connection.lingering = true;
    connection.wantsWrite = false;
    connection.received = std::string();
    connection.head = std::string();
    connection.deadline = now + kLingerTime;
}

void HttpServer::Impl::workLoop()
{
    yieldToThePoller();
    for (;;) {
        ConnectionPtr connection;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            connection = std::move(queue_.front());
            queue_.pop_front();
            busy_[connection->fd] = SteadyClock::now() + std::chrono::seconds(limits_.answerSeconds);
        }
        setBlocking(connection->fd, true);
        timeval timeout {limits_.answerSeconds, 0};
        setsockopt(connection->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        setsockopt(connection->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        HeadStream stream(*connection, withoutMultipartRanges(connection->head));
        const bool last = ++connection->answered >= kMostRequestsPerConnection || stopping_;
        const bool goesOn = runner_.serve(stream, last) && !last;
        connection->head = std::string();
        setBlocking(connection->fd, false);
        const auto now = SteadyClock::now();
        if (goesOn) {
            // Back to the acceptor to wait for the next request, holding no worker meanwhile.
            connection->deadline = now + std::chrono::seconds(limits_.headSeconds);
            connection->lastActive = now;
        } else {
            startLingering(*connection, now);
        }
        std::lock_guard lock(mutex_);
        busy_.erase(connection->fd);
        if (!stopping_) {
            answered_.push_back(std::move(connection));
            wake();
        }
    }
}

HttpServer::HttpServer(HttpSources sources, HttpSettings settings, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(sources), std::move(settings), limits))
{
}

HttpServer::~HttpServer() = default;

httplib::Server& HttpServer::routes()
{
    return impl_->runner_;
}

int HttpServer::listen(const ListenAddress& address)
{
    return impl_->listen(address);
}

void HttpServer::stop()
{
    impl_->stop();
}

int HttpServer::openConnections() const
{
    return impl_->open_;
}

} // namespace zelk::packlog
