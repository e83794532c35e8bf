#include "packsim/bank_model.h"

#include "packsim/live_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace zelk::packsim {
namespace {

constexpr double kStepSeconds = 1.0;
// A longer gap between requests would only repeat whole bank cycles; it is cut to this.
constexpr double kLongestGapSeconds = 6.0 * 3600.0;
constexpr double kSecondsPerHour = 3600.0;
// A module rated below this is too small to share a bank's current one second at a time.
constexpr double kSmallestBankRatingAh = 1.0;
// A cell never fades below this share of the capacity it was set to.
constexpr double kLeastFadedShare = 0.1;

// Per module, for a bank whose currents are not written: a base load of a few amperes, a
// fridge-sized load a third of the time, a kettle-sized one a few minutes every half hour, and a
// charger of about C/7.
constexpr double kBaseLoadPerModule = 3.0;
constexpr std::array<SwitchedLoad, 2> kSwitchedLoadsPerModule {{{8.0, 600.0, 1200.0}, {20.0, 120.0, 1680.0}}};
constexpr double kChargeCurrentPerModule = 15.0;

// Resting voltage of a nickel-manganese-cobalt lithium-ion cell by state of charge, in the shape
// such cells typically show: a steep knee below 10 %, a long gently rising middle, and a steeper
// rise over the last 5 % to 4.2 V.
constexpr std::array<std::pair<double, double>, 16> kOpenCircuitMillivolts {{
    {0.0, 3000.0}, {2.0, 3280.0}, {5.0, 3430.0}, {10.0, 3530.0}, {15.0, 3580.0}, {20.0, 3615.0},
    {30.0, 3665.0}, {40.0, 3710.0}, {50.0, 3760.0}, {60.0, 3820.0}, {70.0, 3890.0},
    {80.0, 3965.0}, {90.0, 4050.0}, {95.0, 4100.0}, {98.0, 4150.0}, {100.0, 4200.0},
}};

double percent(double part, double whole)
{
    return whole > 0.0 ? 100.0 * part / whole : 0.0;
}

double moduleStateOfCharge(const CellPack& cells)
{
    const ModuleCharge charge = moduleCharge(cells);
    return percent(charge.remainingAh, charge.fullAh);
}

void countUp(std::uint16_t& counter)
{
    if (counter < 0xFFFF)
        ++counter;
}

// A charge starts: every module counts a started cycle and the depth it was discharged to.
void countChargeStart(Module& module)
{
    Telemetry& t = module.telemetry;
    countUp(t.startedChargeCycles);
    const double cycles = t.startedChargeCycles;
    const double depth = std::clamp(100.0 - moduleStateOfCharge(module.cells), 0.0, 100.0);
    t.averageDepthOfDischarge = static_cast<std::uint16_t>(
        std::lround((t.averageDepthOfDischarge * (cycles - 1.0) + depth) / cycles));
}

struct PhaseRule {
    BankPhase phase;
    BankPhase next;
    // Whether the phase is over, from the bank's emptiest and fullest module (state of charge, %).
    bool (*over)(const BankProfile&, const BankState&, double lowest, double highest);
    void (*onLeaving)(Module&);
};

const PhaseRule kPhaseRules[] = {
    {BankPhase::Discharge, BankPhase::RestAfterDischarge,
     [](const BankProfile& p, const BankState&, double lowest, double) { return lowest <= p.lowStateOfCharge; },
     nullptr},
    {BankPhase::RestAfterDischarge, BankPhase::Charge,
     [](const BankProfile& p, const BankState& s, double, double) { return s.phaseElapsed >= p.restSeconds; },
     countChargeStart},
    {BankPhase::Charge, BankPhase::RestAfterCharge,
     [](const BankProfile& p, const BankState&, double, double highest) { return highest >= p.highStateOfCharge; },
     [](Module& m) { countUp(m.telemetry.completedChargeCycles); }},
    {BankPhase::RestAfterCharge, BankPhase::Discharge,
     [](const BankProfile& p, const BankState& s, double, double) { return s.phaseElapsed >= p.restSeconds; },
     nullptr},
};

const PhaseRule& ruleOf(BankPhase phase)
{
    return *std::find_if(std::begin(kPhaseRules), std::end(kPhaseRules),
                         [phase](const PhaseRule& rule) { return rule.phase == phase; });
}

void switchPhaseIfOver(const BankProfile& profile, BankState& state, const std::vector<Module*>& members)
{
    double lowest = 100.0;
    double highest = 0.0;
    for (const Module* module : members) {
        const double soc = moduleStateOfCharge(module->cells);
        lowest = std::min(lowest, soc);
        highest = std::max(highest, soc);
    }
    const PhaseRule& rule = ruleOf(state.phase);
    if (!rule.over(profile, state, lowest, highest))
        return;
    if (rule.onLeaving) {
        for (Module* module : members)
            rule.onLeaving(*module);
    }
    state.phase = rule.next;
    state.phaseElapsed = 0.0;
}

// How fast the module's open-circuit voltage rises with the charge put in, in volts per Ah.
double openCircuitVoltsPerAh(const CellPack& cells)
{
    constexpr double kSpan = 0.5; // % either side
    double voltsPerAh = 0.0;
    for (std::size_t cell = 0; cell < kCellCount; ++cell) {
        const double soc = cellStateOfCharge(cells, cell);
        const double low = std::max(0.0, soc - kSpan);
        const double high = std::min(100.0, soc + kSpan);
        const double millivoltsPerPercent =
            (cellOpenCircuitMillivolts(high) - cellOpenCircuitMillivolts(low)) / (high - low);
        voltsPerAh += millivoltsPerPercent / 1000.0 * 100.0 / cellCapacityAh(cells, cell);
    }
    return voltsPerAh;
}

// Moves one module's cells on by the seconds at its share of the current, and lets what it
// reports follow them.
void stepModule(const BankProfile& profile, Module& module, double amperes, double seconds)
{
    CellPack& cells = module.cells;
    Telemetry& t = module.telemetry;
    const double movedAh = amperes * seconds / kSecondsPerHour;
    cells.fullCycles += std::abs(movedAh) / (2.0 * cells.ratedAh);
    for (std::size_t cell = 0; cell < kCellCount; ++cell) {
        cells.chargeAh[cell] = std::clamp(cells.chargeAh[cell] + movedAh, 0.0, cellCapacityAh(cells, cell));
        const double millivolts = cellOpenCircuitMillivolts(cellStateOfCharge(cells, cell))
                                  + amperes * cells.resistanceMilliohm[cell]
                                  + profile.noiseMillivolts * moduleNoise(module);
        t.cellMillivolts[cell] = static_cast<std::uint16_t>(std::lround(std::clamp(millivolts, 0.0, 65535.0)));
    }
    t.current = amperes;
    const ModuleCharge charge = moduleCharge(cells);
    t.maxCapacity = charge.fullAh;
    t.capacity = charge.remainingAh;
    followCurrent(module, seconds);
}

void step(const BankProfile& profile, BankState& state, const std::vector<Module*>& members, double seconds)
{
    state.phaseElapsed += seconds;
    switchPhaseIfOver(profile, state, members);
    std::vector<const CellPack*> packs;
    for (const Module* module : members)
        packs.push_back(&module->cells);
    state.current = bankCurrent(profile, state, members.size());
    const CurrentShares shares = shareCurrent(packs, state.current, profile.cableMilliohm, seconds);
    state.busVolts = shares.busVolts;
    for (std::size_t i = 0; i < members.size(); ++i)
        stepModule(profile, *members[i], shares.amperes[i], seconds);
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

template <typename Each>
std::string jsonList(std::size_t count, Each each)
{
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
        text += (i > 0 ? "," : "") + each(i);
    return text + "]";
}

std::string cellTruth(const CellPack& cells, std::size_t cell)
{
    return "{\"resistance_milliohm\":" + number(cells.resistanceMilliohm[cell])
           + ",\"capacity_percent\":" + number(cells.capacityPercent[cell])
           + ",\"fade_percent_per_cycle\":" + number(cells.fadePercentPerCycle[cell])
           + ",\"capacity_ah\":" + number(cellCapacityAh(cells, cell))
           + ",\"charge_ah\":" + number(cells.chargeAh[cell]) + "}";
}

std::string moduleTruth(const BankProfile& profile, const Module& module)
{
    // A module the bank has not moved yet has its cells started here only to show them as set;
    // it carries no share of the bank's current until then.
    Module started = module;
    startCells(started);
    const CellPack& cells = started.cells;
    const bool member = inBank(profile, module);
    const double current = member && !module.cells.started ? 0.0 : module.telemetry.current;
    const ModuleCharge charge = moduleCharge(cells);
    return "{\"identifier\":" + std::to_string(module.identifier) + ",\"unit\":" + std::to_string(module.unit)
           + ",\"in_bank\":" + (member ? "true" : "false") + ",\"current\":" + number(current)
           + ",\"resistance_milliohm\":" + number(moduleResistanceMilliohm(cells))
           + ",\"rated_ah\":" + number(cells.ratedAh) + ",\"full_ah\":" + number(charge.fullAh)
           + ",\"remaining_ah\":" + number(charge.remainingAh) + ",\"full_cycles\":" + number(cells.fullCycles)
           + ",\"cells\":" + jsonList(kCellCount, [&cells](std::size_t c) { return cellTruth(cells, c); }) + "}";
}

} // namespace

double cellOpenCircuitMillivolts(double stateOfChargePercent)
{
    const double soc = std::clamp(stateOfChargePercent, 0.0, 100.0);
    const auto above = std::find_if(kOpenCircuitMillivolts.begin() + 1, kOpenCircuitMillivolts.end(),
                                    [soc](const auto& point) { return soc <= point.first; });
    if (above == kOpenCircuitMillivolts.end())
        return kOpenCircuitMillivolts.back().second;
    const auto [socLow, mvLow] = *(above - 1);
    const auto [socHigh, mvHigh] = *above;
    return mvLow + (mvHigh - mvLow) * (soc - socLow) / (socHigh - socLow);
}

bool inBank(const BankProfile& profile, const Module& module)
{
    const double rating = module.cells.started ? module.cells.ratedAh : module.telemetry.maxCapacity;
    return profile.kind == BankKind::House && module.load.live && module.load.inBank
           && rating >= kSmallestBankRatingAh;
}

double cellCapacityAh(const CellPack& cells, std::size_t cell)
{
    const double asSet = cells.ratedAh * cells.capacityPercent[cell] / 100.0;
    const double kept = std::max(kLeastFadedShare, 1.0 - cells.fadePercentPerCycle[cell] / 100.0 * cells.fullCycles);
    return asSet * kept;
}

double cellStateOfCharge(const CellPack& cells, std::size_t cell)
{
    return percent(cells.chargeAh[cell], cellCapacityAh(cells, cell));
}

ModuleCharge moduleCharge(const CellPack& cells)
{
    double remaining = cells.chargeAh[0];
    double room = cellCapacityAh(cells, 0) - cells.chargeAh[0];
    for (std::size_t cell = 1; cell < kCellCount; ++cell) {
        remaining = std::min(remaining, cells.chargeAh[cell]);
        room = std::min(room, cellCapacityAh(cells, cell) - cells.chargeAh[cell]);
    }
    return {remaining, remaining + std::max(0.0, room)};
}

double moduleResistanceMilliohm(const CellPack& cells)
{
    double sum = 0.0;
    for (double r : cells.resistanceMilliohm)
        sum += r;
    return sum;
}

void startCells(Module& module)
{
    CellPack& cells = module.cells;
    if (cells.started)
        return;
    const double soc = std::clamp(stateOfCharge(module.telemetry), 0.0, 100.0);
    cells.ratedAh = module.telemetry.maxCapacity;
    for (std::size_t cell = 0; cell < kCellCount; ++cell)
        cells.chargeAh[cell] = cellCapacityAh(cells, cell) * soc / 100.0;
    cells.started = true;
}

double bankCurrent(const BankProfile& profile, const BankState& state, std::size_t moduleCount)
{
    const double modules = static_cast<double>(moduleCount);
    switch (state.phase) {
    case BankPhase::Charge:
        return profile.chargeCurrent.value_or(kChargeCurrentPerModule * modules);
    case BankPhase::Discharge: {
        double drawn = profile.baseLoad.value_or(kBaseLoadPerModule * modules);
        const auto loadOn = [&state](const SwitchedLoad& load) {
            const double period = load.onSeconds + load.offSeconds;
            return period > 0.0 && std::fmod(state.phaseElapsed, period) < load.onSeconds;
        };
        if (profile.switchedLoads) {
            for (const SwitchedLoad& load : *profile.switchedLoads)
                drawn += loadOn(load) ? load.amperes : 0.0;
        } else {
            for (const SwitchedLoad& load : kSwitchedLoadsPerModule)
                drawn += loadOn(load) ? load.amperes * modules : 0.0;
        }
        return -drawn;
    }
    case BankPhase::RestAfterDischarge:
    case BankPhase::RestAfterCharge:
        break;
    }
    return 0.0;
}

CurrentShares shareCurrent(const std::vector<const CellPack*>& modules, double bankAmperes, double cableMilliohm,
                           double seconds)
{
    // Module m carries (V_bus - OCV_m) / R_m with R_m its cells' and its cable's resistance; the
    // shares add up to the bank current, which fixes V_bus.
    std::vector<double> openCircuitVolts;
    std::vector<double> ohms;
    double conductance = 0.0;
    double drivenAmperes = bankAmperes;
    for (const CellPack* cells : modules) {
        double volts = 0.0;
        for (std::size_t cell = 0; cell < kCellCount; ++cell)
            volts += cellOpenCircuitMillivolts(cellStateOfCharge(*cells, cell)) / 1000.0;
        // Over a step the current moves the module's own open-circuit voltage too; counting that
        // rise as resistance keeps a small module beside a large one from swinging step by step.
        const double r = (moduleResistanceMilliohm(*cells) + cableMilliohm) / 1000.0
                         + openCircuitVoltsPerAh(*cells) * seconds / kSecondsPerHour;
        openCircuitVolts.push_back(volts);
        ohms.push_back(r);
        conductance += 1.0 / r;
        drivenAmperes += volts / r;
    }
    CurrentShares shares;
    if (modules.empty())
        return shares;
    shares.busVolts = drivenAmperes / conductance;
    for (std::size_t m = 0; m < modules.size(); ++m)
        shares.amperes.push_back((shares.busVolts - openCircuitVolts[m]) / ohms[m]);
    return shares;
}

void advanceBank(const BankProfile& profile, BankState& state, std::vector<Module>& modules, double seconds)
{
    if (!(seconds >= 0.0))
        return;
    std::vector<Module*> members;
    for (Module& module : modules) {
        if (inBank(profile, module)) {
            startCells(module);
            members.push_back(&module);
        }
    }
    if (members.empty())
        return;
    // Even no time at all takes one step, so that the first answers already show cells and
    // currents that agree with the bank's state.
    double left = std::min(seconds, kLongestGapSeconds);
    do {
        const double now = std::min(kStepSeconds, left);
        step(profile, state, members, now);
        left -= now;
    } while (left > 0.0);
}

std::string bankTruthJson(const BankProfile& profile, const BankState& state, const std::vector<Module>& modules)
{
    static constexpr const char* kPhaseNames[] = {"discharge", "rest after discharge", "charge", "rest after charge"};
    return "{\"bank\":" + std::string(profile.kind == BankKind::House ? "\"house\"" : "\"independent\"")
           + ",\"phase\":\"" + kPhaseNames[static_cast<int>(state.phase)] + "\""
           + ",\"current\":" + number(state.current) + ",\"bus_volts\":" + number(state.busVolts)
           + ",\"cable_milliohm\":" + number(profile.cableMilliohm) + ",\"modules\":"
           + jsonList(modules.size(), [&](std::size_t m) { return moduleTruth(profile, modules[m]); }) + "}\n";
}

} // namespace zelk::packsim
