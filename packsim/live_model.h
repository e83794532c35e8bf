#pragma once
// How a live module's values move while time passes: a load that discharges and charges in
// turn, with cells, capacity, temperatures and counters following it.

#include "packsim/module.h"

namespace zelk::packsim {

// State of charge at which a discharge phase gives way to charging, and a charge phase ends.
inline constexpr double kLowStateOfCharge = 20.0;
inline constexpr double kHighStateOfCharge = 95.0;

// Moves the module on by the given simulated seconds (0 settles the values without moving
// time). A module that is not live keeps every value as it was set. The noise it adds comes from the module's own generator, seeded by its
// identifier, so equal modules fed equal times move alike.
void advanceLoad(Module& module, double seconds);

// Moves the temperatures the given seconds towards what the present current makes of them, and
// counts the time under load towards the hours in use.
void followCurrent(Module& module, double seconds);

// A number from -1 to 1 from the module's own generator (xorshift64*), seeded by its identifier.
double moduleNoise(Module& module);

} // namespace zelk::packsim
