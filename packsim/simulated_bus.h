#pragma once
// The simulated bus on a real line: a pseudo-terminal linked under a port name, served by one
// thread that reads the programs' requests, lets the modules answer and paces the answer bytes
// at 19200 baud. This is what the packsim program runs and what tests start in-process. Every
// public call may come from any thread.

#include "packsim/bus.h"
#include "telegram/frame.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::packsim {

class PortLink;
class PseudoTerminal;

struct BusOptions {
    std::string portName = "COM1";
    BusSettings settings;
    // Receives one line for every request, answer and event, with its time since the start.
    // Called on the serving thread, outside the bus's lock; it must not block for long.
    std::function<void(const std::string& line)> log;
    // Plays an RS-485 adapter that hears its own transmission: every byte the program writes
    // comes back to it unchanged, at once, ahead of any answer.
    bool echo = false;
};

class SimulatedBus {
public:
    explicit SimulatedBus(BusOptions options = {});
    // Stops the bus if it runs.
    ~SimulatedBus();
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    // Opens a fresh pseudo-terminal, links it under the port name in the port directory and
    // starts serving. SimulatorError when the line or the name cannot be had (see PortLink).
    void start();
    // Stops serving, closes the line and removes the link. Nothing when not running.
    void stop();
    bool running() const;

    // Adds a module; returns its index.
    std::size_t addModule(const Module& module);
    std::size_t moduleCount() const;
    // A copy of the module at index as it is now (its unit number may have changed).
    Module module(std::size_t index) const;
    // Changes the module at index under the bus's lock; std::out_of_range for a bad index.
    void updateModule(std::size_t index, const std::function<void(Module&)>& change);
    // The faults asked about every module's answers.
    void setBusFaults(std::vector<FaultRule> faults);
    void setLatencyMs(double latencyMs);
    // Turns the echo of the program's own bytes on or off (see BusOptions::echo).
    void setEcho(bool echo);

    // The bank's truth as JSON (see bankTruthJson), as the modules are now.
    std::string bankTruth() const;

    // The requests seen since the start or the last clearRequests(), oldest first: the latest
    // kKeptRequests of them, so that a flooded line cannot grow the record without end.
    std::vector<SeenRequest> requests() const;
    // How many requests were seen since the start or the last clearRequests(), including those
    // no longer kept.
    std::size_t requestCount() const;
    void clearRequests();
    // Waits until requestCount() reaches count; false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // The most requests requests() gives back.
    static constexpr std::size_t kKeptRequests = 4096;
    // Answer bytes waiting for the line beyond which a further answer is dropped: four seconds
    // of wire time at 19200 baud, room for the longest answer a module can be set to give.
    static constexpr std::size_t kMostPendingBytes = 7680;
    // Characters of a request text without an end byte beyond which it is dropped as noise and
    // the assembly starts afresh; a real request is a few dozen.
    static constexpr std::size_t kLongestRequestText = 4096;

    // Closes the line as a pulled adapter would: the program's port fails from then on. The
    // link stays, dangling, so the port name never falls back to some other device.
    void hangUp();
    // After a hang-up, a fresh line under the same name; nothing when the line is up.
    void restore();
    bool hungUp() const;

    const std::string& portName() const { return options_.portName; }
    // The device the link points at now ("/dev/pts/4").
    std::string devicePath() const;
    // The link in the port directory.
    std::filesystem::path linkPath() const;

private:
    enum class Command { HangUp, Restore, Stop };
    struct ScheduledByte {
        Clock::time_point at;
        std::uint8_t value;
    };

    // The serving thread's loop; returns when told to stop.
    void serve();
    // Carries out the posted commands on the serving thread; false once told to stop.
    bool runCommands();
    // Hands a command to the serving thread and waits until it is done, rethrowing its error;
    // std::logic_error when the bus is not running.
    void post(Command command);
    // Interrupts the serving thread's wait.
    void wake() const;
    // A fresh pseudo-terminal under the port name (claiming the name the first time);
    // SimulatorError when neither can be had.
    void openLine();
    // Closes the line and forgets what was on its way; the link stays.
    void closeLine();
    // Takes the bytes waiting on the line, up to a few chunks a round, echoes them when the echo
    // is on, and handles each request they complete.
    void readRequests();
    // Writes bytes straight back to the program, ahead of anything scheduled; bytes the line
    // cannot take are counted as lost.
    void echoBack(const std::uint8_t* bytes, std::size_t count);
    // Records a request, lets the bus respond and schedules the answer's bytes.
    void handleRequest(const std::string& text, Clock::time_point now);
    // Writes every byte whose time has come; bytes the line cannot take are counted as lost.
    void sendDueBytes();
    // Hands a line to the log, if there is one, with the time since the start.
    void log(const std::string& line) const;

    BusOptions options_;
    Clock::time_point started_;

    // Everything below mutex_ is shared with the serving thread and read or changed under it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bus bus_;
    std::deque<SeenRequest> seen_;
    std::size_t seenCount_ = 0;
    std::deque<Command> commands_;
    std::uint64_t commandsPosted_ = 0;
    std::uint64_t commandsDone_ = 0;
    std::exception_ptr commandError_;
    std::string devicePath_;
    std::filesystem::path linkPath_;
    bool running_ = false;
    bool hungUp_ = false;
    bool echo_ = false;

    // Owned by the serving thread while it runs.
    std::unique_ptr<PseudoTerminal> line_;
    std::unique_ptr<PortLink> link_;
    telegram::FrameAssembler assembler_;
    std::deque<ScheduledByte> outgoing_;
    std::optional<Clock::time_point> restoreAt_;
    std::size_t bytesLost_ = 0;
    int wakeFd_ = -1;
    std::thread thread_;
};

} // namespace zelk::packsim
