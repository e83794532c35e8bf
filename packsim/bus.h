#pragma once
// The simulated bus without its line: the modules on it, what each request makes them do, and
// the bytes that go back on the wire and when. No I/O and no clock of its own, so tests can
// drive it request by request.

#include "packsim/bank_model.h"
#include "packsim/faults.h"
#include "packsim/module.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::packsim {

using Clock = std::chrono::steady_clock;

// One byte at 19200 baud with 8 data bits, no parity and one stop bit: ten bit times.
inline constexpr double kByteMs = 10.0 * 1000.0 / 19200.0;

// A request as the simulator received it.
struct SeenRequest {
    std::string text;                // as reassembled: "AC", the pairs, the CRC's pair, "AD"
    std::vector<std::uint8_t> bytes; // the telegram's bytes without the CRC; empty when no frame
    bool crcOk = false;
    Clock::time_point time;          // when its end byte was read
    std::size_t answers = 0;         // modules whose answer went on the wire
};

// One module's answer on its way: when it starts, after the request's end byte, and its bytes.
struct Transmission {
    double startMs = 0.0;
    std::vector<std::uint8_t> bytes;
};

// A byte on the wire, atMs after the request's end byte.
struct TimedByte {
    double atMs = 0.0;
    std::uint8_t value = 0;
};

// What goes on the wire when several modules talk at once. Each byte takes the next byte slot
// of the line (kByteMs) after its transmission's start; bytes that meet in one slot combine as
// on a line where a low bit wins over a high one (bitwise AND), so overlapping answers arrive
// mangled into one stream. Slots are counted from the moment of the request, so answers with
// different latencies overlap only where they really meet.
std::vector<TimedByte> mergeOnWire(const std::vector<Transmission>& transmissions);

struct BusSettings {
    double latencyMs = 5.0;  // from a request's end byte to the answer's first byte
    std::uint64_t seed = 1;  // of every chance the faults take
    double timeScale = 1.0;  // simulated seconds per real second for live modules
    BankProfile bank;        // how the live modules share one load
};

// What one request made happen.
struct Response {
    std::vector<TimedByte> wire;
    std::size_t answers = 0;      // modules whose answer went on the wire
    bool hangUp = false;          // a fault asks for the line to be closed
    double restoreAfterMs = 0.0;  // with hangUp: when the line returns (0: not by itself)
    std::vector<std::string> notes; // what happened, one line each, for the log
};

class Bus {
public:
    explicit Bus(BusSettings busSettings = {});

    // Moves the live modules on to the request's time, then lets every module answer the
    // request as it would on a real bus (see bus.cpp for the rules). A request whose CRC does
    // not match, or that is no frame, is ignored.
    Response respond(const SeenRequest& request);

    BusSettings settings;
    std::vector<Module> modules;
    std::vector<FaultRule> faults; // asked about every module's answers
    BankState bankState;           // where the bank is in its profile

private:
    void advanceLoads(Clock::time_point now);

    FaultDice dice_;
    std::optional<Clock::time_point> lastAdvance_;
};

} // namespace zelk::packsim
