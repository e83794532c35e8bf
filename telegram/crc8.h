#pragma once
// The Dallas/Maxim 1-Wire CRC-8 that protects every telegram: reflected polynomial 0x8C,
// initial value 0, no final inversion. Check value over "123456789": 0xA1.

#include <cstdint>
#include <span>

namespace zelk::telegram {

// One step of the CRC: the CRC after DATA, given the CRC so far. Only CRC_START xor DATA
// matters, so the order of the arguments does not.
std::uint8_t CRC(std::uint8_t CRC_START, std::uint8_t DATA);

// The CRC of a whole byte sequence, starting from 0.
std::uint8_t crc8(std::span<const std::uint8_t> bytes);

} // namespace zelk::telegram
