/*
 * Runs a real mosquitto process for a test and watches it with a client of its own. Constructing a
 * broker makes a private folder, the password file and, for TLS, the certificates, then picks a
 * port and starts the process until it accepts connections. pid_ is -1 while no process is held,
 * and stopping relies on that. The subscriber's callbacks write the message map and the subscribed
 * flag under one mutex and wake the waiting test through a condition variable. A test that counts
 * messages must first wait until the subscriber is listening.
 */
#include "tests/packlog/mqtt/broker.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zelk::testing {
namespace {

pid_t spawn(const std::vector<std::string>& arguments)
{
    // posix_spawnp wants char pointers with a null at the end. They point into the caller's
    // strings, which outlive the call.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

bool accepts(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

// Does not block. A true result has also reaped the child, so the pid must not be waited for or
// signalled afterwards.
bool exited(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Runs a program to its end; std::runtime_error unless it exits 0.
void run(const std::vector<std::string>& arguments)
{
    const pid_t pid = spawn(arguments);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " " + arguments[1] + " failed");
}

} // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The socket is closed
// before returning, so the number is a candidate, not a reservation.
int freeLoopbackPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(socket);
    return ntohs(address.sin_port);
}

Broker::Broker(bool tls) : tls_(tls)
{
    char pattern[] = "/tmp/zelk-broker-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    if (tls_)
        makeCertificates();
    const std::string passwords = (folder_ / "passwords").string();
    run({"mosquitto_passwd", "-c", "-b", passwords, kBrokerUser, kBrokerPassword});
    // Another test may take the port between our look and the broker's bind: try a few.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        // start() leaves pid_ at -1 when it throws, which lets the loop condition try another
        // port. The fifth failure goes on to the caller.
        port_ = freeLoopbackPort();
        try {
            start();
        } catch (const std::runtime_error&) {
            if (attempt == 4)
                throw;
        }
    }
}

Broker::~Broker()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// A CA, a server certificate it signs for 127.0.0.1 (name checked by the client), and a second
// CA that signs nothing.
void Broker::makeCertificates()
{
    const auto at = [this](const char* name) { return (folder_ / name).string(); };
    const std::vector<std::string> ecKey {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Puts the key options between head and tail, so each request makes a new P-256 key, left
    // unencrypted by -nodes.
    auto request = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), ecKey.begin(), ecKey.end());
        head.insert(head.end(), tail.begin(), tail.end());
        run(head);
    };
    request({"openssl", "req", "-x509"}, {"-keyout", at("ca.key"), "-out", at("ca.pem"), "-days", "2", "-subj", "/CN=zelk test CA"});
    request({"openssl", "req", "-x509"}, {"-keyout", at("other-ca.key"), "-out", at("other-ca.pem"), "-days", "2", "-subj", "/CN=other CA"});
    // Without -x509 this is only a signing request; the last command makes the certificate with
    // the first CA's key. The address goes in through the extension file there, as openssl does
    // not copy a request's extensions by itself.
    request({"openssl", "req"}, {"-keyout", at("server.key"), "-out", at("server.csr"), "-subj", "/CN=127.0.0.1"});
    std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1\n";
    run({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
         "-CAcreateserial", "-out", at("server.pem"), "-days", "2", "-extfile", at("server.ext")});
}

