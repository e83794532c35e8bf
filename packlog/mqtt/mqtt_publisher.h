#pragma once
// packlog's MQTT side: the units' and the bank's states go to the broker, retained, at most
// every --publish-every and at once for a unit's alarm or link change, with the bank's
// availability and Home Assistant discovery. The network runs on a thread of its own, so a
// broker that is slow, down or refusing never holds up the poller: a sweep finding no
// connection only leaves its snapshot for the next connect to publish.

#include "packlog/mqtt/mqtt_messages.h"
#include "packlog/mqtt/mqtt_settings.h"
#include "packlog/readings/readings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

struct mosquitto;

namespace zelk::packlog {

// What the publisher counts, for /metrics. It lives apart from the publisher, read from the HTTP
// server's threads, which may outlive it.
struct MqttStatistics {
    // Messages (unit states, mostly) that never went out because a newer one for the same topic
    // took their place while the broker was not taking them.
    std::atomic<std::uint64_t> droppedMessages {0};
};

// The MQTT families of /metrics, in the Prometheus text format.
std::string mqttMetricsText(const MqttStatistics& statistics);

// At most this many messages are handed to the client library and not yet acknowledged by the
// broker; the rest wait in the publisher, one per topic.
inline constexpr std::size_t kMqttMostInFlight = 100;

class MqttPublisher {
public:
    // Where status lines go (connected, lost, refused): one line each, without a line end.
    using Log = std::function<void(std::string_view line)>;

    // The bank as it stands now, callable from any thread (the poller's snapshot).
    using Source = std::function<BankSnapshot()>;

    // Starts connecting in the background and returns at once. When no sweep comes for a few
    // seconds (the port is gone), the bank is read from `source`, if given, and published, so
    // that units going offline show. What it counts goes to `statistics` when given (it must
    // outlive the publisher). MqttSetupError when the client cannot be set up (the CA file
    // rejected, no memory).
    MqttPublisher(MqttSettings settings, Log log, Source source = {}, MqttStatistics* statistics = nullptr);
    // Publishes "offline", disconnects, and stops the network thread; waits at most about 2 s.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // The poller's after-sweep hook: queues the discovery of units not yet announced on this
    // connection (or whose identity changed), the states that are due or urgent, and the bank's;
    // never waits for the network. A unit that never answered gets no discovery: its entities
    // are removed instead, in case an older packlog announced them.
    void publishSweep(const BankSnapshot& bank);

    // Whether the broker has accepted the connection and it is up.
    bool connected() const;
    // Messages handed to the client library and not yet acknowledged, and messages waiting for
    // room there.
    std::size_t inFlight() const;
    std::size_t waiting() const;

private:
    struct Outgoing {
        std::string topic;
        std::string payload;
    };

    static void onConnect(mosquitto* client, void* self, int result);
    static void onDisconnect(mosquitto* client, void* self, int result);
    static void onPublish(mosquitto* client, void* self, int messageId);
    void connectedNow(int result);
    void disconnectedNow(int result);
    void acknowledgedNow(int messageId);
    void run();
    // Starts a connection attempt (the first or again) and notes when.
    int connect(bool again);
    // Whether the broker has left the attempt unanswered for longer than it may.
    bool answerOverdue() const;
    // Says once per outage why the broker cannot be used.
    void reportOutage(const std::string& line);
    // Counts a loss of an accepted connection; says the first since the link was last steady.
    // Caller holds mutex_.
    void lostLocked();
    // Notes a connection that has held long enough (back-off from 1 s again; said when it had
    // kept dropping) and says the losses not yet said, at most once per steadyAfter.
    void reviewLink();
    void waitBeforeRetry();
    void shutDownConnection();
    // Publishes the bank: the bank's and the units' discovery where it is due, then the states
    // that are due (all of them with `everything`) or urgent. Caller holds mutex_.
    void publishLocked(const BankSnapshot& bank, bool everything = false);
    // Queues the discovery of unit when not announced yet on this connection (or its identity
    // changed), or the removal of a never-answering unit's entities. Caller holds mutex_.
    void announceLocked(const UnitSnapshot& unit);
    // Publishes everything again once a new connection is up and the client library has sent
    // again what the lost one left unacknowledged.
    void republishIfDue();
    // Publishes the source's bank when no sweep came for a while.
    void publishIfQuiet();
    // Queues a message, ahead of all others when `first`; one still waiting for the same topic is
    // replaced (and counted as dropped). Caller holds mutex_.
    void publish(const std::string& topic, const std::string& payload, bool first = false);
    // Hands waiting messages to the client library while there is room. Caller holds mutex_.
    void pumpLocked();
    // Counts a dropped message and says so at most once a minute. Caller holds mutex_.
    void droppedLocked();

    MqttSettings settings_;
    Log log_;
    Source source_;
    MqttStatistics ownStatistics_;
    MqttStatistics& statistics_;
    mosquitto* client_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool connected_ = false;
    bool republishDue_ = false; // connected, the discovery and latest states not yet sent again
    bool outageReported_ = false; // reset once the connection is steady
    int lastRefusal_ = 0;
    int retryDelaySeconds_ = 1; // doubles at every attempt, back to 1 once the connection is steady
    // When the present connection was accepted, and whether it has held long enough to be steady.
    std::chrono::steady_clock::time_point connectedSince_ {};
    bool steady_ = false;
    // Since the connection was last steady: the losses of an accepted connection, how many of
    // them are not said yet and when they last were, and whether the next connect is said (the
    // first one, and the one after a loss that was said).
    struct Unsteady {
        int losses = 0;
        int unsaid = 0;
        std::chrono::steady_clock::time_point saidAt {};
        bool connectDue = true;
    };
    Unsteady unsteady_;
    DiscoverySource discovery_;
    std::optional<BankSnapshot> latest_;
    std::chrono::steady_clock::time_point lastSweep_ {}; // when a bank was last handed over
    // When every state last went out; nothing until the first time on this connection.
    std::optional<std::chrono::steady_clock::time_point> lastStates_;
    // On this connection: the units whose discovery went out, with the identity it told; the
    // never-answering units whose entities were removed; whether the bank's went out.
    std::map<int, ModuleIdentity> announced_;
    std::set<int> removed_;
    bool bankAnnounced_ = false;
    std::map<int, UrgentState> published_; // each unit's urgent state as last published
    std::optional<bool> publishedPortOpen_; // the port's state in the bank's last published figures
    std::deque<Outgoing> outbox_; // waiting for room in the client library, one per topic
    std::set<int> inFlight_;      // ids of the messages handed over and not yet acknowledged
    // When the present connection attempt started; nothing once the broker answered it.
    std::optional<std::chrono::steady_clock::time_point> unansweredSince_;
    std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
    std::thread thread_;
};

} // namespace zelk::packlog
