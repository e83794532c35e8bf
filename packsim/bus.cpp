#include "packsim/bus.h"

#include "packsim/answers.h"
#include "packsim/live_model.h"
#include "packsim/parse.h"
#include "telegram/hex.h"

#include <cmath>
#include <map>
#include <span>

namespace zelk::packsim {
namespace {

constexpr std::size_t kShortRequestSize = 2;       // address byte and command code
constexpr std::size_t kEnumerationRequestSize = 7; // 80 80 HH LL match-word NN
constexpr std::uint16_t kAssignmentMatchWord = 0xFFFF;
constexpr std::uint8_t kIdentityCommand = protocol::code(protocol::Command::Identity);

std::string moduleName(const Module& module)
{
    const std::string id = identifierText(module.identifier);
    if (module.unit == 0)
        return "module " + id + " (unnumbered)";
    return "unit " + std::to_string(module.unit) + " (" + id + ")";
}

std::string spacedHex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (std::uint8_t b : bytes)
        text += (text.empty() ? "" : " ") + telegram::hexByte(b);
    return text;
}

// The enumeration requests name battery identifiers through a match word that says which bits
// must agree: 0xFF00 in a probe (the high byte), 0xFFFF in a number assignment (all of it). A
// module whose identifier agrees answers, whatever its unit number, so a bus can be numbered
// anew; with the full match word it first takes the unit number the request carries.
std::optional<std::vector<std::uint8_t>> enumerationAnswer(Module& module,
                                                           std::span<const std::uint8_t> request,
                                                           std::vector<std::string>& notes)
{
    const auto wanted = static_cast<std::uint16_t>(request[2] << 8 | request[3]);
    const auto matchWord = static_cast<std::uint16_t>(request[4] << 8 | request[5]);
    const std::uint8_t number = request[6];
    if ((module.identifier & matchWord) != (wanted & matchWord))
        return std::nullopt;
    if (matchWord == kAssignmentMatchWord) {
        if (number > kHighestUnit) {
            notes.push_back(moduleName(module) + " cannot take unit number " + std::to_string(number)
                            + ": it has no address byte");
            return std::nullopt;
        }
        notes.push_back(moduleName(module) + " takes unit number " + std::to_string(number));
        module.unit = number;
    }
    return answerTelegram(module, protocol::kEnumerationCommand, enumerationWords(module));
}

// What one module makes of a request: the answer telegram, or nothing. A numbered module
// answers the six monitor commands at its own address; an unnumbered one answers the identity
// request at the base address; every module takes part in enumeration. A sleeping module
// answers nothing: an identity request to it or to the base address wakes it, unanswered.
std::optional<std::vector<std::uint8_t>> moduleAnswer(Module& module,
                                                      std::span<const std::uint8_t> request,
                                                      std::vector<std::string>& notes)
{
    if (request.size() < kShortRequestSize)
        return std::nullopt;
    const std::uint8_t address = request[0];
    const std::uint8_t command = request[1];
    const bool toBase = address == protocol::kAddressBit;
    const bool toModule = module.unit != 0 && address == addressOf(module);
    const bool shortRequest = request.size() == kShortRequestSize;

    if (module.asleep) {
        if (shortRequest && command == kIdentityCommand && (toBase || toModule)) {
            module.asleep = false;
            notes.push_back(moduleName(module) + " wakes up");
        }
        return std::nullopt;
    }
    if (shortRequest && toModule) {
        const auto words = answerWords(command, module);
        if (!words)
            return std::nullopt;
        return answerTelegram(module, command, *words);
    }
    if (shortRequest && toBase && command == kIdentityCommand && module.unit == 0)
        return answerTelegram(module, command, *answerWords(command, module));
    if (request.size() == kEnumerationRequestSize && toBase && command == protocol::kEnumerationCommand)
        return enumerationAnswer(module, request, notes);
    return std::nullopt;
}

} // namespace

std::vector<TimedByte> mergeOnWire(const std::vector<Transmission>& transmissions)
{
    std::map<long, std::uint8_t> slots;
    for (const Transmission& t : transmissions) {
        const long first = std::lround(t.startMs / kByteMs);
        for (std::size_t k = 0; k < t.bytes.size(); ++k) {
            const auto [slot, isNew] = slots.try_emplace(first + static_cast<long>(k), t.bytes[k]);
            if (!isNew)
                slot->second &= t.bytes[k];
        }
    }
    std::vector<TimedByte> wire;
    wire.reserve(slots.size());
    for (const auto& [slot, value] : slots)
        wire.push_back({static_cast<double>(slot) * kByteMs, value});
    return wire;
}

Bus::Bus(BusSettings busSettings) : settings(busSettings), dice_(busSettings.seed)
{
}

void Bus::advanceLoads(Clock::time_point now)
{
    double seconds = 0.0;
    if (lastAdvance_ && now > *lastAdvance_)
        seconds = std::chrono::duration<double>(now - *lastAdvance_).count() * settings.timeScale;
    // Modules outside the bank run their own cycles; the bank moves its members together.
    for (Module& module : modules) {
        if (!inBank(settings.bank, module))
            advanceLoad(module, seconds);
    }
    advanceBank(settings.bank, bankState, modules, seconds);
    if (!lastAdvance_ || now > *lastAdvance_)
        lastAdvance_ = now;
}

Response Bus::respond(const SeenRequest& request)
{
    Response response;
    advanceLoads(request.time);
    if (request.bytes.empty() && !request.crcOk) {
        response.notes.push_back("not a frame: ignored");
        return response;
    }
    if (!request.crcOk) {
        response.notes.push_back("bad CRC: ignored");
        return response;
    }

    std::vector<Transmission> transmissions;
    for (Module& module : modules) {
        const auto telegram = moduleAnswer(module, request.bytes, response.notes);
        if (!telegram)
            continue;
        std::vector<FaultRule*> rules;
        for (auto* owned : {&faults, &module.faults}) {
            for (FaultRule& rule : *owned) {
                if (appliesTo(rule, request.bytes))
                    rules.push_back(&rule);
            }
        }
        const ShapedAnswer shaped = shapeAnswer(frameOfTelegram(*telegram),
                                                module.latencyMs.value_or(settings.latencyMs),
                                                rules, dice_);
        std::string note = moduleName(module) + " answers " + spacedHex(*telegram);
        for (const std::string& fault : shaped.applied)
            note += ", fault: " + fault;
        response.notes.push_back(std::move(note));
        if (shaped.hangUp) {
            response.hangUp = true;
            response.restoreAfterMs = shaped.restoreAfterMs;
        } else if (!shaped.dropped) {
            transmissions.push_back({shaped.startMs, shaped.bytes});
        }
    }
    if (response.hangUp) {
        response.notes.push_back("the line hangs up instead of answering");
        return response;
    }
    response.answers = transmissions.size();
    if (response.answers > 1)
        response.notes.push_back(std::to_string(response.answers) + " answers collide on the wire");
    response.wire = mergeOnWire(transmissions);
    return response;
}

} // namespace zelk::packsim
