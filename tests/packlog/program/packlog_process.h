#pragma once
// The packlog program run as people run it: a child process with its own arguments, its stderr
// collected line by line, its HTTP port read from what it prints.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zelk::packlog::testing {

class PacklogProcess {
public:
    // Starts PACKLOG_PROGRAM with the arguments, in the given working folder (the test's own
    // temporary folder when empty), with the variables of environment ("NAME=value") added to
    // the test's own.
    explicit PacklogProcess(std::vector<std::string> arguments, std::string workingFolder = {},
                            std::vector<std::string> environment = {});
    // Kills the program if it still runs.
    ~PacklogProcess();
    PacklogProcess(const PacklogProcess&) = delete;
    PacklogProcess& operator=(const PacklogProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // Waits for the program to end: its exit status, or nothing when it did not exit normally
    // (killed) or still runs after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until a line containing text has been printed; false after the time-out.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The port from the "serving http://ADDRESS:PORT/" (or https) line; 0 when it never came.
    int httpPort(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything printed on stderr so far.
    std::string errors() const;
    // After wait() saw the end: everything the program printed, to its last byte.
    std::string errorsAtEnd();

private:
    pid_t pid_ = -1;
    int errorPipe_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable printed_;
    std::string errors_;
    std::thread reader_;
};

// Everything a one-shot run printed and its exit status.
struct Finished {
    std::optional<int> exitCode;
    std::string err;
};
Finished runToEnd(std::vector<std::string> arguments, std::string workingFolder = {});

} // namespace zelk::packlog::testing
