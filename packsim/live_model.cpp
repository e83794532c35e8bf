/*
 * Moves a live module through simulated time in steps of at most one second. Each step first
 * settles whether the phase changes, then derives the current, from that the capacity, from that
 * the cell voltages, and lastly lets followCurrent update temperatures and hours. Every stage
 * reads telemetry the earlier ones wrote, so their order matters. The noise state lives in the
 * module and advances with each step, so results depend on how time is divided as well as on its
 * total.
 */
#include "packsim/live_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zelk::packsim {
namespace {

constexpr double kStepSeconds = 1.0;
// A longer gap between requests would only repeat whole load cycles; it is cut to this.
constexpr double kLongestGapSeconds = 6.0 * 3600.0;
// Amperes times milliohms give millivolts directly: 12 A of discharge lowers a cell by 30 mV.
constexpr double kCellResistanceMilliohm = 2.5;
constexpr double kCellTimeConstantSeconds = 600.0;
constexpr double kPcbTimeConstantSeconds = 120.0;
constexpr double kMinimumCellMillivolts = 3000.0;
constexpr double kMaximumCellMillivolts = 4200.0;
constexpr double kSecondsPerHour = 3600.0;
constexpr double kLoadCurrentForHours = 1.0;

// Resting voltage of a lithium-ion cell by state of charge: a steep start, a long flat middle
// and a rise towards full.
constexpr std::array<std::pair<double, double>, 7> kOpenCircuitMillivolts {{
    {0.0, 3000.0}, {10.0, 3450.0}, {20.0, 3560.0}, {50.0, 3700.0},
    {80.0, 3920.0}, {95.0, 4100.0}, {100.0, 4180.0},
}};

double openCircuitMillivolts(double stateOfChargePercent)
{
    const double soc = std::clamp(stateOfChargePercent, 0.0, 100.0);
    for (std::size_t i = 1; i < kOpenCircuitMillivolts.size(); ++i) {
        const auto [socHigh, mvHigh] = kOpenCircuitMillivolts[i];
        if (soc <= socHigh) {
            const auto [socLow, mvLow] = kOpenCircuitMillivolts[i - 1];
            // Linear between neighbouring points: 35 % lies halfway from 20 to 50, giving 3630 mV.
            return mvLow + (mvHigh - mvLow) * (soc - socLow) / (socHigh - socLow);
        }
    }
    // Reached only when the charge is not a number, since 100 still matches the last point.
    return kOpenCircuitMillivolts.back().second;
}

// A fixed imbalance of a few millivolts per cell, different for every module.
double cellOffsetMillivolts(std::uint16_t identifier, std::size_t cell)
{
    // The remainder runs from 0 to 12, so offsets span -6 to 6 mV; identifier 1 gets -1 for cell 0
    // and 3 for cell 1.
    return static_cast<double>((identifier * 31u + cell * 17u) % 13u) - 6.0;
}

void countUp(std::uint16_t& counter)
{
    // Stops at the top instead of wrapping to 0.
    if (counter < 0xFFFF)
        ++counter;
}

void switchPhase(Module& module)
{
    Telemetry& t = module.telemetry;
    LoadState& s = module.loadState;
    const double soc = stateOfCharge(t);
    if (s.charging) {
        // A charge phase ended by its time limit alone does not count as completed.
        if (soc >= kHighStateOfCharge)
            countUp(t.completedChargeCycles);
    } else {
        // Counted first, because the running mean below includes this cycle: a mean of 60 after
        // one cycle and a new depth of 80 give 70. In the first cycle the old mean has weight 0.
        countUp(t.startedChargeCycles);
        const double cycles = t.startedChargeCycles;
        const double depth = std::clamp(100.0 - soc, 0.0, 100.0);
        t.averageDepthOfDischarge = static_cast<std::uint16_t>(
            std::lround((t.averageDepthOfDischarge * (cycles - 1.0) + depth) / cycles));
    }
    s.charging = !s.charging;
    s.phaseElapsed = 0.0;
}

bool phaseIsOver(const Module& module)
{
    const double soc = stateOfCharge(module.telemetry);
    const LoadState& s = module.loadState;
    if (s.phaseElapsed >= module.load.phaseSeconds)
        return true;
    return s.charging ? soc >= kHighStateOfCharge : soc <= kLowStateOfCharge;
}

double towards(double value, double target, double seconds, double timeConstant)
{
    // Never overshoots, and 0 seconds change nothing. After one time constant about 63 % of the
    // distance is covered.
    return value + (target - value) * (1.0 - std::exp(-seconds / timeConstant));
}

void step(Module& module, double seconds)
{
    Telemetry& t = module.telemetry;
    LoadState& s = module.loadState;
    const LoadProfile& p = module.load;

    s.phaseElapsed += seconds;
    // Judged on the capacity the previous step left, so the current below already has the new
    // direction.
    if (phaseIsOver(module))
        switchPhase(module);

    const double magnitude = s.charging ? p.chargeCurrent : p.dischargeCurrent;
    t.current = (s.charging ? 1.0 : -1.0) * magnitude * (1.0 + 0.02 * moduleNoise(module));
    t.capacity = std::clamp(t.capacity + t.current * seconds / kSecondsPerHour, 0.0, t.maxCapacity);

    const double rest = openCircuitMillivolts(stateOfCharge(t));
    for (std::size_t cell = 0; cell < kCellCount; ++cell) {
        const double mv = rest + t.current * kCellResistanceMilliohm
                          + cellOffsetMillivolts(module.identifier, cell) + moduleNoise(module);
        t.cellMillivolts[cell] = static_cast<std::uint16_t>(
            std::lround(std::clamp(mv, kMinimumCellMillivolts, kMaximumCellMillivolts)));
    }

    followCurrent(module, seconds);
}

} // namespace

