/*
 * Turns written fault descriptions into rules and applies the rules that strike to an answer.
 * parseFault settles the kind first, then looks up each option in a table whose readers fill in
 * the rule; bad text ends in a SetupError. shapeAnswer asks each rule it is given, then builds the
 * outcome from those that struck. It does not look at a rule's command, so that choice has to be
 * made with appliesTo beforehand. The rules' counters and the dice carry over between answers, so
 * the order of rules and draws decides what a seed reproduces.
 */
#include "packsim/faults.h"

#include "packsim/answers.h"
#include "packsim/parse.h"
#include "telegram/frame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace zelk::packsim {
namespace {

// Read in both directions, by text in faultKindNamed and by kind in faultName, so a new FaultKind
// needs an entry here or its name comes out as "?".
constexpr std::array<std::pair<FaultKind, std::string_view>, 7> kFaultNames {{
    {FaultKind::Drop, "drop"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::Late, "late"},
    {FaultKind::Duplicate, "duplicate"},
    {FaultKind::Garbage, "garbage"},
    {FaultKind::HangUp, "hangup"},
}};

using telegram::kEndByte;
using telegram::kEscapeByte;
using telegram::kStartByte;

bool isFramingByte(std::uint8_t b)
{
    return b == kStartByte || b == kEndByte || b == kEscapeByte;
}

// One KEY=VALUE of a written fault, put into written.
using KeyReader = void (*)(std::string_view value, WrittenFault& written);

// One row of the option table; read is a plain function pointer, so the lambdas in kFaultKeys
// cannot capture anything.
struct FaultKey {
    std::string_view name;
    std::optional<FaultKind> only; // the one kind the key belongs to; nothing: every kind
    KeyReader read;
};

// The command codes a module answers, as a fault's command= names them: the polling commands and
// the address tool's enumeration.
constexpr auto kAnsweredCommands = [] {
    std::array<std::uint8_t, protocol::kCommands.size() + 1> codes {};
    for (std::size_t i = 0; i < protocol::kCommands.size(); ++i)
        codes[i] = protocol::code(protocol::kCommands[i]);
    codes.back() = protocol::kEnumerationCommand;
    return codes;
}();

// A command code as the help and the log write it: two hexadecimal digits ("04"), or "0x04".
std::uint8_t parseCommandCode(std::string_view text)
{
    // One prefix at most is removed, so "0x04", "04" and "4" all give 4.
    const std::string_view digits = text.starts_with("0x") || text.starts_with("0X") ? text.substr(2) : text;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    const bool known = std::find(kAnsweredCommands.begin(), kAnsweredCommands.end(), value) != kAnsweredCommands.end();
    // The digits have to be used up entirely: for "4g" parsing stops at the g, end falls short and
    // the text is refused.
    if (digits.empty() || digits.size() > 2 || error != std::errc() || end != digits.data() + digits.size() || !known)
        throw SetupError("command '" + std::string(text) + "' is not one the modules answer (01, 03, 04, 20, 21, 22, 80)");
    return static_cast<std::uint8_t>(value);
}

const std::array<FaultKey, 7> kFaultKeys {{
    {"p", std::nullopt, [](std::string_view v, WrittenFault& s) {
         s.rule.probability = parseDecimal(v, 0.0, 1.0, "probability");
     }},
    {"every", std::nullopt, [](std::string_view v, WrittenFault& s) {
         // The lower bound of 1 matters because strikes takes the count modulo every, which is
         // undefined for 0.
         s.rule.every = static_cast<std::uint32_t>(parseWhole(v, 1, 1000000, "every"));
     }},
    {"ms", FaultKind::Late, [](std::string_view v, WrittenFault& s) {
         s.rule.lateMs = parseDecimal(v, 0.0, 60000.0, "late time (ms)");
     }},
    {"bytes", FaultKind::Garbage, [](std::string_view v, WrittenFault& s) {
         s.rule.garbageBytes = static_cast<std::uint32_t>(parseWhole(v, 1, 64, "garbage byte count"));
     }},
    {"for", FaultKind::HangUp, [](std::string_view v, WrittenFault& s) {
         s.rule.restoreAfterMs = parseDecimal(v, 0.0, 3600000.0, "hang-up time (ms)");
     }},
    {"command", std::nullopt, [](std::string_view v, WrittenFault& s) { s.rule.command = parseCommandCode(v); }},
    {"module", std::nullopt, [](std::string_view v, WrittenFault& s) { s.module = parseIdentifier(v); }},
}};

bool belongsTo(const FaultKey& key, FaultKind kind)
{
    return !key.only || *key.only == kind;
}

// The keys a kind takes, for messages: "p, every, ms, command, module".
std::string keysOf(FaultKind kind)
{
    std::string names;
    for (const FaultKey& key : kFaultKeys) {
        if (belongsTo(key, kind))
            names += (names.empty() ? "" : ", ") + std::string(key.name);
    }
    return names;
}

FaultKind faultKindNamed(std::string_view name)
{
    for (const auto& [kind, text] : kFaultNames) {
        if (text == name)
            return kind;
    }
    std::string known;
    for (const auto& [kind, text] : kFaultNames)
        known += (known.empty() ? "" : ", ") + std::string(text);
    throw SetupError("unknown fault '" + std::string(name) + "' (known: " + known + ")");
}

// Needs written.rule.kind to be set already, since the kind decides which keys are allowed. A key
// given twice is read twice, and the last value stays.
void readKey(std::string_view assignment, WrittenFault& written)
{
    const std::size_t equals = assignment.find('=');
    // Without an equals sign this is the whole text, so a bare "ms" is still recognised: for late
    // it lacks a value, for drop it does not belong.
    const std::string_view key = assignment.substr(0, equals);
    const FaultKind kind = written.rule.kind;
    for (const FaultKey& known : kFaultKeys) {
        if (known.name != key)
            continue;
        if (!belongsTo(known, kind)) {
            throw SetupError("fault option '" + std::string(key) + "' does not belong to '"
                             + std::string(faultName(kind)) + "' (it takes " + keysOf(kind) + ")");
        }
        if (equals == std::string_view::npos)
            throw SetupError("fault option '" + std::string(key) + "' needs a value (" + std::string(key) + "=...)");
        known.read(assignment.substr(equals + 1), written);
        return;
    }
    throw SetupError("unknown fault option '" + std::string(key) + "' for '" + std::string(faultName(kind))
                     + "' (it takes " + keysOf(kind) + ")");
}

bool strikes(FaultRule& rule, FaultDice& dice)
{
    // Counted before the test, so with every = 3 the rule can strike the 3rd, 6th and 9th answers.
    // The count moves on even when the dice then spare the answer.
    ++rule.asked;
    if (rule.asked % rule.every != 0)
        return false;
    // A certain rule takes no draw, so it does not shift the chances of the rules asked after it.
    // A probability of 0 never strikes, as no draw is below 0.
    return rule.probability >= 1.0 || dice.uniform() < rule.probability;
}

// Changes one bit of one data byte: never a framing byte, an escape or the byte after an escape,
// and never into a framing byte, so the frame keeps its shape and only its CRC stops matching.
void corruptOneByte(std::vector<std::uint8_t>& frame, FaultDice& dice)
{
    std::vector<std::size_t> candidates;
    // Leaves out the first and last byte, which delimit the frame. Writing i + 1 on the left keeps
    // an empty frame from wrapping the unsigned size.
    for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
        if (frame[i] != kEscapeByte && frame[i - 1] != kEscapeByte && !isFramingByte(frame[i]))
            candidates.push_back(i);
    }
    if (candidates.empty())
        return;
    const std::size_t at = candidates[dice.below(static_cast<std::uint32_t>(candidates.size()))];
    const std::uint32_t firstBit = dice.below(8);
    // Each flip gives a different value and only three values are framing bytes, so at least five
    // of the eight bits will do. From firstBit 6 the order is 6, 7, 0, 1 and so on.
    for (std::uint32_t n = 0; n < 8; ++n) {
        const auto changed = static_cast<std::uint8_t>(frame[at] ^ (1u << ((firstBit + n) % 8)));
        if (!isFramingByte(changed)) {
            frame[at] = changed;
            return;
        }
    }
}

