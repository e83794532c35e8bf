#include "packlog/mqtt/mqtt_publisher.h"

#include "packlog/mqtt/mqtt_messages.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>

namespace zelk::packlog {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr int kMaxRetryDelaySeconds = 30;
constexpr int kLoopWaitMs = 200; // how soon the network thread notices it should stop
constexpr int kQos = 1;
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
// Without sweeps (a port gone) the bank is still published this often: units turn offline.
constexpr auto kQuietRepublish = std::chrono::seconds(5);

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

} // namespace

MqttPublisher::MqttPublisher(MqttSettings settings, Log log, Source source)
    : settings_(std::move(settings)), log_(std::move(log)), source_(std::move(source))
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
    const std::string status = statusTopic(settings_.bank);
    int result = mosquitto_will_set(client_, status.c_str(), static_cast<int>(std::strlen(kOfflinePayload)),
                                    kOfflinePayload, kQos, true);
    if (result == MOSQ_ERR_SUCCESS && settings_.user)
        result = mosquitto_username_pw_set(client_, settings_.user->c_str(),
                                           settings_.password ? settings_.password->c_str() : nullptr);
    if (result == MOSQ_ERR_SUCCESS && settings_.cafile) {
        result = mosquitto_tls_set(client_, settings_.cafile->c_str(), nullptr, nullptr, nullptr, nullptr);
        if (result != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(client_);
            throw MqttSetupError("--mqtt-cafile " + *settings_.cafile + ": " + failureReason(result));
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
    if (connected_)
        publishLocked(bank);
}

bool MqttPublisher::connected() const
{
    std::lock_guard lock(mutex_);
    return connected_;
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
    lastRefusal_ = 0;
    outageReported_ = false;
    retryDelaySeconds_ = 1;
    log_("mqtt: connected to " + brokerName(settings_));
    // A restarted broker may have lost every retained message: announce everything again.
    announced_.clear();
    publish(statusTopic(settings_.bank), kOnlinePayload);
    if (latest_)
        publishLocked(*latest_);
}

void MqttPublisher::disconnectedNow(int result)
{
    std::lock_guard lock(mutex_);
    const bool wasConnected = connected_;
    connected_ = false;
    if (result != 0 && wasConnected && !stopping_ && !outageReported_) {
        log_("mqtt: lost the connection to " + brokerName(settings_) + "; reconnecting");
        outageReported_ = true;
    }
}

void MqttPublisher::publishIfQuiet()
{
    if (!source_)
        return;
    {
        std::lock_guard lock(mutex_);
        if (!connected_ || std::chrono::steady_clock::now() - lastPublished_ < kQuietRepublish)
            return;
    }
    // Read outside our lock, so that a sweep handing us its bank never waits for the source.
    const BankSnapshot bank = source_();
    std::lock_guard lock(mutex_);
    if (connected_ && std::chrono::steady_clock::now() - lastPublished_ >= kQuietRepublish) {
        latest_ = bank;
        publishLocked(bank);
    }
}

void MqttPublisher::publishLocked(const BankSnapshot& bank)
{
    lastPublished_ = std::chrono::steady_clock::now();
    for (const UnitSnapshot& unit : bank.units) {
        if (announced_.insert(unit.unit).second) {
            for (const MqttMessage& message : discoveryMessages(settings_.bank, unit.unit))
                publish(message.topic, message.payload);
        }
        const MqttMessage state = unitStateMessage(settings_.bank, unit, bank.taken);
        publish(state.topic, state.payload);
    }
}

void MqttPublisher::publish(const std::string& topic, const std::string& payload)
{
    // Retained, so a subscriber that comes later sees the latest at once. A failure here means
    // the connection just went; the next connect publishes everything again.
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQos, true);
}

void MqttPublisher::run()
{
    int result = mosquitto_connect_async(client_, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
        }
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_loop(client_, kLoopWaitMs, 1);
        if (result == MOSQ_ERR_SUCCESS) {
            publishIfQuiet();
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            if (!outageReported_ && !stopping_) {
                log_("mqtt: cannot reach the broker " + brokerName(settings_) + ": " + failureReason(result) +
                     "; retrying");
                outageReported_ = true;
            }
        }
        waitBeforeRetry();
        result = mosquitto_reconnect_async(client_);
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
        // A clean disconnect does not fire the will: say "offline" ourselves.
        publish(statusTopic(settings_.bank), kOfflinePayload);
    }
    mosquitto_disconnect(client_);
    const auto deadline = std::chrono::steady_clock::now() + kGoodbyeTime;
    while (std::chrono::steady_clock::now() < deadline) {
        if (mosquitto_loop(client_, kLoopWaitMs, 1) != MOSQ_ERR_SUCCESS || !connected())
            break;
    }
}

} // namespace zelk::packlog
