#pragma once
// packlog's MQTT side: after every sweep each unit's state goes to the broker, retained, with the
// bank's availability and Home Assistant discovery. The network runs on a thread of its own, so
// a broker that is slow, down or refusing never holds up the poller: a sweep finding no
// connection only leaves its snapshot for the next connect to publish.

#include "packlog/mqtt/mqtt_settings.h"
#include "packlog/readings/readings.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;

namespace zelk::packlog {

class MqttPublisher {
public:
    // Where status lines go (connected, lost, refused): one line each, without a line end.
    using Log = std::function<void(std::string_view line)>;

    // The bank as it stands now, callable from any thread (the poller's snapshot).
    using Source = std::function<BankSnapshot()>;

    // Starts connecting in the background and returns at once. When no sweep comes for a few
    // seconds (the port is gone), the bank is read from `source`, if given, and published, so
    // that units going offline show. MqttSetupError when the client cannot be set up (the CA
    // file rejected, no memory).
    MqttPublisher(MqttSettings settings, Log log, Source source = {});
    // Publishes "offline", disconnects, and stops the network thread; waits at most about 2 s.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The poller's after-sweep hook: queues every unit's state (and the discovery of units not
    // announced yet on this connection); never waits for the network.
    void publishSweep(const BankSnapshot& bank);

    // Whether the broker has accepted the connection and it is up.
    bool connected() const;

private:
    static void onConnect(mosquitto* client, void* self, int result);
    static void onDisconnect(mosquitto* client, void* self, int result);
    void connectedNow(int result);
    void disconnectedNow(int result);
    void run();
    void waitBeforeRetry();
    void shutDownConnection();
    // Publishes the bank: discovery of units not yet announced, then every state. Caller holds mutex_.
    void publishLocked(const BankSnapshot& bank);
    // Publishes the source's bank when no sweep came for a while.
    void publishIfQuiet();
    void publish(const std::string& topic, const std::string& payload);

    MqttSettings settings_;
    Log log_;
    Source source_;
    mosquitto* client_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool connected_ = false;
    bool outageReported_ = false;
    int lastRefusal_ = 0;
    int retryDelaySeconds_ = 1;
    std::optional<BankSnapshot> latest_;
    std::chrono::steady_clock::time_point lastPublished_ {};
    std::set<int> announced_; // units whose discovery went out on this connection
    std::thread thread_;
};

} // namespace zelk::packlog