void appendGarbage(std::vector<std::uint8_t>& bytes, std::uint32_t count, FaultDice& dice)
{
    for (std::uint32_t n = 0; n < count; ++n) {
        std::uint8_t b = 0;
        // Rejected bytes are drawn again, so the dice may move on by more than count draws.
        do {
            b = static_cast<std::uint8_t>(dice.below(256));
        } while (isFramingByte(b));
        bytes.push_back(b);
    }
}

} // namespace

std::string_view faultName(FaultKind kind)
{
    for (const auto& [k, text] : kFaultNames) {
        if (k == kind)
            return text;
    }
    return "?";
}

bool appliesTo(const FaultRule& rule, const std::vector<std::uint8_t>& request)
{
    constexpr std::size_t kCommandAt = 1; // after the address byte
    // A request too short to hold a command matches only rules without one; the size test must
    // precede the indexing.
    return !rule.command || (request.size() > kCommandAt && request[kCommandAt] == *rule.command);
}

WrittenFault parseFault(std::string_view text)
{
    const std::size_t colon = text.find(':');
    WrittenFault written;
    written.rule.kind = faultKindNamed(text.substr(0, colon));
    // A bare kind keeps the FaultRule defaults: "drop" strikes every answer, with probability 1
    // and every 1.
    if (colon == std::string_view::npos)
        return written;
    for (std::string_view assignment : splitOn(text.substr(colon + 1), ','))
        readKey(assignment, written);
    return written;
}

