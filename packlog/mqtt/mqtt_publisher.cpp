#include "packlog/mqtt/mqtt_publisher.h"

#include "packlog/mqtt/mqtt_messages.h"
#include "packlog/present/exposition.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace zelk::packlog {
namespace {

constexpr int kKeepAliveSeconds = 30;
// Attempts wait 1, 2, 4 ... 60 s after a loss or a failure; only a connection that held for
// steadyAfter starts the series again, so a broker that drops every connection soon after
// accepting it is met about once a minute, not every other second.
constexpr int kMaxRetryDelaySeconds = 60;
constexpr int kLoopWaitMs = 200; // how soon the network thread notices it should stop
constexpr int kQos = 1;
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
// Without sweeps (a port gone) the bank is still published this often: units turn offline.
constexpr auto kQuietRepublish = std::chrono::seconds(5);
// Dropped messages are said at most this often.
constexpr auto kDropReportEvery = std::chrono::minutes(1);

void initialiseLibraryOnce()
{
    static const int result = mosquitto_lib_init();
    (void)result;
}

// The broker's reasons for refusing a connection, in words a user acts on.
std::string refusalReason(int code)
{
    switch (code) {
    case 1: return "it does not speak this MQTT version";
    case 2: return "it rejected the client id";
    case 3: return "the broker is unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return "reason code " + std::to_string(code);
    }
}

// Why a connection attempt or the connection failed; errno is read at once.
std::string failureReason(int result)
{
    if (result == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(result);
}

// A time-out in seconds as a person writes it: "15 s", "0.5 s".
std::string secondsText(std::chrono::milliseconds time)
{
    const auto whole = time.count() / 1000;
    const auto tenths = time.count() % 1000 / 100;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

} // namespace

std::string mqttMetricsText(const MqttStatistics& statistics)
{
    Exposition out;
    out.family("zelk_mqtt_messages_dropped_total", "counter",
               "Messages never sent to the MQTT broker because a newer one for the same topic replaced them while "
               "the broker was not taking messages.");
    out.sample({}, static_cast<double>(statistics.droppedMessages.load()));
    return out.take();
}

MqttPublisher::MqttPublisher(MqttSettings settings, Log log, Source source, MqttStatistics* statistics)
    : settings_(std::move(settings)), log_(std::move(log)), source_(std::move(source)),
      statistics_(statistics ? *statistics : ownStatistics_),
      discovery_ {settings_.bank, settings_.softwareVersion, settings_.pageUrl}
{
    initialiseLibraryOnce();
    const std::string clientId = "packlog-" + settings_.bank + "-" + std::to_string(::getpid());
    client_ = mosquitto_new(clientId.c_str(), true, this);
    if (!client_)
        throw MqttSetupError("mqtt: cannot create the client: " + std::string(std::strerror(errno)));
    // Our own thread runs the network; publishing from the poller's thread only queues.
    mosquitto_threaded_set(client_, true);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(client_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttPublisher::onPublish);
    // The library's own queue has no bound: the publisher keeps to this many handed over.
    mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(kMqttMostInFlight));
    const std::string status = statusTopic(settings_.bank);
    int result = mosquitto_will_set(client_, status.c_str(), static_cast<int>(std::strlen(kOfflinePayload)),
                                    kOfflinePayload, kQos, true);
    if (result == MOSQ_ERR_SUCCESS && settings_.user)
        result = mosquitto_username_pw_set(client_, settings_.user->c_str(),
                                           settings_.password ? settings_.password->c_str() : nullptr);
    if (result == MOSQ_ERR_SUCCESS && (settings_.cafile || settings_.capath)) {
        result = mosquitto_tls_set(client_, settings_.cafile ? settings_.cafile->c_str() : nullptr,
                                   settings_.capath ? settings_.capath->c_str() : nullptr, nullptr, nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw MqttSetupError((settings_.cafile ? "--mqtt-cafile " + *settings_.cafile : "mqtts: " + *settings_.capath)
                                 + ": " + failureReason(result));
        }
    }
    if (result != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        throw MqttSetupError("mqtt: cannot set up the client: " + failureReason(result));
    }
    thread_ = std::thread(&MqttPublisher::run, this);
}

MqttPublisher::~MqttPublisher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    mosquitto_destroy(client_);
}

