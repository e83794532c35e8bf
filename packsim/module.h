#pragma once
// One simulated battery module: who it is on the bus, what it measures, how its load moves over
// time and what goes wrong when it answers. Plain data; the bus decides what to do with it.

#include "packsim/faults.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelk::packsim {

inline constexpr std::size_t kCellCount = 7;
inline constexpr std::size_t kEventCounterCount = 15;

// What the identity answer tells besides the battery identifier.
struct Identity {
    std::uint16_t cellType = 33;
    std::uint16_t pcbVersion = 3;
    std::uint16_t softwareVersion = 17;
    std::uint16_t hoursInUse = 0; // hours with a current above 1.0 A
};

// What the module measures and counts. Module voltage, power, state of charge, the highest
// temperatures and the two time estimates are not stored: they follow from these (below), so
// an answer can never contradict itself.
struct Telemetry {
    std::array<std::uint16_t, kCellCount> cellMillivolts {3712, 3708, 3715, 3710, 3706, 3713, 3709};
    double current = -12.3;                  // A: positive while charging, negative while discharging
    std::array<double, 2> cellNtc {24.6, 24.1}; // °C, the two cell sensors
    std::array<double, 2> pcbNtc {31.2, 30.5};  // °C, the two circuit-board sensors
    double maxCapacity = 100.0;              // Ah
    double capacity = 80.0;                  // Ah
    std::uint16_t statusFlags = 0x0003;      // discharge and charge channels active
    std::uint16_t warningFlags = 0;
    std::uint16_t errorFlags = 0;
    std::uint16_t waterDetectorLevel = 0;
    // In the order of the event counter answer: over-current, cell over-temperature, board
    // over-temperature, cell under-temperature and cut-offs in discharge; over-current, cell
    // over- and under-temperature, over-voltage, cell over-voltage and second protection in
    // charge; electronics failures, unbalance, leak current, deep discharge.
    std::array<std::uint16_t, kEventCounterCount> eventCounters {};
    std::uint16_t startedChargeCycles = 0;
    std::uint16_t completedChargeCycles = 0;
    std::uint16_t averageDepthOfDischarge = 0; // %
};

// Sum of the cells, in volts.
double moduleVoltage(const Telemetry& telemetry);
// The warmer of the two cell sensors, in °C.
double highestCellTemperature(const Telemetry& telemetry);
// The warmer of the two board sensors, in °C.
double highestPcbTemperature(const Telemetry& telemetry);
// Module voltage times the size of the current, in watts.
double power(const Telemetry& telemetry);
// Capacity as a percentage of the maximum capacity; 0 when the maximum is 0.
double stateOfCharge(const Telemetry& telemetry);
// Minutes until empty at the present discharge current; 0 while not discharging.
double minutesToEmpty(const Telemetry& telemetry);
// Minutes until full at the present charging current; 0 while not charging.
double minutesToFull(const Telemetry& telemetry);

// Sets both cell sensors (or both board sensors) to one temperature.
void setCellTemperature(Telemetry& telemetry, double celsius);
void setPcbTemperature(Telemetry& telemetry, double celsius);
// Spreads a module voltage evenly over the seven cells.
void setModuleVoltage(Telemetry& telemetry, double volts);
// Sets the capacity to a percentage of the maximum.
void setStateOfCharge(Telemetry& telemetry, double percent);

// How a live module's load moves: it discharges, then charges, then discharges again, each
// phase until a time limit or a state-of-charge limit. Cells, temperatures, capacity, hours and
// charge statistics follow the current. A module that is not live keeps every value as set.
struct LoadProfile {
    bool live = true;
    double dischargeCurrent = 12.0; // A drawn while discharging
    double chargeCurrent = 8.0;     // A taken while charging
    double phaseSeconds = 90.0;     // simulated seconds each phase lasts at most
    double ambient = 22.0;          // °C the sensors settle towards without load
    // Whether a live module shares the bus's bank load (yes) or runs the cycle above on its own.
    bool inBank = true;
};

// What a module's cells are made of, as the scenario sets them, and the charge the bank model
// keeps in each. Cell n's capacity is capacityPercent[n] of the module's rating, less its fade.
struct CellPack {
    std::array<double, kCellCount> resistanceMilliohm {2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5};
    std::array<double, kCellCount> capacityPercent {100, 100, 100, 100, 100, 100, 100};
    // Share of its capacity a cell loses with each full cycle (the rating's worth out and in), in %.
    std::array<double, kCellCount> fadePercentPerCycle {};
    // Set by the bank model at its first step, from the module's maximum capacity and charge.
    bool started = false;
    double ratedAh = 0.0;
    std::array<double, kCellCount> chargeAh {};
    double fullCycles = 0.0; // charge moved through the module, in full cycles of its rating
};

// Where a live module is in its load cycle.
struct LoadState {
    bool charging = false;
    double phaseElapsed = 0.0;     // simulated seconds in the present phase
    double secondsUnderLoad = 0.0; // towards the next hour in use
    std::uint64_t noise = 0;       // state of the module's own noise generator; 0 until first used
};

struct Module {
    std::uint16_t identifier = 0; // battery identifier
    std::uint8_t unit = 0;        // unit number; 0 until the module is numbered
    bool asleep = false;          // answers nothing until woken by an identity request
    Identity identity;
    Telemetry telemetry;
    LoadProfile load;
    LoadState loadState;
    CellPack cells;
    std::vector<FaultRule> faults;  // this module's own faults, besides the bus's
    std::optional<double> latencyMs; // time from a request to the answer; the bus's when unset
    std::uint16_t extraWords = 0;   // zero words appended to every answer
};

// Sets the current and makes a live module keep to it, outside the bank: a negative current
// becomes its discharge current and starts a discharge phase, a positive one its charging current
// and a charge phase.
void setCurrent(Module& module, double amperes);

} // namespace zelk::packsim
