/*
 * Runs the packlog program as a child process and follows what it prints on standard error. The
 * constructor forks and starts a thread that appends the pipe's output to errors_ under mutex_;
 * waitForLine sleeps on printed_ until its text is there, and httpPort reads the port out of it.
 * wait() reaps the child and keeps the result in status_, by which the destructor and errorsAtEnd
 * tell whether it has ended.
 */
#include "tests/packlog/program/packlog_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace zelk::packlog::testing {

PacklogProcess::PacklogProcess(std::vector<std::string> arguments, std::string workingFolder,
                               std::vector<std::string> environment)
{
    if (workingFolder.empty())
        workingFolder = ::testing::TempDir();
    std::string program = PACKLOG_PROGRAM;
    std::vector<char*> argv {program.data()};
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Made before the fork: the child only calls what is safe after it. The variables given
    // come first, so that they win over the test's own of the same name.
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    for (char** variable = environ; *variable != nullptr; ++variable)
        envp.push_back(*variable);
    envp.push_back(nullptr);
    int pipeEnds[2];
    // Close-on-exec drops both pipe ends in the new program, while the copy on its standard error
    // stays open. With the parent's write end closed too, the reader sees the end of the pipe once
    // the child is gone.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipeEnds[1], STDERR_FILENO);
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(nothing, STDIN_FILENO);
        if (::chdir(workingFolder.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    errorPipe_ = pipeEnds[0];
    reader_ = std::thread([this] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(errorPipe_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            std::lock_guard lock(mutex_);
            errors_.append(chunk, static_cast<std::size_t>(n));
            printed_.notify_all();
        }
    });
}

PacklogProcess::~PacklogProcess()
{
    // The kill comes before the join, because the reader blocks in read() for as long as the child
    // holds the pipe open.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (reader_.joinable())
        reader_.join();
    ::close(errorPipe_);
}

void PacklogProcess::signal(int number) const
{
    ::kill(pid_, number);
}

// Empty both on time-out and when a signal killed the program; only a real exit gives a code. Once
// status_ is set, further calls return the same result without asking the system again.
std::optional<int> PacklogProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(*status_))
        return std::nullopt;
    return WEXITSTATUS(*status_);
}

bool PacklogProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Searches all the output so far, so text printed before the call is found at once.
    return printed_.wait_for(lock, timeout, [&] { return errors_.find(text) != std::string::npos; });
}

int PacklogProcess::httpPort(std::chrono::milliseconds timeout)
{
    if (!waitForLine("serving http", timeout))
        return 0;
    const std::regex serving("serving https?://[^ ]*:([0-9]+)/");
    std::smatch match;
    const std::string text = errors();
    return std::regex_search(text, match, serving) ? std::stoi(match[1]) : 0;
}

std::string PacklogProcess::errorsAtEnd()
{
    // Joined only after wait() saw the end; with the program still running this would block.
    if (status_ && reader_.joinable())
        reader_.join(); // the pipe ends with the program
    return errors();
}

std::string PacklogProcess::errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

Finished runToEnd(std::vector<std::string> arguments, std::string workingFolder)
{
    PacklogProcess process(std::move(arguments), std::move(workingFolder));
    Finished finished;
    // After a time-out the exit code is empty, err holds the output so far, and the destructor
    // kills the program.
    finished.exitCode = process.wait();
    finished.err = process.errorsAtEnd();
    return finished;
}

} // namespace zelk::packlog::testing
