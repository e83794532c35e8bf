/*
 * Converts between bytes and hexadecimal digits; the whole-text functions go through the
 * single-byte ones, which alone judge digits.
 */
#include "telegram/hex.h"

#include "platform/errors.h"

namespace zelk::telegram {

int hexDigitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

std::string hexByte(std::uint8_t value)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // 0xAC gives indices 10 and 12, hence "AC".
    return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

std::uint8_t parseHexPair(std::string_view pair)
{
    // Checking the size first keeps the indexing within pair.
    const int high = pair.size() == 2 ? hexDigitValue(pair[0]) : -1;
    const int low = pair.size() == 2 ? hexDigitValue(pair[1]) : -1;
    if (high < 0 || low < 0)
        throw ConversionError(std::string(pair));
    // Two digits reach at most 15 * 16 + 15 = 255, so the cast loses nothing.
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string toHexText(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes)
        text += hexByte(byte);
    return text;
}

std::vector<std::uint8_t> fromHexText(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Adding to i, not subtracting from size(), avoids wrap-around on empty text; "ABC" yields
    // only 0xAB.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(parseHexPair(text.substr(i, 2)));
    return bytes;
}

} // namespace zelk::telegram
