#pragma once
// What a module says: the command codes it knows, the words of each answer in the order the
// monitor reads them, and the answer telegram around them.

#include "packsim/module.h"
#include "protocol/commands.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::packsim {

// The highest unit number a module can take: the highest that still has an address byte.
inline constexpr std::uint8_t kHighestUnit = protocol::kHighestAddressableUnit;

// A value in steps of step (0.1 for tenths) as an unsigned word: rounded, held to 0..65535.
std::uint16_t unsignedWord(double value, double step);

// A value in steps of step as a signed word in two's complement: rounded, held to
// -32768..32767 (-12.3 in tenths is 0xFF85).
std::uint16_t signedWord(double value, double step);

// The data words a module answers a monitor command with, or nothing for a command that is not
// one of the six the monitor sends.
std::optional<std::vector<std::uint16_t>> answerWords(std::uint8_t command, const Module& module);

// The words of an answer to an enumeration probe or a number assignment: the battery identifier
// and the module's unit number.
std::vector<std::uint16_t> enumerationWords(const Module& module);

// The address byte of a module: the address bit plus its unit number.
std::uint8_t addressOf(const Module& module);

// An answer telegram: the module's address byte, the command code, each word high byte first,
// then the module's extra zero words.
std::vector<std::uint8_t> answerTelegram(const Module& module, std::uint8_t command,
                                         const std::vector<std::uint16_t>& words);

// The wire frame of telegram bytes, as every frame on the bus is written.
std::vector<std::uint8_t> frameOfTelegram(std::span<const std::uint8_t> telegram);

} // namespace zelk::packsim
