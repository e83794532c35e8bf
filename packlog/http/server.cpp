#include "packlog/http/server.h"

#include "packlog/http/request_guard.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelk::packlog {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Descriptors the rest of packlog may need beside the server's: the serial port (reopened
// after a loss), the database with its journal files and lock, the history reader, MQTT.
constexpr rlim_t kDescriptorsKeptBack = 64;
constexpr int kFewestConnections = 8;
// A full accept queue drops new connections for a second (the client's SYN is sent again): a
// long one keeps a flood of attackers from costing others that second.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kServerNiceness = 10;
// Requests on one kept-alive connection before it is closed, so no client keeps one for ever.
constexpr int kMostRequestsPerConnection = 100;
// A request announcing a body waits this long for its refusal, its connection unread meanwhile:
// a client pushing a body stops at the socket's buffers instead of being read and dropped, and
// cannot come back at once with the next one.
constexpr auto kBodyRefusalDelay = std::chrono::seconds(2);
// What a request's state points to while its body refusal waits.
constexpr char kRefusingBody = 0;
// Connections looked at for unread input before the longest idle is closed regardless.
constexpr int kIdleLooksBeforeClosing = 8;
// How often the deadlines of request heads and answers are looked at.
constexpr auto kDeadlineLook = std::chrono::milliseconds(100);
// The library keeps a connection's request head, its bookkeeping of each header line and the
// head of its answer in one block of this size; a head that does not fit is refused with 431
// (414 when the request line alone does not). Heads of a few lines that fit but are over
// kMostRequestHeadBytes are refused here.
constexpr std::size_t kConnectionMemory = kMostRequestHeadBytes + 4096;
// TLS 1.2 or later, in GnuTLS's words.
constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

void describeAddress(const sockaddr* address, std::string& ip, int& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

std::string clientAddress(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    std::string ip;
    int port = 0;
    if (info != nullptr && info->client_addr != nullptr)
        describeAddress(info->client_addr, ip, port);
    return ip;
}

// A request header's value; empty when there is none.
std::string headerOf(MHD_Connection* connection, const char* name)
{
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value == nullptr ? std::string() : std::string(value);
}

HttpResponse plainAnswer(int status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(text);
    return response;
}

MHD_Result collectParameter(void* query, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<std::map<std::string, std::string>*>(query)->emplace(key, value == nullptr ? "" : value);
    return MHD_YES;
}

void freeBody(void* body)
{
    delete static_cast<std::string*>(body);
}

// The library's answer for ours, its body handed over without a copy.
MHD_Response* libraryResponse(HttpResponse& answer)
{
    MHD_Response* response = nullptr;
    if (!answer.staticBody.empty()) {
        response = MHD_create_response_from_buffer(answer.staticBody.size(),
                                                   const_cast<char*>(answer.staticBody.data()),
                                                   MHD_RESPMEM_PERSISTENT);
    } else {
        auto* body = new std::string(std::move(answer.body));
        response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), freeBody, body);
        if (response == nullptr)
            delete body;
    }
    if (response == nullptr)
        return nullptr;
    MHD_add_response_header(response, "Content-Type", answer.contentType.c_str());
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    return response;
}

MHD_Result addHeaderLine(void* bytes, MHD_ValueKind, const char* name, const char* value)
{
    *static_cast<std::size_t*>(bytes) += std::strlen(name) + (value == nullptr ? 0 : std::strlen(value)) + 4;
    return MHD_YES;
}

// About how many bytes the request line and headers took: as sent, less the query and any
// extra blanks around the values.
std::size_t headBytes(MHD_Connection* connection, const char* url, const char* method, const char* version)
{
    std::size_t bytes = std::strlen(method) + std::strlen(url) + std::strlen(version) + 6;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, addHeaderLine, &bytes);
    return bytes;
}

// Whether the request's head announces a body (nothing here takes one).
bool announcesBody(MHD_Connection* connection)
{
    const std::string length = headerOf(connection, "Content-Length");
    return (!length.empty() && length != "0") || !headerOf(connection, "Transfer-Encoding").empty();
}

