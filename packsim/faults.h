#pragma once
// What can go wrong with an answer on the simulated bus, when it strikes, and what it does to the
// bytes. Every chance is drawn from one seeded generator, so a run with the same seed and the
// same requests goes wrong in the same places.

#include "packsim/errors.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packsim {

enum class FaultKind {
    Drop,      // no answer
    Corrupt,   // one byte of the frame changed, framing left intact, so the CRC no longer matches
    Truncate,  // only the first half of the frame, no end byte
    Late,      // the answer starts lateMs after the request instead of after the latency
    Duplicate, // the frame twice, back to back
    Garbage,   // garbageBytes bytes that are no frame bytes follow the frame
    HangUp,    // the line is closed instead of answering
};

// One fault and the answers it strikes: every Nth answer it is asked about, each with the given
// probability. A bus-wide rule is asked about every module's answers, a module's rule only about
// that module's.
struct FaultRule {
    FaultKind kind = FaultKind::Drop;
    double probability = 1.0;
    std::uint32_t every = 1;
    double lateMs = 150.0;
    std::uint32_t garbageBytes = 4;
    double restoreAfterMs = 2000.0; // hang-up: the line returns after this; 0 keeps it down
    std::uint64_t asked = 0;        // answers this rule has been asked about so far
    // Only answers to this command code are asked about (a module mute for measurements alone);
    // every command's when unset.
    std::optional<std::uint8_t> command = std::nullopt;
};

// The name of a fault kind as the command line writes it ("drop", "hangup", ...).
std::string_view faultName(FaultKind kind);

// Whether the rule is asked about answers to the request whose telegram is request.
bool appliesTo(const FaultRule& rule, const std::vector<std::uint8_t>& request);

// A fault as written on the command line or in a scenario file: KIND[:KEY=VALUE,...] with the
// keys p (probability 0..1), every (N >= 1), ms (late), bytes (garbage, 1..64), for (hang-up, ms),
// command (the hexadecimal code of the one command whose answers it strikes) and module (battery
// identifier the rule belongs to; the whole bus without it).
struct WrittenFault {
    FaultRule rule;
    std::optional<std::uint16_t> module;
};

// The fault a text describes; SetupError naming the part that is wrong.
WrittenFault parseFault(std::string_view text);

// The seeded source of every chance the bus takes.
class FaultDice {
public:
    explicit FaultDice(std::uint64_t seed) : engine_(seed) {}
    // A number from 0 (included) to 1 (excluded).
    double uniform();
    // A whole number from 0 to count - 1; count must be at least 1.
    std::uint32_t below(std::uint32_t count);

private:
    std::mt19937_64 engine_;
};

// An answer after the faults had their say.
struct ShapedAnswer {
    bool dropped = false;        // nothing goes on the wire
    bool hangUp = false;         // the line is to be closed instead
    double restoreAfterMs = 0.0; // with hangUp
    double startMs = 0.0;        // when the first byte leaves, after the request's end byte
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> applied; // names of the faults that struck
};

// Asks every rule, in order, whether it strikes this answer (each rule counts the question),
// then shapes the frame: drop and hang-up win over everything; otherwise corrupt, truncate,
// duplicate and garbage apply in that order, and late moves the start.
ShapedAnswer shapeAnswer(const std::vector<std::uint8_t>& frame, double latencyMs,
                         const std::vector<FaultRule*>& rules, FaultDice& dice);

} // namespace zelk::packsim
