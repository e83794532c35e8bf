#include "packlog/fields/bank_figures.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace zelk::packlog::fields {
namespace {

constexpr double kMinutesPerHour = 60.0;

// Adds value to a sum that may not have begun.
template <typename Number>
void addTo(std::optional<Number>& sum, Number value)
{
    sum = sum.value_or(Number {}) + value;
}

// Keeps candidate when there is nothing yet or Better prefers it; an equal one stays the first.
template <typename Better>
void keepCell(std::optional<BankCell>& kept, int unit, const std::optional<CellReading>& candidate, Better better)
{
    if (candidate && (!kept || better(candidate->mv, kept->mv)))
        kept = BankCell {unit, candidate->cell, candidate->mv};
}

// The names of the unit's active errors, joined: "deep_discharge, discharge_overcurrent".
std::string errorNames(const UnitSnapshot& unit)
{
    std::string names;
    for (const FlagFamily& family : flagFamilies()) {
        if (family.name != "error")
            continue;
        for (const std::string_view name : activeNames(family, unit).value_or(std::vector<std::string_view> {}))
            names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

} // namespace

BankFigures bankFigures(const BankSnapshot& bank)
{
    BankFigures figures;
    std::optional<double> remainingAh;
    std::optional<double> fullAh;
    std::optional<double> voltageSum;
    int voltages = 0;
    for (const UnitSnapshot& unit : bank.units) {
        if (unit.state == UnitState::NotPresent)
            continue;
        ++figures.units_present;
        addTo(figures.energy_charged_j, unit.energy_charged_j);
        addTo(figures.energy_discharged_j, unit.energy_discharged_j);
        if (unit.state == UnitState::Offline)
            figures.problems.push_back({unit.unit, "offline"});
        // A stale unit missed a sweep or a few, and its last answer is less than --offline-s old:
        // it still counts, or one lost answer would make the bank's figures jump.
        if (unit.state != UnitState::Online && unit.state != UnitState::Stale)
            continue;
        ++figures.units_current;
        if (unit.state == UnitState::Online)
            ++figures.units_online;
        addTo(figures.units_warning, hasWarning(unit) ? 1 : 0);
        addTo(figures.units_error, hasError(unit) ? 1 : 0);
        if (hasError(unit))
            figures.problems.push_back({unit.unit, "error: " + errorNames(unit)});
        if (const auto& m = unit.measurement) {
            addTo(figures.current_a, m->current_a);
            addTo(figures.power_w, m->power_w);
            addTo(remainingAh, m->capacity_ah);
            addTo(fullAh, m->max_capacity_ah);
            addTo(voltageSum, m->voltage_v);
            ++voltages;
            figures.voltage_min_v = std::min(figures.voltage_min_v.value_or(m->voltage_v), m->voltage_v);
            figures.voltage_max_v = std::max(figures.voltage_max_v.value_or(m->voltage_v), m->voltage_v);
        }
        keepCell(figures.cell_min, unit.unit, lowestCell(unit), std::less<> {});
        keepCell(figures.cell_max, unit.unit, highestCell(unit), std::greater<> {});
    }
    if (voltageSum)
        figures.voltage_v = *voltageSum / voltages;
    if (fullAh && *fullAh > 0)
        figures.soc_pct = 100.0 * *remainingAh / *fullAh;
    if (figures.current_a && *figures.current_a < 0)
        figures.time_to_empty_min = kMinutesPerHour * *remainingAh / std::fabs(*figures.current_a);
    if (figures.cell_min && figures.cell_max)
        figures.cell_spread_mv = figures.cell_max->mv - figures.cell_min->mv;
    return figures;
}

} // namespace zelk::packlog::fields
