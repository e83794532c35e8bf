// The MQTT publisher against a real mosquitto broker started by the test on loopback, and the
// checks of its options before any connection.

#include "packlog/mqtt/mqtt_publisher.h"
#include "packlog/mqtt/mqtt_settings.h"
#include "tests/packlog/mqtt/broker.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Now and then, after the TLS tests, LeakSanitizer reports 123 bytes allocated inside OpenSSL's
// libcrypto (CRYPTO_zalloc, CRYPTO_strdup) with no frame of ours: state OpenSSL keeps for the TLS
// connections libmosquitto makes on its own thread. The allocation is OpenSSL's, not ours;
// everything else in this program is still checked.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this function by its name, hence the C linkage and the place outside the
    // namespaces. Each line of the string is one suppression, matched against the stack of a leak.
    return "leak:libcrypto.so\n";
}

namespace zelk::packlog {
namespace {

using nlohmann::json;
using testing::Broker;
using testing::eventually;
using testing::kBrokerPassword;
using testing::kBrokerUser;
using testing::Subscriber;

constexpr TimeMs kNow = 1'797'400'000'000; // 2026-12-17

// Lines the publisher logs, kept for the test to read.
class LogLines {
public:
    // The returned function keeps a pointer to this object, so a LogLines must outlive the
    // publisher it serves; the tests declare it first. The lock lets a line be added while the
    // test reads.
    MqttPublisher::Log sink()
    {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    std::vector<std::string> lines()
    {
        // Hands out a copy, so a caller can walk the lines while new ones come in.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    int count(const std::string& part)
    {
        // Counts the lines that hold part, not how often it occurs in them. The lock is taken
        // inside lines() alone, as a std::mutex must not be locked twice by one thread.
        int found = 0;
        for (const std::string& line : lines())
            found += line.find(part) != std::string::npos;
        return found;
    }
    // True once a line holding part has come, false after 20 s without one.
    bool waitFor(const std::string& part)
    {
        return eventually([&] { return count(part) > 0; }, std::chrono::seconds(20), std::chrono::milliseconds(20));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Unit 1 answering (discharging, a cell temperature below zero), unit 2 never heard, unit 3
// heard once and gone offline before its identity was read.
BankSnapshot bank(double voltage, std::int32_t warnings = 0)
{
    // The voltage marks a sweep, since hasVoltage() looks for it, and the warning word is set on
    // unit 1 alone. Everything else stays the same from call to call, so two snapshots differ just
    // in what a test is about.
    UnitSnapshot one;
    one.unit = 1;
    one.state = UnitState::Online;
    one.last_seen = kNow - 500;
    // The discovery checks read this back as serial number "1001", hw_version "4" and sw_version
    // "17".
    one.identity = Identity {"1001", 3, 4, 17, 1200};
    Measurement measurement;
    measurement.voltage_v = voltage;
    measurement.current_a = -12.3;
    measurement.power_w = -318;
    measurement.soc_pct = 80;
    measurement.cell_temp_c = -3.5;
    measurement.warning_flag = warnings;
    one.measurement = measurement;
    // Cell 1 is the lowest at 3701 mV, which the bank's cell_min must name together with the unit.
    one.cells = CellVoltages {{3701, 3702, 3703, 3704, 3705, 3706, 3707}};
    UnitSnapshot two;
    two.unit = 2;
    two.state = UnitState::NotPresent;
    UnitSnapshot three;
    three.unit = 3;
    // Offline rather than NotPresent sets this unit apart from unit 2: it is announced and counted
    // as present, although it has neither a measurement nor an identity.
    three.state = UnitState::Offline;
    three.last_seen = kNow - 60'000;
    BankSnapshot snapshot;
    snapshot.taken = kNow;
    snapshot.port_open = true;
    // Tests reach into this list by position, units[0] being unit 1 and units[1] unit 2, so the
    // order must stay.
    snapshot.units = {one, two, three};
    return snapshot;
}

MqttSettings settingsFor(const Broker& broker, const std::string& password = kBrokerPassword)
{
    MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.port = broker.port();
    // The bank's name is part of the topics and ids the tests spell out, such as zelk/test/unit/1
    // and zelk_test_1_voltage_v; a change here means a change in all of them.
    settings.bank = "test";
    settings.user = kBrokerUser;
    settings.password = password;
    return settings;
}

bool hasVoltage(const std::map<std::string, testing::ReceivedMessage>& messages, double voltage)
{
    // A topic without a message yet is false rather than an error, so this can serve as a wait
    // condition. The comparison of doubles is exact: callers pass the voltage computed by the same
    // expression as the published one.
    const auto found = messages.find("zelk/test/unit/1");
    return found != messages.end() && json::parse(found->second.payload)["voltage_v"] == voltage;
}

// Every sensor's value name, which is part of its unique id. These ids are what Home Assistant
// knows an existing installation's entities by: one changed is a duplicate entity there.
const std::vector<std::string> kSensorFields {
    "voltage_v", "current_a", "power_w", "soc_pct", "capacity_ah", "max_capacity_ah", "cell_temp_c",
    "pcb_temp_c", "ntc_cell_1", "ntc_cell_2", "ntc_pcb_1", "ntc_pcb_2", "cell1_mv", "cell2_mv",
    "cell3_mv", "cell4_mv", "cell5_mv", "cell6_mv", "cell7_mv"};

std::string discoveryTopic(int unit, const std::string& field)
{
    // Unit 3 and cell7_mv give homeassistant/sensor/zelk_test_3_cell7_mv/config.
    return "homeassistant/sensor/zelk_test_" + std::to_string(unit) + "_" + field + "/config";
}

std::string binaryTopic(int unit, const std::string& problem)
{
    return "homeassistant/binary_sensor/zelk_test_" + std::to_string(unit) + "_" + problem + "/config";
}

std::string bankDiscoveryTopic(const std::string& figure)
{
    // The bank's figures carry no unit number, which keeps zelk_test_soc_pct apart from unit 1's
    // zelk_test_1_soc_pct.
    return "homeassistant/sensor/zelk_test_" + figure + "/config";
}

// The configs of everything published, by topic; removed ones (empty payloads) left out.
std::map<std::string, json> configs(const std::map<std::string, testing::ReceivedMessage>& messages)
{
    // json::parse throws on an empty text, so the removed entries have to be passed over before
    // parsing, not after.
    std::map<std::string, json> found;
    for (const auto& [topic, message] : messages)
        if (topic.starts_with("homeassistant/") && !message.payload.empty())
            found[topic] = json::parse(message.payload);
    return found;
}

TEST(MqttBroker, unitStatesDiscoveryAndStatusAreRetained)
{
    Broker broker;
    LogLines log;
    {
        // The inner block ends the publisher's life while the broker runs on, so what follows sees
        // only what the broker itself has kept.
        MqttSettings settings = settingsFor(broker);
        settings.softwareVersion = "9.8.7";
        settings.pageUrl = "http://bank.lan:8485/";
        MqttPublisher publisher(settings, log.sink());
        publisher.publishSweep(bank(26.3));
        Subscriber watcher(broker.port());
        // This wait stands inside the block because leaving it destroys the publisher: the
        // messages have to be at the broker before that.
        ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
            return messages.count("zelk/test/unit/3") && messages.count(discoveryTopic(3, "cell7_mv"))
                && messages.count("zelk/test/bank");
        })) << "the publisher never got its messages to the broker";
    }
    // A subscriber that comes afterwards gets everything from the broker's retained store.
    Subscriber late(broker.port());
    // Messages come in one at a time, so the copy below is taken only after unit 3, its last cell,
    // the status and the bank have arrived.
    ASSERT_TRUE(late.waitFor([](const auto& messages) {
        return messages.count("zelk/test/unit/3") && messages.count(discoveryTopic(3, "cell7_mv")) &&
               messages.count("zelk/test/status") && messages.count("zelk/test/bank");
    }));
    const auto messages = late.messages();
    // A broker sets the retain flag on what it delivers from its store to a new subscription and
    // clears it on live deliveries to an existing one. The flag can therefore be checked only with
    // the subscriber that came later, not with the first.
    for (const auto& [topic, message] : messages) {
        SCOPED_TRACE(topic);
        EXPECT_TRUE(message.retained);
    }
    // Dropping the publisher disconnects cleanly: no will, so it says offline itself.
    EXPECT_EQ(messages.at("zelk/test/status").payload, "offline");

    const json one = json::parse(messages.at("zelk/test/unit/1").payload);
    EXPECT_EQ(one["unit"], 1);
    EXPECT_EQ(one["state"], "online");
    EXPECT_EQ(one["battery_id"], "1001");
    EXPECT_EQ(one["voltage_v"], 26.3);
    // Current and cell temperature are below zero in bank(), so these two lines show that the sign
    // survives the way into JSON.
    EXPECT_EQ(one["current_a"], -12.3);
    EXPECT_EQ(one["cell_temp_c"], -3.5);
    EXPECT_EQ(one["cells_mv"], json({3701, 3702, 3703, 3704, 3705, 3706, 3707}));
    const json three = json::parse(messages.at("zelk/test/unit/3").payload);
    EXPECT_EQ(three["state"], "offline");
    // Without a measurement the key is still there and holds null, so a reader of the topic cannot
    // take a missing value for 0 V.
    EXPECT_TRUE(three["voltage_v"].is_null());
    // The bank: /api/bank's object, over the one unit online.
    const json figures = json::parse(messages.at("zelk/test/bank").payload);
    // Unit 3 counts as present although it is offline, while unit 2, never heard, does not: two
    // present, one online. The figures that follow therefore come from unit 1 alone.
    EXPECT_EQ(figures["units_online"], 1);
    EXPECT_EQ(figures["units_present"], 2);
    EXPECT_EQ(figures["current_a"], -12.3);
    EXPECT_EQ(figures["cell_min"], json({{"unit", 1}, {"cell", 1}, {"mv", 3701}}));

    // A sample of the fields with the device class and unit they must declare; nullptr stands for
    // no device class. Fields not listed are only checked to have some unit.
    const std::map<std::string, std::pair<const char*, const char*>> classes {
        {"voltage_v", {"voltage", "V"}}, {"current_a", {"current", "A"}},     {"power_w", {"power", "W"}},
        {"soc_pct", {"battery", "%"}},   {"cell_temp_c", {"temperature", "°C"}}, {"cell4_mv", {"voltage", "mV"}},
        {"capacity_ah", {nullptr, "Ah"}}};
    for (int unit : {1, 3}) {
        for (const std::string& field : kSensorFields) {
            SCOPED_TRACE(discoveryTopic(unit, field));
            // Fatal, because at() on the next line would throw for a missing topic and say less
            // about which one it was.
            ASSERT_TRUE(messages.count(discoveryTopic(unit, field)));
            const json config = json::parse(messages.at(discoveryTopic(unit, field)).payload);
            const std::string id = "zelk_test_" + std::to_string(unit) + "_" + field;
            EXPECT_EQ(config["unique_id"], id);
            EXPECT_EQ(config["default_entity_id"], "sensor." + id);
            EXPECT_FALSE(config.contains("object_id"));
            EXPECT_EQ(config["origin"], json({{"name", "packlog"}, {"sw_version", "9.8.7"}}));
            EXPECT_TRUE(config["name"].is_string());
            EXPECT_EQ(config["state_topic"], "zelk/test/unit/" + std::to_string(unit));
            // For voltage_v this is {{ value_json.voltage_v }}: one state message per unit feeds
            // all its sensors, and the template picks the value.
            EXPECT_EQ(config["value_template"], "{{ value_json." + field + " }}");
            EXPECT_EQ(config["state_class"], "measurement");
            EXPECT_TRUE(config["unit_of_measurement"].is_string());
            // With the mode "all", an entity is available only while both topics say so: the
            // publisher's own status and the unit's state. With the status alone, a unit gone
            // offline would go on showing its last values; with the unit alone, so would a packlog
            // that has ended.
            EXPECT_EQ(config["availability"][0]["topic"], "zelk/test/status");
            EXPECT_EQ(config["availability"][1]["topic"], "zelk/test/unit/" + std::to_string(unit));
            EXPECT_EQ(config["availability_mode"], "all");
            EXPECT_EQ(config["device"]["identifiers"], json({"zelk_test_" + std::to_string(unit)}));
            EXPECT_TRUE(config["device"]["name"].is_string());
            EXPECT_EQ(config["device"]["manufacturer"], "ZELK");
            EXPECT_TRUE(config["device"]["model"].is_string());
            // Names the bank's device, whose identifier is zelk_test, as the one this unit hangs
            // off.
            EXPECT_EQ(config["device"]["via_device"], "zelk_test");
            EXPECT_EQ(config["device"]["configuration_url"], "http://bank.lan:8485/");
            if (const auto expected = classes.find(field); expected != classes.end()) {
                const auto [deviceClass, unitOfMeasurement] = expected->second;
                // value() gives an empty string for an absent key, so a missing device_class
                // matches the nullptr of capacity_ah, while a wrong one still differs.
                EXPECT_EQ(config.value("device_class", ""), deviceClass ? deviceClass : "");
                EXPECT_EQ(config["unit_of_measurement"], unitOfMeasurement);
            }
        }
    }
    // The module's identity, once read, is the device's serial number and versions.
    const json oneDevice = json::parse(messages.at(discoveryTopic(1, "voltage_v")).payload)["device"];
    EXPECT_EQ(oneDevice["serial_number"], "1001");
    // The versions are numbers in Identity but have to be strings in the config.
    EXPECT_EQ(oneDevice["sw_version"], "17");
    EXPECT_EQ(oneDevice["hw_version"], "4");
    const json threeDevice = json::parse(messages.at(discoveryTopic(3, "voltage_v")).payload)["device"];
    // Unit 3's identity was never read, so the keys must be absent, not empty or null.
    EXPECT_FALSE(threeDevice.contains("serial_number"));
    EXPECT_FALSE(threeDevice.contains("sw_version"));
    // Unit 2 never answered: nothing of it at all.
    for (const auto& [topic, message] : messages)
        EXPECT_EQ(topic.find("zelk_test_2_"), std::string::npos) << topic;
    EXPECT_EQ(messages.count("zelk/test/unit/2"), 0u);

    // Looks at whatever was logged during the test, so a line that gives the password away fails
    // here wherever it came from.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(kBrokerPassword), std::string::npos) << line;
}

TEST(MqttBroker, unitsHaveProblemSensorsAndHangOffTheBanksDevice)
{
    Broker broker;
    LogLines log;
    MqttPublisher publisher(settingsFor(broker), log.sink());
    // 1 << 9 is the warning bit named cells_unbalanced, so unit 1 has one active warning and no
    // error.
    publisher.publishSweep(bank(26.3, 1 << 9));
    Subscriber watcher(broker.port());
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
        return messages.count(binaryTopic(3, "error")) && messages.count(bankDiscoveryTopic("energy_discharged_wh"));
    }));
    const auto found = configs(watcher.messages());

