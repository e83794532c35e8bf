// The bank's figures from a table of snapshots: sums over the online units only, the state of
// charge by capacity rather than an average of percentages, time to empty only while the bank
// discharges, the extreme cells with their units, and energy over every member.
#include "packlog/fields/bank_figures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelk::packlog::fields {
namespace {

// A unit in the given state that has sent a measurement and its cells.
UnitSnapshot unitWith(int number, UnitState state, double current, double power, double remainingAh, double fullAh,
                      std::array<std::int32_t, kCellCount> cells)
{
    // Voltage, flag words and energies keep their defaults. A test that needs them sets them
    // afterwards through unit.measurement, which this helper fills so that the access is valid.
    UnitSnapshot unit;
    unit.unit = number;
    unit.state = state;
    Measurement m;
    m.current_a = current;
    m.power_w = power;
    m.capacity_ah = remainingAh;
    m.max_capacity_ah = fullAh;
    unit.measurement = m;
    unit.cells = CellVoltages {cells};
    return unit;
}

// A unit polled that has never answered.
UnitSnapshot neverAnswered(int number)
{
    // Measurement and cells stay empty here, so a test must not reach through unit.measurement on
    // such a unit.
    UnitSnapshot unit;
    unit.unit = number;
    unit.state = UnitState::NotPresent;
    return unit;
}

// Equal cells give a spread of 0 and no distinct extreme, for tests in which the cell values play
// no part.
constexpr std::array<std::int32_t, kCellCount> kEven {3700, 3700, 3700, 3700, 3700, 3700, 3700};

TEST(BankFigures, aDischargingBankSumsItsOnlineUnitsAndLeavesTheSilentOneOut)
{
    // The figures below come from units 1 and 2 alone: -50.0 + -35.1 = -85.1 A, -1300.0 + -910.2 =
    // -2210.2 W, and 80 + 40 = 120 Ah of 100 + 200 = 300 Ah, which is 40 %.
    BankSnapshot bank;
    bank.units = {
        unitWith(1, UnitState::Online, -50.0, -1300.0, 80.0, 100.0, {3712, 3700, 3700, 3701, 3700, 3700, 3700}),
        unitWith(2, UnitState::Online, -35.1, -910.2, 40.0, 200.0, {3700, 3700, 3700, 3700, 3650, 3700, 3660}),
        // Offline with frozen values that must count for nothing, however extreme.
        unitWith(3, UnitState::Offline, -300.0, -7800.0, 1.0, 100.0, {2900, 4300, 3700, 3700, 3700, 3700, 3700}),
        neverAnswered(4),
    };
    // The vector counts from 0, so units[0] is unit 1 and units[2] is the offline unit 3.
    bank.units[0].measurement->warning_flag = 1 << 9;
    bank.units[2].measurement->error_flag = 1;
    // Unit 2 keeps its default energy, so the charged total is 1000 from unit 1 plus 500 from the
    // offline unit 3.
    bank.units[0].energy_charged_j = 1000;
    bank.units[2].energy_charged_j = 500;
    bank.units[2].energy_discharged_j = 36;

    const BankFigures f = bankFigures(bank);
    EXPECT_EQ(f.units_online, 2);
    // Present means that the unit has answered at some time: the offline unit 3 counts, unit 4
    // does not.
    EXPECT_EQ(f.units_present, 3);
    EXPECT_NEAR(*f.current_a, -85.1, 1e-9);
    EXPECT_NEAR(*f.power_w, -2210.2, 1e-9);
    EXPECT_NEAR(*f.soc_pct, 40.0, 1e-9) << "120 Ah of 300 Ah, not the mean of 80 % and 20 %";
    // 120 Ah at 85.1 A last about 1.41 hours, or 84.6 minutes.
    EXPECT_NEAR(*f.time_to_empty_min, 60.0 * 120.0 / 85.1, 1e-9);
    // ASSERT rather than EXPECT, because the lines below dereference both cells and a failed check
    // has to leave the test first.
    ASSERT_TRUE(f.cell_min && f.cell_max);
    // Cells are numbered from 1: 3650 is the fifth entry of unit 2. Had the offline unit counted,
    // its 2900 and 4300 would have taken both places.
    EXPECT_EQ(f.cell_min->unit, 2);
    EXPECT_EQ(f.cell_min->cell, 5);
    EXPECT_EQ(f.cell_min->mv, 3650);
    EXPECT_EQ(f.cell_max->unit, 1);
    EXPECT_EQ(f.cell_max->cell, 1);
    EXPECT_EQ(f.cell_max->mv, 3712);
    // The spread runs across the bank, 3712 - 3650 = 62. Within one unit it is at most 50, in unit
    // 2.
    EXPECT_EQ(f.cell_spread_mv, 62);
    EXPECT_EQ(f.units_warning, 1);
    EXPECT_EQ(f.units_error, 0) << "the offline unit's last error is not counted";
    EXPECT_EQ(f.energy_charged_j, 1500.0) << "energy counts every member, online or not";
    EXPECT_EQ(f.energy_discharged_j, 36.0);
}

// The bus's voltage is the current units' mean, with its spread; the units that need the owner
// are those offline (not merely stale) and those reporting an error, each with its reason.
TEST(BankFigures, theBusVoltageIsTheCurrentUnitsMeanAndTheProblemsNameUnitAndReason)
{
    // Units 1, 2 and 5 are the current ones, two online and one stale. Their mean is 78.1 / 3,
    // about 26.03 V; with the offline unit's 12.0 V the mean and the minimum would both drop.
    BankSnapshot bank;
    bank.units = {
        unitWith(1, UnitState::Online, -5, -130, 50, 100, {3700, 3700, 3700, 3700, 3700, 3700, 3700}),
        unitWith(2, UnitState::Stale, -5, -130, 50, 100, {3700, 3700, 3700, 3700, 3700, 3700, 3700}),
        unitWith(3, UnitState::Offline, 0, 0, 50, 100, {3700, 3700, 3700, 3700, 3700, 3700, 3700}),
        neverAnswered(4),
        unitWith(5, UnitState::Online, -5, -130, 50, 100, {3700, 3700, 3700, 3700, 3700, 3700, 3700}),
    };
    bank.units[0].measurement->voltage_v = 25.9;
    bank.units[1].measurement->voltage_v = 26.2;
    bank.units[2].measurement->voltage_v = 12.0; // offline: frozen, left out
    bank.units[4].measurement->voltage_v = 26.0;
    bank.units[1].measurement->error_flag = 1 << 15;      // deep_discharge, while stale
    bank.units[2].measurement->error_flag = 1;            // offline: its reason is being offline
    bank.units[4].measurement->error_flag = 1 << 15 | 1;  // two errors

    const BankFigures f = bankFigures(bank);
    EXPECT_EQ(f.units_current, 3);
    EXPECT_NEAR(*f.voltage_v, (25.9 + 26.2 + 26.0) / 3, 1e-9);
    // The extremes are compared exactly because they are readings passed on unchanged, whereas the
    // mean is computed and needs a tolerance.
    EXPECT_EQ(f.voltage_min_v, 25.9);
    EXPECT_EQ(f.voltage_max_v, 26.2);
    // The problems follow the order of the units, and within a unit the error names run from the
    // lowest bit up: bit 0 comes before bit 15 for unit 5. Unit 4, which never answered, is not a
    // problem, and unit 3 gives one entry although its error word is set too.
    EXPECT_EQ(f.problems, (std::vector<BankProblem> {{2, "error: deep_discharge"},
                                                     {3, "offline"},
                                                     {5, "error: discharge_overcurrent, deep_discharge"}}));
    // An empty bank has no units to average, so the voltage is unknown instead of a division by
    // zero.
    EXPECT_TRUE(bankFigures(BankSnapshot {}).problems.empty());
    EXPECT_FALSE(bankFigures(BankSnapshot {}).voltage_v);
}

TEST(BankFigures, timeToEmptyOnlyWhileTheSummedCurrentIsNegative)
{
    // Both units hold 50 Ah, so 100 Ah are left in each case. At -20 A that is 300 minutes; at the
    // -0.1 A of the last case it is about 60,000, which shows that even a slight net discharge
    // gives a time.
    const struct {
        double first, second;
        bool discharging;
    } cases[] {
        {-10.0, -10.0, true},
        {-10.0, 10.0, false}, // one charges the other: no net discharge
        {-10.0, 12.0, false},
        {0.0, 0.0, false},
        {5.0, -5.1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second));
        BankSnapshot bank;
        bank.units = {unitWith(1, UnitState::Online, c.first, 0, 50.0, 100.0, kEven),
                      unitWith(2, UnitState::Online, c.second, 0, 50.0, 100.0, kEven)};
        const BankFigures f = bankFigures(bank);
        EXPECT_EQ(f.time_to_empty_min.has_value(), c.discharging);
        if (c.discharging) {
            EXPECT_NEAR(*f.time_to_empty_min, 60.0 * 100.0 / std::fabs(c.first + c.second), 1e-9);
        }
    }
}