void MqttPublisher::publishSweep(const BankSnapshot& bank)
{
    std::lock_guard lock(mutex_);
    latest_ = bank;
    if (connected_ && !republishDue_)
        publishLocked(bank);
}

bool MqttPublisher::connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
}

std::size_t MqttPublisher::inFlight() const
{
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

std::size_t MqttPublisher::waiting() const
{
    std::lock_guard lock(mutex_);
    return outbox_.size();
}

void MqttPublisher::onPublish(mosquitto*, void* self, int messageId)
{
    static_cast<MqttPublisher*>(self)->acknowledgedNow(messageId);
}

void MqttPublisher::acknowledgedNow(int messageId)
{
    std::lock_guard lock(mutex_);
    inFlight_.erase(messageId);
    pumpLocked();
}

void MqttPublisher::onConnect(mosquitto*, void* self, int result)
{
    static_cast<MqttPublisher*>(self)->connectedNow(result);
}

void MqttPublisher::onDisconnect(mosquitto*, void* self, int result)
{
    static_cast<MqttPublisher*>(self)->disconnectedNow(result);
}

void MqttPublisher::connectedNow(int result)
{
    std::lock_guard lock(mutex_);
    unansweredSince_.reset();
    if (result != 0) {
        // Said once per reason, not on every retry; the back-off goes on in case the broker's
        // user list is fixed meanwhile.
        if (result != lastRefusal_)
            log_("mqtt: the broker " + brokerName(settings_) + " refused the connection: " + refusalReason(result) +
                 " (check --mqtt-user and --mqtt-password-file); retrying");
        lastRefusal_ = result;
        outageReported_ = true;
        return;
    }
    connected_ = true;
    connectedSince_ = std::chrono::steady_clock::now();
    lastRefusal_ = 0;
    if (unsteady_.connectDue)
        log_("mqtt: connected to " + brokerName(settings_));
    unsteady_.connectDue = false;
    // A restarted broker may have lost every retained message: announce everything again.
    announced_.clear();
    removed_.clear();
    bankAnnounced_ = false;
    publish(statusTopic(settings_.bank), kOnlinePayload, true);
    pumpLocked();
    // Not from here: the client library sends what the lost connection left unacknowledged
    // only after this callback, and an old state sent after the newest would stay retained.
    republishDue_ = true;
}

void MqttPublisher::republishIfDue()
{
    std::lock_guard lock(mutex_);
    if (!connected_ || !republishDue_)
        return;
    republishDue_ = false;
    if (latest_)
        publishLocked(*latest_, true);
}

void MqttPublisher::disconnectedNow(int result)
{
    std::lock_guard lock(mutex_);
    const bool wasConnected = connected_;
    connected_ = false;
    steady_ = false;
    if (result != 0 && wasConnected && !stopping_)
        lostLocked();
}

void MqttPublisher::lostLocked()
{
    if (++unsteady_.losses > 1) {
        ++unsteady_.unsaid;
        return;
    }
    log_("mqtt: lost the connection to " + brokerName(settings_) + "; reconnecting");
    unsteady_.saidAt = std::chrono::steady_clock::now();
    unsteady_.connectDue = true;
    outageReported_ = true;
}

void MqttPublisher::reviewLink()
{
    std::lock_guard lock(mutex_);
    if (stopping_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (connected_ && !steady_ && now - connectedSince_ >= settings_.steadyAfter) {
        steady_ = true;
        if (unsteady_.losses > 1)
            log_("mqtt: the connection to " + brokerName(settings_) + " has held for " + secondsText(settings_.steadyAfter)
                 + " again, after it was lost " + std::to_string(unsteady_.losses) + " times");
        unsteady_ = {};
        retryDelaySeconds_ = 1;
        outageReported_ = false;
        return;
    }
    if (unsteady_.unsaid == 0 || now - unsteady_.saidAt < settings_.steadyAfter)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - unsteady_.saidAt).count();
    log_("mqtt: the connection to " + brokerName(settings_) + " keeps dropping: lost " + std::to_string(unsteady_.unsaid)
         + " more " + (unsteady_.unsaid == 1 ? "time" : "times") + " in " + std::to_string(seconds) + " s; "
         + (connected_ ? "connected for now" : "reconnecting"));
    unsteady_.unsaid = 0;
    unsteady_.saidAt = now;
}

void MqttPublisher::publishIfQuiet()
{
    if (!source_)
        return;
    {
        std::lock_guard lock(mutex_);
        if (!connected_ || std::chrono::steady_clock::now() - lastSweep_ < kQuietRepublish)
            return;
    }
    // Read outside our lock, so that a sweep handing us its bank never waits for the source.
    const BankSnapshot bank = source_();
    std::lock_guard lock(mutex_);
    if (connected_ && !republishDue_ && std::chrono::steady_clock::now() - lastSweep_ >= kQuietRepublish) {
        latest_ = bank;
        publishLocked(bank);
    }
}

void MqttPublisher::publishLocked(const BankSnapshot& bank, bool everything)
{
    const auto now = std::chrono::steady_clock::now();
    lastSweep_ = now;
    const bool due = everything || !lastStates_ || now - *lastStates_ >= settings_.publishEvery;
    if (due)
        lastStates_ = now;
    if (!bankAnnounced_) {
        bankAnnounced_ = true;
        for (const MqttMessage& message : bankDiscoveryMessages(discovery_))
            publish(message.topic, message.payload);
    }
    // The bank's figures follow its units: they go out with any unit that goes out at once.
    bool urgentBank = publishedPortOpen_ != bank.port_open;
    for (const UnitSnapshot& unit : bank.units) {
        announceLocked(unit);
        if (unit.state == UnitState::NotPresent)
            continue;
        const UrgentState urgent = urgentStateOf(unit);
        const auto published = published_.find(unit.unit);
        const bool urgentChange = published == published_.end() || published->second != urgent;
        if (!due && !urgentChange)
            continue;
        urgentBank = urgentBank || urgentChange;
        published_[unit.unit] = urgent;
        const MqttMessage state = unitStateMessage(settings_.bank, unit, bank.taken);
        publish(state.topic, state.payload);
    }
    if (due || urgentBank) {
        publishedPortOpen_ = bank.port_open;
        const MqttMessage state = bankStateMessage(settings_.bank, bank);
        publish(state.topic, state.payload);
    }
    pumpLocked();
}

void MqttPublisher::announceLocked(const UnitSnapshot& unit)
{
    if (unit.state == UnitState::NotPresent) {
        if (removed_.insert(unit.unit).second)
            for (const std::string& topic : unitDiscoveryTopics(settings_.bank, unit.unit))
                publish(topic, "");
        return;
    }
    const ModuleIdentity identity = moduleIdentityOf(unit);
    const auto announced = announced_.find(unit.unit);
    if (announced != announced_.end() && announced->second == identity)
        return;
    announced_[unit.unit] = identity;
    for (const MqttMessage& message : unitDiscoveryMessages(discovery_, unit.unit, identity))
        publish(message.topic, message.payload);
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload, bool first)
{
    // A broker that takes messages slower than they come (or not at all, with the connection
    // open) must not grow the queue: only the newest message of each topic matters, since every
    // one is retained and replaces the one before at the broker.
    const auto waiting = std::find_if(outbox_.begin(), outbox_.end(),
                                      [&topic](const Outgoing& message) { return message.topic == topic; });
    if (waiting == outbox_.end()) {
        if (first)
            outbox_.push_front({topic, payload});
        else
            outbox_.push_back({topic, payload});
        return;
    }
    waiting->payload = payload;
    droppedLocked();
}

void MqttPublisher::pumpLocked()
{
    while (connected_ && inFlight_.size() < kMqttMostInFlight && !outbox_.empty()) {
        const Outgoing& message = outbox_.front();
        int messageId = 0;
        // Retained, so a subscriber that comes later sees the latest at once. A failure means
        // the connection just went: the message waits for the next connect.
        if (mosquitto_publish(client_, &messageId, message.topic.c_str(), static_cast<int>(message.payload.size()),
                              message.payload.data(), kQos, true)
            != MOSQ_ERR_SUCCESS)
            return;
        inFlight_.insert(messageId);
        outbox_.pop_front();
    }
}

void MqttPublisher::droppedLocked()
{
    const std::uint64_t dropped = ++statistics_.droppedMessages;
    const auto now = std::chrono::steady_clock::now();
    if (lastDropReport_ && now - *lastDropReport_ < kDropReportEvery)
        return;
    lastDropReport_ = now;
    log_("mqtt: the broker " + brokerName(settings_) + " is not taking messages as fast as they come: "
         + "only the newest state of each unit is kept (dropped so far: " + std::to_string(dropped) + ")");
}

int MqttPublisher::connect(bool again)
{
    {
        std::lock_guard lock(mutex_);
        unansweredSince_ = std::chrono::steady_clock::now();
    }
    return again ? mosquitto_reconnect_async(client_)
                 : mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
}

bool MqttPublisher::answerOverdue() const
{
    std::lock_guard lock(mutex_);
    return unansweredSince_ && std::chrono::steady_clock::now() - *unansweredSince_ > settings_.answerTimeout;
}

void MqttPublisher::reportOutage(const std::string& line)
{
    std::lock_guard lock(mutex_);
    if (!outageReported_ && !stopping_) {
        log_(line);
        outageReported_ = true;
    }
}

void MqttPublisher::run()
{
    int result = connect(false);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_loop(client_, kLoopWaitMs, 1);
        reviewLink();
        const bool overdue = result == MOSQ_ERR_SUCCESS && answerOverdue();
        if (result == MOSQ_ERR_SUCCESS && !overdue) {
            republishIfDue();
            publishIfQuiet();
            continue;
        }
        if (overdue) {
            // The connection is open but the broker never accepted or refused it: a broker
            // that hangs, or something else listening on its port.
            reportOutage("mqtt: the broker " + brokerName(settings_) + " did not answer the connection within "
                         + secondsText(settings_.answerTimeout) + "; retrying");
            mosquitto_disconnect(client_);
        } else {
            reportOutage("mqtt: cannot reach the broker " + brokerName(settings_) + ": " + failureReason(result)
                         + "; retrying");
        }
        waitBeforeRetry();
        result = connect(true);
    }
    shutDownConnection();
}

void MqttPublisher::waitBeforeRetry()
{
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(retryDelaySeconds_), [this] { return stopping_; });
    retryDelaySeconds_ = std::min(retryDelaySeconds_ * 2, kMaxRetryDelaySeconds);
}

void MqttPublisher::shutDownConnection()
{
    {
        std::lock_guard lock(mutex_);
        if (!connected_)
            return;
        // A clean disconnect does not fire the will: say "offline" ourselves, ahead of anything
        // still waiting and whatever room is left.
        const std::string topic = statusTopic(settings_.bank);
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(std::strlen(kOfflinePayload)),
                          kOfflinePayload, kQos, true);
    }
    mosquitto_disconnect(client_);
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mosquitto_loop(client_, kLoopWaitMs, 1) != MOSQ_ERR_SUCCESS || !connected())
            break;
    }
}

} // namespace zelk::packlog