// Hands the answer to the library for the request being served.
MHD_Result queue(MHD_Connection* connection, HttpResponse& answer)
{
    MHD_Response* response = libraryResponse(answer);
    if (response == nullptr)
        return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

// What the server knows of one open connection beyond the library.
struct TrackedConnection {
    int fd = -1;
    SteadyClock::time_point headSince;      // its start or its last answer: the head's deadline runs from here
    SteadyClock::time_point quietSince;     // as headSince, or when input was last seen waiting on it
    SteadyClock::time_point answeringSince; // when the request being answered came in
    bool answering = false;
    bool closing = false; // cut by us; the library has yet to close it
    int requests = 0;
    // While a request with a body waits for its refusal (the library holds the connection).
    std::optional<SteadyClock::time_point> refuseBodyAt;
};

} // namespace

class HttpServer::Impl {
public:
    Impl(HttpSources sources, HttpSettings settings, HttpLimits limits);
    ~Impl() { stop(); }

    int listen(const ListenAddress& address);
    void reconfigure(const HttpSettings& fresh);
    void stop();
    int openConnections() const;

    RouteTable routes_;

private:
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* uploadData, std::size_t* uploadSize, void** state);
    static void onConnection(void* self, MHD_Connection* connection, void** socketState,
                             MHD_ConnectionNotificationCode code);
    static void onRequestEnd(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode code);

    // The answer to a request whose head has come in whole.
    HttpResponse answer(MHD_Connection* connection, const char* url, const char* method);
    // The refusal a request gets before any route runs: a host name not ours, missing or wrong
    // credentials; nothing when it may go on.
    std::optional<HttpResponse> refusal(MHD_Connection* connection);
    // Counts the request on its connection; whether it is the connection's last.
    bool startAnswering(MHD_Connection* connection);
    void connectionOpened(MHD_Connection* connection);
    // Closes the connection that has waited longest for a request; false when every one is
    // being answered.
    bool closeLongestIdle();
    void cut(TrackedConnection& connection);
    // Holds the connection, unread, until its body refusal is due.
    void holdForBodyRefusal(MHD_Connection* connection);
    // Lets the library go on with every held connection (before a daemon stops).
    void releaseHeld();
    void watchDeadlines();
    int connectionCap() const;
    void startDaemon(int listenFd);
    // Serves the listening socket with a new daemon for the TLS setting now in settings_; false,
    // with `previous` served again, when the library refuses it.
    bool restartDaemon(const std::optional<TlsCredentials>& previous);
    std::shared_ptr<BasicAuth> currentAuth() const;
    void takeUsers(const std::map<std::string, std::string>& users);

    void say(const std::string& line) const
    {
        if (sources_.message)
            sources_.message(line);
    }

    HttpSources sources_;
    HttpSettings settings_;
    HttpLimits limits_;
    ApiRoutes api_;
    int cap_ = 0;
    std::mutex daemonMutex_; // between a stop and a reconfiguration
    MHD_Daemon* daemon_ = nullptr;
    std::thread watchdog_;

    mutable std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::unordered_map<MHD_Connection*, TrackedConnection> connections_;
    int open_ = 0; // connections_ not closing
    std::shared_ptr<BasicAuth> auth_; // under mutex_; none without users
};

HttpServer::Impl::Impl(HttpSources sources, HttpSettings settings, HttpLimits limits)
    : sources_(sources), settings_(std::move(settings)), limits_(limits), api_(std::move(sources))
{
    takeUsers(settings_.users);
    api_.addTo(routes_);
}

int HttpServer::Impl::connectionCap() const
{
    int cap = limits_.connections;
    rlimit files {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = files.rlim_cur > kDescriptorsKeptBack ? (files.rlim_cur - kDescriptorsKeptBack) / 2 : 0;
        if (spare < static_cast<rlim_t>(cap)) {
            cap = std::max(kFewestConnections, static_cast<int>(spare));
            say("HTTP: at most " + std::to_string(cap) + " connections at once (open-file limit "
                + std::to_string(files.rlim_cur) + ")");
        }
    }
    return cap;
}

int HttpServer::Impl::listen(const ListenAddress& address)
{
    // The socket is made here rather than by the library, so that a refusal names the address
    // and the system's reason.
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
    sockaddr_storage bound {};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    std::string ip;
    int port = 0;
    describeAddress(reinterpret_cast<const sockaddr*>(&bound), ip, port);
    if (!isLoopbackAddress(ip) && settings_.users.empty())
        say("warning: serving " + named + " beyond this machine without authentication: anyone who can reach it "
            "reads the bank's data (--web-config sets users and TLS)");
    cap_ = connectionCap();
    startDaemon(fd);
    if (daemon_ == nullptr) {
        ::close(fd);
        throw HttpError("cannot serve on " + named + ": the HTTP library did not start"
                        + std::string(settings_.tls ? " (TLS: the certificate or key was refused)" : ""));
    }
    stopping_ = false;
    watchdog_ = std::thread([this] { watchDeadlines(); });
    return port;
}

