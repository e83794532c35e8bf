#pragma once
// Telegram texts: one pair of hexadecimal digits per byte.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::telegram {

// The value of one hexadecimal digit (0-9, A-F, a-f), or -1 for any other character.
int hexDigitValue(char digit);

// Two upper-case hexadecimal digits for value, with a leading zero where needed.
std::string hexByte(std::uint8_t value);

// The byte written by the two characters of pair; ConversionError naming the pair when either
// is not a hexadecimal digit.
std::uint8_t parseHexPair(std::string_view pair);

// The telegram text of bytes, upper-case.
std::string toHexText(std::span<const std::uint8_t> bytes);

// The bytes of a telegram text, pairs taken from the first character; an unpaired last digit is
// ignored and a pair that is not hexadecimal raises ConversionError.
std::vector<std::uint8_t> fromHexText(std::string_view text);

} // namespace zelk::telegram