double FaultDice::uniform()
{
    // The top 53 bits as a fraction: the same sequence from every standard library.
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

std::uint32_t FaultDice::below(std::uint32_t count)
{
    // Uses the raw engine output because the algorithms of the standard distributions differ
    // between libraries. An output of 1000 with count 256 gives 232.
    return static_cast<std::uint32_t>(engine_() % count);
}

ShapedAnswer shapeAnswer(const std::vector<std::uint8_t>& frame, double latencyMs,
                         const std::vector<FaultRule*>& rules, FaultDice& dice)
{
    ShapedAnswer answer;
    answer.startMs = latencyMs;
    std::vector<const FaultRule*> struck;
    // All rules are asked before any takes effect, so counters and chance draws advance even when
    // a hang-up or drop makes the others pointless.
    for (FaultRule* rule : rules) {
        if (strikes(*rule, dice)) {
            struck.push_back(rule);
            answer.applied.emplace_back(faultName(rule->kind));
        }
    }
    // The first struck rule of a kind supplies the settings: if late rules of 100 and 300 ms both
    // strike, 100 is used, though both are listed in applied.
    const auto find = [&struck](FaultKind kind) -> const FaultRule* {
        for (const FaultRule* rule : struck) {
            if (rule->kind == kind)
                return rule;
        }
        return nullptr;
    };

    if (const FaultRule* hangUp = find(FaultKind::HangUp)) {
        answer.hangUp = true;
        answer.restoreAfterMs = hangUp->restoreAfterMs;
        return answer;
    }
    if (find(FaultKind::Drop) != nullptr) {
        answer.dropped = true;
        return answer;
    }
    answer.bytes = frame;
    if (find(FaultKind::Corrupt) != nullptr)
        corruptOneByte(answer.bytes, dice);
    // An 11-byte frame keeps 5 bytes, and a single byte stays. Cutting before duplicating makes
    // both copies short.
    if (find(FaultKind::Truncate) != nullptr)
        answer.bytes.resize(std::max<std::size_t>(1, answer.bytes.size() / 2));
    if (find(FaultKind::Duplicate) != nullptr) {
        // The copy is needed because a vector must not insert a range of its own elements into
        // itself.
        const std::vector<std::uint8_t> once = answer.bytes;
        answer.bytes.insert(answer.bytes.end(), once.begin(), once.end());
    }
    if (const FaultRule* garbage = find(FaultKind::Garbage))
        appendGarbage(answer.bytes, garbage->garbageBytes, dice);
    // Replaces the latency instead of adding to it: 150 ms late with a latency of 20 starts at
    // 150.
    if (const FaultRule* late = find(FaultKind::Late))
        answer.startMs = late->lateMs;
    return answer;
}

} // namespace zelk::packsim
