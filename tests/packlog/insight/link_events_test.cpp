// Which link changes become events: going offline and coming back, never a stale answer, and at
// most one event per window for a unit that keeps flapping. Simulated times, worked by hand.
#include "packlog/insight/link_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::packlog {
namespace {

// 2026-12-17T06:00:00.000Z
constexpr TimeMs kT0 = 1797487200000;
// Going offline opens a window of this length: in the cases below, one at 20'000 holds further
// changes of the unit back until 30'000.
constexpr TimeMs kWindow = 10'000;
using enum UnitState;

// A change of unit 3 after ms, or (unit 0) a look at what is due after ms.
struct Step {
    TimeMs afterMs;
    UnitState from;
    UnitState to;
    int unit = 3;
};

struct Told {
    TimeMs afterMs;
    std::string change;
};

struct LinkCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Told> told;
};

// Unit 0 makes the test loop call watcher.due() instead of changed(); the two states only fill the
// fields and are not read.
Step due(TimeMs afterMs)
{
    return {afterMs, NotPresent, NotPresent, 0};
}

TEST(LinkWatcher, offlineAndBackAreEventsStaleIsNoneAndAFlappingUnitIsOneEventAWindow)
{
    // In the flapping case the changes at 21'000, 24'000 and 26'000 fall into the window opened at
    // 20'000, so a single event with the count 3 comes at 30'000 and none at 29'999. Offline to
    // Stale counts as being back online, since a stale unit has answered. The drop at 31'000 comes
    // after that window and is an event of its own.
    const LinkCase cases[] = {
        {"a first answer, then stale and back: only the first is news",
         {{0, NotPresent, Online}, {2'000, Online, Stale}, {3'000, Stale, Online}, {40'000, Online, Stale},
          due(60'000)},
         {{0, "online"}}},
        {"offline and back, far apart: each is told at its time",
         {{0, NotPresent, Online}, {20'000, Stale, Offline}, {50'000, Offline, Stale}, due(90'000)},
         {{0, "online"}, {20'000, "offline"}, {50'000, "online"}}},
        {"back within the window: held, then told at its own time once the window ends",
         {{0, NotPresent, Online}, {20'000, Stale, Offline}, {23'000, Offline, Online}, due(29'000), due(30'000)},
         {{0, "online"}, {20'000, "offline"}, {23'000, "online"}}},
        {"flapping: one unstable event with the count and the end state, a window later",
         {{0, NotPresent, Online}, {20'000, Stale, Offline}, {21'000, Offline, Online}, {24'000, Online, Offline},
          {26'000, Offline, Stale}, due(29'999), due(30'000), {31'000, Online, Offline}, due(40'000)},
         {{0, "online"}, {20'000, "offline"}, {30'000, "unstable: 3 changes, now online"}, {31'000, "offline"}}},
        {"a unit that never came back stays offline, told once",
         {{0, NotPresent, Online}, {20'000, Stale, Offline}, due(60'000), due(120'000)},
         {{0, "online"}, {20'000, "offline"}}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkWatcher watcher(kWindow);
        std::vector<Event> events;
        for (const Step& step : c.steps) {
            // Either call may return several events or none, so they are gathered over all steps
            // and compared at the end.
            const auto got = step.unit == 0 ? watcher.due(kT0 + step.afterMs)
                                            : watcher.changed(kT0 + step.afterMs, step.unit, step.from, step.to);
            events.insert(events.end(), got.begin(), got.end());
        }
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(events.size(), c.told.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].time - kT0, c.told[i].afterMs) << i;
            EXPECT_EQ(events[i].change, c.told[i].change) << i;
            EXPECT_EQ(events[i].kind, EventKind::State);
            EXPECT_EQ(events[i].unit, 3);
        }
    }
}

} // namespace
} // namespace zelk::packlog