    for (const char* problem : {"warning", "error"}) {
        SCOPED_TRACE(problem);
        const json& config = found.at(binaryTopic(1, problem));
        const std::string id = std::string("zelk_test_1_") + problem;
        EXPECT_EQ(config["unique_id"], id);
        EXPECT_EQ(config["default_entity_id"], "binary_sensor." + id);
        EXPECT_FALSE(config.contains("object_id"));
        EXPECT_EQ(config["device_class"], "problem");
        EXPECT_EQ(config["state_topic"], "zelk/test/unit/1");
        EXPECT_EQ(config["json_attributes_topic"], "zelk/test/unit/1");
        // The template must read the list named after the problem, "warnings" or "errors". Only
        // that word is looked for, so the rest of the template may change freely.
        EXPECT_NE(config["value_template"].get<std::string>().find(std::string(problem) + "s"), std::string::npos);
        EXPECT_EQ(config["device"]["identifiers"], json({"zelk_test_1"}));
        EXPECT_EQ(config["availability_mode"], "all");
    }
    struct UnitValue {
        const char* field;
        const char* unit;
        const char* deviceClass;
        const char* stateClass;
    };
    // These come on top of kSensorFields and follow the same topic scheme. The two energy figures
    // are total_increasing, which Home Assistant treats as a meter reading, where the others are
    // momentary values. They are declared in kWh although their field names end in _wh.
    for (const UnitValue& value : {UnitValue {"cell_min_mv", "mV", "voltage", "measurement"},
                                   UnitValue {"cell_max_mv", "mV", "voltage", "measurement"},
                                   UnitValue {"cell_spread_mv", "mV", "voltage", "measurement"},
                                   UnitValue {"time_to_empty_min", "min", "duration", "measurement"},
                                   UnitValue {"energy_charged_wh", "kWh", "energy", "total_increasing"},
                                   UnitValue {"energy_discharged_wh", "kWh", "energy", "total_increasing"}}) {
        SCOPED_TRACE(value.field);
        const json& config = found.at(discoveryTopic(1, value.field));
        EXPECT_EQ(config["default_entity_id"], "sensor.zelk_test_1_" + std::string(value.field));
        EXPECT_EQ(config["unit_of_measurement"], value.unit);
        EXPECT_EQ(config["device_class"], value.deviceClass);
        EXPECT_EQ(config["state_class"], value.stateClass);
    }
    // No page address known: no link, rather than one that cannot be opened.
    EXPECT_FALSE(found.at(binaryTopic(1, "warning"))["device"].contains("configuration_url"));
    // settingsFor() sets no softwareVersion either, so the key is left out of the origin instead
    // of being sent empty.
    EXPECT_FALSE(found.at(binaryTopic(1, "warning"))["origin"].contains("sw_version"));

