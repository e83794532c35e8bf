#pragma once
// A real mosquitto broker for a test: its own folder, a password file made by mosquitto_passwd,
// no anonymous access, on a free loopback port; and a subscriber that collects what it receives.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <sys/types.h>

struct mosquitto;
struct mosquitto_message;

namespace zelk::testing {

inline constexpr const char* kBrokerUser = "zelk";
inline constexpr const char* kBrokerPassword = "s3cret pass";

class Broker {
public:
    // Starts the broker on a free port; throws std::runtime_error when it does not come up.
    // With `tls`, it speaks only TLS, with a certificate for 127.0.0.1 signed by caFile().
    explicit Broker(bool tls = false);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
    // A CA that signed nothing here: trusting it must fail the handshake.
    std::filesystem::path otherCaFile() const { return folder_ / "other-ca.pem"; }
    void stop();    // SIGTERM and wait
    void restart(); // the same port and users, nothing retained from before
    // SIGSTOP: the broker's connections stay open, but it reads and answers nothing.
    void pause();
    void resume(); // SIGCONT

private:
    void start();
    void makeCertificates();
    std::filesystem::path folder_;
    bool tls_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

struct ReceivedMessage {
    std::string payload;
    bool retained = false;
    int count = 0; // messages that came on the topic, this one included
};

// Subscribes to "#" (as kBrokerUser) and keeps the last message of every topic, and how many came.
class Subscriber {
public:
    // Over TLS when `caFile` is given.
    explicit Subscriber(int port, const std::filesystem::path& caFile = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // Waits until `done` holds over the messages so far; false after `timeout`.
    bool waitFor(const std::function<bool(const std::map<std::string, ReceivedMessage>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for a message on `topic`; its payload, or nothing after the time-out.
    std::optional<ReceivedMessage> waitForTopic(const std::string& topic,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::map<std::string, ReceivedMessage> messages();
    // Waits until the subscription stands and a message this subscriber publishes after it has
    // come back, so that whatever the broker held for it (retained messages) has come before;
    // false after `timeout`. Leaves kListeningTopic among the messages.
    bool waitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    static constexpr const char* kListeningTopic = "test/subscriber/listening";

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, ReceivedMessage> messages_;
    bool subscribed_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

} // namespace zelk::testing