void Broker::start()
{
    const auto config = folder_ / "mosquitto.conf";
    // Started as root (as in CI), mosquitto would switch to its own user, who cannot read our
    // private folder; as anybody else it ignores the line.
    const passwd* self = ::getpwuid(::geteuid());
    std::ofstream(config) << "user " << (self ? self->pw_name : "root") << "\n"
                          << "listener " << port_ << " 127.0.0.1\n"
                          << "allow_anonymous false\n"
                          << "password_file " << (folder_ / "passwords").string() << "\n"
                          << "persistence false\n"
                          << (tls_ ? "cafile " + caFile().string() + "\ncertfile " + (folder_ / "server.pem").string() +
                                         "\nkeyfile " + (folder_ / "server.key").string() + "\n"
                                   : std::string())
                          << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n";
    pid_ = spawn({"mosquitto", "-c", config.string()});
    // 200 probes 50 ms apart give the broker about 10 s. Looking for an early exit as well ends
    // the wait at once when the port was taken.
    for (int waited = 0; waited < 200; ++waited) {
        if (accepts(port_))
            return;
        if (exited(pid_)) {
            // The child is already reaped, so its pid is given up here and stop() cannot signal a
            // number that may be in use again.
            pid_ = -1;
            throw std::runtime_error("mosquitto exited at start on port " + std::to_string(port_));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("mosquitto did not listen on port " + std::to_string(port_));
}

void Broker::stop()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT); // a paused broker takes its SIGTERM only once it runs again
    // Waiting for the end matters to restart(), which starts the next broker on the same port_.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void Broker::restart()
{
    stop();
    start();
}

void Broker::pause()
{
    ::kill(pid_, SIGSTOP);
}

void Broker::resume()
{
    ::kill(pid_, SIGCONT);
}

Subscriber::Subscriber(int port, const std::filesystem::path& caFile)
{
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    if (!caFile.empty())
        mosquitto_tls_set(client_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    mosquitto_username_pw_set(client_, kBrokerUser, kBrokerPassword);
    mosquitto_message_callback_set(client_, &Subscriber::onMessage);
    // The C callback cannot capture, so the object comes back as the user pointer given to
    // mosquitto_new.
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
        auto* subscriber = static_cast<Subscriber*>(self);
        {
            std::lock_guard lock(subscriber->mutex_);
            subscriber->subscribed_ = true;
        }
        subscriber->changed_.notify_all();
    });
    // Subscribing here rather than once after connecting renews the subscription after a reconnect
    // too.
    mosquitto_connect_callback_set(client_, [](mosquitto* client, void*, int result) {
        if (result == 0)
            mosquitto_subscribe(client, nullptr, "#", 1);
    });
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("the test's subscriber cannot connect");
    mosquitto_loop_start(client_);
}

Subscriber::~Subscriber()
{
    // The disconnect ends the network thread's loop; waiting for it rather than cancelling it
    // lets a message it is handling be freed instead of leaking.
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    {
        std::lock_guard lock(subscriber->mutex_);
        // The entry of a topic is reused: payload and retained are the latest message's, while
        // count goes on growing.
        ReceivedMessage& kept = subscriber->messages_[message->topic];
        kept.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
        kept.retained = message->retain;
        ++kept.count;
    }
    subscriber->changed_.notify_all();
}

bool Subscriber::waitFor(const std::function<bool(const std::map<std::string, ReceivedMessage>&)>& done,
                         std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // done runs with mutex_ held, so it must use the map it is given; calling messages() in it
    // would lock the same mutex again.
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

std::optional<ReceivedMessage> Subscriber::waitForTopic(const std::string& topic, std::chrono::milliseconds timeout)
{
    if (!waitFor([&](const auto& messages) { return messages.count(topic) > 0; }, timeout))
        return std::nullopt;
    // The lock was released in between, but topics are never removed from the map, so at() finds
    // the entry.
    return messages().at(topic);
}

bool Subscriber::waitUntilListening(std::chrono::milliseconds timeout)
{
    // One deadline for both waits, so together they take no longer than timeout.
    const auto giveUpAt = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, giveUpAt, [this] { return subscribed_; }))
            return false;
    }
    // Sent at QoS 1 and not retained, so the marker stays out of the broker's store and no later
    // subscriber gets it.
    if (mosquitto_publish(client_, nullptr, kListeningTopic, 0, nullptr, 1, false) != MOSQ_ERR_SUCCESS)
        return false;
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, giveUpAt, [this] { return messages_.count(kListeningTopic) > 0; });
}

std::map<std::string, ReceivedMessage> Subscriber::messages()
{
    std::lock_guard lock(mutex_);
    return messages_;
}

} // namespace zelk::testing
