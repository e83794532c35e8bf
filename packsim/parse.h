#pragma once
// Reading the values people write on the command line and in scenario files. Every failure is a
// SetupError that names the value and says what was expected.

#include "packsim/faults.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packsim {

// A whole number written in decimal or as 0x followed by hexadecimal digits, from min to max.
// what names the value in the error ("unit number").
std::int64_t parseWhole(std::string_view text, std::int64_t min, std::int64_t max,
                        std::string_view what);

// A decimal number with a point ("-12.3"), from min to max.
double parseDecimal(std::string_view text, double min, double max, std::string_view what);

// A battery identifier, 0 to 65535 (0xFFFF).
std::uint16_t parseIdentifier(std::string_view text);

// A port name the programs offer, COM1 to COM99.
std::string parsePortName(std::string_view text);

// "yes"/"on"/"true"/"1" or "no"/"off"/"false"/"0".
bool parseSwitch(std::string_view text, std::string_view what);

// The pieces of text between separators; empty pieces are kept.
std::vector<std::string_view> splitOn(std::string_view text, char separator);

// The words of a line, separated by blanks or tabs.
std::vector<std::string_view> wordsOf(std::string_view line);

// Four hexadecimal digits with the 0x prefix, as identifiers are shown.
std::string identifierText(std::uint16_t identifier);

} // namespace zelk::packsim
