/*
 * Checks the step CRC() against a separately computed table for all 65536 pairs of start value and
 * data byte, then crc8() over whole byte strings with known results.
 */
#include "telegram/crc8.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace zelk::telegram {
namespace {

// The usual table of the 1-Wire CRC, built bit by bit, to hold the table-free step against.
std::array<std::uint8_t, 256> referenceTable()
{
    std::array<std::uint8_t, 256> table {};
    for (unsigned i = 0; i < 256; ++i) {
        // For i = 1 the eight steps give 8C, 46, 23, 9D, C2, 61, BC, 5E, so table[1] is 0x5E.
        unsigned crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
        table[i] = static_cast<std::uint8_t>(crc);
    }
    return table;
}

TEST(Crc8, everyStepEqualsTheTableEntryOfTheXor)
{
    const auto table = referenceTable();
    for (unsigned start = 0; start < 256; ++start) {
        for (unsigned data = 0; data < 256; ++data) {
            const auto s = static_cast<std::uint8_t>(start);
            const auto d = static_cast<std::uint8_t>(data);
            // The index stays within 0 to 255 since both operands are bytes. ASSERT ends the test
            // at the first mismatch instead of reporting thousands.
            ASSERT_EQ(CRC(s, d), table[s ^ d]) << "start " << start << " data " << data;
            ASSERT_EQ(CRC(s, d), CRC(d, s));
        }
    }
}

TEST(Crc8, knownValues)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint8_t crc;
    };
    const std::string_view check = "123456789";
    const Case cases[] = {
        {"check value over 123456789", {check.begin(), check.end()}, 0xA1},
        {"empty", {}, 0x00},
        {"request 8101", {0x81, 0x01}, 0xB5},
        {"10 AC", {0x10, 0xAC}, 0xE0},
        {"07 08 gives a start byte", {0x07, 0x08}, 0xAC},
        {"AB", {0xAB}, 0x8F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crc8(c.bytes), c.crc);
    }
}

} // namespace
} // namespace zelk::telegram
