// The server against clients that do not play fair, on loopback: bodies and heads too big,
// idle and slow connections, pipelining, clients that never read, a stop in the middle of all
// of it, wrong host names, and TLS with basic auth.
#include "packlog/http/http_settings.h"
#include "packlog/http/server.h"
#include "tests/support/eventually.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An upper bound for waits that normally end much sooner: the helpers return as soon as their
// condition holds, so a long patience costs time only in a failing run.
constexpr std::chrono::milliseconds kPatience = 10s;
// "ada" / "correct horse" at bcrypt's lowest cost.
constexpr const char* kHash = "$2b$04$nyu68oIa3zzy2WFSzqnVo.seFXNWtm85Siza1lGo3PlEbyEpn5xrW";

// A client that sends exactly the bytes it is given, as a hostile one does.
// How many whole answers, each with its Content-Length body, the text holds from its start.
int wholeAnswers(const std::string& text)
{
    // Walks the text answer by answer, with `at` on the start of the next head. If a head's blank
    // line is found at 60 and it announces 1000 bytes, the answer ends at 60 + 4 + 1000 = 1064 and
    // the next search starts there. An unfinished last answer is left uncounted, so the function
    // can be asked again as the text grows.
    int whole = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t headEnd = text.find("\r\n\r\n", at);
        if (headEnd == std::string::npos)
            return whole;
        // A field found beyond headEnd belongs to later text and not to this head, so an answer
        // without a length ends the count.
        const std::size_t field = text.find("Content-Length: ", at);
        if (field == std::string::npos || field > headEnd)
            return whole;
        // 16 is the length of "Content-Length: ". stoul stops at the carriage return after the
        // digits, so the 20 characters cut out may run into the next header.
        const std::size_t end = headEnd + 4 + std::stoul(text.substr(field + 16, 20));
        if (end > text.size())
            return whole;
        ++whole;
        at = end;
    }
}

