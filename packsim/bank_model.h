#pragma once
// The modules of one bus as one bank: they sit in parallel on the bus and share one load, each
// carrying the share its own open-circuit voltage and resistance give it. Each of a module's
// seven cells has its own resistance, capacity and charge. Plain arithmetic without I/O or a
// clock: the caller says how much time passes, so tests run it at any speed.
//
// Sign convention throughout: a current is positive while charging and negative while
// discharging, as the modules report it; a cell reads V = OCV(state of charge) + I * R.

#include "packsim/module.h"

#include <optional>
#include <string>
#include <vector>

namespace zelk::packsim {

// How the modules of a bus are loaded: together, by the house profile below, or each on its own
// cycle (independent, as a module outside the bank always is).
enum class BankKind { House, Independent };

// A load of the house that switches on for onSeconds, then off for offSeconds, over and over.
struct SwitchedLoad {
    double amperes = 0.0;
    double onSeconds = 0.0;
    double offSeconds = 0.0;
};

// The bank's load, as a house or a boat draws it: a base load with switched loads on top until
// the bank is low, a rest, a constant-current charge until it is full, a rest, and again.
// Currents are for the whole bank; those left unset follow from the number of modules.
struct BankProfile {
    BankKind kind = BankKind::House;
    std::optional<double> baseLoad;      // A drawn all through a discharge
    std::optional<std::vector<SwitchedLoad>> switchedLoads;
    std::optional<double> chargeCurrent; // A of the charger
    double restSeconds = 1800.0;         // after a discharge and after a charge
    double lowStateOfCharge = 15.0;      // % of the emptiest module that ends a discharge
    double highStateOfCharge = 95.0;     // % of the fullest module that ends a charge
    double cableMilliohm = 1.0;          // from the bus to each module
    double noiseMillivolts = 1.0;        // largest noise of a cell reading before its rounding
};

enum class BankPhase { Discharge, RestAfterDischarge, Charge, RestAfterCharge };

// Where the bank is in its profile, and what the last step gave.
struct BankState {
    BankPhase phase = BankPhase::Discharge;
    double phaseElapsed = 0.0; // simulated seconds in the present phase
    double current = 0.0;      // A into the bank (negative while the house draws)
    double busVolts = 0.0;     // the voltage on the bus, where the cables meet
};

// A module's charge as its weakest cells allow it: what can still be drawn before the emptiest
// cell is empty, and that plus what can still be charged before the fullest cell is full.
struct ModuleCharge {
    double remainingAh = 0.0;
    double fullAh = 0.0;
};

// Resting voltage of one cell, in mV, at a state of charge in % (held to 0..100).
double cellOpenCircuitMillivolts(double stateOfChargePercent);
// State of charge at the edges of the curve's flat middle: below the first and above the second
// the voltage moves several times faster per % of charge.
inline constexpr double kLowKneeStateOfCharge = 10.0;
inline constexpr double kHighKneeStateOfCharge = 95.0;

// Whether a module follows the bank's load: a live module left in the bank, on a house bank.
bool inBank(const BankProfile& profile, const Module& module);

// Capacity of one cell now, in Ah: its share of the rating less what it faded with the cycles.
double cellCapacityAh(const CellPack& cells, std::size_t cell);
// State of charge of one cell, in %.
double cellStateOfCharge(const CellPack& cells, std::size_t cell);
// The module's charge as its cells allow it.
ModuleCharge moduleCharge(const CellPack& cells);
// The module's resistance from its cells' terminals: the sum of its cells', in milliohms.
double moduleResistanceMilliohm(const CellPack& cells);

// Gives the cells their charge from the module's maximum capacity (its rating) and present
// capacity: every cell at the module's state of charge. Nothing when already started.
void startCells(Module& module);

// The bank's current at the present point of its profile, for this many modules.
double bankCurrent(const BankProfile& profile, const BankState& state, std::size_t moduleCount);

// Each module's share of the bank current, and the bus voltage that gives it: every module in
// parallel behind its cable, each at its own open-circuit voltage behind its own resistance.
// seconds is how long the shares will flow (0: this instant); over a step each module's
// open-circuit voltage moves with the charge it takes, and the shares allow for that.
struct CurrentShares {
    std::vector<double> amperes;
    double busVolts = 0.0;
};
CurrentShares shareCurrent(const std::vector<const CellPack*>& modules, double bankAmperes,
                           double cableMilliohm, double seconds = 0.0);

// Moves the modules of the bank on by the given simulated seconds (0 settles the values without
// moving time): the profile's current is shared, the cells charge or discharge, and each module's
// cells, current, capacity, temperatures and charge statistics follow. Modules outside the bank
// are left alone.
void advanceBank(const BankProfile& profile, BankState& state, std::vector<Module>& modules, double seconds);

// The bank's truth as one JSON object: the bus, and every module's and cell's resistance,
// capacity (as set and as faded) and charge, for checking what an estimator makes of the answers.
std::string bankTruthJson(const BankProfile& profile, const BankState& state, const std::vector<Module>& modules);

} // namespace zelk::packsim