    struct BankFigure {
        const char* figure;
        const char* unit; // nullptr: none
        const char* deviceClass;
        const char* stateClass;
    };
    for (const BankFigure& figure :
         {BankFigure {"soc_pct", "%", "battery", "measurement"}, BankFigure {"current_a", "A", "current", "measurement"},
          BankFigure {"power_w", "W", "power", "measurement"},
          BankFigure {"time_to_empty_min", "min", "duration", "measurement"},
          BankFigure {"cell_min_mv", "mV", "voltage", "measurement"},
          BankFigure {"cell_max_mv", "mV", "voltage", "measurement"},
          BankFigure {"cell_spread_mv", "mV", "voltage", "measurement"},
          BankFigure {"units_online", nullptr, nullptr, "measurement"},
          BankFigure {"units_warning", nullptr, nullptr, "measurement"},
          BankFigure {"units_error", nullptr, nullptr, "measurement"},
          BankFigure {"energy_charged_wh", "kWh", "energy", "total_increasing"},
          BankFigure {"energy_discharged_wh", "kWh", "energy", "total_increasing"}}) {
        SCOPED_TRACE(figure.figure);
        const json& config = found.at(bankDiscoveryTopic(figure.figure));
        EXPECT_EQ(config["unique_id"], std::string("zelk_test_") + figure.figure);
        EXPECT_EQ(config["default_entity_id"], std::string("sensor.zelk_test_") + figure.figure);
        EXPECT_EQ(config["state_topic"], "zelk/test/bank");
        // An absent key and a nullptr both become an empty string here. The three unit counts must
        // thus have neither a unit nor a device class.
        EXPECT_EQ(config.value("unit_of_measurement", ""), figure.unit ? figure.unit : "");
        EXPECT_EQ(config.value("device_class", ""), figure.deviceClass ? figure.deviceClass : "");
        EXPECT_EQ(config["state_class"], figure.stateClass);
        // zelk_test is the identifier that the units' via_device names. This device is the parent,
        // so it has no via_device itself.
        EXPECT_EQ(config["device"]["identifiers"], json({"zelk_test"}));
        EXPECT_FALSE(config["device"].contains("via_device"));
        // The bank depends on the publisher's status alone, where a unit has its own state as a
        // second condition.
        EXPECT_EQ(config["availability"], json::array({{{"topic", "zelk/test/status"}}}));
    }
    EXPECT_EQ(found.at(bankDiscoveryTopic("cell_min_mv"))["json_attributes_topic"], "zelk/test/bank");
}

TEST(MqttBroker, aUnitThatNeverAnsweredHasNoEntitiesUntilItAnswers)
{
    Broker broker;
    LogLines log;
    // Subscribed before either publisher exists, the watcher keeps the last payload of each topic,
    // so a removal shows as an empty text in place of the config.
    Subscriber watcher(broker.port());
    {
        // An older packlog announced unit 2 although it never answered.
        BankSnapshot older = bank(26.0);
        // Offline counts as heard before, so this snapshot gets unit 2 announced; bank() leaves it
        // NotPresent, which must not.
        older.units[1].state = UnitState::Offline;
        // Destroyed at the end of the block, so the second publisher knows nothing of what this
        // one announced and has to clear it all the same.
        MqttPublisher publisher(settingsFor(broker), log.sink());
        publisher.publishSweep(older);
        ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
            return messages.count(discoveryTopic(2, "cell7_mv")) && messages.count(binaryTopic(2, "error"));
        }));
    }
    // Holds once the watcher has at least one discovery topic of unit 2 and every one of them is
    // empty. A single config still standing keeps the wait going, and having no topic at all does
    // not pass as removed.
    const auto unitTwoRemoved = [](const auto& messages) {
        int removed = 0;
        for (const auto& [topic, message] : messages) {
            if (topic.find("zelk_test_2_") == std::string::npos)
                continue;
            if (!message.payload.empty())
                return false;
            ++removed;
        }
        return removed > 0;
    };
    MqttPublisher publisher(settingsFor(broker), log.sink());
    publisher.publishSweep(bank(26.0));
    ASSERT_TRUE(watcher.waitFor(unitTwoRemoved)) << "the entities of a unit that never answered stay";

    // Once it answers, it is announced like any other.
    BankSnapshot answered = bank(26.0);
    // The publisher that has just withdrawn unit 2's entities now has to announce them: the
    // payloads go from empty to a config.
    answered.units[1].state = UnitState::Online;
    answered.units[1].last_seen = kNow;
    publisher.publishSweep(answered);
    EXPECT_TRUE(watcher.waitFor([](const auto& messages) {
        for (const std::string& topic : {discoveryTopic(2, "voltage_v"), binaryTopic(2, "warning")})
            if (messages.at(topic).payload.empty())
                return false;
        return json::parse(messages.at("zelk/test/unit/2").payload)["state"] == "online";
    })) << "no discovery for a unit once it answered";
}