void HttpServer::Impl::startDaemon(int listenFd)
{
    // The library's threads take the niceness of the thread that starts them: on a small board a
    // flood of requests must slow the answers, not the poller's sweep.
    std::thread starter([this, listenFd] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kServerNiceness);
        // The channel between threads wakes each of the library's threads at the stop, also one
        // that, at its share of connections, no longer watches the listening socket.
        const unsigned int flags =
            MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME | (settings_.tls ? MHD_USE_TLS : 0);
        // A little above the cap, so that the library takes a new connection and the cap closes
        // the one idle longest, instead of the library turning the newcomer away. A thread of the
        // library at its share leaves new connections to the others, or in the listen queue.
        const auto libraryLimit = static_cast<unsigned int>(cap_ + 4 * std::max(1, limits_.workers));
        const auto timeout = static_cast<unsigned int>(std::max(limits_.headSeconds, limits_.answerSeconds));
        std::vector<MHD_OptionItem> options {
            {MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr},
            {MHD_OPTION_THREAD_POOL_SIZE, std::max(1, limits_.workers), nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, libraryLimit, nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, timeout, nullptr},
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), this},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onRequestEnd), this},
        };
        if (settings_.tls) {
            options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings_.tls->key.c_str())});
            options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.tls->certificate.c_str())});
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::onRequest, this, MHD_OPTION_ARRAY,
                                   options.data(), MHD_OPTION_END);
    });
    starter.join();
}

void HttpServer::Impl::takeUsers(const std::map<std::string, std::string>& users)
{
    // A new checker, with none of the old one's remembered credentials: a user taken out or
    // given a new password must be refused from now on.
    std::shared_ptr<BasicAuth> auth;
    if (!users.empty())
        auth = std::make_shared<BasicAuth>(users, [this](const std::string& line) { say(line); });
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
}

std::shared_ptr<BasicAuth> HttpServer::Impl::currentAuth() const
{
    std::lock_guard lock(mutex_);
    return auth_;
}

void HttpServer::Impl::reconfigure(const HttpSettings& fresh)
{
    std::vector<std::string> added, removed, changed;
    for (const auto& [name, hash] : fresh.users) {
        const auto old = settings_.users.find(name);
        if (old == settings_.users.end())
            added.push_back(name);
        else if (old->second != hash)
            changed.push_back(name);
    }
    for (const auto& [name, hash] : settings_.users) {
        if (!fresh.users.contains(name))
            removed.push_back(name);
    }
    const auto listed = [](const char* what, const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names)
            text += (text.empty() ? std::string("; ") + what + ": " : ", ") + name;
        return text;
    };
    if (fresh.users == settings_.users) {
        say("HTTP: web configuration read again: users unchanged (" + std::to_string(fresh.users.size()) + ")");
    } else {
        takeUsers(fresh.users);
        settings_.users = fresh.users;
        say("HTTP: web configuration read again" + listed("users added", added) + listed("users removed", removed)
            + listed("passwords changed", changed));
    }
    const auto sameTls = [](const std::optional<TlsCredentials>& a, const std::optional<TlsCredentials>& b) {
        return a.has_value() == b.has_value() && (!a || (a->certificate == b->certificate && a->key == b->key));
    };
    if (sameTls(fresh.tls, settings_.tls)) {
        if (fresh.tls)
            say("HTTP: TLS: cert_file and key_file read again: unchanged");
        return;
    }
    const std::optional<TlsCredentials> previous = settings_.tls;
    settings_.tls = fresh.tls;
    if (!restartDaemon(previous)) {
        say("HTTP: TLS: the HTTP library refused the new setting; the previous one stays");
        return;
    }
    say(std::string("HTTP: TLS: cert_file and key_file read again: ")
        + (fresh.tls ? (previous ? "the new certificate is served" : "now serving HTTPS") : "now serving plain HTTP")
        + "; the open connections were closed");
}

