#pragma once
// Turns the system's requests to end the program (Ctrl-C, SIGTERM and every other signal whose
// default would end the process and that can be caught; a console close on Windows) into a call
// of a stop action on an ordinary thread, so that nothing but the system's own bookkeeping
// happens at the moment the signal arrives; and SIGHUP, once a program asks for it, into a call
// of a reload action (the daemons' "read your configuration again"). One source file per system.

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

    // Makes SIGHUP call `action` (on the signals' own thread, where it may read files) instead of
    // stopping the program; an empty one makes SIGHUP stop again, once a reload under way has
    // ended. Never called on a system without SIGHUP.
    void onReload(std::function<void()> action);

private:
    // The system's side calls this on its own thread for each request.
    void stop(const std::string& signalName);
    // The system's side calls this for SIGHUP: the reload action when one is set, else a stop.
    void reloadOrStop(const std::string& signalName);

    std::mutex mutex_;
    std::function<void(const std::string&)> action_;
    std::mutex reloadMutex_; // held through a reload, so that a reset of the action waits for it
    std::function<void()> reload_;
    std::optional<std::string> signalled_; // a request that came before the action was set

    struct System; // what the system needs: the waiting thread, the console handler
    std::unique_ptr<System> system_;
};

} // namespace zelk::platform