double moduleNoise(Module& module)
{
    std::uint64_t& x = module.loadState.noise;
    // Zero marks an unseeded generator, and xorshift could never leave it; adding 1 keeps
    // identifier 0 from seeding with it.
    if (x == 0)
        x = (module.identifier + 1ull) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t value = x * 0x2545F4914F6CDD1Dull;
    // The top 53 bits scaled by 2^-52 lie from 0 to just under 2, hence -1 to just under 1.
    return static_cast<double>(value >> 11) * 0x1.0p-52 - 1.0;
}

void followCurrent(Module& module, double seconds)
{
    Telemetry& t = module.telemetry;
    LoadState& s = module.loadState;
    const LoadProfile& p = module.load;
    const double load = std::abs(t.current);
    const double cellTarget = p.ambient + 0.25 * load;
    const double pcbTarget = p.ambient + 4.0 + 0.5 * load;
    t.cellNtc[0] = towards(t.cellNtc[0], cellTarget, seconds, kCellTimeConstantSeconds);
    t.cellNtc[1] = towards(t.cellNtc[1], cellTarget - 0.4, seconds, kCellTimeConstantSeconds);
    t.pcbNtc[0] = towards(t.pcbNtc[0], pcbTarget, seconds, kPcbTimeConstantSeconds);
    t.pcbNtc[1] = towards(t.pcbNtc[1], pcbTarget - 0.6, seconds, kPcbTimeConstantSeconds);

    if (load > kLoadCurrentForHours) {
        s.secondsUnderLoad += seconds;
        // A loop because one call may span several hours: 7300 seconds count two and carry 100
        // over.
        while (s.secondsUnderLoad >= kSecondsPerHour) {
            s.secondsUnderLoad -= kSecondsPerHour;
            countUp(module.identity.hoursInUse);
        }
    }
}

void advanceLoad(Module& module, double seconds)
{
    // Written as a negation so that a NaN is turned away along with negative times.
    if (!module.load.live || !(seconds >= 0.0))
        return;
    // Even no time at all takes one step, so that a module's first answer already shows cells
    // and current that agree with its state of charge and load.
    double left = std::min(seconds, kLongestGapSeconds);
    do {
        const double now = std::min(kStepSeconds, left);
        step(module, now);
        left -= now;
    } while (left > 0.0);
}

} // namespace zelk::packsim