bool HttpServer::Impl::restartDaemon(const std::optional<TlsCredentials>& previous)
{
    std::lock_guard lock(daemonMutex_);
    if (daemon_ == nullptr)
        return true; // not serving: the next listen() takes the setting
    MHD_Daemon* old = daemon_;
    // The old daemon gives the listening socket back; new clients wait in its queue meanwhile.
    const MHD_socket listenFd = MHD_quiesce_daemon(old);
    if (listenFd == MHD_INVALID_SOCKET)
        return false;
    startDaemon(listenFd);
    const bool taken = daemon_ != nullptr;
    if (!taken) {
        settings_.tls = previous;
        startDaemon(listenFd);
    }
    releaseHeld(); // the old daemon's held ones are refused at once
    MHD_stop_daemon(old);
    return taken;
}

void HttpServer::Impl::stop()
{
    std::lock_guard daemonLock(daemonMutex_);
    if (daemon_ == nullptr)
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopRequested_.notify_all();
    watchdog_.join();
    releaseHeld(); // the library stops only with no connection held
    // Closes the listening socket and every connection, whatever the clients do: the library
    // never waits on a client.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

int HttpServer::Impl::openConnections() const
{
    std::lock_guard lock(mutex_);
    return open_;
}

void HttpServer::Impl::onConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code)
{
    auto& impl = *static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        impl.connectionOpened(connection);
        return;
    }
    std::lock_guard lock(impl.mutex_);
    const auto found = impl.connections_.find(connection);
    if (found == impl.connections_.end())
        return;
    if (!found->second.closing)
        --impl.open_;
    impl.connections_.erase(found);
}

void HttpServer::Impl::connectionOpened(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    TrackedConnection tracked;
    tracked.fd = info != nullptr ? info->connect_fd : -1;
    tracked.headSince = tracked.quietSince = SteadyClock::now();
    std::lock_guard lock(mutex_);
    if (open_ >= cap_ && !closeLongestIdle())
        cut(tracked); // every connection is being answered: this one is turned away
    if (!tracked.closing)
        ++open_;
    connections_[connection] = tracked;
}

bool HttpServer::Impl::closeLongestIdle()
{
    const auto longestIdle = [this] {
        TrackedConnection* longest = nullptr;
        for (auto& [connection, tracked] : connections_) {
            if (!tracked.closing && !tracked.answering && (longest == nullptr || tracked.quietSince < longest->quietSince))
                longest = &tracked;
        }
        return longest;
    };
    // A request may have arrived on it that the library has not read yet (its thread was busy
    // taking connections): that one is not idle. After a few such, the longest idle goes anyway.
    for (int look = 0; look < kIdleLooksBeforeClosing; ++look) {
        TrackedConnection* longest = longestIdle();
        if (longest == nullptr)
            return false;
        char byte;
        if (::recv(longest->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
            cut(*longest);
            --open_;
            return true;
        }
        longest->quietSince = SteadyClock::now();
    }
    TrackedConnection* longest = longestIdle();
    cut(*longest);
    --open_;
    return true;
}

void HttpServer::Impl::cut(TrackedConnection& connection)
{
    // The library sees the connection end and closes it on its own thread.
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.closing = true;
}

void HttpServer::Impl::holdForBodyRefusal(MHD_Connection* connection)
{
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end())
        return;
    found->second.refuseBodyAt = SteadyClock::now() + kBodyRefusalDelay;
    MHD_suspend_connection(connection);
}

void HttpServer::Impl::releaseHeld()
{
    std::lock_guard lock(mutex_);
    for (auto& [connection, tracked] : connections_) {
        if (tracked.refuseBodyAt) {
            tracked.refuseBodyAt.reset();
            MHD_resume_connection(connection);
        }
    }
}

void HttpServer::Impl::watchDeadlines()
{
    const auto headTime = std::chrono::seconds(limits_.headSeconds);
    const auto answerTime = std::chrono::seconds(limits_.answerSeconds);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = SteadyClock::now();
        for (auto& [connection, tracked] : connections_) {
            if (tracked.refuseBodyAt && *tracked.refuseBodyAt <= now) {
                tracked.refuseBodyAt.reset();
                MHD_resume_connection(connection);
            }
            const auto deadline = tracked.answering ? tracked.answeringSince + answerTime : tracked.headSince + headTime;
            if (!tracked.closing && deadline <= now) {
                cut(tracked);
                --open_;
            }
        }
        stopRequested_.wait_for(lock, kDeadlineLook, [this] { return stopping_; });
    }
}

