#pragma once
// Helpers for tests that look at the whole telemetry store: a store whose every slot holds a
// value no answer carries, so a test sees what an operation touched, and a comparison of two
// stores that names the field and slot that differ.

#include "packview/telemetry/telemetry_store.h"
#include "telegram/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::packview::testing {

inline constexpr std::int32_t kOldInteger = -7;
inline constexpr double kOldFloat = -7.5;
inline const std::string kOldIdentifier = "old";

inline TelemetryStore storeOfOldValues()
{
    TelemetryStore store;
    for (const auto& [name, field] : kFloatFields)
        (store.*field).fill(kOldFloat);
    for (const auto& [name, field] : kIntegerFields)
        (store.*field).fill(kOldInteger);
    store.ID_BAT.fill(kOldIdentifier);
    return store;
}

// Scaled words are products such as 257 x 0.1, which differ from the decimal literal in the last
// bits; anything a user could see differs by far more.
inline constexpr double kFloatTolerance = 1e-9;

inline void expectSameStore(const TelemetryStore& actual, const TelemetryStore& expected)
{
    for (std::size_t slot = 0; slot < kUnitSlots; ++slot) {
        for (const auto& [name, field] : kFloatFields)
            EXPECT_NEAR((actual.*field)[slot], (expected.*field)[slot], kFloatTolerance)
                << name << "[" << slot << "]";
        for (const auto& [name, field] : kIntegerFields)
            EXPECT_EQ((actual.*field)[slot], (expected.*field)[slot]) << name << "[" << slot << "]";
        EXPECT_EQ(actual.ID_BAT[slot], expected.ID_BAT[slot]) << "ID_BAT[" << slot << "]";
    }
}

// The data words as a telegram's hexadecimal text, high byte first.
inline std::string wordsText(const std::vector<std::uint16_t>& words)
{
    std::string text;
    for (std::uint16_t word : words)
        text += telegram::hexByte(static_cast<std::uint8_t>(word >> 8))
                + telegram::hexByte(static_cast<std::uint8_t>(word & 0xFF));
    return text;
}

// An answer text as the frame reader hands it over: "AC", the two header bytes, the data words,
// a CRC byte (not checked by anyone, so any value) and "AD".
inline std::string answerText(const std::vector<std::uint16_t>& words, const std::string& header = "8104")
{
    return "AC" + header + wordsText(words) + "5AAD";
}

// Words of the answers used across the tests.
inline const std::vector<std::uint16_t> kIdentityWords {0x0021, 0x1234, 0x0003, 0x0011, 0x02A8};
inline const std::vector<std::uint16_t> kMeasurementWords {0x0003, 0x0000, 0x0000, 0x00FA, 0x012C,
                                                           0x0101, 0x0064, 0x00FE, 0x2710, 0x1388,
                                                           0x0032, 0x0078, 0x0000};

// What kMeasurementWords decode to, stored in slot.
inline void expectMeasurementExample(TelemetryStore& s, std::size_t slot)
{
    s.STATUS_FLAG[slot] = 3;
    s.WARNING_FLAG[slot] = 0;
    s.ERROR_FLAG[slot] = 0;
    s.TEMP_CELLS[slot] = 25.0;
    s.TEMP_PCB[slot] = 30.0;
    s.VOLTAGE[slot] = 25.7;
    s.CURRENT[slot] = 10.0;
    s.POWER[slot] = 254;
    s.MAX_CAPACITY[slot] = 100.0;
    s.CAPACITY[slot] = 50.0;
    s.SOC[slot] = 50;
    s.RUNNING_TIME[slot] = 120;
    s.WATER_DETECTOR_LEVEL[slot] = 0;
}

// What kIdentityWords decode to, stored in slot.
inline void expectIdentityExample(TelemetryStore& s, std::size_t slot)
{
    s.CELL_TYPE[slot] = 33;
    s.ID_BAT[slot] = "4660";
    s.PCB_VERSION[slot] = 3;
    s.SOFTWARE_VERSION[slot] = 17;
    s.HOURS_IN_USE[slot] = 680;
}

} // namespace zelk::packview::testing
