#pragma once
// Turns the system's requests to end the program (Ctrl-C, SIGTERM and every other signal whose
// default would end the process and that can be caught; a console close on Windows) into a call
// of a stop action on an ordinary thread, so that nothing but the system's own bookkeeping
// happens at the moment the signal arrives. One source file per system.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::platform {

class StopSignals {
public:
    // Must be made before any other thread starts: on POSIX every later thread then blocks the
    // signals and only the one this starts takes them. Broken pipes are ignored from here on, so
    // that a peer that goes away costs a write an error, not the program.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Sets what a stop request does; it is told the signal's name ("SIGTERM"). Runs it at once
    // when a request came already, before the action was set.
    void onStop(std::function<void(const std::string& signalName)> action);

private:
    // The system's side calls this on its own thread for each request.
    void stop(const std::string& signalName);

    std::mutex mutex_;
    std::function<void(const std::string&)> action_;
    std::optional<std::string> signalled_; // a request that came before the action was set

    struct System; // what the system needs: the waiting thread, the console handler
    std::unique_ptr<System> system_;
};

} // namespace zelk::platform
