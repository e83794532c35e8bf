#pragma once
// The logger's poller: owns the port, asks every unit in turn on its own schedule, checks each
// answer before handing it on, keeps every unit's link health and the latest decoded values,
// and outlives a port that comes and goes. It runs on the thread that calls run(); everything
// else here may be called from any thread.

#include "packlog/poller/answer_check.h"
#include "packlog/poller/bus_port.h"
#include "packlog/poller/schedule.h"
#include "packlog/poller/unit_health.h"
#include "packlog/readings/readings.h"
#include "platform/serial_device.h"
#include "telegram/frame.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::packlog {

struct PollerSettings {
    std::string portName = "COM1";
    std::vector<int> units;             // in the order they are asked, each 1 to 16
    std::uint32_t timeoutMs = 100;      // how long a request waits for its answer's end byte
    std::uint32_t staleMs = 10'000;     // a unit without an answer for longer is stale
    std::uint32_t retryMs = 2'000;      // between attempts to open a missing port
    ScheduleSettings schedule;
};

// What the poller hands out. Every hook runs on the poller's thread and may be empty.
struct PollerHooks {
    // Each answer that passed every check.
    std::function<void(const CheckedAnswer&)> answer;
    // After every sweep, with the bank as it stands.
    std::function<void(const BankSnapshot&)> sweepDone;
    // One line for the user: the port lost or back, a unit gone offline or answering again.
    std::function<void(const std::string&)> message;
    // Milliseconds since the epoch, UTC; the system clock when empty.
    std::function<TimeMs()> clock;
};

class Poller {
public:
    Poller(platform::SerialDevice& device, PollerSettings settings, PollerHooks hooks = {});
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Polls until stop(): the request on the wire is finished first. Closes the port on return.
    void run();
    // Asks run() to return; safe from any thread (not from a signal handler).
    void stop();

    // A copy of the bank as it stands, states worked out for now.
    BankSnapshot snapshot() const;

private:
    struct UnitRecord {
        UnitSnapshot values;
        UnitHealth health;
        RequestResult lastResult = RequestResult::Timeout;
    };
    enum class Outcome { Answered, Silent, Failed, PortLost };

    // One sweep over every unit; false when the port was lost during it.
    bool sweep();
    // Asks one unit for one thing and judges what came back.
    Outcome ask(std::size_t index, Command command);
    // How long the rest of an answer to command takes on the wire, once its start is in the
    // assembler; zero otherwise.
    std::chrono::steady_clock::duration restOfAnswer(Command command) const;
    // Works out, from an answer to command that has just ended, how long the unit takes to start
    // answering after a request was sent; wholeAtFirstWake says the whole answer was already
    // there when the poller first looked, so the unit may be quicker than that.
    void learnLatency(std::size_t index, Command command, std::chrono::steady_clock::time_point sent,
                      bool wholeAtFirstWake);
    // Keeps a checked answer: decoded into the unit's values, handed on; false when it does
    // not decode.
    bool keep(std::size_t index, Command command, std::vector<std::uint8_t> telegram, TimeMs at);
    void count(std::size_t index, RequestResult result);
    void tell(const std::string& line) const;
    void openPort();
    void losePort(const std::string& reason);
    // Sleeps up to milliseconds, returning early on stop().
    void pause(std::uint32_t milliseconds);
    TimeMs now() const;

    PollerSettings settings_;
    PollerHooks hooks_;
    BusPort port_;
    telegram::FrameAssembler assembler_;
    std::vector<std::uint8_t> received_;
    std::uint64_t sweeps_ = 0;
    std::string portProblem_; // what was last said about the port being unusable

    std::atomic<bool> stopping_ {false};
    std::mutex stopMutex_;
    std::condition_variable stopped_;

    mutable std::mutex mutex_; // guards what snapshot() reads
    std::vector<UnitRecord> units_;
    // Per unit, in the order of units_: its delay from request to first answer byte, once an
    // answer has shown it. Only the polling thread uses it.
    std::vector<std::optional<std::chrono::steady_clock::duration>> latencies_;
    bool portOpen_ = false;
    std::optional<double> lastSweepSeconds_;
};

} // namespace zelk::packlog
