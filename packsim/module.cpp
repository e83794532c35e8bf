/*
 * Derives a module's voltage, power, charge and time estimates from its stored telemetry, and sets
 * that telemetry from the same quantities. The setters store only base values such as cell
 * millivolts and capacity, so later readings follow from them. setCurrent also changes the load
 * profile and phase, which the load model works from.
 */
#include "packsim/module.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zelk::packsim {
namespace {

// Below this a current counts as none: the module is neither charging nor discharging.
constexpr double kIdleCurrent = 0.05;

} // namespace

double moduleVoltage(const Telemetry& telemetry)
{
    // The unsigned start value makes the sum wider than the 16-bit cells, so it cannot wrap.
    const unsigned millivolts =
        std::accumulate(telemetry.cellMillivolts.begin(), telemetry.cellMillivolts.end(), 0u);
    return millivolts / 1000.0;
}

double highestCellTemperature(const Telemetry& telemetry)
{
    return std::max(telemetry.cellNtc[0], telemetry.cellNtc[1]);
}

double highestPcbTemperature(const Telemetry& telemetry)
{
    return std::max(telemetry.pcbNtc[0], telemetry.pcbNtc[1]);
}

double power(const Telemetry& telemetry)
{
    return moduleVoltage(telemetry) * std::abs(telemetry.current);
}

double stateOfCharge(const Telemetry& telemetry)
{
    // Guards the division below.
    if (telemetry.maxCapacity <= 0.0)
        return 0.0;
    return 100.0 * telemetry.capacity / telemetry.maxCapacity;
}

double minutesToEmpty(const Telemetry& telemetry)
{
    if (telemetry.current > -kIdleCurrent)
        return 0.0;
    // 80 Ah at -12 A last 400 minutes; the idle limit above keeps the divisor away from zero.
    return 60.0 * telemetry.capacity / -telemetry.current;
}

double minutesToFull(const Telemetry& telemetry)
{
    if (telemetry.current < kIdleCurrent)
        return 0.0;
    // A capacity above the maximum counts as full, not as negative time.
    return 60.0 * std::max(0.0, telemetry.maxCapacity - telemetry.capacity) / telemetry.current;
}

void setCellTemperature(Telemetry& telemetry, double celsius)
{
    telemetry.cellNtc = {celsius, celsius};
}

void setPcbTemperature(Telemetry& telemetry, double celsius)
{
    telemetry.pcbNtc = {celsius, celsius};
}

void setModuleVoltage(Telemetry& telemetry, double volts)
{
    const long total = std::lround(volts * 1000.0);
    const long each = total / static_cast<long>(kCellCount);
    long rest = total - each * static_cast<long>(kCellCount);
    // The leftover millivolts go one each to the first cells: 25.973 V gives three cells of 3711
    // and four of 3710, which add up exactly.
    for (std::uint16_t& cell : telemetry.cellMillivolts) {
        cell = static_cast<std::uint16_t>(std::clamp(each + (rest > 0 ? 1 : 0), 0L, 65535L));
        if (rest > 0)
            --rest;
    }
}

void setStateOfCharge(Telemetry& telemetry, double percent)
{
    telemetry.capacity = telemetry.maxCapacity * percent / 100.0;
}

void setCurrent(Module& module, double amperes)
{
    module.telemetry.current = amperes;
    module.load.inBank = false;
    if (amperes < 0.0) {
        module.load.dischargeCurrent = -amperes;
        module.loadState.charging = false;
    } else if (amperes > 0.0) {
        module.load.chargeCurrent = amperes;
        module.loadState.charging = true;
    }
    // The phase's time limit counts from this moment.
    module.loadState.phaseElapsed = 0.0;
}

} // namespace zelk::packsim
