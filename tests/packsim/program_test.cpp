// The packsim program as people run it: its help, its refusals, and a run that serves until
// interrupted.
#include "packsim/scenario.h"
#include "platform/serial_device_posix.h"
#include "telegram/bus_link.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/eventually.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace zelk::packsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Outcome of a run() call. The code stays -1 when a signal ended the program, so a test that
// expects 0, 1 or 2 also fails on an abort.
struct Finished {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// The pointers returned lead into the strings of arguments, so that vector must stay alive and
// unchanged until execv has used them. It is taken by non-const reference because execv wants
// char*.
std::vector<char*> argvOf(std::vector<std::string>& arguments)
{
    // Static, because argv[0] points into it after the function has returned.
    static std::string program = PACKSIM_PROGRAM;
    std::vector<char*> argv {program.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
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
    // Built before the fork, so that the child has nothing left to allocate between fork and
    // execv.
    const std::vector<char*> argv = argvOf(arguments);
    const pid_t child = ::fork();
    // In the child, both streams go into the pipes before the program starts. If execv fails, 127
    // is reported, a code no test here expects; _exit keeps the child from flushing output buffers
    // it inherited from the test.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Finished finished;
    // Both pipes are watched together. Reading one to its end first could leave the child blocked
    // on the other once that is full. The end of each shows up because the parent has closed its
    // own write ends above.
    pollfd pipes[2] {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] {&finished.out, &finished.err};
    int open = 2;
    // Ends when both pipes have reached their end, or when ten seconds pass without anything on
    // either.
    while (open > 0 && ::poll(pipes, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a closed write end is reported as POLLHUP, and
            // read must still be called to fetch what is left and then see the end.
            if (pipes[i].fd < 0 || pipes[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(pipes[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                ::close(pipes[i].fd);
                // poll skips entries with a negative descriptor, so the closed pipe drops out
                // while the other is still read.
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
    // Each text is looked for by itself, so the help may be reordered or reworded around them.
    for (const char* text : {"--port NAME", "--units N", "--unnumbered", "--scenario FILE", "--fault FAULT",
                             "--log", "hangup", "Scenario file", "module ID [UNIT]"})
        EXPECT_NE(finished.out.find(text), std::string::npos) << text;
    EXPECT_TRUE(finished.err.empty());
}

// help2man makes the man page from --version and --help.
TEST(Program, versionPrintsTheProjectVersionAndExitsZero)
{
    const Finished finished = run({"--version"});
    EXPECT_EQ(finished.exitCode, 0);
    // Compared whole: the version is one line with nothing before or after it.
    EXPECT_EQ(finished.out, std::string("packsim ") + ZELK_PROJECT_VERSION + "\n");
    EXPECT_TRUE(finished.err.empty());
    EXPECT_NE(run({"--help"}).out.find("--version"), std::string::npos);
}

TEST(Program, badOptionIsNamedAndTheExitIsNonZero)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--units", "many"}, "unit count 'many'"},
        {{"--port"}, "option --port needs a value"},
        {{"--fault", "explode"}, "unknown fault 'explode'"},
        {{"--port", "COM0"}, "option --port: port name 'COM0' is not one the programs offer"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const Finished finished = run(arguments);
        // Status 2 stands for arguments or a scenario that cannot be used. The tests further down
        // expect 1 when the setup was fine but the port or the truth file could not be had.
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
    // Removed here not just to tidy up: the second run below uses the same name as its missing
    // file.
    std::filesystem::remove(file);

    EXPECT_EQ(finished.exitCode, 2);
    EXPECT_NE(finished.err.find(file + ":3: unknown key 'voltz'"), std::string::npos) << finished.err;

    const Finished missing = run({"--scenario", file});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("cannot read the scenario file"), std::string::npos) << missing.err;
}

// What the program cannot use as a scenario ends it with status 2 and a message naming the file
// and the reason, never with an abort; what it quotes from a binary line reaches the terminal
// escaped.
TEST(Program, scenarioItCannotUseEndsItWithStatusTwoAndAMessage)
{
    testing::PrivatePortDirectory directory; // should a case start serving after all
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "packsim_program_scenarios";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string tooLong = (folder / "long.txt").string();
    // Twice the limit of 1 MiB. The text is one long comment, so its size is the sole reason to
    // refuse it.
    std::ofstream(tooLong) << std::string(2 * 1024 * 1024, '#');
    const std::string binary = (folder / "binary.txt").string();
    std::ofstream(binary, std::ios::binary) << std::string("latency 5\nlat\0ency\x1B]0;owned\x07\x9B 5\n", 33);

    const std::pair<std::string, std::string> cases[] = {
        {folder.string(), folder.string() + ": it is a folder, not a file"},
        {"/dev/zero", "/dev/zero: it is not a regular file"},
        {tooLong, tooLong + ": it is larger than 1 MiB"},
        {binary, binary + ":2: unknown key 'lat\\x00ency\\x1B]0;owned\\x07\\x9B'"},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        const Finished finished = run({"--scenario", file});
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_NE(finished.err.find(message), std::string::npos) << finished.err;
        // Lets through newline and 0x20 to 0x7E. A raw 0x9B fails whether char is signed
        // (negative, below 0x20) or unsigned (155, above 0x7E).
        for (char c : finished.err)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte " << int(static_cast<unsigned char>(c));
    }
    std::filesystem::remove_all(folder);
}

// A packsim that keeps running while the test talks to it. The object owns the process: when an
// ASSERT leaves the test early, the destructor still kills and reaps it.
class RunningProgram {
public:
    // Returns right after the fork, before the program is ready, so callers wait for its link or
    // file with appears() first. Its error output is left on the test's own stderr.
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
        // After a successful stop() or a failed fork pid_ is -1, and kill(-1, ...) would signal
        // every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends the signal and waits up to five seconds for the exit; the exit code, or -1.
    int stop(int signal)
    {
        ::kill(pid_, signal);
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it is reaped. On a
        // timeout pid_ is kept, so the destructor can still kill the child.
        if (!testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s))
            return -1;
        // The process is reaped and its number may be reused, so it must not be signalled again;
        // call stop() no more after this.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// exists() follows the link, so a link whose terminal is gone does not count as there.
bool appears(const std::filesystem::path& link)
{
    return testing::eventually([&] { return std::filesystem::exists(link); }, 5s, 20ms);
}

// A killed simulator leaves its link, and its terminal number soon belongs to some other program:
// the name must fail, saying why, instead of opening that terminal. A new simulator takes the name
// back.
TEST(Program, linkOfAKilledSimulatorDoesNotOpenWhateverTerminalNowHasItsNumber)
{
    testing::PrivatePortDirectory directory;
    const std::filesystem::path link = directory.ports() / "COM9";
    const std::string name = std::string(platform::kDevicePathPrefix) + "COM9";
    platform::PosixSerialDevice device;
    {
        RunningProgram killed({"--port", "COM9", "--units", "1"});
        ASSERT_TRUE(appears(link));
        // Opening it while the simulator lives shows that the refusal later comes from its death
        // and not from a wrong name.
        const platform::Handle whileAlive = device.open(name);
        EXPECT_NE(whileAlive, platform::kInvalidHandle) << device.lastError();
        device.close(whileAlive);
        // SIGKILL cannot be caught, so the program has no chance to remove its link. stop() also
        // waits for the exit, so the terminal is released before the steps below.
        killed.stop(SIGKILL);
    }
    // Looks at the link itself; exists() would follow it to a terminal that is no longer there.
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    const std::string deadDevice = std::filesystem::read_symlink(link).string();
    // These masters must stay open until the refusal has been checked, or the number would be free
    // again and the open would fail for a simpler reason.
    const std::vector<int> otherTerminals = testing::takePseudoTerminalsUntil(deadDevice);

    EXPECT_EQ(device.open(name), platform::kInvalidHandle);
    // rfind with position 0 giving 0 means that the message starts with this text.
    EXPECT_EQ(device.lastError().rfind("COM9 (" + link.string() + " -> " + deadDevice
                                           + "): the simulator that made this link is gone",
                                       0),
              0u)
        << device.lastError();
    for (int master : otherTerminals)
        ::close(master);

    RunningProgram again({"--port", "COM9", "--units", "1"});
    platform::Handle reopened = platform::kInvalidHandle;
    // Waiting for the link would prove little, as the old one is still there, so the open itself
    // is repeated until it succeeds.
    EXPECT_TRUE(testing::eventually(
        [&] {
            reopened = device.open(name);
            return reopened != platform::kInvalidHandle;
        },
        5s, 20ms))
        << device.lastError();
    device.close(reopened);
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
        // Cleared so that the count below covers the answer to this request alone.
        texts.clear();
        monitor.WYSLIJ_LINIE(request);
        // The answer comes within milliseconds; the patience is for a busy machine.
        ASSERT_TRUE(testing::eventually(
            [&] {
                monitor.READ_COMM(monitor.port().HCOMMDEV(), telegram::kReadLimit);
                return !texts.empty();
            },
            5s, 2ms))
            << request;
        ASSERT_EQ(texts.size(), 1u) << request;
        // The answer repeats the four characters of the request after its first two.
        EXPECT_EQ(texts[0].substr(2, 4), request);
        identifiers.push_back(*wordAt(texts[0], 1));
    }
    // Different identifiers show that two modules answered, not one module twice.
    EXPECT_NE(identifiers[0], identifiers[1]);

    // The first program still holds the name, so the second must give up by itself; run() waits
    // for its end.
    const Finished second = run({"--port", "COM12"});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("COM12 is taken by another simulator"), std::string::npos) << second.err;

    monitor.port().closePort();
    // Exit code 0 shows that the program handles the signal; being ended by it would give -1.
    EXPECT_EQ(program.stop(SIGINT), 0);
    // symlink_status does not follow the link, so a dangling one left behind would be noticed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// The truth file is there once the program serves, names every module with its cells as set, and
// is written whole once more when the program stops.
TEST(Program, keepsTheBanksTruthInTheFileItIsGiven)
{
    testing::PrivatePortDirectory directory;
    const std::string file = ::testing::TempDir() + "packsim_truth.json";
    // A file left from an earlier run would satisfy appears() before the program has written
    // anything.
    std::filesystem::remove(file);
    RunningProgram program({"--port", "COM14", "--units", "2", "--truth", file});
    ASSERT_TRUE(appears(file));

    // An ASSERT in here leaves just the lambda, not the test. The file is parsed as soon as it
    // exists, so it must be complete by the time its name appears.
    const auto check = [&file] {
        std::ifstream in(file);
        const auto truth = nlohmann::json::parse(in);
        ASSERT_EQ(truth["modules"].size(), 2u);
        // Unit 2 is the second entry, index 1. Its values are compared exactly, so the file must
        // carry enough digits to read back the same doubles.
        const Module second = numberedModule(2);
        for (std::size_t cell = 0; cell < kCellCount; ++cell) {
            EXPECT_EQ(truth["modules"][1]["cells"][cell]["resistance_milliohm"].get<double>(),
                      second.cells.resistanceMilliohm[cell]);
            EXPECT_EQ(truth["modules"][1]["cells"][cell]["capacity_percent"].get<double>(),
                      second.cells.capacityPercent[cell]);
        }
        EXPECT_EQ(truth["modules"][1]["in_bank"], true);
    };
    check();
    // Taken away while the program runs, so the second check can pass only on a file written at
    // the stop.
    std::filesystem::remove(file);
    EXPECT_EQ(program.stop(SIGTERM), 0);
    ASSERT_TRUE(std::filesystem::exists(file)) << "written once more at the stop";
    check();
    std::filesystem::remove(file);
}

TEST(Program, truthFileItCannotWriteEndsItWithStatusOneAndTheReason)
{
    testing::PrivatePortDirectory directory;
    // The folder does not exist, and the program is expected to report that instead of creating
    // it.
    const std::string file = ::testing::TempDir() + "packsim_no_such_folder/truth.json";
    const Finished finished = run({"--port", "COM15", "--units", "1", "--truth", file});
    EXPECT_EQ(finished.exitCode, 1);
    EXPECT_NE(finished.err.find("cannot write the truth file " + file + ": No such file or directory"),
              std::string::npos)
        << finished.err;
    EXPECT_FALSE(std::filesystem::exists(directory.ports() / "COM15")) << "the link is removed";
}

} // namespace
} // namespace zelk::packsim