// A broker, a subscriber watching it from the start, and a publisher at a given period whose
// first sweep has arrived.
class PublishPeriod : public ::testing::Test {
protected:
    // Ends only after unit 1 and the bank have been published once, so the message counts in the
    // tests start from 1 for both.
    void start(std::chrono::milliseconds period, double voltage)
    {
        // The counts below are of every message: none may go out before the watcher listens.
        ASSERT_TRUE(watcher.waitUntilListening()) << "the test's subscriber never heard its own message";
        MqttSettings settings = settingsFor(broker);
        settings.publishEvery = period;
        // Built here and not along with the fixture, because the period comes from the test and no
        // message may go out before the watcher listens.
        publisher.emplace(settings, log.sink());
        publisher->publishSweep(bank(voltage));
        ASSERT_TRUE(watcher.waitFor([voltage](const auto& messages) {
            return hasVoltage(messages, voltage) && messages.count("zelk/test/bank") != 0;
        }));
    }

    // The order of these members matters. The watcher connects to the broker in its initializer,
    // and destruction runs in reverse: the publisher goes first, while the log it writes to and
    // the broker still exist.
    Broker broker;
    LogLines log;
    Subscriber watcher {broker.port()};
    std::optional<MqttPublisher> publisher;
};

TEST_F(PublishPeriod, anAlarmOrLinkChangeGoesOutAtOnceWhateverThePeriod)
{
    // An hour cannot pass within the test, so whatever arrives after the first message was sent
    // without waiting for the period.
    start(std::chrono::hours(1), 26.0);

    // New values wait for the period; a raised warning does not. Messages of one topic arrive in
    // order, so had any of the waiting ones gone out, they would have come before it.
    for (int sweep = 1; sweep <= 20; ++sweep)
        publisher->publishSweep(bank(26.0 + sweep * 0.01));
    // Bit 9 goes from clear to set. The voltage of 27.0 lies outside the 26.01 to 26.20 of the
    // waiting sweeps, so it tells which sweep was sent.
    publisher->publishSweep(bank(27.0, 1 << 9));
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 27.0); }))
        << "a raised warning waited for the period";
    // One message from start() and one for the warning: the twenty sweeps in between must not have
    // produced any.
    EXPECT_EQ(watcher.messages().at("zelk/test/unit/1").count, 2);
    EXPECT_EQ(json::parse(watcher.messages().at("zelk/test/unit/1").payload)["warnings"], json({"cells_unbalanced"}));
    // The bank's figures go with it (the unit's message and the bank's are on two topics: their
    // order is not certain).
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
        return json::parse(messages.at("zelk/test/bank").payload)["units_warning"] == 1;
    })) << "the bank's figures waited for the period";
    EXPECT_EQ(watcher.messages().at("zelk/test/bank").count, 2);

    publisher->publishSweep(bank(27.1, 1 << 9)); // the same warning: waits
    // Clearing is a change as well. The count goes from 2 to 3, so the 27.1 sweep with its
    // unchanged warning sent nothing of its own.
    publisher->publishSweep(bank(27.2));         // cleared: at once
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 27.2); }));
    EXPECT_EQ(watcher.messages().at("zelk/test/unit/1").count, 3);

    BankSnapshot stale = bank(27.3);
    // The warning word is 0 here as in the sweep before, so the fourth message is owed to the
    // unit's state alone.
    stale.units[0].state = UnitState::Stale;
    publisher->publishSweep(stale);
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 27.3); }))
        << "a unit turning stale waited for the period";
    const auto messages = watcher.messages();
    EXPECT_EQ(messages.at("zelk/test/unit/1").count, 4);
    EXPECT_EQ(json::parse(messages.at("zelk/test/unit/1").payload)["state"], "stale");
    EXPECT_EQ(messages.at("zelk/test/unit/3").count, 1) << "a unit without a change waits";
}

TEST_F(PublishPeriod, statesGoOutAtMostOncePerPeriod)
{
    start(std::chrono::seconds(1), 20.0);

    // Sweeps every 20 ms (150 of them if the machine keeps up) for 3 s, without an alarm.
    const auto start = std::chrono::steady_clock::now();
    int sweeps = 0;
    // The voltage rises by 0.001 V with each sweep, so there is a new value to send every time and
    // only the period holds it back.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        publisher->publishSweep(bank(20.0 + ++sweeps * 0.001));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Measured rather than taken as 3 s, since a busy machine can stretch the loop and with it the
    // number of periods.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return messages.at("zelk/test/unit/1").count >= 2; }))
        << "no state after the first within 3 s";
    // The count is final only when nothing is waiting or unacknowledged; a message still on its
    // way would be missing from it.
    EXPECT_TRUE(eventually([&] { return publisher->inFlight() + publisher->waiting() == 0; }, std::chrono::seconds(20)))
        << "messages still waiting to go out";
    // The message from start() is taken off. With 3.02 s elapsed the limit is 3 + 1 = 4, the extra
    // one for a period that had already begun.
    const int published = watcher.messages().at("zelk/test/unit/1").count - 1;
    EXPECT_LE(published, static_cast<int>(elapsed) + 1) << sweeps << " sweeps in " << elapsed << " s";
}

TEST(MqttBroker, brokerDownAtStartOrRestartedGetsTheLatestSweepAndDiscovery)
{
    Broker broker;
    // The broker is started and stopped once so that its port is known: settingsFor() takes it
    // from the object, and restart() uses the same one again.
    broker.stop();
    LogLines log;
    MqttPublisher publisher(settingsFor(broker), log.sink());
    publisher.publishSweep(bank(25.0)); // nobody to take it: kept for the connect
    // The broker comes back only once the publisher has found it down; on a busy machine its
    // first attempt may otherwise come after the restart.
    ASSERT_TRUE(log.waitFor("cannot reach the broker")) << "no word of the broker being down";
    broker.restart();
    {
        Subscriber watcher(broker.port());
        ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
            return hasVoltage(messages, 25.0) && messages.count(discoveryTopic(1, "voltage_v")) &&
                   messages.count("zelk/test/status") && messages.at("zelk/test/status").payload == "online";
        })) << "nothing published after the broker came up";
    }
    // However many attempts fail during the outage, it is said once, with host and port.
    EXPECT_EQ(log.count("cannot reach the broker 127.0.0.1:" + std::to_string(broker.port())), 1);

    // The restarted broker keeps nothing (no persistence): everything must come again, with
    // the sweep made while it was away.
    broker.stop();
    // 27.5 differs from the 25.0 of the first part, so seeing it proves that the newest sweep was
    // sent and not an older one kept from before.
    publisher.publishSweep(bank(27.5));
    broker.restart();
    Subscriber watcher(broker.port());
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
        return hasVoltage(messages, 27.5) && messages.count(discoveryTopic(3, "cell7_mv")) &&
               messages.count("zelk/test/status") && messages.at("zelk/test/status").payload == "online";
    })) << "nothing republished after the broker's restart";
    // One loss, though the broker was away twice: the first time the publisher had not been
    // connected yet. The two connects are the ones after each restart.
    EXPECT_EQ(log.count("lost the connection"), 1);
    EXPECT_EQ(log.count("connected to"), 2);
    // Messages the lost connection left unacknowledged are sent again and acknowledged: none
    // stays counted as in flight, which would shrink the room for new ones for good.
    eventually([&] { return publisher.inFlight() + publisher.waiting() == 0; }, std::chrono::seconds(20));
    EXPECT_EQ(publisher.inFlight(), 0u);
    EXPECT_EQ(publisher.waiting(), 0u);
}

