// packlog serving over TLS with basic auth from a web configuration file, read as people read
// it: with curl, and scraped by Debian's real Prometheus server.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::PacklogProcess;

constexpr const char* kPort = "COM8";
// "ada" / "correct horse", hashed by the system's crypt at bcrypt's lowest cost.
constexpr const char* kHash = "$2b$04$nyu68oIa3zzy2WFSzqnVo.seFXNWtm85Siza1lGo3PlEbyEpn5xrW";

// What a shell command printed on stdout.
std::string outputOf(const std::string& command)
{
    // Only stdout is collected, and a command that cannot be started gives an empty string, which
    // equals no expected status.
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        output += chunk;
    ::pclose(pipe);
    return output;
}

// A loopback port free at the moment of asking, for a server that must be told its port.
int freeLoopbackPort()
{
    // The port in address stays 0, so bind makes the kernel choose one and getsockname reads it
    // back. It comes in network byte order, hence ntohs. The socket is closed before the return,
    // so the server can bind the port itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Ends a child process on the way out, whatever ends the test.
struct EndsChild {
    pid_t pid;
    // SIGTERM lets the child shut down, and waitpid then blocks until it is gone, so its files are
    // finished and no zombie is left. pid must be a real child: kill treats zero and negative
    // numbers as groups of processes.
    ~EndsChild()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Prometheus's own view of its first target (GET /api/v1/targets), read until it is up or a
// minute has passed.
json targetOnceUp(int prometheusPort)
{
    // Starts as an object because value throws on anything else, and this is also what the caller
    // gets if no target was ever listed. Later it holds the last target seen, whatever its health,
    // so that a failure can show it.
    json target = json::object();
    httplib::Client api("127.0.0.1", prometheusPort);
    api.set_read_timeout(5);
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        // While the server is still starting there is no answer; that only means another round.
        const auto answer = api.Get("/api/v1/targets");
        if (answer && answer->status == 200) {
            const json active = json::parse(answer->body)["data"]["activeTargets"];
            if (!active.empty())
                target = active[0];
            if (target.value("health", "") == "up")
                break;
        }
        std::this_thread::sleep_for(200ms);
    }
    return target;
}

// Every test starts with packlog already serving over TLS, with ada as the one user and a single
// module on the bus. The certificate, the key and web.yml lie in the folder that is also packlog's
// working folder, and tests change the settings by writing these files again and sending SIGHUP.
class WebConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.addModule(packsim::fixedModule(2001, 1));
        bus.start();
        // Must come before packlog starts, since web.yml names the certificate and the key.
        makeCertificate();
        std::ofstream(folder / "web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                             "basic_auth_users:\n  ada: '" << kHash << "'\n";
        packlog = std::make_unique<PacklogProcess>(
            std::vector<std::string> {"--port", kPort, "--units", "1", "--http", "127.0.0.1:0", "--web-config",
                                      (folder / "web.yml").string()},
            folder.string());
        port = packlog->httpPort();
        ASSERT_NE(port, 0) << packlog->errors();
    }
    void TearDown() override { bus.stop(); }

    // A new self-signed certificate and key in server.crt and server.key.
    void makeCertificate()
    {
        // The subject alternative name carries the IP address because clients check the address
        // they connected to against it. With -nodes the key has no passphrase, so the server can
        // load it unattended. Running this again replaces both files.
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (folder / "server.key").string()
                                  + "' -out '" + (folder / "server.crt").string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The status curl got for /metrics, checking the certificate against our own.
    std::string curlStatus(const std::string& credentials)
    {
        // The certificate is self-signed, so it serves as its own CA. curl prints 000 when it gets
        // no HTTP answer, for example after a failed handshake, so even "401" proves that TLS
        // worked. The credentials are pasted into a shell command and must bring their own quotes.
        return outputOf("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert '" + (folder / "server.crt").string()
                        + "' " + credentials + " https://127.0.0.1:" + std::to_string(port) + "/metrics");
    }

    ::zelk::testing::PrivatePortDirectory ports;
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
    std::unique_ptr<PacklogProcess> packlog;
    int port = 0;
};

TEST_F(WebConfig, curlIsServedOverTlsOnlyWithTheRightPassword)
{
    EXPECT_NE(packlog->errors().find("serving https://127.0.0.1:"), std::string::npos) << packlog->errors();
    // The third case pairs an unknown name with ada's valid password, so a password that is right
    // for one user must not open the door to another name.
    const std::pair<std::string, const char*> cases[] = {
        {"", "401"},
        {"-u 'ada:wrong'", "401"},
        {"-u 'eve:correct horse'", "401"},
        {"-u 'ada:correct horse'", "200"},
    };
    for (const auto& [credentials, status] : cases) {
        SCOPED_TRACE(credentials);
        EXPECT_EQ(curlStatus(credentials), status);
    }
    // The line reaches the test through a pipe and a reader thread, so it may come after curl has
    // finished; hence a wait rather than a look at errors.
    EXPECT_TRUE(packlog->waitForLine("refused the credentials of user 'ada' from 127.0.0.1")) << packlog->errors();
    packlog->signal(SIGTERM);
    EXPECT_EQ(packlog->wait(), 0);
}

TEST_F(WebConfig, sighupReadsTheFileAgainAndAFileThatCannotBeUsedKeepsTheSettings)
{
    const std::string tls = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    // bob has ada's password.
    std::ofstream(folder / "web.yml") << tls << "basic_auth_users:\n  bob: '" << kHash << "'\n";
    // The file is complete on disk before the signal is sent, and the line that reports the reload
    // is awaited before curl asks. Otherwise curl could still be answered under the old settings.
    packlog->signal(SIGHUP);
    ASSERT_TRUE(packlog->waitForLine("web configuration read again; users added: bob; users removed: ada"))
        << packlog->errors();
    EXPECT_TRUE(packlog->waitForLine("TLS: cert_file and key_file read again: unchanged")) << packlog->errors();
    EXPECT_EQ(curlStatus("-u 'ada:correct horse'"), "401") << "a user taken out of the file is refused at once";
    EXPECT_EQ(curlStatus("-u 'bob:correct horse'"), "200");

    // The TLS part is valid and only the hash is not. The file must be refused as a whole, so bob,
    // who is no longer in it, keeps his access.
    std::ofstream(folder / "web.yml") << tls << "basic_auth_users:\n  carol: 'not a hash'\n";
    packlog->signal(SIGHUP);
    ASSERT_TRUE(packlog->waitForLine("carol: ")) << packlog->errors();
    EXPECT_TRUE(packlog->waitForLine("; the previous web configuration stays")) << packlog->errors();
    EXPECT_EQ(curlStatus("-u 'bob:correct horse'"), "200");

    makeCertificate();
    // Lists bob again, the user still in force, so the reload finds the users unchanged and the
    // certificate is the only difference.
    std::ofstream(folder / "web.yml") << tls << "basic_auth_users:\n  bob: '" << kHash << "'\n";
    packlog->signal(SIGHUP);
    ASSERT_TRUE(packlog->waitForLine("users unchanged (1)")) << packlog->errors();
    ASSERT_TRUE(packlog->waitForLine("the new certificate is served")) << packlog->errors();
    // curl now trusts only the newly written certificate. If packlog still served the old one, the
    // handshake would fail and the status would be 000.
    EXPECT_EQ(curlStatus("-u 'bob:correct horse'"), "200") << "the new certificate, checked against the new file";

    packlog->signal(SIGTERM);
    EXPECT_EQ(packlog->wait(), 0) << "SIGHUP did not end it";
    EXPECT_EQ(packlog->errorsAtEnd().find("stopping on SIGHUP"), std::string::npos);
}

TEST_F(WebConfig, prometheusScrapesOverTlsWithBasicAuth)
{
    const int prometheusPort = freeLoopbackPort();
    // The one-second interval brings the first scrape soon after the start. ca_file makes
    // Prometheus verify the certificate, and the credentials are those of the user in web.yml.
    std::ofstream(folder / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n  - job_name: packlog\n"
           "    scheme: https\n    tls_config:\n      ca_file: " << (folder / "server.crt").string()
        << "\n    basic_auth:\n      username: ada\n      password: correct horse\n    static_configs:\n"
           "      - targets: ['127.0.0.1:" << port << "']\n";
    const pid_t prometheus = ::fork();
    if (prometheus == 0) {
        // The child's output goes to a file, which the parent reads after the child has ended and
        // shows if the check fails.
        const int log = ::open((folder / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        const std::string config = "--config.file=" + (folder / "prometheus.yml").string();
        const std::string data = "--storage.tsdb.path=" + (folder / "prometheus-data").string();
        const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort);
        ::execlp("prometheus", "prometheus", config.c_str(), data.c_str(), listen.c_str(), nullptr);
        ::_exit(127);
    }
    // Must come before EndsChild is given the pid: after a failed fork it is -1, and kill would
    // take that as every process it may signal.
    ASSERT_GT(prometheus, 0);

    json target;
    {
        // The inner block ends Prometheus before its log is read below, also when targetOnceUp
        // throws.
        const EndsChild ends {prometheus};
        target = targetOnceUp(prometheusPort);
    }
    std::ifstream logFile(folder / "prometheus.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_EQ(target.value("health", ""), "up") << target.dump() << "\n" << log.substr(0, 4000);
    EXPECT_EQ(target.value("scrapeUrl", ""), "https://127.0.0.1:" + std::to_string(port) + "/metrics");
    EXPECT_EQ(packlog->errors().find("refused the credentials"), std::string::npos) << packlog->errors();
}

} // namespace
} // namespace zelk::packlog
