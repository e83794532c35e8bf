#pragma once
// The logger's poller: owns the port, asks every unit in turn on its own schedule, checks each
// answer before handing it on, keeps every unit's link health and the latest decoded values,
// and outlives a port that comes and goes. It runs on the thread that calls run(); everything
// else here may be called from any thread.

#include "packlog/insight/energy.h"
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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace zelk::packlog {

struct PollerSettings {
    std::string portName = "COM1";
    std::vector<int> units;             // in the order they are asked, each 1 to 16
    std::uint32_t timeoutMs = 100;      // how long a request waits for its answer's end byte
    // A unit without a good measurement answer for longer is offline (it is stale from its first
    // missed sweep); answers further apart are not bridged by the energy totals either.
    std::uint32_t offlineMs = 30'000;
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
    // A unit's link state went from one to the other at the time given: to online, stale or
    // offline (never back to not present). Told once the change is seen, after its message.
    std::function<void(int unit, UnitState from, UnitState to, TimeMs at)> stateChanged;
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

    // What is known from before this run: the units that have answered since the database began
    // (members: offline, not "not present", until they answer) and their energy totals so far.
    // Before run(); nothing is told of these states.
    void restore(const std::set<int>& members, const std::map<int, EnergyTotals>& energy);

    // A copy of the bank as it stands, states worked out for now.
    BankSnapshot snapshot() const;

private:
    struct UnitRecord {
        UnitSnapshot values;
        UnitHealth health;
        // How its last measurement request ended: the reason given when it goes offline.
        RequestResult lastMeasurement = RequestResult::Timeout;
        EnergyIntegrator energy;
        // The state last told through the hooks.
        UnitState told = UnitState::NotPresent;
    };
    enum class Outcome { Answered, Silent, Failed, PortLost };
    // A request as the line's frames are matched to it: every frame belongs to the request that
    // was the latest when the frame's start byte came.
    struct SentRequest {
        std::size_t index = 0; // of the unit in units_
        Request request;
        bool awaited = true;   // its answer is still waited for
    };

    // Goes on with the sweep from the unit it stopped at; false when the port was lost, and the
    // next call goes on with the unit after the one that was being asked.
    bool sweep();
    // Ends a sweep: every unit's health, the sweep's figures, the hook.
    void endSweep();
    // The unit's measurement request in this sweep failed.
    void missSweep(std::size_t index);
    // Works out every unit's state now and tells each change: a line for the user where it
    // deserves one, and the hook.
    void checkStates();
    // The line for a unit whose state becomes to; empty when the change is not worth one.
    std::string stateLine(const UnitRecord& record, UnitState from, UnitState to) const;
    // Asks one unit for one thing and judges what came back.
    Outcome ask(std::size_t index, Command command);
    // Takes one received byte; at a frame's end, judges the frame against the request it belongs
    // to and counts it when it is refused. Returns what the frame was to the request still waited
    // for: Answered (not counted yet; its telegram left in telegram), CrcError or Mismatch
    // (counted); nothing when it was none of its business.
    std::optional<RequestResult> takeByte(std::uint8_t byte, std::vector<std::uint8_t>& telegram);
    // Takes the bytes that came after the latest request's wait ended (a repeated or late answer):
    // each frame they finish is counted against the request it belongs to, never kept.
    void takeStrayBytes(std::span<const std::uint8_t> bytes);
    // Forgets every frame in progress and every request: the line was opened afresh.
    void resetLine();
    // Keeps how a measurement request ended, for the message when the unit goes offline.
    void noteMeasurementResult(std::size_t index, Command command, RequestResult result);
    // How long the rest of an answer to command takes on the wire, once a frame that began during
    // the request's wait is in the assembler; zero otherwise.
    std::chrono::steady_clock::duration restOfAnswer(Command command) const;
    // Works out, from an answer to command that has just ended, how long the unit takes to start
    // answering after a request was sent; wholeAtFirstWake says the whole answer was already
    // there when the poller first looked, so the unit may be quicker than that.
    void learnLatency(std::size_t index, Command command, std::chrono::steady_clock::time_point sent,
                      bool wholeAtFirstWake);
    // Keeps a checked answer: decoded into the unit's values, handed on; false when it does
    // not decode.
    bool acceptAnswer(std::size_t index, Command command, std::vector<std::uint8_t> telegram, TimeMs at);
    void count(std::size_t index, RequestResult result);
    // Hands a line for people (a unit online or offline, the port lost) to the message hook.
    void sayLine(const std::string& line) const;
    void openPort();
    void losePort(const std::string& reason);
    // Sleeps up to milliseconds, returning early on stop().
    void pause(std::uint32_t milliseconds);
    TimeMs now() const;

    PollerSettings settings_;
    PollerHooks hooks_;
    BusPort port_;
    // The line's frames are assembled across requests, so that a frame still arriving when the
    // next request goes out is heard whole rather than as a damaged tail.
    telegram::FrameAssembler assembler_;
    std::optional<SentRequest> latest_;     // the latest request sent on this line
    std::optional<SentRequest> frameOwner_; // the request the frame in progress belongs to
    // The frame in progress is no request's to count: its head was judged already at a time-out,
    // or it began before the first request on this line.
    bool unowned_ = true;
    std::vector<std::uint8_t> received_;
    std::size_t nextUnit_ = 0; // where the sweep goes on, in units_
    std::chrono::steady_clock::duration sweepTime_ {}; // time spent polling in the sweep so far, outages left out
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