TEST(MqttBroker, aBrokerThatStopsReadingGetsABoundedQueueAndThenTheNewestState)
{
    Broker broker;
    LogLines log;
    MqttStatistics statistics;
    MqttSettings settings = settingsFor(broker);
    settings.publishEvery = std::chrono::milliseconds(0); // every sweep's states
    // The statistics are passed by pointer and must live as long as the publisher, so they are
    // declared before it.
    MqttPublisher publisher(settings, log.sink(), {}, &statistics);
    Subscriber watcher(broker.port());
    publisher.publishSweep(bank(20.0));
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 20.0); }));

    // A stopped process keeps its sockets open, so the publisher notices no loss; its messages
    // just stay unacknowledged.
    broker.pause();
    // Three sweeps a second for longer than an hour: three state messages each (units 1 and 3,
    // the bank).
    constexpr int kSweeps = 12'000;
    // 12'000 sweeps at three a second are 4'000 s, a little over an hour. With three messages each
    // they make 36'000, and publishSweep() must return every time although none is taken.
    for (int sweep = 1; sweep <= kSweeps; ++sweep)
        publisher.publishSweep(bank(20.0 + sweep * 0.001));
    EXPECT_LE(publisher.inFlight(), kMqttMostInFlight);
    EXPECT_LE(publisher.waiting(), 3u) << "one waiting message per topic at most";
    // What is neither in flight nor waiting must have been replaced by something newer and
    // counted: 36'000 less the limit in flight, less the 3 that may wait.
    EXPECT_GE(statistics.droppedMessages.load(), 3u * kSweeps - kMqttMostInFlight - 3);
    // The newlines on both sides make this a whole line of the metrics text, so a count of 12
    // would not pass for 123.
    EXPECT_NE(mqttMetricsText(statistics).find("\nzelk_mqtt_messages_dropped_total "
                                               + std::to_string(statistics.droppedMessages.load()) + "\n"),
              std::string::npos)
        << mqttMetricsText(statistics);
    EXPECT_EQ(log.count("is not taking messages as fast as they come: only the newest state of each unit is kept"), 1)
        << "said once a minute at most";

    broker.resume();
    // Written like the last published value, because the doubles are compared exactly. Seeing 32 V
    // shows that a full queue gives up the older states and not the newest.
    EXPECT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 20.0 + kSweeps * 0.001); }))
        << "the newest state did not reach the broker once it read again";
}

