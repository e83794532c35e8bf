// packlog itself, polling packsim over a pseudo-terminal, publishing to a real mosquitto: the
// last will when packlog is killed, everything again after the broker restarts, and a wrong
// password that leaves packlog polling.

#include "tests/packlog/mqtt/broker.h"
#include "tests/support/eventually.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Runs the real programs as child processes and judges them from outside: by the MQTT messages a
// Subscriber collects, by the text they print and by packlog's HTTP API. The fixture brings up the
// port directory, the broker and the simulator in that order; a test then calls startPacklog, and
// subscribes before or after it depending on what it has to see. The output files and the password
// file lie in the broker's folder, so the broker must outlive the programs. environ hands the
// test's own environment on to the children.
extern char** environ;

namespace zelk::packlog {
namespace {

using nlohmann::json;
using testing::Broker;
using testing::Subscriber;

// A program started by the test, its output in a file; killed at the end if still running.
class Program {
public:
    // Takes the arguments by value because argv needs writable char pointers; they point into this
    // copy, which has to live until posix_spawn returns.
    Program(std::vector<std::string> arguments, std::filesystem::path output) : output_(std::move(output))
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is opened on the file first and 2 then made a duplicate of it, so both
        // streams land in one file; in the other order stderr would go elsewhere.
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn does not search PATH, so the first argument must be a path, and it returns
        // the error number itself. If the constructor throws, the destructor does not run and pid_
        // is never used.
        const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~Program()
    {
        // The check matters after kill() has set pid_ to -1: to the system call that value means
        // every process the user may signal.
        if (running())
            kill(SIGKILL);
    }
    // Blocks until the process has ended and been collected, so a test may rely on it being gone
    // on return. A signal the program ignores would make this wait for as long as it runs.
    void kill(int signal)
    {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool running()
    {
        int status = 0;
        // waitpid gives 0 while the child runs, its pid when it has just ended (which also
        // collects it) and -1 once it was collected. Without the pid_ check, -1 would wait for any
        // child, the simulator included.
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    std::string output() const
    {
        // Reads the file from the start at each call; a file that cannot be opened gives an empty
        // string.
        std::ifstream file(output_);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }
    // Waits until the output holds `part`; false after 30 s.
    bool waitForOutput(const std::string& part) const
    {
        return testing::eventually([&] { return output().find(part) != std::string::npos; }, std::chrono::seconds(30),
                                   std::chrono::milliseconds(100));
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
};

class PacklogMqtt : public ::testing::Test {
protected:
    void SetUp() override
    {
        passwordFile_ = broker_.folder() / "packlog-password";
        std::ofstream(passwordFile_) << testing::kBrokerPassword << "\n";
        std::filesystem::permissions(passwordFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        simulator_.emplace(std::vector<std::string> {PACKSIM_PROGRAM, "--port", "COM6", "--units", "2"},
                           broker_.folder() / "packsim.out");
        // packlog must find the simulator serving, so SetUp waits for it. A fatal failure here
        // skips the test body.
        ASSERT_TRUE(simulator_->waitForOutput("Serving")) << simulator_->output();
    }

    // packlog publishing to the broker, named as `scheme` + "127.0.0.1:PORT".
    Program startPacklog(const std::string& password, const std::string& scheme = "",
                         const std::vector<std::string>& more = {})
    {
        // The password reaches packlog through a file, written exactly as given, so a test chooses
        // whether it ends in a newline. The temporary stream closes at the end of its statement,
        // before packlog starts.
        const auto file = broker_.folder() / "given-password";
        std::ofstream(file) << password;
        // HTTP port 0 lets the system pick a free one; a test that needs it reads it from the
        // output. The bank name "real" appears in the topics, as in zelk/real/unit/1.
        std::vector<std::string> arguments {PACKLOG_PROGRAM, "--port", "COM6", "--http", "127.0.0.1:0", "--db",
                                            (broker_.folder() / "log.sqlite").string(), "--mqtt",
                                            scheme + "127.0.0.1:" + std::to_string(broker_.port()), "--bank", "real",
                                            "--mqtt-user", testing::kBrokerUser, "--mqtt-password-file", file.string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        // Built directly in the caller's variable. A copy would hold the same pid, and its
        // destructor would kill the running process.
        return Program(arguments, broker_.folder() / "packlog.out");
    }

    // True once both units are online, packlog's own status is online and unit 2's voltage config
    // has arrived. With unit 1 online and unit 2 still missing, the second pass of the loop
    // returns false.
    static bool unitsAnswering(const std::map<std::string, testing::ReceivedMessage>& messages)
    {
        for (const char* topic : {"zelk/real/unit/1", "zelk/real/unit/2"}) {
            const auto found = messages.find(topic);
            if (found == messages.end() || json::parse(found->second.payload)["state"] != "online")
                return false;
        }
        const auto status = messages.find("zelk/real/status");
        return status != messages.end() && status->second.payload == "online" &&
               messages.count("homeassistant/sensor/zelk_real_2_voltage_v/config");
    }

    // Members are destroyed in reverse order: the simulator is stopped first, then the broker
    // goes, and this directory last. A test's local packlog is gone before any of them.
    testing::PrivatePortDirectory ports_;
    Broker broker_;
    std::filesystem::path passwordFile_;
    std::optional<Program> simulator_;
};

TEST_F(PacklogMqtt, brokerRestartGetsEverythingAgainAndKillLeavesTheWill)
{
    Program packlog = startPacklog(std::string(testing::kBrokerPassword) + "\n", "mqtt://");
    {
        Subscriber watcher(broker_.port());
        ASSERT_TRUE(watcher.waitFor(unitsAnswering)) << packlog.output();
    }
    broker_.restart();
    // A new subscriber starts with nothing collected, so messages from before the restart cannot
    // satisfy the wait.
    Subscriber watcher(broker_.port());
    ASSERT_TRUE(watcher.waitFor(unitsAnswering)) << "nothing republished after the restart:\n" << packlog.output();

    // SIGKILL cannot be caught, so packlog has no chance to disconnect properly, and the broker
    // publishes the will in its place.
    packlog.kill(SIGKILL);
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
        // The status may not have arrived yet at the first look.
        const auto status = messages.find("zelk/real/status");
        return status != messages.end() && status->second.payload == "offline";
    })) << "no last will after SIGKILL";
    // A broker sets the retained flag when it delivers a stored message to a new subscription, not
    // on live delivery, so only a late subscriber can show that the will was kept.
    Subscriber late(broker_.port());
    const auto status = late.waitForTopic("zelk/real/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->payload, "offline");
    EXPECT_TRUE(status->retained);
    EXPECT_EQ(packlog.output().find(testing::kBrokerPassword), std::string::npos);
}

TEST_F(PacklogMqtt, discoveryNamesTheModulesAndNothingOfAUnitThatNeverAnswered)
{
    // Subscribes before packlog starts: an empty retained message deletes the stored one and is
    // not kept itself, so a later subscriber would miss the removals counted below.
    Subscriber watcher(broker_.port());
    // Two modules on the bus, three units polled: unit 3 never answers.
    Program packlog = startPacklog(testing::kBrokerPassword, "", {"--units", "1-3"});
    // The device's serial number comes with the identity answer, a few sweeps after the first;
    // the bank's figures count the two units that answer.
    ASSERT_TRUE(watcher.waitFor([](const auto& messages) {
        const auto config = messages.find("homeassistant/sensor/zelk_real_2_voltage_v/config");
        const auto bank = messages.find("zelk/real/bank");
        // unitsAnswering has to come first: it proves that the config exists before config is
        // dereferenced.
        return unitsAnswering(messages) && json::parse(config->second.payload)["device"].contains("serial_number")
            && bank != messages.end() && json::parse(bank->second.payload)["units_present"] == 2;
    })) << packlog.output();
    const auto messages = watcher.messages();

    const json unit = json::parse(messages.at("zelk/real/unit/2").payload);
    const json config = json::parse(messages.at("homeassistant/sensor/zelk_real_2_voltage_v/config").payload);
    EXPECT_EQ(config["device"]["serial_number"], unit["battery_id"]);
    EXPECT_TRUE(config["device"]["sw_version"].is_string());
    EXPECT_EQ(config["device"]["via_device"], "zelk_real");
    EXPECT_FALSE(config["device"].contains("configuration_url")) << "served on loopback only";
    EXPECT_EQ(config["origin"], json({{"name", "packlog"}, {"sw_version", PACKLOG_VERSION}}));
    EXPECT_EQ(config["default_entity_id"], "sensor.zelk_real_2_voltage_v");


    // Unit 3: no state, and at its discovery topics only the removal of what an older packlog
    // may have left.
    EXPECT_EQ(messages.count("zelk/real/unit/3"), 0u);
    int removals = 0;
    for (const auto& [topic, message] : messages) {
        if (topic.find("zelk_real_3_") == std::string::npos)
            continue;
        SCOPED_TRACE(topic);
        EXPECT_TRUE(message.payload.empty());
        // One message per topic: the removal is not repeated while unit 3 goes on being polled
        // without an answer.
        EXPECT_EQ(message.count, 1);
        ++removals;
    }
    // Without this the loop would also pass if no topic of unit 3 had been seen.
    EXPECT_GT(removals, 0);

    // The bank's figures stay retained for whoever subscribes later.
    Subscriber late(broker_.port());
    const auto retained = late.waitForTopic("zelk/real/bank");
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retained);
}

// Unit 1's answered count from packlog's /api/units.
int answeredByUnit1(int httpPort)
{
    httplib::Client client("127.0.0.1", httpPort);
    const auto response = client.Get("/api/units");
    // -1 stands for a failed request; as the second reading it can never exceed the first, so the
    // test fails.
    if (!response || response->status != 200)
        return -1;
    return json::parse(response->body).at(0).at("answered").get<int>();
}

TEST_F(PacklogMqtt, wrongPasswordIsOneLineAndPollingGoesOn)
{
    Program packlog = startPacklog("wrong");
    ASSERT_TRUE(packlog.waitForOutput("not authorised")) << packlog.output();
    const std::string started = packlog.output();
    std::smatch served;
    // The match keeps iterators into `started`, so that string must stay alive and unchanged while
    // `served` is read.
    ASSERT_TRUE(std::regex_search(started, served, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/)"))) << started;
    const int httpPort = std::stoi(served[1]);

    // The broker keeps refusing (retries after 1, 2 s...) while the units are polled.
    const int before = answeredByUnit1(httpPort);
    // Long enough for the retries after 1 s and then 2 s, about 3 s in all, so further refusals
    // fall inside the wait and the count below must still be 1.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_GT(answeredByUnit1(httpPort), before);
    EXPECT_TRUE(packlog.running());
    const std::string output = packlog.output();
    std::size_t refusals = 0;
    for (auto at = output.find("refused"); at != std::string::npos; at = output.find("refused", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << output;
    EXPECT_NE(output.find("mqtt: the broker 127.0.0.1:" + std::to_string(broker_.port()) +
                          " refused the connection: not authorised"), std::string::npos) << output;
    // The rejected password is itself the word "wrong", so this checks that it is not printed.
    EXPECT_EQ(output.find("wrong"), std::string::npos) << output;
}

} // namespace
} // namespace zelk::packlog
