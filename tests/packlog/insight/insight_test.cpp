// The energy integration and the flag transitions: pure functions, checked against sums worked
// out by hand.
#include "packlog/insight/energy.h"
#include "packlog/insight/transitions.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::packlog {
namespace {

// 2026-12-17T06:00:00.000Z
constexpr TimeMs kT0 = 1797487200000;

// Offsets from kT0 instead of absolute times, so the intervals a case turns on can be read off its
// numbers.
struct Sample {
    TimeMs afterMs;
    double volts;
    double amperes;
};

struct EnergyCase {
    const char* name;
    std::vector<Sample> samples;
    double charged_j;
    double discharged_j;
};

TEST(EnergyIntegrator, trapezoidsOfPowerKeepChargeAndDischargeApartAndSkipGaps)
{
    // Power is volts times amperes, and its area over seconds is joules. The sign change goes from
    // 100 W to -300 W in 4 s, so the line meets zero after 1 s: 50 J charged, then 450 J
    // discharged. In the gap case the 31 s between 1'000 and 32'000 exceed the 30 s limit, which
    // leaves two intervals of 100 J.
    const EnergyCase cases[] = {
        {"steady charge: 50 V x 2 A for 10 s", {{0, 50, 2}, {10'000, 50, 2}}, 1000, 0},
        {"steady discharge counts as discharged, positive", {{0, 50, -2}, {4'000, 50, -2}}, 0, 400},
        {"a ramp is a trapezoid", {{0, 50, 0}, {2'000, 50, 4}}, 200, 0},
        {"a change of sign is split where the line crosses zero",
         {{0, 50, 2}, {4'000, 50, -6}}, 0.5 * 100 * 1, 0.5 * 300 * 3},
        {"from zero the whole interval is one side", {{0, 50, 0}, {2'000, 50, -2}}, 0, 100},
        {"a gap longer than the offline time is not bridged",
         {{0, 50, 2}, {1'000, 50, 2}, {32'000, 50, 2}, {33'000, 50, 2}}, 200, 0},
        {"exactly the offline time is still bridged", {{0, 50, 2}, {30'000, 50, 2}}, 3000, 0},
        {"a clock set back adds nothing and starts afresh",
         {{10'000, 50, 2}, {5'000, 50, 2}, {6'000, 50, 2}}, 100, 0},
        {"the same moment twice adds nothing", {{0, 50, 2}, {0, 50, 2}, {1'000, 50, 2}}, 100, 0},
        {"one answer alone adds nothing", {{0, 50, 2}}, 0, 0},
    };
    for (const EnergyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new integrator for each case, because the last sample added is the starting point of
        // the next interval and would otherwise carry over.
        EnergyIntegrator integrator(30'000);
        for (const Sample& s : c.samples)
            integrator.add(kT0 + s.afterMs, s.volts, s.amperes);
        EXPECT_NEAR(integrator.totals().charged_j, c.charged_j, 1e-9);
        EXPECT_NEAR(integrator.totals().discharged_j, c.discharged_j, 1e-9);
    }
}

TEST(EnergyIntegrator, restoredTotalsGoOnGrowingWithoutBridgingToTheTimeBefore)
{
    EnergyIntegrator integrator(30'000);
    integrator.add(kT0, 50, 2);
    integrator.restore({1234.5, 678.0});
    // The answer before the restore is no starting point: only the interval after it counts.
    integrator.add(kT0 + 1'000, 50, -2);
    // One second at -100 W adds 100 J to the discharged total. Had the sample at kT0 still
    // counted, the way from 100 W to -100 W would have put another 25 J on each side.
    integrator.add(kT0 + 2'000, 50, -2);
    EXPECT_DOUBLE_EQ(integrator.totals().charged_j, 1234.5);
    EXPECT_DOUBLE_EQ(integrator.totals().discharged_j, 678.0 + 100);

    // Totals can also be given at construction: 10 W for 1 s takes charged from 10 to 20, while
    // discharged keeps its 20.
    EnergyIntegrator started(30'000, {10, 20});
    started.add(kT0, 10, 1);
    started.add(kT0 + 1'000, 10, 1);
    EXPECT_DOUBLE_EQ(started.totals().charged_j, 20);
    EXPECT_DOUBLE_EQ(started.totals().discharged_j, 20);
}

TEST(EnergyBetween, eachSideOfAZeroCrossingAddsUpToTheTrapezoidsNetArea)
{
    // Whatever the powers, charged minus discharged is the plain trapezoid's signed area, and
    // neither total is negative.
    const double powers[][2] = {{100, -300}, {-300, 100}, {-5, 5}, {1e-3, -1e3}, {250, 250}, {-1, -3}};
    // For 100 W to -300 W over 3 s the crossing lies at 0.75 s: 37.5 J charged and 337.5 J
    // discharged. Their difference, -300 J, is the mean power of -100 W times 3 s.
    for (const auto& p : powers) {
        SCOPED_TRACE(std::to_string(p[0]) + " to " + std::to_string(p[1]));
        const EnergyTotals e = energyBetween({kT0, p[0]}, {kT0 + 3'000, p[1]});
        EXPECT_NEAR(e.charged_j - e.discharged_j, (p[0] + p[1]) / 2 * 3, 1e-9);
        EXPECT_GE(e.charged_j, 0);
        EXPECT_GE(e.discharged_j, 0);
    }
}

TEST(FlagWatcher, eachBitRaisedAndClearedIsOneEventWarningsFirstInBitOrder)
{
    // A unit's words are compared with those of its previous call, so the calls below build on
    // each other and their order matters.
    FlagWatcher watcher;
    // Bits 4 and 9 of the warning word, bit 0 of the error word; bit 12 of the warning word has no
    // name and is never reported.
    std::vector<Event> events = watcher.take(kT0, 3, 0x1210, 0x0001);
    EXPECT_EQ(events, (std::vector<Event> {
                          {kT0, 3, EventKind::Warning, "end_of_discharge_near", "raised"},
                          {kT0, 3, EventKind::Warning, "cells_unbalanced", "raised"},
                          {kT0, 3, EventKind::Error, "discharge_overcurrent", "raised"},
                      }));
    EXPECT_TRUE(watcher.take(kT0 + 1, 3, 0x1210, 0x0001).empty()) << "nothing changed";
    // 0x8000 is bit 15. Unit 4 starts with no bits set, whatever unit 3 has shown before.
    EXPECT_EQ(watcher.take(kT0 + 2, 4, 0, 0x8000),
              (std::vector<Event> {{kT0 + 2, 4, EventKind::Error, "deep_discharge", "raised"}}))
        << "each unit has its own words";
    // 0x0010 keeps bit 4 and drops bits 9 and 12 of 0x1210; the nameless bit 12 is silent when it
    // clears, too.
    EXPECT_EQ(watcher.take(kT0 + 3, 3, 0x0010, 0),
              (std::vector<Event> {{kT0 + 3, 3, EventKind::Warning, "cells_unbalanced", "cleared"},
                                   {kT0 + 3, 3, EventKind::Error, "discharge_overcurrent", "cleared"}}));
    EXPECT_EQ(eventLine(events[1]), "unit 3: warning cells_unbalanced raised");
}

TEST(FlagWatcher, aRestartGoesOnFromTheStoredEventsWithoutRaisingAgain)
{
    FlagWatcher watcher;
    // Flags are restored by name. Unit 2 ends up with cells_unbalanced and leak_current raised;
    // the unknown error name and the link event leave no flag behind.
    watcher.restore({
        {kT0, 2, EventKind::Warning, "cells_unbalanced", "raised"},
        {kT0, 2, EventKind::Error, "leak_current", "raised"},
        {kT0, 2, EventKind::Error, "no_such_error", "raised"},
        {kT0, 2, EventKind::State, "link", "online"},
        {kT0, 5, EventKind::Warning, "charge_overcurrent", "cleared"},
    });
    // Still unbalanced: no event; the leak went while packlog was down: cleared.
    EXPECT_EQ(watcher.take(kT0 + 9, 2, 0x0200, 0),
              (std::vector<Event> {{kT0 + 9, 2, EventKind::Error, "leak_current", "cleared"}}));
    // 0x0040 is bit 6. Its stored event said cleared, so the flag counts as new and is raised.
    EXPECT_EQ(watcher.take(kT0 + 9, 5, 0x0040, 0),
              (std::vector<Event> {{kT0 + 9, 5, EventKind::Warning, "charge_overcurrent", "raised"}}));
}

TEST(Events, kindsAndStatesHaveTheirNames)
{
    EXPECT_EQ(stateEvent(kT0, 7, UnitState::Stale), (Event {kT0, 7, EventKind::State, "link", "stale"}));
    for (EventKind kind : {EventKind::Warning, EventKind::Error, EventKind::State})
        EXPECT_EQ(eventKindNamed(eventKindName(kind)), kind);
    EXPECT_FALSE(eventKindNamed("alarm"));
}

} // namespace
} // namespace zelk::packlog
