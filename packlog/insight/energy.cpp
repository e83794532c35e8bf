/*
 * Turns pairs of power samples into joules, split by sign. EnergyIntegrator keeps the last sample
 * and hands it with the new one to energyBetween, then adds the result to its running totals.
 */
#include "packlog/insight/energy.h"

namespace zelk::packlog {

EnergyTotals energyBetween(PowerSample from, PowerSample to)
{
    EnergyTotals energy;
    if (to.time <= from.time)
        return energy;
    const double seconds = static_cast<double>(to.time - from.time) / 1000.0;
    const auto addArea = [&energy](double joules) {
        if (joules >= 0)
            energy.charged_j += joules;
        else
            energy.discharged_j -= joules;
    };
    // A zero at either end cannot cross over, so the plain trapezoid serves.
    if ((from.watts < 0) == (to.watts < 0) || from.watts == 0 || to.watts == 0) {
        addArea((from.watts + to.watts) / 2 * seconds);
        return energy;
    }
    // Opposite signs: the line through both powers is zero at this share of the interval, and
    // each side is a triangle.
    const double crossing = from.watts / (from.watts - to.watts);
    // From 100 W to -50 W in 3 s, crossing is 2/3: 100 J charged, 25 J discharged.
    addArea(from.watts / 2 * seconds * crossing);
    addArea(to.watts / 2 * seconds * (1 - crossing));
    return energy;
}

EnergyIntegrator::EnergyIntegrator(TimeMs longestGapMs, EnergyTotals start)
    : longestGapMs_(longestGapMs), totals_(start)
{
}

void EnergyIntegrator::add(TimeMs time, double volts, double amperes)
{
    const PowerSample sample {time, volts * amperes};
    // A gap of exactly longestGapMs_ is still bridged.
    if (last_ && time > last_->time && time - last_->time <= longestGapMs_) {
        const EnergyTotals step = energyBetween(*last_, sample);
        totals_.charged_j += step.charged_j;
        totals_.discharged_j += step.discharged_j;
    }
    last_ = sample;
}

void EnergyIntegrator::restore(EnergyTotals totals)
{
    totals_ = totals;
    // Otherwise the next add() would bridge from a sample taken before the restore.
    last_.reset();
}

} // namespace zelk::packlog
