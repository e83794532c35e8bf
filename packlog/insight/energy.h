#pragma once
// The energy a unit took in and gave out, worked out from its measurement answers: the power
// (voltage times signed current) between two consecutive answers as a trapezoid over time.
// Charged and discharged energy are kept apart, so each total only grows. Plain C++: no I/O.

#include "packlog/readings/readings.h"

#include <optional>

namespace zelk::packlog {

// Energy in joules; charged is what went in (positive current), discharged what came out.
struct EnergyTotals {
    double charged_j = 0;
    double discharged_j = 0;
};

// The power one measurement answer showed at its time, in watts: negative while discharging.
struct PowerSample {
    TimeMs time = 0;
    double watts = 0;
};

// The energy between two samples, the power taken to change linearly from one to the other.
// When the power changes sign between them, the trapezoid is split where that line crosses zero,
// so each side goes to its own total and neither nets against the other. Nothing when to is not
// later than from.
EnergyTotals energyBetween(PowerSample from, PowerSample to);

class EnergyIntegrator {
public:
    // longestGapMs: two answers further apart than this are not bridged (the unit was offline
    // between them, and what it did then is unknown). start: the totals so far (restored).
    explicit EnergyIntegrator(TimeMs longestGapMs = 30'000, EnergyTotals start = {});

    // Adds the energy since the previous measurement, if it was close enough, and keeps this one
    // as the next starting point. A time earlier than the previous one (the clock set back) adds
    // nothing and starts afresh.
    void add(TimeMs time, double volts, double amperes);
    // Starts afresh from the totals given, forgetting the previous measurement.
    void restore(EnergyTotals totals);

    const EnergyTotals& totals() const { return totals_; }

private:
    TimeMs longestGapMs_;
    EnergyTotals totals_;
    std::optional<PowerSample> last_;
};

} // namespace zelk::packlog