// Owns one blocking TCP socket and shows the test the raw bytes and the moment of closing, neither
// of which httplib's client gives out.
class RawClient {
public:
    // A failed connect is kept as a flag and not thrown. If socket() itself fails, fd_ is -1,
    // connect fails on it as well and connected() says false.
    explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    // The destructor closes fd_, so a copy would close the same number twice, the second time
    // perhaps on a descriptor opened since.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // False once the server has closed its side (or reset it).
    bool send(std::string_view bytes) const
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test program. A partial write counts as a failure too.
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes; nothing when it has not closed in time.
    std::optional<std::string> readToClose(Clock::duration patience = kPatience) const
    {
        std::string got;
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            // Waits in slices of 50 ms, so that the deadline is looked at again even when the
            // server sends nothing.
            pollfd wanted {fd_, POLLIN, 0};
            if (::poll(&wanted, 1, 50) <= 0)
                continue;
            char chunk[65536];
            const ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
            // 0 is an orderly close and -1 an error such as a reset; both end the read with what
            // has come so far. An empty string therefore means closed without a word, while
            // nullopt means still open at the deadline.
            if (count <= 0)
                return got;
            got.append(chunk, count);
        }
        return std::nullopt;
    }
    // Reads what the server sends until `enough` holds for all of it so far; nothing when it does
    // not in time or the server closes first.
    std::optional<std::string> readUntil(const std::function<bool(const std::string&)>& enough) const
    {
        std::string got;
        // recv does not block here, so the patience given to eventually holds. `got` grows from
        // call to call, and `enough` is asked again even when nothing new came. Bytes taken here
        // are gone from the socket: a later readToClose returns only what follows them.
        const bool done = testing::eventually(
            [&] {
                char chunk[65536];
                const ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
                if (count > 0)
                    got.append(chunk, count);
                return enough(got);
            },
            kPatience, 5ms);
        return done ? std::optional(got) : std::nullopt;
    }
    // Whether bytes from the server wait to be read (without waiting).
    bool hasBytesWaiting() const
    {
        char byte;
        // MSG_PEEK leaves the byte in the socket, so looking neither changes what a later read
        // returns nor makes room for the server to write more.
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    // Whether the server has closed the connection by now (without waiting).
    bool closedByServer() const
    {
        // A closed connection counts as readable, so the peek below does not block. Unread bytes
        // hide a close, because the peek then returns 1; the tests ask this of clients that have
        // sent no complete request.
        pollfd wanted {fd_, POLLIN, 0};
        if (::poll(&wanted, 1, 0) <= 0)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

// Runs a real server on loopback and gathers the lines it reports. The port, getMetrics() and
// allSaid() are of use only once start() has been called with the settings or limits under test.
class Connections : public ::testing::Test {
protected:
    // The routes are added before listen(), so they exist by the time a first client can connect.
    // Port 0 lets the system choose a free port, which listen() returns.
    int start(HttpSettings settings = {}, HttpLimits limits = {})
    {
        HttpSources sources;
        sources.bank = [] { return BankSnapshot {}; };
        // Fails on purpose with a path and a cause in the text, so a test can tell what reaches
        // the log from what reaches the client.
        sources.history = [](const HistoryQuery&) -> HistorySeries {
            throw std::runtime_error("cannot read \"/var/lib/packlog/secret.sqlite\": disk I/O error");
        };
        // The server may report from its own threads while the test reads `said`, hence the lock
        // here and in allSaid().
        sources.message = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            said.push_back(line);
        };
        server = std::make_unique<HttpServer>(sources, std::move(settings), limits);
        server->routes().get("/big", [](const HttpRequest&) { return HttpResponse {200, "text/plain", {}, std::string(1000, 'b')}; });
        // 16 << 20 is 16,777,216 bytes.
        server->routes().get("/huge", [](const HttpRequest&) { return HttpResponse {200, "text/plain", {}, std::string(16 << 20, 'h')}; });
        port = server->listen({"127.0.0.1", 0});
        return port;
    }

    // The outer optional is always filled; the Result inside is false when no answer came, so
    // callers test both before reading the status. The seconds apply to connecting and to reading
    // separately.
    std::optional<httplib::Result> getMetrics(time_t seconds = 10)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(seconds);
        client.set_read_timeout(seconds);
        return client.Get("/metrics");
    }

    std::string allSaid()
    {
        std::lock_guard lock(mutex);
        std::string text;
        for (const std::string& line : said)
            text += line + "\n";
        return text;
    }

    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::mutex mutex;
    std::vector<std::string> said;
};

