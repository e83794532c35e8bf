/*
 * Checks both directions between epoch milliseconds and text: isoTime writes UTC with three
 * decimals, and parseTimeText reads ISO text or epoch seconds and gives nullopt for what it
 * refuses. One case feeds isoTime's output back into parseTimeText, so the two have to agree to
 * the millisecond.
 */
#include "packlog/readings/time_text.h"

#include <gtest/gtest.h>

namespace zelk::packlog {
namespace {

// 2026-12-17T06:00:00.000Z
constexpr TimeMs kT0 = 1797487200000;

TEST(TimeText, writesIsoUtcWithMilliseconds)
{
    EXPECT_EQ(isoTime(kT0), "2026-12-17T06:00:00.000Z");
    EXPECT_EQ(isoTime(kT0 + 48'123 + 39 * 60'000), "2026-12-17T06:39:48.123Z");
    EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000Z");
    // 951'782'400'000 is the first millisecond of 29 February 2000: one less falls on the 28th, a
    // whole day more on 1 March.
    EXPECT_EQ(isoTime(951'782'400'000 - 1), "2000-02-28T23:59:59.999Z");
    EXPECT_EQ(isoTime(951'782'400'000 + 86'400'000), "2000-03-01T00:00:00.000Z"); // leap day
}

TEST(TimeText, readsIsoUtcAndEpochSeconds)
{
    struct Case {
        std::string text;
        std::optional<TimeMs> expected;
    };
    // Decimals count by their place: .2 is 200 ms, .123456 gives 123 ms. A bare date means its
    // midnight, six hours before kT0, and a bare number is seconds, not milliseconds.
    const Case cases[] = {
        {"2026-12-17T06:00:00Z", kT0},
        {"2026-12-17T06:00:00.250Z", kT0 + 250},
        {"2026-12-17T06:00:00.2Z", kT0 + 200},
        {"2026-12-17T06:00:00.123456Z", kT0 + 123},
        {"2026-12-17T06:00:00+00:00", kT0},
        {"2026-12-17 06:00:00", kT0},
        {"2026-12-17", kT0 - 6 * 3'600'000},
        {"1797487200", kT0},
        {"1797487200.5", kT0 + 500},
        {"0", 0},
        {isoTime(kT0 + 3'723'456), kT0 + 3'723'456},
        // Refused: other zones, impossible dates and times, stray text, negative or huge numbers.
        {"2026-12-17T06:00:00+01:00", std::nullopt},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-17T24:00:00Z", std::nullopt},
        {"2026-12-17T06:60:00Z", std::nullopt},
        {"2026-12-17T06:00Z", std::nullopt},
        {"2026-12-17T06:00:00.Z", std::nullopt},
        {"2026-12-17T06:00:00Zx", std::nullopt},
        {"17.12.2026", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"1797487200s", std::nullopt},
        {"1797487200,5", std::nullopt},
        {"9999999999999", std::nullopt},
        {"now", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseTimeText(c.text), c.expected);
    }
}

} // namespace
} // namespace zelk::packlog
