// The packsim program as people run it: its help, its refusals, and a run that serves until
// interrupted.
#include "platform/serial_device_posix.h"
#include "telegram/bus_link.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zelk::packsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Finished {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

std::vector<char*> argvOf(std::vector<std::string>& arguments)
{
    static std::string program = PACKSIM_PROGRAM;
    std::vector<char*> argv {program.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs packsim to its end, collecting what it prints.
Finished run(std::vector<std::string> arguments)
{
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe");
    const std::vector<char*> argv = argvOf(arguments);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Finished finished;
    pollfd pipes[2] {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] {&finished.out, &finished.err};
    int open = 2;
    while (open > 0 && ::poll(pipes, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(pipes[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                ::close(pipes[i].fd);
                pipes[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status))
        finished.exitCode = WEXITSTATUS(status);
    return finished;
}

TEST(Program, helpDescribesOptionsFaultsAndTheScenarioFormatAndExitsZero)
{
    const Finished finished = run({"--help"});
    EXPECT_EQ(finished.exitCode, 0);
    for (const char* text : {"--port NAME", "--units N", "--unnumbered", "--scenario FILE", "--fault FAULT",
                             "--log", "hangup", "Scenario file", "module ID [UNIT]"})
        EXPECT_NE(finished.out.find(text), std::string::npos) << text;
    EXPECT_TRUE(finished.err.empty());
}

TEST(Program, badOptionIsNamedAndTheExitIsNonZero)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--units", "many"}, "unit count 'many'"},
        {{"--port"}, "option --port needs a value"},
        {{"--fault", "explode"}, "unknown fault 'explode'"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const Finished finished = run(arguments);
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_NE(finished.err.find(message), std::string::npos) << finished.err;
        EXPECT_TRUE(finished.out.empty()) << finished.out;
    }
}

TEST(Program, badScenarioFileIsNamedWithItsLineAndTheExitIsNonZero)
{
    const std::string file = ::testing::TempDir() + "packsim_bad_scenario.txt";
    std::ofstream(file) << "latency 5\nmodule 0x0123\n  voltz 25\n";
    const Finished finished = run({"--scenario", file});
    std::filesystem::remove(file);

    EXPECT_EQ(finished.exitCode, 2);
    EXPECT_NE(finished.err.find(file + ":3: unknown key 'voltz'"), std::string::npos) << finished.err;

    const Finished missing = run({"--scenario", file});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot read the scenario file"), std::string::npos) << missing.err;
}

class RunningProgram {
public:
    explicit RunningProgram(std::vector<std::string> arguments)
    {
        const std::vector<char*> argv = argvOf(arguments);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::freopen("/dev/null", "w", stdout);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~RunningProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends the signal and waits up to five seconds for the exit; the exit code, or -1.
    int stop(int signal)
    {
        ::kill(pid_, signal);
        const auto deadline = Clock::now() + 5s;
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

bool appears(const std::filesystem::path& link)
{
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (std::filesystem::exists(link))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Program, servesItsUnitsUntilInterruptedAndRemovesItsLink)
{
    testing::PrivatePortDirectory directory;
    const std::filesystem::path link = directory.ports() / "COM12";
    RunningProgram program({"--port", "COM12", "--units", "2"});
    ASSERT_TRUE(appears(link));

    platform::PosixSerialDevice device;
    std::vector<std::string> texts;
    telegram::BusLink monitor {device, {}, [&texts](const std::string& text) { texts.push_back(text); }};
    ASSERT_TRUE(monitor.COM_OPEN("COM12")) << device.lastError();
    std::vector<std::uint16_t> identifiers;
    for (const char* request : {"8101", "8201"}) {
        texts.clear();
        monitor.WYSLIJ_LINIE(request);
        const auto deadline = Clock::now() + 500ms;
        while (texts.empty() && Clock::now() < deadline) {
            monitor.READ_COMM(monitor.port().HCOMMDEV(), telegram::kReadLimit);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(texts.size(), 1u) << request;
        EXPECT_EQ(texts[0].substr(2, 4), request);
        identifiers.push_back(*wordAt(texts[0], 1));
    }
    EXPECT_NE(identifiers[0], identifiers[1]);

    const Finished second = run({"--port", "COM12"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("COM12 is taken by another simulator"), std::string::npos) << second.err;

    monitor.port().closePort();
    EXPECT_EQ(program.stop(SIGINT), 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

} // namespace
} // namespace zelk::packsim