TEST_F(Connections, hostileRequestsGetTheirRefusalAndTheConnectionIsClosedWithIt)
{
    start();
    // 800 one-byte ranges, 0-0 to 799-799, take 6,185 characters. That keeps the head under 8 KiB,
    // so the ranges are what is tested and not the head's size.
    const std::string manyRanges = [] {
        std::string ranges = "bytes=0-0";
        for (int part = 1; part < 800; ++part)
            ranges += "," + std::to_string(part % 1000) + "-" + std::to_string(part % 1000);
        return ranges;
    }();
    struct Case {
        const char* what;
        std::string request;
        const char* statusLine;
    };
    // Of the announced 1 GiB only 64 KiB are sent, so the 413 has to come from the announcement.
    // The head just under the limit is 19 + 19 + 8 + 8000 + 4 = 8050 bytes of 8192. Both 200 cases
    // ask for Connection: close themselves; on a kept connection readToClose would run out of
    // patience.
    const Case cases[] = {
        {"a 1 GiB body announced", "POST /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n"
                                       + std::string(65536, 'x'),
         "HTTP/1.1 413 "},
        {"a chunked body", "POST /api/units HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n", "HTTP/1.1 413 "},
        {"16 KiB of headers", "GET /metrics HTTP/1.1\r\n" + std::string(16384, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"10 KiB in one header", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(10240, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"a head just under 8 KiB", "GET /big HTTP/1.1\r\nConnection: close\r\nX-Long: " + std::string(8000, 'a') + "\r\n\r\n",
         "HTTP/1.1 200 "},
        {"a head that never ends", "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(20000, 'a'), "HTTP/1.1 431 "},
        {"a malformed request line", "NONSENSE /x\r\n\r\n", "HTTP/1.1 400 "},
        {"a malformed header line", "GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", "HTTP/1.1 400 "},
        // Not taken for HTTP at all: closed without a word.
        {"a request line without a space", "NONSENSE\r\n\r\n", ""},
        {"800 ranges (2,700 do not fit in 8 KiB)",
         "GET /big HTTP/1.1\r\nRange: " + manyRanges + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 "},
        {"a malformed request, then a sound one", "NONSENSE /x\r\n\r\nGET /big HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        // The result is not checked, since the server may refuse and close before the last byte
        // has gone out.
        client.send(c.request);
        const auto answer = client.readToClose();
        ASSERT_TRUE(answer) << "the connection stayed open";
        if (std::string_view(c.statusLine).empty()) {
            EXPECT_EQ(*answer, "");
            continue;
        }
        EXPECT_EQ(answer->rfind(c.statusLine, 0), 0u) << answer->substr(0, 200);
        EXPECT_NE(answer->find("Connection: close\r\n"), std::string::npos) << answer->substr(0, 200);
        // The search starts at 1 to skip the answer's own status line. In the last case a second
        // hit would mean the server read on after refusing.
        EXPECT_EQ(answer->find("HTTP/1.1", 1), std::string::npos) << "one answer only";
        // The 1000-byte body and one head stay under 2000 bytes; 800 parts with a head each would
        // go far beyond.
        EXPECT_LT(answer->size(), 2000u) << "answered whole, not as parts";
        EXPECT_EQ(answer->find("multipart"), std::string::npos);
    }
}

TEST_F(Connections, pipelinedRequestsAreAnsweredInOrderOnAKeptConnection)
{
    start();
    RawClient client(port);
    // Both requests go out in one write. Neither has a Connection header, which in HTTP/1.1 means
    // the connection is kept.
    ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return server->openConnections() == 1; }, kPatience));
    // A third once the first two are answered, on the same connection: kept alive without a
    // worker in between.
    const auto firstTwo = client.readUntil([](const std::string& got) { return wholeAnswers(got) == 2; });
    ASSERT_TRUE(firstTwo) << "the two pipelined requests were not both answered";
    // The close asked for here is what lets readToClose end. Nothing of the third answer can be in
    // firstTwo, as the request is sent only now.
    ASSERT_TRUE(client.send("GET /api/units HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto rest = client.readToClose();
    ASSERT_TRUE(rest) << "the connection stayed open after Connection: close";
    const auto answers = std::optional(*firstTwo + *rest);
    const std::size_t first = answers->find("HTTP/1.1 200 ");
    const std::size_t second = answers->find("HTTP/1.1 200 ", first + 1);
    const std::size_t third = answers->find("HTTP/1.1 200 ", second + 1);
    ASSERT_EQ(first, 0u) << *answers;
    ASSERT_NE(third, std::string::npos) << *answers;
    // Each answer is cut from its status line to the next one and known by its content: the b's of
    // /big, the metrics content type, then JSON.
    EXPECT_NE(answers->substr(first, second - first).find(std::string(1000, 'b')), std::string::npos);
    EXPECT_NE(answers->substr(second, third - second).find("text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(answers->substr(third).find("application/json"), std::string::npos);
    EXPECT_NE(answers->substr(third).find("Connection: close\r\n"), std::string::npos);
}

TEST_F(Connections, idleAndSlowClientsHoldUpNoOtherClient)
{
    start();
    // 100 clients say nothing at all, and 8 more send a head without the blank line that would
    // complete it.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i)
        idle.push_back(std::make_unique<RawClient>(port));
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("GET /metrics HTTP/1.1\r\nX-Slow: 1\r\n");
    }
    // Each slow client goes on with a line now and then while the well-behaved ones ask.
    for (int round = 0; round < 3; ++round) {
        // If the sitting clients took up what the server needs to answer, this would run into its
        // 4 seconds and come back false.
        const auto answer = getMetrics(4);
        ASSERT_TRUE(answer.has_value() && *answer) << "no answer while others sat on the server";
        EXPECT_EQ((*answer)->status, 200);
        for (const auto& client : slow)
            client->send("X-More: 1\r\n");
    }
}

TEST_F(Connections, theOldestIdleConnectionGoesFirstWhenTheCapIsReached)
{
    HttpLimits limits;
    limits.connections = 8;
    start({}, limits);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        // Waiting for the count after each connect fixes the order in which the server took them,
        // so "oldest" surely means clients[0] to clients[3].
        ASSERT_TRUE(testing::eventually([&] { return server->openConnections() == i + 1; }, kPatience)) << "connection " << i;
    }
    // 8 + 4 = 12 connections against a cap of 8, so four have to go.
    for (int i = 0; i < 4; ++i)
        clients.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(testing::eventually([&] {
        return clients[0]->closedByServer() && clients[1]->closedByServer() && clients[2]->closedByServer()
            && clients[3]->closedByServer();
    }, kPatience)) << "the four oldest closed";
    EXPECT_LE(server->openConnections(), 8);
    EXPECT_FALSE(clients[11]->closedByServer()) << "the newest kept";
    // One more connection on a server at its cap must still be answered.
    const auto answer = getMetrics();
    ASSERT_TRUE(answer.has_value() && *answer);
    EXPECT_EQ((*answer)->status, 200);
}

TEST_F(Connections, aSmallOpenFileLimitLowersTheCapAndKeepsDescriptorsBack)
{
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so the process may raise the limit again
    // at the end without special rights.
    small.rlim_cur = 120; // (120 - 64 kept back) / 2 = 28 connections
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    // 40 clients for 28 places leave 12 to be closed, of which clients[11] is the last.
    for (int i = 0; i < 40; ++i)
        clients.push_back(std::make_unique<RawClient>(port));
    EXPECT_TRUE(testing::eventually([&] { return clients[11]->closedByServer(); }, kPatience)) << "the twelve oldest closed";
    EXPECT_LE(server->openConnections(), 28);
    const auto answer = getMetrics();
    // Not an ASSERT: a fatal failure would return before the old limit is restored, and later
    // tests would run with 120 descriptors.
    EXPECT_TRUE(answer.has_value() && *answer && (*answer)->status == 200);
    server->stop();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_NE(allSaid().find("at most 28 connections at once (open-file limit 120)"), std::string::npos) << allSaid();
}

TEST_F(Connections, theHeadHasOneDeadlineForAllOfItNotOneEachLine)
{
    HttpLimits limits;
    limits.headSeconds = 1;
    start({}, limits);
    RawClient slow(port);
    ASSERT_TRUE(slow.send("GET /metrics HTTP/1.1\r\n"));
    // A line every 100 ms would keep a per-line time-out waiting for ever.
    const auto dripUntilCut = [&] {
        if (slow.closedByServer())
            return true;
        slow.send("X-Drip: 1\r\n");
        return false;
    };
    EXPECT_TRUE(testing::eventually(dripUntilCut, kPatience, 100ms)) << "the slow head was never cut off";
}

TEST_F(Connections, stopEndsEveryConnectionWhateverTheClientsDo)
{
    start();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i)
        clients.push_back(std::make_unique<RawClient>(port));
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send("GET /metrics HTTP/1.1\r\n");
    }
    // Clients that ask for 16 MiB and never read it keep workers writing.
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->send("GET /huge HTTP/1.1\r\n\r\n");
    }
    // Workers write to them once their first bytes have come.
    ASSERT_TRUE(testing::eventually(
        [&] {
            // The last four clients are the ones that asked for /huge.
            return std::all_of(clients.end() - 4, clients.end(),
                               [](const auto& client) { return client->hasBytesWaiting(); });
        },
        kPatience));
    // The clock starts once the writers are known to be busy; a stop before that would not meet
    // the case under test.
    const auto started = Clock::now();
    server->stop();
    // A functional bound, far above what it takes: before, one slow client held a stop for a minute.
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(testing::eventually([&] { return server->openConnections() == 0; }, kPatience));
}

TEST_F(Connections, aHistoryFailureIsToldToTheLogAndNotToTheClient)
{
    start();
    httplib::Client client("127.0.0.1", port);
    // The parameters are valid, so the request gets as far as the history source, which throws.
    const auto answer = client.Get("/api/history?unit=1&field=voltage_v");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body.find("secret.sqlite"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->body.find("I/O"), std::string::npos) << answer->body;
    EXPECT_NE(allSaid().find("/var/lib/packlog/secret.sqlite\": disk I/O error"), std::string::npos) << allSaid();
}

TEST_F(Connections, aHostNameNotOursIsMisdirected)
{
    HttpSettings settings;
    settings.hostNames = {"bank.lan"};
    // The server starts before the table is built, because the Host values carry the port it was
    // given.
    start(std::move(settings));
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1:" + std::to_string(port), 200},
        {"localhost:" + std::to_string(port), 200},
        {"bank.lan:" + std::to_string(port), 200},
        {"rebound.attacker.example:" + std::to_string(port), 421},
    };
    for (const auto& [host, status] : cases) {
        SCOPED_TRACE(host);
        httplib::Client client("127.0.0.1", port);
        const auto answer = client.Get("/metrics", {{"Host", host}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, status);
    }
}

TEST_F(Connections, aNameThatDoesNotResolveIsSaidSo)
{
    HttpServer unresolved({});
    try {
        // The .invalid domain is reserved and does not resolve, so the failure comes before port 1
        // plays a part.
        unresolved.listen({"nosuchhost.invalid", 1});
        ADD_FAILURE() << "listened";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot listen on nosuchhost.invalid:1: the name nosuchhost.invalid "
                                                 "could not be resolved"),
                  std::string::npos)
            << error.what();
    }
}

