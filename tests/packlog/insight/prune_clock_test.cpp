// The prune time against a wall clock that jumps: both clocks simulated, each case a story of
// steps. What pruning may count back from must never run ahead of the time that really passed.
#include "packlog/insight/prune_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::packlog {
namespace {

// 2026-12-17T06:00:00.000Z
constexpr TimeMs kT0 = 1797487200000;
constexpr TimeMs kMinute = 60'000;
constexpr TimeMs kHour = 60 * kMinute;
constexpr TimeMs kDay = 24 * kHour;

// One step of a story: both clocks move on (the wall clock by its own amount, which differs
// from the real time where it jumps), then the prune time is read.
struct Step {
    TimeMs real;
    TimeMs wall;
    std::optional<TimeMs> pruneTime; // relative to kT0; nothing while pruning waits
};

struct ClockCase {
    const char* name;
    std::optional<TimeMs> newestStored; // relative to kT0; the wall clock starts at kT0
    std::vector<Step> steps;
    std::uint64_t jumps;
    std::vector<std::string> told; // a piece of each line told, in order
};

TEST(PruneClock, countsBackFromTimeThatReallyPassedWhateverTheWallClockDoes)
{
    const ClockCase cases[] = {
        {"an empty file prunes by a steady clock", std::nullopt,
         {{0, 0, 0}, {2 * kHour, 2 * kHour, 2 * kHour}}, 0, {}},
        {"a short stop: the stored time, then as the monotonic clock goes", -10 * kMinute,
         {{0, 0, -10 * kMinute}, {kHour, kHour, kHour - 10 * kMinute}}, 0, {}},
        {"half a minute of drift is no jump", 0,
         {{kHour, kHour + 30'000, kHour}}, 0, {}},
        {"a jump forward while running: pruning waits an hour, then ignores the jump", 0,
         {{kMinute, kMinute + 365 * kDay, std::nullopt},
          {59 * kMinute, 59 * kMinute + 365 * kDay, std::nullopt},
          {kHour + 2 * kMinute, kHour + 2 * kMinute + 365 * kDay, kHour + 2 * kMinute}},
         1, {"the clock jumped forward by 365 days, from 2026-12-17T06:01:00.000Z"}},
        {"a jump back while running: pruning waits an hour, then goes by the wall clock", 0,
         {{kMinute, kMinute - 365 * kDay, std::nullopt},
          {kHour + 2 * kMinute, kHour + 2 * kMinute - 365 * kDay, kHour + 2 * kMinute - 365 * kDay}},
         1, {"the clock jumped back by 365 days"}},
        {"a jump forward and straight back again: two jumps, an hour from the second", 0,
         {{kMinute, kMinute + 365 * kDay, std::nullopt},
          {2 * kMinute, 2 * kMinute, std::nullopt},
          {kHour + kMinute, kHour + kMinute, std::nullopt},
          {kHour + 3 * kMinute, kHour + 3 * kMinute, kHour + 3 * kMinute}},
         2, {"jumped forward by 365 days", "jumped back by 365 days"}},
        {"started 400 days ahead of the stored history: told, and the stored time counts", -400 * kDay,
         {{0, 0, -400 * kDay}, {3 * kHour, 3 * kHour, 3 * kHour - 400 * kDay}},
         0, {"400 days past the newest stored answer"}},
        {"started behind the stored history: a jump back, and the wall clock counts after an hour", 2 * kDay,
         {{0, 0, std::nullopt}, {kHour + kMinute, kHour + kMinute, kHour + kMinute}},
         1, {"the clock jumped back by 2 days"}},
    };
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimeMs real = 0;
        TimeMs wall = kT0;
        std::vector<std::string> told;
        PruneClock clock({[&] { return wall; }, [&] { return real; }},
                         [&](const std::string& line) { told.push_back(line); });
        clock.anchor(c.newestStored ? std::optional(kT0 + *c.newestStored) : std::nullopt);
        for (const Step& step : c.steps) {
            // The wall clock's steps in between keep pace with the real ones: only the step's
            // own difference is a jump.
            real = step.real;
            wall = kT0 + step.wall;
            const auto time = clock.pruneTime();
            SCOPED_TRACE("at real time " + std::to_string(step.real / kMinute) + " min");
            ASSERT_EQ(time.has_value(), step.pruneTime.has_value());
            if (time) {
                EXPECT_EQ(*time - kT0, *step.pruneTime);
            }
        }
        EXPECT_EQ(clock.jumps(), c.jumps);
        ASSERT_EQ(told.size(), c.told.size());
        for (std::size_t i = 0; i < told.size(); ++i)
            EXPECT_NE(told[i].find(c.told[i]), std::string::npos) << told[i];
    }
}

} // namespace
} // namespace zelk::packlog