TEST(BankFigures, withNoUnitOnlineTheFiguresAreUnknownButEnergyStays)
{
    // Energy is known as soon as the bank has a member that once answered, even if its totals are
    // still at their defaults, as in the last case. Units that never answered do not make it
    // known.
    const struct {
        const char* what;
        std::vector<UnitSnapshot> units;
        int present;
        bool energyKnown;
    } cases[] {
        {"no unit at all", {}, 0, false},
        {"none ever answered", {neverAnswered(1), neverAnswered(2)}, 0, false},
        {"all silent now", {unitWith(1, UnitState::Offline, -5, -130, 50, 100, kEven),
                            unitWith(2, UnitState::Offline, -5, -130, 50, 100, kEven)}, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BankSnapshot bank;
        bank.units = c.units;
        const BankFigures f = bankFigures(bank);
        EXPECT_EQ(f.units_online, 0);
        EXPECT_EQ(f.units_present, c.present);
        // Unknown has to be an empty value: a sum of 0 A or 0 W over no units would read as an
        // idle bank.
        for (const auto& figure : {f.current_a, f.power_w, f.soc_pct, f.time_to_empty_min})
            EXPECT_FALSE(figure.has_value());
        EXPECT_FALSE(f.cell_min || f.cell_max || f.cell_spread_mv || f.units_warning || f.units_error);
        EXPECT_EQ(f.energy_charged_j.has_value(), c.energyKnown);
    }
}

TEST(BankFigures, aStaleUnitStillCountsInTheFiguresButNotAsOnline)
{
    // The sums take in the stale unit: -5 + -3 = -8 A, and 50 + 30 = 80 Ah of 200 Ah is 40 %.
    // Without it they would be -5 A and 50 %.
    BankSnapshot bank;
    bank.units = {unitWith(1, UnitState::Online, -5, -130, 50, 100, kEven),
                  unitWith(2, UnitState::Stale, -3, -78, 30, 100, kEven)};
    const BankFigures f = bankFigures(bank);
    EXPECT_EQ(f.units_online, 1);
    ASSERT_TRUE(f.current_a && f.soc_pct);
    EXPECT_DOUBLE_EQ(*f.current_a, -8);
    EXPECT_DOUBLE_EQ(*f.soc_pct, 40);
}

TEST(BankFigures, anOnlineUnitWithoutItsAnswersYetAddsNothingButItsCount)
{
    BankSnapshot bank;
    // This unit's state is Online, but its measurement and cells are still empty.
    UnitSnapshot fresh;
    fresh.unit = 2;
    fresh.state = UnitState::Online;
    // Unit 1 reports a full capacity of 0, so the state of charge would be 0 / 0 and must come out
    // unknown.
    bank.units = {unitWith(1, UnitState::Online, 4.0, 104.0, 0.0, 0.0, kEven), fresh};
    const BankFigures f = bankFigures(bank);
    EXPECT_EQ(f.units_online, 2);
    EXPECT_EQ(f.current_a, 4.0);
    EXPECT_FALSE(f.soc_pct.has_value()) << "no full capacity to divide by";
    // If missing cells were read as zeros, unit 2 would hold the minimum. The spread of 0 is a
    // known figure, from the seven equal cells of unit 1.
    EXPECT_EQ(f.cell_min->unit, 1);
    EXPECT_EQ(f.cell_spread_mv, 0);
}

} // namespace
} // namespace zelk::packlog::fields
