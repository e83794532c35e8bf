#include "telegram/crc8.h"

#include <array>

namespace zelk::telegram {
namespace {

constexpr std::uint8_t kReflectedPolynomial = 0x8C;

// The CRC of a single byte, shifted out bit by bit.
constexpr std::uint8_t crcOfByte(std::uint8_t value)
{
    for (int bit = 0; bit < 8; ++bit)
        value = static_cast<std::uint8_t>((value & 1) != 0 ? (value >> 1) ^ kReflectedPolynomial
                                                            : value >> 1);
    return value;
}

// The CRC is linear in its input byte, so the table entry of any byte is the XOR of the entries
// of its set bits: eight entries stand in for the usual 256.
constexpr std::array<std::uint8_t, 8> kSingleBitEntries = [] {
    std::array<std::uint8_t, 8> entries {};
    for (int bit = 0; bit < 8; ++bit)
        entries[static_cast<std::size_t>(bit)] = crcOfByte(static_cast<std::uint8_t>(1u << bit));
    return entries;
}();

} // namespace

std::uint8_t CRC(std::uint8_t CRC_START, std::uint8_t DATA)
{
    const unsigned x = CRC_START ^ DATA;
    std::uint8_t result = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((x >> bit) & 1u)
            result ^= kSingleBitEntries[bit];
    }
    return result;
}

std::uint8_t crc8(std::span<const std::uint8_t> bytes)
{
    std::uint8_t sum = 0;
    for (std::uint8_t byte : bytes)
        sum = CRC(sum, byte);
    return sum;
}

} // namespace zelk::telegram