// A peer on 127.0.0.1 that accepts connections and then neither reads nor answers: a broker hung
// after its accept, or some other program on the broker's port.
class SilentListener {
public:
    // Port 0 lets the kernel choose, and getsockname writes the choice back into address. The
    // thread starts last, when the socket is listening and port_ is set.
    SilentListener()
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("silent listener: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { acceptUntilStopped(); });
    }
    ~SilentListener()
    {
        stopping_ = true;
        // connections_ has no lock, so it may be read only after the join.
        thread_.join();
        for (int connection : connections_)
            ::close(connection);
        ::close(socket_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void acceptUntilStopped()
    {
        while (!stopping_) {
            pollfd waiting {socket_, POLLIN, 0};
            // Waits 50 ms at most instead of blocking in accept, so the loop gets back to
            // stopping_ even when nobody connects.
            if (::poll(&waiting, 1, 50) == 1) {
                const int connection = ::accept(socket_, nullptr, nullptr);
                if (connection >= 0) {
                    // Kept open to the end: closing it would look like a lost connection to the
                    // client, while this peer has to stay silent.
                    connections_.push_back(connection);
                    ++accepted_;
                }
            }
        }
    }
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ {false};
    std::atomic<int> accepted_ {0};
    std::vector<int> connections_; // only the accepting thread adds to it, until it is joined
    std::thread thread_;
};

TEST(MqttPeer, aConnectionNeverAnsweredIsSaidWithTheTimeWaitedOnceAndRetried)
{
    SilentListener peer;
    LogLines log;
    MqttSettings settings;
    settings.host = "127.0.0.1";
    settings.port = peer.port();
    settings.bank = "test";
    // This second appears in the expected line as "within 1 s", so the two must change together.
    settings.answerTimeout = std::chrono::milliseconds(1000);
    MqttPublisher publisher(settings, log.sink());
    publisher.publishSweep(bank(26.0));
    const std::string expected = "mqtt: the broker 127.0.0.1:" + std::to_string(peer.port())
                               + " did not answer the connection within 1 s; retrying";
    // A third accept means that two attempts have already run into the time limit. A line for
    // every attempt would thus show as a count of at least 2.
    eventually([&] { return log.count(expected) > 0 && peer.accepted() >= 3; }, std::chrono::seconds(20));
    EXPECT_EQ(log.count(expected), 1) << "once for the outage, not at every attempt";
    EXPECT_GE(peer.accepted(), 3) << "the connection is tried again";
    EXPECT_EQ(log.lines().size(), 1u) << log.lines().back();
    EXPECT_FALSE(publisher.connected());
}

// A relay on 127.0.0.1 in front of the broker. While it drops, it cuts every connection a set
// time after the broker's first answer (the CONNACK) went through, as a broker or a network that
// keeps dropping connections does; otherwise it relays. It takes 64 connections at most.
class DroppingProxy {
public:
    DroppingProxy(int brokerPort, std::chrono::milliseconds holdFor) : brokerPort_(brokerPort), holdFor_(holdFor)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 leaves the choice to the kernel; after getsockname the same address holds the
        // real port.
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("dropping proxy: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { relayUntilStopped(); });
    }
    ~DroppingProxy()
    {
        stopping_ = true;
        // Joined before relays_ is walked, because the list has no lock and belongs to the thread
        // until then.
        thread_.join();
        for (const Relay& relay : relays_)
            closeBoth(relay);
        ::close(socket_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    void stopDropping() { dropping_ = false; }
    // Only leaves a request that the relaying thread carries out in its next round, so the
    // connections may still be open when this returns.
    void cutEveryConnection() { cutAll_ = true; }

private:
    struct Relay {
        int client = -1;
        int broker = -1;
        std::optional<std::chrono::steady_clock::time_point> cutAt; // set by the broker's first answer
    };
    static constexpr int kMostConnections = 64;

    static sockaddr_in loopback(int port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    static void closeBoth(const Relay& relay)
    {
        ::close(relay.client);
        ::close(relay.broker);
    }
    // Moves what has come on one side to the other; false when that side closed or failed.
    static bool forward(int from, int to)
    {
        char buffer[1 << 16];
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        // write may take less than it was given, so the rest goes in further rounds. A read that
        // gives 0, the end of the stream, or an error skips the loop and makes the result false.
        for (ssize_t sent = 0; got > 0 && sent < got;) {
            const ssize_t wrote = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
            if (wrote <= 0)
                return false;
            sent += wrote;
        }
        return got > 0;
    }
    void acceptOne()
    {
        const int client = ::accept(socket_, nullptr, nullptr);
        if (client < 0)
            return;
        const int broker = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(brokerPort_);
        // Counted before anything else is tried, so accepted_ tells how often the client
        // connected, including the times it was cut at once because the broker could not be
        // reached or the 64 were used up.
        if (++accepted_ > kMostConnections || broker < 0
            || ::connect(broker, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            closeBoth({client, broker, {}});
            return;
        }
        relays_.push_back({client, broker, {}});
    }
    void relayUntilStopped()
    {
        while (!stopping_) {
            // Index 0 is the listening socket; relay i has its client at 2 * i + 1 and its broker
            // at 2 * i + 2. The second relay, i = 1, is thus found at 3 and 4.
            std::vector<pollfd> polled {{socket_, POLLIN, 0}};
            for (const Relay& relay : relays_) {
                polled.push_back({relay.client, POLLIN, 0});
                polled.push_back({relay.broker, POLLIN, 0});
            }
            ::poll(polled.data(), polled.size(), 20);
            // Reads and resets the request in one step, so each request cuts the connections of a
            // single round and leaves later ones alone.
            const bool cutAll = cutAll_.exchange(false);
            const auto now = std::chrono::steady_clock::now();
            std::vector<Relay> kept;
            for (std::size_t i = 0; i < relays_.size(); ++i) {
                Relay& relay = relays_[i];
                // Any bit in revents counts, not only POLLIN: a hang-up or an error shows itself
                // in the read of forward(), which then returns false. A relay without an event
                // stays open.
                bool open = polled[2 * i + 1].revents == 0 || forward(relay.client, relay.broker);
                if (open && polled[2 * i + 2].revents != 0) {
                    open = forward(relay.broker, relay.client);
                    // value_or keeps the time set by the first answer, so further traffic does not
                    // put off the cut. With 300 ms to hold and a first answer at 2.0 s, the cut
                    // stays at 2.3 s.
                    relay.cutAt = relay.cutAt.value_or(now + holdFor_);
                }
                // With dropping_ off, a time already set is ignored, so a connection past its
                // first answer survives as well.
                const bool due = dropping_ && relay.cutAt && now >= *relay.cutAt;
                if (open && !due && !cutAll)
                    kept.push_back(relay);
                else
                    closeBoth(relay);
            }
            relays_ = std::move(kept);
            // Comes last because acceptOne() adds to relays_, and the indexes into polled fit only
            // the list it was built from.
            if (polled[0].revents != 0)
                acceptOne();
        }
    }

    int brokerPort_;
    std::chrono::milliseconds holdFor_;
    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ {false};
    std::atomic<bool> dropping_ {true};
    std::atomic<bool> cutAll_ {false};
    std::atomic<int> accepted_ {0};
    std::vector<Relay> relays_; // the relaying thread's own
    std::thread thread_;
};

TEST(MqttFlapping, aConnectionThatKeepsDroppingIsRetriedWithBackOffAndSaidInAFewLines)
{
    Broker broker;
    DroppingProxy proxy(broker.port(), std::chrono::milliseconds(300));
    LogLines log;
    MqttSettings settings = settingsFor(broker);
    settings.port = proxy.port();
    // Ten times as long as the 300 ms a connection is held, so none counts as steady while the
    // proxy drops.
    settings.steadyAfter = std::chrono::seconds(3);
    MqttPublisher publisher(settings, log.sink());
    publisher.publishSweep(bank(26.0));
    // The window the connects and lines are counted over. Without back-off a connect comes every
    // 1.3 s (a 1 s wait, 0.3 s held): about 9. With it, at 0, 1.3, 3.6 and 7.9 s.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    // Connects and lines are both taken once, right after the window, so the bounds below apply to
    // the 12 s and not to attempts made while checking.
    const int connects = proxy.accepted();
    const std::vector<std::string> lines = log.lines();
    std::string all;
    for (const std::string& line : lines)
        all += line + "\n";
    const auto said = [&lines](const std::string& part) {
        return std::count_if(lines.begin(), lines.end(),
                             [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    // The waits double from 1 s to 2 s and 4 s. After the connect at 7.9 s the next wait is 8 s,
    // which puts the fifth at 16.2 s, outside the window. Four are expected; 3 to 6 leaves room
    // for a slow machine.
    EXPECT_GE(connects, 3) << "the connection is tried again";
    EXPECT_LE(connects, 6) << "the attempts back off";
    const std::string relayed = "127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(said("mqtt: connected to " + relayed), 2) << "the first, and the one after the loss said\n" << all;
    EXPECT_EQ(said("mqtt: lost the connection to " + relayed + "; reconnecting"), 1) << all;
    // Only the first loss gets a line of its own, the later ones are summed up. One summary per
    // steadyAfter allows 12 / 3 + 1 = 5 at most.
    const auto summaries = said("mqtt: the connection to " + relayed + " keeps dropping: lost ");
    EXPECT_GE(summaries, 1) << "the later losses are counted and said\n" << all;
    EXPECT_LE(summaries, 12 / 3 + 1) << "at most one line per 3 s here (a minute in packlog)\n" << all;
    EXPECT_EQ(said("cannot reach") + said("did not answer"), 0) << "a loss is no outage of its own\n" << all;

    // Once a connection holds for the steady time, that is said, with the losses in all; the next
    // loss is said at once and retried after 1 s again.
    proxy.stopDropping();
    const auto held = [&] {
        return log.count("mqtt: the connection to " + relayed + " has held for 3 s again, after it was lost ");
    };
    // A long back-off wait may be under way when the dropping stops, and the connection has to
    // hold for 3 s after it, so the limit is generous.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (held() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(held(), 1) << "no word of the connection holding again";
    EXPECT_TRUE(publisher.connected());
    proxy.cutEveryConnection();
    const auto cut = std::chrono::steady_clock::now();
    // Two connects were said before the cut, so a third line marks the reconnect after it.
    while (log.count("mqtt: connected to") < 3 && std::chrono::steady_clock::now() - cut < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.count("mqtt: lost the connection to " + relayed), 2);
    EXPECT_EQ(log.count("mqtt: connected to"), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(10))
        << "the back-off starts again from 1 s after a steady connection (it stood at 16 s)";
}

TEST(MqttBroker, wrongPasswordIsOneClearLineAndSweepsGoOn)
{
    Broker broker;
    LogLines log;
    MqttPublisher publisher(settingsFor(broker, "not the password"), log.sink());
    // Sweeps keep coming while the broker refuses the login: publishing must go on working, and no
    // sweep may add another line about the refusal.
    eventually(
        [&] {
            publisher.publishSweep(bank(26.0));
            return log.count("not authorised") > 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    ASSERT_EQ(log.count("not authorised"), 1);
    // Retries (after 1 s, then 2 s) are refused again, and not said again: the broker's own log
    // shows the refusals.
    const auto refusedByBroker = [&] {
        // Opened anew at every look, because the broker goes on writing to it.
        std::ifstream brokerLog(broker.folder() / "mosquitto.log");
        int refused = 0;
        for (std::string line; std::getline(brokerLog, line);)
            refused += line.find("not authorised") != std::string::npos ? 1 : 0;
        return refused;
    };
    // Three refusals are the first attempt and two retries, so a line for each retry would show in
    // the counts that follow.
    ASSERT_TRUE(eventually([&] { return refusedByBroker() >= 3; }, std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << refusedByBroker() << " refusals in the broker's log";
    publisher.publishSweep(bank(26.0));
    EXPECT_EQ(log.count("not authorised"), 1);
    EXPECT_EQ(log.count("refused the connection"), 1);
    EXPECT_FALSE(publisher.connected());
    EXPECT_NE(log.lines().at(0).find("127.0.0.1:" + std::to_string(broker.port())), std::string::npos);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("not the password"), std::string::npos) << line;
    // This client logs in with the right password. Once its own message has come back, retained
    // ones would have arrived too, so the missing topic means that nothing of unit 1 was stored.
    Subscriber watcher(broker.port());
    ASSERT_TRUE(watcher.waitUntilListening()) << "the test's subscriber never heard its own message";
    EXPECT_EQ(watcher.messages().count("zelk/test/unit/1"), 0u);
}

TEST(MqttBroker, tlsWithTheBrokersCaAndRefusedWithAnother)
{
    Broker broker(true);
    LogLines log;
    MqttSettings settings = settingsFor(broker);
    settings.cafile = broker.caFile().string();
    {
        // Trusts the CA that signed the broker's certificate; the watcher does the same, as this
        // broker takes no plain connection.
        MqttPublisher publisher(settings, log.sink());
        publisher.publishSweep(bank(26.3));
        Subscriber watcher(broker.port(), broker.caFile());
        ASSERT_TRUE(watcher.waitFor([](const auto& messages) { return hasVoltage(messages, 26.3); }))
            << "nothing over TLS";
    }
    LogLines untrusting;
    // Host, port and login stay as they were, so only the signer of the certificate can make this
    // connection fail.
    settings.cafile = broker.otherCaFile().string();
    MqttPublisher publisher(settings, untrusting.sink());
    publisher.publishSweep(bank(26.3));
    eventually([&] { return untrusting.count("cannot reach the broker") > 0; }, std::chrono::seconds(20));
    EXPECT_EQ(untrusting.count("cannot reach the broker 127.0.0.1:" + std::to_string(broker.port())), 1)
        << "no line for a broker whose certificate is not trusted";
    EXPECT_FALSE(publisher.connected());
}

// ---- options ------------------------------------------------------------------------------

TEST(MqttSettings, brokerAddresses)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // A single colon splits off the port. Several colons without brackets are an IPv6 address as a
    // whole, which therefore gets the default of 1883; with a port it needs the brackets.
    for (const Case& c : {Case {"broker.lan", "broker.lan", 1883}, Case {"10.0.0.5:1884", "10.0.0.5", 1884},
                          Case {"[::1]:8883", "::1", 8883}, Case {"[fe80::1]", "fe80::1", 1883},
                          Case {"::1", "::1", 1883}}) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 0;
        parseBrokerAddress(c.text, 1883, host, port);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    // 0 and 65536 lie just outside the range of ports, and 12x must not be read as 12. The
    // bracketed ones are unclosed, followed by something other than a port, or empty.
    for (const char* bad : {"", ":1883", "host:", "host:0", "host:65536", "host:12x", "[::1", "[::1]x", "[]:1"}) {
        SCOPED_TRACE(bad);
        std::string host;
        int port = 0;
        try {
            // The call has to throw, so reaching the next line is the failure. ADD_FAILURE does
            // not leave the loop, and the remaining texts are still tried.
            parseBrokerAddress(bad, 1883, host, port);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSetupError& error) {
            EXPECT_NE(std::string(error.what()).find("--mqtt"), std::string::npos) << error.what();
        }
    }
}

TEST(MqttSettings, brokerUrlsAreReadAndOtherFormsAreRefusedSayingWhichToUse)
{
    struct Case {
        const char* text;
        const char* host;
        int port;
        bool systemTrust; // TLS with the system's certificates
    };
    // The scheme decides the default port and the trust: mqtt gives 1883 without TLS, mqtts gives
    // 8883 with capath set. A port in the address goes before either default, and a lone slash at
    // the end is no path.
    for (const Case& c : {Case {"mqtt://broker.lan:1884", "broker.lan", 1884, false},
                          Case {"mqtt://broker.lan/", "broker.lan", 1883, false},
                          Case {"mqtt://[::1]:1885", "::1", 1885, false},
                          Case {"mqtts://broker.lan", "broker.lan", 8883, true},
                          Case {"mqtts://10.0.0.5:9883", "10.0.0.5", 9883, true}}) {
        SCOPED_TRACE(c.text);
        MqttOptions options;
        options.broker = c.text;
        const auto settings = mqttSettingsFrom(options, {});
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->host, c.host);
        EXPECT_EQ(settings->port, c.port);
        EXPECT_EQ(settings->capath.has_value(), c.systemTrust);
        EXPECT_FALSE(settings->cafile);
    }
    struct Bad {
        const char* text;
        const char* said;
    };
    // Comparing a piece of the message, and not just the exception's type, makes sure the text is
    // refused for its own fault and the user learns what to write instead.
    for (const Bad& b : {Bad {"ws://broker.lan:9001", "give HOST[:PORT], mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
                         Bad {"mqtt://user:pw@broker.lan", "--mqtt-user"},
                         Bad {"mqtt://broker.lan:1883/zelk", "no path"},
                         Bad {"mqtt://", "host name is missing"},
                         Bad {"mqtt://broker.lan:0", "port must be"},
                         // Given empty, as an unset shell variable gives it: a mistake, not "off".
                         Bad {"", "--mqtt '': the broker's address is empty"},
                         Bad {" ", "leave --mqtt out to run without MQTT"}}) {
        SCOPED_TRACE(b.text);
        MqttOptions options;
        options.broker = b.text;
        try {
            mqttSettingsFrom(options, {});
            ADD_FAILURE() << "accepted";
        } catch (const MqttSetupError& error) {
            EXPECT_NE(std::string(error.what()).find(b.said), std::string::npos) << error.what();
        }
    }
}

TEST(MqttSettings, publishEveryIsReadInSecondsAndCheckedWithTheOtherOptions)
{
    // Goes the whole way from command line to settings: CLI11 fills the options, then
    // mqttSettingsFrom() checks them against each other.
    const auto parsed = [](std::vector<std::string> arguments) {
        CLI::App app;
        MqttOptions options;
        addMqttOptions(app, options);
        // CLI11 takes a vector of arguments last one first, so without this the value would come
        // before its option.
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
        return mqttSettingsFrom(options, {});
    };
    try {
        // Text that is no number fails already while parsing, as CLI::ValidationError. A number
        // out of range, as in the cases further down, gets through and is refused afterwards as
        // MqttSetupError.
        parsed({"--mqtt", "h", "--publish-every", "soon"});
        ADD_FAILURE() << "accepted";
    } catch (const CLI::ValidationError& error) {
        EXPECT_NE(std::string(error.what()).find("'soon' is not a number"), std::string::npos) << error.what();
    }
    EXPECT_EQ(parsed({"--mqtt", "h"})->publishEvery, std::chrono::seconds(5));
    EXPECT_EQ(parsed({"--mqtt", "h", "--publish-every", "0.5"})->publishEvery, std::chrono::milliseconds(500));
    // 0 is a valid period and must not be taken for a missing one, which would give the default of
    // 5 s.
    EXPECT_EQ(parsed({"--mqtt", "h", "--publish-every", "0"})->publishEvery, std::chrono::milliseconds(0));
    struct Bad {
        std::vector<std::string> arguments;
        const char* said;
    };
    // Both ends of 0 to 3600 belong to the range, so -1 and 3601 are the nearest whole seconds
    // outside it. The last case is in range but has no broker to apply to.
    for (const Bad& bad : {Bad {{"--mqtt", "h", "--publish-every", "-1"}, "--publish-every -1: give 0 to 3600 seconds"},
                           Bad {{"--mqtt", "h", "--publish-every", "3601"}, "--publish-every 3601: give 0 to 3600"},
                           Bad {{"--publish-every", "5"}, "need --mqtt"}}) {
        SCOPED_TRACE(bad.said);
        try {
            parsed(bad.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSetupError& error) {
            EXPECT_NE(std::string(error.what()).find(bad.said), std::string::npos) << error.what();
        }
    }
}

TEST(MqttSettings, thePageLinkIsOneAPhoneCanOpen)
{
    struct Case {
        const char* listen;
        std::vector<std::string> names;
        bool tls;
        const char* url; // nullptr: none
    };
    // A link needs an address another device can reach. Listening on loopback gives none even with
    // a name, and the wildcard addresses give none without one. Where there are names, the first
    // is used in place of the listen address, and an IPv6 address is put in brackets.
    const std::vector<Case> cases {
        {"127.0.0.1", {}, false, nullptr},
        {"127.0.0.1", {"bank.lan"}, false, nullptr},
        {"::1", {}, false, nullptr},
        {"localhost", {}, false, nullptr},
        {"0.0.0.0", {}, false, nullptr},
        {"::", {}, false, nullptr},
        {"bank.lan", {}, false, nullptr}, // a name the server does not answer to without --http-host
        {"0.0.0.0", {"bank.lan", "bank"}, false, "http://bank.lan:8485/"},
        {"192.168.1.5", {"bank.lan"}, true, "https://bank.lan:8485/"},
        {"192.168.1.5", {}, false, "http://192.168.1.5:8485/"},
        {"fd00::5", {}, true, "https://[fd00::5]:8485/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listen + std::string(c.names.empty() ? "" : " " + c.names[0]));
        const auto url = pageUrlFor(c.listen, 8485, c.tls, c.names);
        EXPECT_EQ(url.value_or("none"), c.url ? c.url : "none");
    }
}

TEST(MqttSettings, bankNamesMustBeSafeInTopics)
{
    for (const char* good : {"bank1", "Garage_Bank-2", "x"})
        EXPECT_TRUE(isTopicSafeName(good)) << good;
    // A slash would add a topic level, and + and # are MQTT wildcards. Spaces and letters outside
    // ASCII are refused as well, and 65 characters are too many.
    for (const std::string& bad : std::vector<std::string> {"", "bank/1", "bank+", "#", "bank 1", "bänk", std::string(65, 'a')})
        EXPECT_FALSE(isTopicSafeName(bad)) << bad;
}

class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the folder's name over the Xs, so the pattern has to be a writable array.
        char pattern[] = "/tmp/zelk-mqtt-settings-XXXXXX";
        folder_ = ::mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // Writes the same file every time, so a later call replaces what an earlier returned path
    // points to. The mode is set by chmod after writing, which keeps the umask from having a say
    // in it.
    std::string write(const std::string& contents, mode_t mode = 0600)
    {
        const std::string path = (folder_ / "password").string();
        std::ofstream(path, std::ios::binary) << contents;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::filesystem::path folder_;
    std::vector<std::string> warnings_;
    // Captures this, so the warnings of a test collect in the fixture's own list.
    MqttWarn warn_ = [this](std::string_view line) { warnings_.emplace_back(line); };
};

TEST_F(PasswordFile, oneLineEndIsDroppedAndNothingElse)
{
    struct Case {
        const char* contents;
        const char* password;
    };
    // Only one line end goes, be it \n or \r\n. Of two the first stays part of the password, and
    // so do the spaces around " pw ".
    for (const Case& c : {Case {"pw", "pw"}, Case {"pw\n", "pw"}, Case {"pw\r\n", "pw"}, Case {"pw\n\n", "pw\n"},
                          Case {" pw ", " pw "}}) {
        SCOPED_TRACE(c.contents);
        EXPECT_EQ(readPasswordFile(write(c.contents), warn_), c.password);
    }
    // write() used its default mode of 0600, which keeps others out, so there is nothing to warn
    // about.
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(PasswordFile, othersMayReadItIsWarnedButUsed)
{
    const std::string path = write("pw\n", 0644);
    EXPECT_EQ(readPasswordFile(path, warn_), "pw");
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(path), std::string::npos);
    // The warning names the file but must not quote its contents. The search includes the line end
    // because the random part of the folder's name could happen to hold the letters pw.
    EXPECT_EQ(warnings_[0].find("pw\n"), std::string::npos);
}

TEST_F(PasswordFile, emptyMissingOrFolderIsRefusedByNameWithTheReason)
{
    struct Case {
        std::string path;
        const char* reason;
    };
    // A file holding just a line end has nothing left once that is dropped, so it is refused as
    // empty instead of giving an empty password.
    for (const Case& c : {Case {write("\n"), "the file is empty"},
                          Case {(folder_ / "missing").string(), "No such file or directory"},
                          Case {folder_.string(), "is a folder"}}) {
        SCOPED_TRACE(c.path);
        try {
            readPasswordFile(c.path, warn_);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSetupError& error) {
            // The message must give the option, the path and the reason in this order, so the user
            // sees which setting to correct.
            EXPECT_NE(std::string(error.what()).find("--mqtt-password-file " + c.path + ": " + c.reason), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(PasswordFile, optionsAreCheckedTogether)
{
    MqttOptions none;
    // With no broker and no other option set, MQTT is simply off: an empty result and no
    // exception.
    EXPECT_FALSE(mqttSettingsFrom(none, warn_));

    MqttOptions tls;
    tls.broker = "broker.lan";
    // One file serves as both CA and password file. It has to exist at this point, but its text is
    // not examined as a certificate.
    tls.cafile = write("not checked for contents here");
    tls.user = "u";
    tls.passwordFile = tls.cafile;
    const auto settings = mqttSettingsFrom(tls, warn_);
    ASSERT_TRUE(settings);
    // A CA file implies TLS, so an address without a port gets the TLS port in place of the plain
    // default.
    EXPECT_EQ(settings->port, kMqttTlsPort);
    EXPECT_EQ(settings->password, "not checked for contents here");

    struct Bad {
        MqttOptions options;
        const char* named;
    };
    // Starts from a broker alone, which is valid, and applies one change, so each case fails for a
    // single reason.
    const auto with = [](auto change) {
        MqttOptions options;
        options.broker = "h";
        change(options);
        return options;
    };
    // A proper password file, so that its case can fail only for the missing user.
    const std::string password = write("pw");
    // The first case takes the broker away again and leaves a user behind: an option that needs
    // MQTT is refused then, not silently ignored. The last two tell a missing CA file from a
    // folder given in its place.
    const std::vector<Bad> bad {
        {with([](MqttOptions& o) { o.broker.reset(), o.user = "u"; }), "need --mqtt"},
        {with([](MqttOptions& o) { o.bank = "a/b"; }), "--bank a/b"},
        {with([&](MqttOptions& o) { o.passwordFile = password; }), "needs --mqtt-user"},
        {with([&](MqttOptions& o) { o.cafile = (folder_ / "no-ca.pem").string(); }), "--mqtt-cafile"},
        {with([&](MqttOptions& o) { o.cafile = folder_.string(); }), "is a folder"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.named);
        try {
            mqttSettingsFrom(b.options, warn_);
            ADD_FAILURE() << "accepted";
        } catch (const MqttSetupError& error) {
            EXPECT_NE(std::string(error.what()).find(b.named), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace zelk::packlog
