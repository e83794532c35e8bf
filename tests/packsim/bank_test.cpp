// The bank of modules on one bus: cells that read their open-circuit voltage plus their own
// current times resistance, module figures that follow the weakest cell, a bank current shared by
// the modules' resistance and state, and one bus voltage. Noise is off unless a test is about it.
#include "packsim/bank_model.h"
#include "packsim/bus.h"
#include "packsim/command_line.h"
#include "packsim/scenario.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <set>

namespace zelk::packsim {
namespace {

// A live module of 100 Ah at a state of charge, its cells as given (all at 2.5 mOhm and 100 %
// unless changed by the caller).
Module bankModule(std::uint16_t identifier, double stateOfChargePercent)
{
    Module module = unnumberedModule(identifier);
    module.unit = static_cast<std::uint8_t>(identifier % 100);
    module.telemetry.maxCapacity = 100.0;
    setStateOfCharge(module.telemetry, stateOfChargePercent);
    return module;
}

// A profile with a steady current and no noise: a base load alone while discharging.
BankProfile steadyProfile(double amperes)
{
    BankProfile profile;
    profile.baseLoad = amperes;
    profile.switchedLoads.emplace();
    profile.chargeCurrent = amperes;
    profile.noiseMillivolts = 0.0;
    return profile;
}

double cellsVolts(const Module& module)
{
    return moduleVoltage(module.telemetry);
}

TEST(BankCells, openCircuitCurveHasKneesAtBothEndsAndAFlatterMiddle)
{
    const auto slope = [](double from, double to) {
        return (cellOpenCircuitMillivolts(to) - cellOpenCircuitMillivolts(from)) / (to - from);
    };
    EXPECT_EQ(cellOpenCircuitMillivolts(0.0), 3000.0);
    EXPECT_EQ(cellOpenCircuitMillivolts(100.0), 4200.0);
    EXPECT_EQ(cellOpenCircuitMillivolts(-5.0), 3000.0) << "held to the curve's ends";
    EXPECT_EQ(cellOpenCircuitMillivolts(120.0), 4200.0);
    for (double soc = 0.0; soc < 100.0; soc += 0.5)
        ASSERT_LT(cellOpenCircuitMillivolts(soc), cellOpenCircuitMillivolts(soc + 0.5)) << soc;
    const double middle = slope(20.0, 80.0);
    EXPECT_GT(slope(0.0, kLowKneeStateOfCharge), 4.0 * middle);
    EXPECT_GT(slope(kHighKneeStateOfCharge, 100.0), 2.5 * middle);
}

// V = OCV(state of charge) + I * R, I positive while charging: a settling step moves no charge,
// so every cell reads exactly that, rounded to the millivolt, with its own resistance.
TEST(BankCells, cellReadsItsOpenCircuitVoltagePlusCurrentTimesItsOwnResistance)
{
    struct Case {
        const char* name;
        BankPhase phase;
        double bankAmperes; // as the profile gives it, whatever the phase
        double stateOfCharge;
        double current; // what the single module then carries
    };
    const Case cases[] = {
        {"discharging pulls every cell below its rest", BankPhase::Discharge, 20.0, 50.0, -20.0},
        {"charging lifts every cell above its rest", BankPhase::Charge, 30.0, 50.0, 30.0},
        {"at rest a cell reads its open-circuit voltage", BankPhase::RestAfterCharge, 30.0, 50.0, 0.0},
        {"in the low knee", BankPhase::Discharge, 40.0, 16.0, -40.0},
        {"in the high knee", BankPhase::Charge, 10.0, 94.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BankProfile profile = steadyProfile(c.bankAmperes);
        profile.restSeconds = 1e6;
        BankState state;
        state.phase = c.phase;
        std::vector<Module> modules {bankModule(1001, c.stateOfCharge)};
        modules[0].cells.resistanceMilliohm = {2.5, 2.5, 7.5, 2.5, 4.0, 2.5, 12.0};
        modules[0].cells.capacityPercent[4] = 80.0; // same state of charge, other capacity

        advanceBank(profile, state, modules, 0.0);

        const Module& m = modules[0];
        EXPECT_NEAR(m.telemetry.current, c.current, 1e-9);
        for (std::size_t cell = 0; cell < kCellCount; ++cell) {
            const double expected = cellOpenCircuitMillivolts(c.stateOfCharge)
                                    + c.current * m.cells.resistanceMilliohm[cell];
            EXPECT_EQ(m.telemetry.cellMillivolts[cell], std::lround(expected)) << "cell " << cell + 1;
        }
    }
}

TEST(BankCells, readingNoiseStaysWithinAMillivoltOfThePhysics)
{
    BankProfile profile = steadyProfile(25.0);
    profile.noiseMillivolts = 1.0;
    BankState state;
    std::vector<Module> modules {bankModule(1001, 60.0)};
    std::set<long> deviations;
    for (int second = 0; second < 300; ++second) {
        advanceBank(profile, state, modules, 1.0);
        const Module& m = modules[0];
        for (std::size_t cell = 0; cell < kCellCount; ++cell) {
            const double physics = cellOpenCircuitMillivolts(cellStateOfCharge(m.cells, cell))
                                   + m.telemetry.current * m.cells.resistanceMilliohm[cell];
            const double off = m.telemetry.cellMillivolts[cell] - physics;
            ASSERT_LE(std::abs(off), 1.5) << "second " << second << ", cell " << cell + 1;
            deviations.insert(std::lround(off));
        }
    }
    EXPECT_GE(deviations.size(), 2u) << "the readings carry noise";
}

// A cell of lower capacity empties and fills faster than its neighbours at the same current:
// its voltage leaves the flat middle first, at the bottom and at the top.
TEST(BankCells, weakerCellReachesTheKneeFirstAtBothEnds)
{
    constexpr std::size_t kWeak = 4;
    BankProfile profile = steadyProfile(20.0);
    profile.lowStateOfCharge = 0.0;
    profile.highStateOfCharge = 100.0;
    BankState state;
    std::vector<Module> modules {bankModule(1001, 50.0)};
    modules[0].cells.capacityPercent[kWeak] = 80.0;

    // The first cell whose reading passes its own knee voltage (under the present current), or none.
    const auto firstPastKnee = [&modules](double kneeSoc, bool below) -> std::optional<std::size_t> {
        const Module& m = modules[0];
        for (std::size_t cell = 0; cell < kCellCount; ++cell) {
            const double knee = cellOpenCircuitMillivolts(kneeSoc) + m.telemetry.current * m.cells.resistanceMilliohm[cell];
            const double reading = m.telemetry.cellMillivolts[cell];
            if (below ? reading < knee : reading > knee)
                return cell;
        }
        return std::nullopt;
    };
    struct End {
        const char* name;
        BankPhase phase;
        double kneeSoc;
        bool below;
    };
    for (const End& end : {End {"bottom", BankPhase::Discharge, kLowKneeStateOfCharge, true},
                           End {"top", BankPhase::Charge, kHighKneeStateOfCharge, false}}) {
        SCOPED_TRACE(end.name);
        state.phase = end.phase;
        std::optional<std::size_t> first;
        for (int step = 0; step < 2000 && !first; ++step) {
            advanceBank(profile, state, modules, 10.0);
            first = firstPastKnee(end.kneeSoc, end.below);
        }
        ASSERT_TRUE(first.has_value()) << "no cell reached the knee";
        EXPECT_EQ(*first, kWeak);
        const double others = cellStateOfCharge(modules[0].cells, 0);
        EXPECT_GT(std::abs(others - end.kneeSoc), 1.0) << "the others are still in the middle";
    }
}

// The module's full and remaining capacity, and so its state of charge, come from its cells: what
// the emptiest cell still holds, and that plus what the fullest cell can still take.
TEST(BankCells, moduleFiguresFollowItsCellsAndItsWeakestCellLimitsIt)
{
    struct Case {
        const char* name;
        std::array<double, kCellCount> capacityPercent;
        std::array<double, kCellCount> fade;
        double fullCycles;
        std::optional<std::array<double, kCellCount>> chargeAh; // else every cell at 50 %
        double fullAh;
        double remainingAh;
    };
    const std::array<double, kCellCount> even {100, 100, 100, 100, 100, 100, 100};
    const std::array<double, kCellCount> none {};
    const Case cases[] = {
        {"seven equal cells", even, none, 0.0, std::nullopt, 100.0, 50.0},
        {"one cell of 80 %", {100, 100, 100, 100, 80, 100, 100}, none, 0.0, std::nullopt, 80.0, 40.0},
        {"the smallest of several", {95, 90, 100, 70, 100, 85, 100}, none, 0.0, std::nullopt, 70.0, 35.0},
        {"an emptier cell limits the discharge, a fuller one the charge", even, none, 0.0,
         std::array<double, kCellCount> {50, 30, 50, 50, 60, 50, 50}, 70.0, 30.0},
        {"a cell faded by 1 % a cycle over 20 cycles", even, {0, 0, 1, 0, 0, 0, 0}, 20.0,
         std::array<double, kCellCount> {50, 50, 40, 50, 50, 50, 50}, 80.0, 40.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module module = bankModule(1001, 50.0);
        module.cells.capacityPercent = c.capacityPercent;
        module.cells.fadePercentPerCycle = c.fade;
        startCells(module);
        module.cells.fullCycles = c.fullCycles;
        if (c.chargeAh)
            module.cells.chargeAh = *c.chargeAh;
        std::vector<Module> modules {module};
        BankState state;
        state.phase = BankPhase::RestAfterCharge;
        BankProfile profile = steadyProfile(0.0);
        profile.restSeconds = 1e6;
        advanceBank(profile, state, modules, 0.0);

        const Telemetry& t = modules[0].telemetry;
        EXPECT_NEAR(t.maxCapacity, c.fullAh, 1e-9);
        EXPECT_NEAR(t.capacity, c.remainingAh, 1e-9);
        EXPECT_NEAR(stateOfCharge(t), 100.0 * c.remainingAh / c.fullAh, 1e-9);
    }
}

TEST(BankCells, cellsFadeWithTheChargeMovedThroughThem)
{
    BankProfile profile = steadyProfile(100.0);
    profile.restSeconds = 0.0;
    profile.lowStateOfCharge = 10.0;
    profile.highStateOfCharge = 90.0;
    BankState state;
    std::vector<Module> modules {bankModule(1001, 50.0)};
    modules[0].cells.fadePercentPerCycle[2] = 0.5;
    for (int hour = 0; hour < 40; ++hour)
        advanceBank(profile, state, modules, 3600.0);

    const CellPack& cells = modules[0].cells;
    // Each hour moves about 100 Ah, half a cycle of the rating.
    EXPECT_GT(cells.fullCycles, 10.0);
    EXPECT_LT(cells.fullCycles, 20.5);
    EXPECT_NEAR(cellCapacityAh(cells, 2), 100.0 * (1.0 - 0.005 * cells.fullCycles), 1e-9);
    EXPECT_EQ(cellCapacityAh(cells, 0), 100.0);
    EXPECT_NEAR(modules[0].telemetry.maxCapacity, cellCapacityAh(cells, 2), 1e-6) << "the faded cell limits the module";
}

double sum(const std::vector<double>& values)
{
    return std::accumulate(values.begin(), values.end(), 0.0);
}

// The modules are in parallel behind their cables: each takes (V_bus - OCV) / (R + cable).
TEST(BankSharing, bankCurrentIsSharedByResistanceSoAWeakerModuleCarriesLess)
{
    Module strong = bankModule(1001, 50.0);
    Module weak = bankModule(1002, 50.0);
    weak.cells.resistanceMilliohm.fill(7.5);
    startCells(strong);
    startCells(weak);
    for (double bankAmperes : {-40.0, 60.0}) {
        SCOPED_TRACE(bankAmperes);
        const CurrentShares shares = shareCurrent({&strong.cells, &weak.cells}, bankAmperes, 1.0);
        ASSERT_EQ(shares.amperes.size(), 2u);
        EXPECT_NEAR(sum(shares.amperes), bankAmperes, 1e-9);
        EXPECT_NEAR(shares.amperes[0] / shares.amperes[1], (52.5 + 1.0) / (17.5 + 1.0), 1e-9);
        EXPECT_GT(std::abs(shares.amperes[0]), 2.5 * std::abs(shares.amperes[1]));
    }
}

// A module of less capacity loses voltage faster under the same load, so it soon carries less.
TEST(BankSharing, moduleOfLessCapacityCarriesLessOfALongDischarge)
{
    BankProfile profile = steadyProfile(40.0);
    BankState state;
    std::vector<Module> modules {bankModule(1001, 80.0), bankModule(1002, 80.0)};
    modules[1].cells.capacityPercent.fill(70.0);
    advanceBank(profile, state, modules, 0.0);
    EXPECT_NEAR(modules[0].telemetry.current, modules[1].telemetry.current, 1e-9) << "alike at first";
    advanceBank(profile, state, modules, 3600.0);
    EXPECT_LT(std::abs(modules[1].telemetry.current), std::abs(modules[0].telemetry.current) - 2.0);
    const double drawnFromWeaker = 0.7 * 80.0 - modules[1].telemetry.capacity;
    const double drawnFromStronger = 80.0 - modules[0].telemetry.capacity;
    EXPECT_LT(drawnFromWeaker, drawnFromStronger - 2.0);
    EXPECT_NEAR(drawnFromWeaker + drawnFromStronger, 40.0, 0.01);
}

// At rest a fuller module charges an emptier one; while charging the emptier takes more.
TEST(BankSharing, modulesAtDifferentChargeEvenOutThroughTheBus)
{
    Module fuller = bankModule(1001, 70.0);
    Module emptier = bankModule(1002, 60.0);
    startCells(fuller);
    startCells(emptier);
    const CurrentShares resting = shareCurrent({&fuller.cells, &emptier.cells}, 0.0, 1.0);
    EXPECT_LT(resting.amperes[0], -1.0);
    EXPECT_NEAR(resting.amperes[0], -resting.amperes[1], 1e-9);
    const CurrentShares charging = shareCurrent({&fuller.cells, &emptier.cells}, 30.0, 1.0);
    EXPECT_GT(charging.amperes[1], charging.amperes[0]);
}

// A small module beside a large one evens out within seconds; one-second steps must not make it
// swing from charging to discharging and back.
TEST(BankSharing, smallModuleBesideALargeOneSettlesWithoutSwinging)
{
    BankProfile profile = steadyProfile(0.0);
    profile.restSeconds = 1e6;
    profile.lowStateOfCharge = 0.0;
    profile.highStateOfCharge = 100.0;
    BankState state;
    state.phase = BankPhase::RestAfterDischarge;
    std::vector<Module> modules {bankModule(1001, 30.0), bankModule(1002, 1.0)};
    modules[1].telemetry.maxCapacity = 1.0;
    setStateOfCharge(modules[1].telemetry, 1.0);
    modules[1].cells.capacityPercent.fill(5.0);
    startCells(modules[0]);
    startCells(modules[1]);
    const double atOnce = shareCurrent({&modules[0].cells, &modules[1].cells}, 0.0, 1.0).amperes[1];
    double current = 0.0;
    for (int second = 0; second < 120; ++second) {
        advanceBank(profile, state, modules, 1.0);
        current = modules[1].telemetry.current;
        ASSERT_GE(current, 0.0) << "second " << second << ": the emptier module only takes charge";
        ASSERT_LE(current, atOnce) << "second " << second << ": never more than when first connected";
    }
    EXPECT_LT(current, 0.5);
    EXPECT_NEAR(stateOfCharge(modules[1].telemetry), stateOfCharge(modules[0].telemetry), 2.0);
}

// Through the bus as packsim runs it: every request moves the bank on by the time since the last
// one, times the speed.
class BankOnTheBus : public ::testing::Test {
protected:
    // Sends requests every realSeconds for count requests, calling look after each.
    void run(Bus& bus, double realSeconds, int count, const std::function<void(const Bus&)>& look)
    {
        SeenRequest request;
        request.time = Clock::time_point {};
        for (int i = 0; i < count; ++i) {
            request.time += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(realSeconds));
            bus.respond(request);
            look(bus);
        }
    }

    static Bus busOf(const std::vector<std::string>& arguments)
    {
        const CommandLine line = parseCommandLine(arguments);
        Bus bus(line.setup.settings);
        bus.modules = line.setup.modules;
        return bus;
    }

    const std::string scenario_ = ::testing::TempDir() + "packsim_bank.txt";
};

// Sixteen numbered modules over two simulated days: they discharge, rest and charge together,
// within the voltage a bank of such modules shows, on one bus voltage give or take the cable.
TEST_F(BankOnTheBus, modulesOfOneBusChargeAndDischargeTogether)
{
    Bus bus = busOf({"--units", "16", "--speed", "60"});
    bool sawCharge = false;
    bool sawDischarge = false;
    int request = 0;
    run(bus, 10.0, 2 * 24 * 6, [&](const Bus& b) {
        // The modules start a few % apart: in the first hour the emptier ones may still take
        // charge from the fuller ones under a light load, as paralleled modules do.
        const bool evenedOut = ++request > 6;
        const double bankAmperes = b.bankState.current;
        sawCharge = sawCharge || bankAmperes > 0.0;
        sawDischarge = sawDischarge || bankAmperes < 0.0;
        double total = 0.0;
        for (const Module& m : b.modules) {
            total += m.telemetry.current;
            if (evenedOut && std::abs(bankAmperes) > 1.0) {
                ASSERT_GT(m.telemetry.current * bankAmperes, 0.0) << "a module against the bank";
            }
            const double cableDrop = m.telemetry.current * b.settings.bank.cableMilliohm / 1000.0;
            ASSERT_NEAR(cellsVolts(m) + cableDrop, b.bankState.busVolts, 0.01);
            ASSERT_GT(cellsVolts(m), 24.0);
            ASSERT_LT(cellsVolts(m), 29.4);
        }
        ASSERT_NEAR(total, bankAmperes, 1e-6);
    });
    EXPECT_TRUE(sawCharge);
    EXPECT_TRUE(sawDischarge);
    EXPECT_GT(bus.modules[0].telemetry.startedChargeCycles, 43) << "a charge counts a started cycle";
}

// What today's independent modules did, still there for the tests that need it: each module on
// its own cycle, some charging while others discharge; and a module with a current of its own
// keeps to it beside a bank.
TEST_F(BankOnTheBus, independentModulesAndModulesWithTheirOwnLoadStillRunTheirOwnCycle)
{
    std::ofstream(scenario_) << "bank-profile independent\nunits 8\n";
    Bus independent = busOf({"--scenario", scenario_});
    bool mixed = false;
    run(independent, 1.0, 600, [&mixed](const Bus& b) {
        bool charging = false;
        bool discharging = false;
        for (const Module& m : b.modules) {
            charging = charging || m.telemetry.current > 1.0;
            discharging = discharging || m.telemetry.current < -1.0;
        }
        mixed = mixed || (charging && discharging);
    });
    EXPECT_TRUE(mixed);

    std::ofstream(scenario_) << "units 3\nmodule 0x0123 9\n  current 25\n";
    Bus beside = busOf({"--scenario", scenario_});
    run(beside, 1.0, 30, [](const Bus& b) {
        ASSERT_NEAR(b.modules[3].telemetry.current, 25.0, 1.0);
        ASSERT_LT(b.bankState.current, 0.0);
    });
    std::filesystem::remove(scenario_);
}

TEST_F(BankOnTheBus, speedMovesTheBankByItsFactor)
{
    std::ofstream(scenario_) << "bank-base-load 10\nbank-load 0 1 1\ncell-noise 0\nmodule 1001 1\n  soc 80\n";
    Bus bus = busOf({"--scenario", scenario_, "--speed", "600"});
    std::filesystem::remove(scenario_);
    run(bus, 6.0, 2, [](const Bus&) {});
    // The first request only settles; the second comes 6 s later, an hour of bank time at 10 A.
    EXPECT_NEAR(bus.modules[0].telemetry.capacity, 70.0, 1e-6);
}

TEST(BankScenario, cellAndBankKeysReachTheirModuleAndTheBank)
{
    BusSetup setup;
    applyScenario(setup,
                  "bank-profile house\n"
                  "bank-base-load 12.5\n"
                  "bank-load 30 60 540\n"
                  "bank-load 5 10 20\n"
                  "bank-charge-current 80\n"
                  "bank-rest 600\n"
                  "bank-limits 20 90\n"
                  "bank-cable 0.5\n"
                  "cell-noise 0\n"
                  "module 1001 1\n"
                  "  cell-resistance all 3\n"
                  "  cell-resistance 3 7.5\n"
                  "  cell-capacity 5 80\n"
                  "  cell-fade 2 0.05\n"
                  "module 1002 2\n"
                  "  bank no\n"
                  "module 1003 3\n"
                  "  discharge-current 20\n",
                  "bank.txt");
    const BankProfile& bank = setup.settings.bank;
    EXPECT_EQ(bank.kind, BankKind::House);
    EXPECT_EQ(bank.baseLoad, 12.5);
    ASSERT_TRUE(bank.switchedLoads.has_value());
    ASSERT_EQ(bank.switchedLoads->size(), 2u) << "the first bank-load replaces the default loads";
    EXPECT_EQ((*bank.switchedLoads)[0].amperes, 30.0);
    EXPECT_EQ((*bank.switchedLoads)[1].offSeconds, 20.0);
    EXPECT_EQ(bank.chargeCurrent, 80.0);
    EXPECT_EQ(bank.restSeconds, 600.0);
    EXPECT_EQ(bank.lowStateOfCharge, 20.0);
    EXPECT_EQ(bank.highStateOfCharge, 90.0);
    EXPECT_EQ(bank.cableMilliohm, 0.5);
    EXPECT_EQ(bank.noiseMillivolts, 0.0);

    ASSERT_EQ(setup.modules.size(), 3u);
    const CellPack& cells = setup.modules[0].cells;
    EXPECT_EQ(cells.resistanceMilliohm, (std::array<double, kCellCount> {3, 3, 7.5, 3, 3, 3, 3}));
    EXPECT_EQ(cells.capacityPercent, (std::array<double, kCellCount> {100, 100, 100, 100, 80, 100, 100}));
    EXPECT_EQ(cells.fadePercentPerCycle[1], 0.05);
    EXPECT_TRUE(inBank(bank, setup.modules[0]));
    EXPECT_FALSE(inBank(bank, setup.modules[1])) << "bank no";
    EXPECT_FALSE(inBank(bank, setup.modules[2])) << "a load of its own";
}

TEST(BankScenario, badBankLineIsNamedWithFileAndLineNumber)
{
    const std::pair<std::string, const char*> cases[] = {
        {"module 7\ncell-resistance 8 2\n", "bad.txt:2: cell number (or all) '8' is not a whole number from 1 to 7"},
        {"module 7\ncell-resistance 0 2\n", "bad.txt:2: cell number (or all) '0'"},
        {"module 7\ncell-resistance 1 0\n", "bad.txt:2: cell resistance (milliohm) '0' is not a number from 0.01 to 1000"},
        {"module 7\ncell-capacity 5\n", "bad.txt:2: 'cell-capacity' takes 2 values, not 1"},
        {"module 7\ncell-capacity 5 80%\n", "bad.txt:2: cell capacity (% of the rating) '80%' is not a number"},
        {"module 7\ncell-fade all -1\n", "bad.txt:2: cell fade (% per cycle) '-1'"},
        {"module 7\nbank perhaps\n", "bad.txt:2: bank 'perhaps' is neither yes nor no"},
        {"bank-profile boat\n", "bad.txt:1: bank profile 'boat' is neither house nor independent"},
        {"bank-limits 90 20\n", "bad.txt:1: bank limits: the low state of charge must lie below the high one"},
        {"bank-load 10 60\n", "bad.txt:1: 'bank-load' takes 3 values, not 2"},
        {"\ncell-resistance 1 2\n", "bad.txt:2: 'cell-resistance' is a module setting"},
        {"module 7\nbank-rest 5\n", "bad.txt:2: 'bank-rest' is a bus setting"},
    };
    for (const auto& [scenario, message] : cases) {
        SCOPED_TRACE(scenario);
        BusSetup setup;
        try {
            applyScenario(setup, scenario, "bad.txt");
            ADD_FAILURE() << "accepted; expected: " << message;
        } catch (const SetupError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

// The truth an estimator is judged against: as set, as faded, and the charge each cell holds.
TEST(BankTruth, truthGivesEveryModuleAndCellAsSetAndAsFaded)
{
    BankProfile profile = steadyProfile(50.0);
    BankState state;
    std::vector<Module> modules {bankModule(1001, 60.0), bankModule(1002, 60.0)};
    modules[0].cells.resistanceMilliohm[2] = 7.5;
    modules[0].cells.capacityPercent[4] = 80.0;
    modules[0].cells.fadePercentPerCycle[4] = 1.0;
    modules[1].load.live = false;
    advanceBank(profile, state, modules, 1800.0);

    const auto truth = nlohmann::json::parse(bankTruthJson(profile, state, modules));
    EXPECT_EQ(truth["bank"], "house");
    EXPECT_NEAR(truth["current"].get<double>(), state.current, 1e-3);
    EXPECT_NEAR(truth["bus_volts"].get<double>(), state.busVolts, 1e-4);
    ASSERT_EQ(truth["modules"].size(), 2u);
    const auto& first = truth["modules"][0];
    EXPECT_EQ(first["identifier"], 1001);
    EXPECT_EQ(first["in_bank"], true);
    EXPECT_NEAR(first["resistance_milliohm"].get<double>(), 6 * 2.5 + 7.5, 1e-9);
    EXPECT_EQ(first["rated_ah"], 100.0);
    const double cycles = modules[0].cells.fullCycles;
    EXPECT_NEAR(first["full_cycles"].get<double>(), 0.125, 0.001) << "25 Ah out of a 100 Ah rating";
    const auto& weak = first["cells"][4];
    EXPECT_EQ(weak["capacity_percent"], 80.0);
    EXPECT_EQ(weak["fade_percent_per_cycle"], 1.0);
    EXPECT_NEAR(weak["capacity_ah"].get<double>(), 80.0 * (1.0 - 0.01 * cycles), 1e-3);
    EXPECT_NEAR(first["full_ah"].get<double>(), weak["capacity_ah"].get<double>(), 1e-3);
    EXPECT_EQ(first["cells"][2]["resistance_milliohm"], 7.5);
    EXPECT_EQ(truth["modules"][1]["in_bank"], false);
    EXPECT_EQ(truth["modules"][1]["rated_ah"], 100.0) << "a module outside the bank shows its cells as set";
}

} // namespace
} // namespace zelk::packsim
