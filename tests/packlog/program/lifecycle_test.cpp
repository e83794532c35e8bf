// packlog's life as a service sees it: every stop signal ends it cleanly, one logger per
// database, a start that fails leaves nothing behind, the database's routes say "come back later"
// while it is being opened, and a database deleted under it ends it with a failure so that the
// service manager starts it again on a fresh file.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelk::packlog {
namespace {

using testing::Finished;
using testing::PacklogProcess;
using testing::runToEnd;

constexpr const char* kPort = "COM7";

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.addModule(packsim::fixedModule(4001, 1));
        bus.start();
    }
    void TearDown() override { bus.stop(); }

    // A logger on unit 1 with the database given, committing every half second, once the unit
    // answered.
    std::unique_ptr<PacklogProcess> startPacklog(const std::string& db)
    {
        auto process = std::make_unique<PacklogProcess>(
            std::vector<std::string> {"--port", kPort, "--units", "1", "--http", "127.0.0.1:0", "--db", db,
                                      "--commit-every", "0.5"},
            folder.string());
        EXPECT_TRUE(process->waitForLine("unit 1 online")) << process->errors();
        return process;
    }

    ::zelk::testing::PrivatePortDirectory ports;
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
};

// SIGHUP reads the web configuration again instead (web_config_test.cpp).
TEST_F(Lifecycle, everySignalThatWouldEndTheProgramEndsItCleanly)
{
    struct Case {
        int number;
        const char* name;
    };
    const Case cases[] = {
        {SIGINT, "SIGINT"},       {SIGTERM, "SIGTERM"},         {SIGUSR1, "SIGUSR1"},
        {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},         {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
        {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},         {SIGPOLL, "SIGPOLL"},       {SIGPWR, "SIGPWR"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGRTMIN, "SIGRTMIN+0"},     {SIGRTMAX, "SIGRTMIN+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto packlog = startPacklog("signals.sqlite");
        packlog->signal(c.number);
        // Exited, not killed: the answers were flushed on the way out.
        EXPECT_EQ(packlog->wait(), 0);
        const std::string said = packlog->errorsAtEnd();
        EXPECT_NE(said.find(std::string("packlog: stopping on ") + c.name), std::string::npos) << said;
        EXPECT_NE(said.find("packlog: stopped\n"), std::string::npos) << said;
    }
}

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(Lifecycle, aSecondLoggerOnTheSameDatabaseIsRefusedWhileAnExportReadsBesideIt)
{
    auto first = startPacklog("shared.sqlite");
    const std::string pid = std::to_string(first->pid());
    EXPECT_EQ(fileText(folder / "shared.sqlite.lock"), pid + "\n");

    const Finished second =
        runToEnd({"--port", "COM9", "--units", "1", "--http", "127.0.0.1:0", "--db", "shared.sqlite"}, folder.string());
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.err.find("Database \"shared.sqlite\" is in use by another packlog, process " + pid),
              std::string::npos)
        << second.err;
    EXPECT_EQ(fileText(folder / "shared.sqlite.lock"), pid + "\n") << "the refused one leaves the lock as it was";

    const Finished exported = runToEnd({"export", "--db", "shared.sqlite", "--csv", "bank.csv"}, folder.string());
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_NE(fileText(folder / "bank.csv").find("\r\n"), std::string::npos) << "a header at least";

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(), 0);
}

// A socket listening on a loopback port, so that the port is in use; closed at the end.
class BusyPort {
public:
    BusyPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no loopback port to hold";
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(Lifecycle, aStartThatFailsCreatesNeitherTheDatabaseNorItsLock)
{
    const BusyPort busy;
    const std::string taken = "127.0.0.1:" + std::to_string(busy.port());
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
        const char* existing; // a file there before the start, or nullptr
    };
    const Case cases[] = {
        {{"--port", kPort, "--http", taken}, "Address already in use", nullptr},
        {{"--port", kPort, "--http", "127.0.0.1:0", "--mqtt", "broker:0"}, "--mqtt broker:0", nullptr},
        {{"--port", "COM0", "--http", "127.0.0.1:0"}, "--port 'COM0'", nullptr},
        // Refused past the lock: the lock file this start made goes again.
        {{"--port", kPort, "--http", "127.0.0.1:0", "--db", "notes.txt"}, "file is not a database", "notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::filesystem::path empty = folder / "empty";
        std::filesystem::create_directory(empty);
        if (c.existing)
            std::ofstream(empty / c.existing) << std::string(4096, 'n');
        const Finished finished = runToEnd(c.arguments, empty.string());
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_NE(finished.err.find(c.message), std::string::npos) << finished.err;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(empty))
            left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, c.existing ? std::vector<std::string> {c.existing} : std::vector<std::string> {});
        std::filesystem::remove_all(empty);
    }
}

// Another SQLite connection holding the database locked: packlog's opening waits for it (up to
// SQLite's busy time-out of 5 s), as it waits while a large file is checked or converted, with
// the HTTP server already answering.
TEST_F(Lifecycle, whileTheDatabaseIsBeingOpenedItsRoutesAnswer503WithRetryAfterSaidOnce)
{
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "opening.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const int port = BusyPort().port(); // free again once the temporary is gone
    PacklogProcess packlog({"--port", kPort, "--units", "1", "--http", "127.0.0.1:" + std::to_string(port),
                            "--db", "opening.sqlite"},
                           folder.string());
    httplib::Client client("127.0.0.1", port);
    const char* history = "/api/history?unit=1&field=voltage_v";
    auto first = client.Get(history);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !first && std::chrono::steady_clock::now() < deadline; first = client.Get(history))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(first) << "the server never answered: " << packlog.errors();
    const auto expectComeBackLater = [](const httplib::Result& response) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 503) << response->body;
        EXPECT_EQ(response->get_header_value("Retry-After"), "5");
        EXPECT_NE(response->body.find("the database is still being opened"), std::string::npos) << response->body;
    };
    expectComeBackLater(first);
    for (const char* path : {"/api/events", history}) {
        SCOPED_TRACE(path);
        expectComeBackLater(client.Get(path));
    }
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    ASSERT_TRUE(packlog.waitForLine("serving http")) << packlog.errors();
    for (const char* path : {history, "/api/events"}) {
        SCOPED_TRACE(path);
        const auto response = client.Get(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << response->body;
    }
    packlog.signal(SIGTERM);
    EXPECT_EQ(packlog.wait(), 0);
    const std::string said = packlog.errorsAtEnd();
    const std::string opening = "packlog: HTTP: the database is still being opened: /api/history and /api/events "
                                "answer 503 (Retry-After: 5) until it is\n";
    ASSERT_NE(said.find(opening), std::string::npos) << said;
    EXPECT_EQ(said.find(opening, said.find(opening) + 1), std::string::npos) << "said once: " << said;
    EXPECT_EQ(said.find("not open yet"), std::string::npos) << said;
}

TEST_F(Lifecycle, aDatabaseDeletedUnderTheLoggerEndsItWithAFailure)
{
    auto packlog = startPacklog("doomed.sqlite");
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(folder / (std::string("doomed.sqlite") + suffix));
    EXPECT_EQ(packlog->wait(), 1);
    const std::string said = packlog->errorsAtEnd();
    EXPECT_NE(said.find("Database \"doomed.sqlite\": the file was deleted while packlog was writing it"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("packlog: stopped\n"), std::string::npos) << said;
}

} // namespace
} // namespace zelk::packlog