// A throwaway self-signed certificate for 127.0.0.1, made by the openssl command.
std::filesystem::path makeCertificate(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    // -nodes leaves the key without a passphrase, so no one is asked for it. The quotes keep a
    // folder name with spaces in one piece.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '"
                              + (folder / "server.key").string() + "' -out '" + (folder / "server.crt").string()
                              + "' 2>/dev/null";
    // An ASSERT is not possible here, since it needs a function that returns void; the failure is
    // recorded and the test goes on.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return folder;
}

TEST_F(Connections, overTlsOnlyTheRightPasswordIsServed)
{
    const auto folder = makeCertificate(std::filesystem::path(::testing::TempDir()) / "packlog_tls");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // httpSettingsFrom reads it. The certificate and key are named without a folder and have to be
    // found beside web.yml.
    std::ofstream(folder / "web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                         "basic_auth_users:\n  ada: " << kHash << "\n";
    HttpOptions options;
    options.listen = "127.0.0.1:0";
    options.webConfig = (folder / "web.yml").string();
    start(httpSettingsFrom(options));

    // nullopt sends no credentials at all, which must be refused just like a wrong password.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 401}, {"wrong", 401}, {"correct horse", 200}};
    for (const auto& [password, status] : cases) {
        SCOPED_TRACE(password.value_or("(none)"));
        httplib::SSLClient client("127.0.0.1", port);
        // The certificate is self-signed, so a verifying client would break off before the
        // password came into play.
        client.enable_server_certificate_verification(false);
        if (password)
            client.set_basic_auth("ada", password->c_str());
        const auto answer = client.Get("/metrics");
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, status);
        if (status == 401) {
            EXPECT_EQ(answer->get_header_value("WWW-Authenticate").rfind("Basic ", 0), 0u);
        }
    }
    EXPECT_NE(allSaid().find("refused the credentials of user 'ada' from 127.0.0.1"), std::string::npos) << allSaid();

    httplib::Client plain("127.0.0.1", port);
    plain.set_read_timeout(5);
    const auto answer = plain.Get("/metrics");
    // Passes both when no answer comes and when one comes with another status.
    EXPECT_FALSE(answer && answer->status == 200) << "plain HTTP is not served on the TLS port";
}

} // namespace
} // namespace zelk::packlog