bool HttpServer::Impl::startAnswering(MHD_Connection* connection)
{
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end())
        return true;
    TrackedConnection& tracked = found->second;
    tracked.answering = true;
    tracked.answeringSince = SteadyClock::now();
    return ++tracked.requests >= kMostRequestsPerConnection;
}

void HttpServer::Impl::onRequestEnd(void* self, MHD_Connection* connection, void**, MHD_RequestTerminationCode)
{
    auto& impl = *static_cast<Impl*>(self);
    std::lock_guard lock(impl.mutex_);
    const auto found = impl.connections_.find(connection);
    if (found == impl.connections_.end())
        return;
    found->second.answering = false;
    found->second.headSince = found->second.quietSince = SteadyClock::now();
}

MHD_Result HttpServer::Impl::onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                       const char* version, const char*, std::size_t* uploadSize, void** state)
{
    auto& impl = *static_cast<Impl*>(self);
    if (*state == nullptr) {
        // The head is in. A body is refused at once: an answer given before the body makes the
        // library close the connection after it without reading the body. Any other answer waits
        // for the library's next call, or the connection would not be kept alive.
        *state = self;
        if (headBytes(connection, url, method, version) > kMostRequestHeadBytes) {
            HttpResponse refused = plainAnswer(431, "the request head is over 8 KiB\n");
            refused.headers.emplace_back("Connection", "close");
            return queue(connection, refused);
        }
        if (announcesBody(connection)) {
            *state = const_cast<char*>(&kRefusingBody);
            impl.holdForBodyRefusal(connection);
        }
        return MHD_YES;
    }
    if (*state == &kRefusingBody) {
        *state = self;
        HttpResponse refused = plainAnswer(413, "no request here takes a body\n");
        refused.headers.emplace_back("Connection", "close");
        return queue(connection, refused);
    }
    if (*uploadSize != 0) {
        *uploadSize = 0; // not reached: a request with a body was refused before it came
        return MHD_YES;
    }
    const bool last = impl.startAnswering(connection);
    HttpResponse answer = impl.answer(connection, url, method);
    if (last)
        answer.headers.emplace_back("Connection", "close");
    return queue(connection, answer);
}

std::optional<HttpResponse> HttpServer::Impl::refusal(MHD_Connection* connection)
{
    // The name check keeps a page elsewhere from reaching us through a name it rebinds to our
    // address; credentials are checked after it, and before any route runs.
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (host != nullptr && !isServedHost(host, settings_.hostNames))
        return plainAnswer(421, "packlog does not answer to this host name; start it with --http-host NAME to "
                                "allow the name\n");
    const std::shared_ptr<BasicAuth> auth = currentAuth();
    if (auth && auth->check(headerOf(connection, "Authorization"), clientAddress(connection))
                    != BasicAuth::Verdict::Allowed) {
        HttpResponse refused = plainAnswer(401, "packlog asks for a user name and password\n");
        refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"packlog\", charset=\"UTF-8\"");
        return refused;
    }
    return std::nullopt;
}

HttpResponse HttpServer::Impl::answer(MHD_Connection* connection, const char* url, const char* method)
{
    if (auto refused = refusal(connection))
        return *refused;
    const RouteHandler* handler = routes_.find(method, url);
    if (handler == nullptr)
        return plainAnswer(404, "packlog has nothing at this path\n");
    HttpRequest request;
    request.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectParameter, &request.query);
    try {
        return (*handler)(request);
    } catch (const std::exception& error) {
        say(std::string("HTTP: ") + url + ": " + error.what());
        return plainAnswer(500, "the answer could not be made; packlog's log says why\n");
    }
}

HttpServer::HttpServer(HttpSources sources, HttpSettings settings, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(sources), std::move(settings), limits))
{
}

HttpServer::~HttpServer() = default;

RouteTable& HttpServer::routes()
{
    return impl_->routes_;
}

int HttpServer::listen(const ListenAddress& address)
{
    return impl_->listen(address);
}

void HttpServer::reconfigure(const HttpSettings& fresh)
{
    impl_->reconfigure(fresh);
}

void HttpServer::stop()
{
    impl_->stop();
}

int HttpServer::openConnections() const
{
    return impl_->openConnections();
}

} // namespace zelk::packlog
