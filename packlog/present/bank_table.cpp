/*
 * Holds the bank's figures as constant rows, each pairing a small function with the ways its
 * result is shown. The function takes the value from the computed BankFigures or, for the port and
 * the sweeps, straight from the BankSnapshot. That one value then serves several units: the JSON
 * divides it by the row's divisor, the metric multiplies it by the row's scale. Cells need more
 * than a number, so their rows also carry a member pointer, which cellOf follows to the whole
 * cell. Callers get at the rows through bankTable and hold no list of figures of their own.
 */
#include "packlog/present/bank_table.h"

#include <array>

namespace zelk::packlog::present {
namespace {

using Figures = fields::BankFigures;
using fields::HomeAssistant;

// The pairs are Home Assistant's device class, then its state class. A plain count has no device
// class, hence the empty first text.
constexpr HomeAssistant kMeasured {"", "measurement"};
constexpr HomeAssistant kEnergy {"energy", "total_increasing"};
constexpr HomeAssistant kVoltage {"voltage", "measurement"};

// Widens an optional number to the type the rows' functions return. Unknown stays unknown instead
// of turning into 0, which would read as a real value.
template <typename Number>
std::optional<double> known(const std::optional<Number>& value)
{
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

// Keeps the cell's voltage alone; which unit and cell it belongs to is lost here, so the JSON
// takes the cell from cellOf instead.
std::optional<double> millivolts(const std::optional<fields::BankCell>& cell)
{
    return cell ? std::optional<double>(cell->mv) : std::nullopt;
}

// A row may stop early: what it leaves out keeps its default, so units_present has neither metric
// nor sensor. Values are positional, so a row with a metric must write its divisor even when that
// is 1. A lambda returning a plain number names std::optional<double> as its result, since the
// function pointer needs that exact type. Scales by example: a cell_min of 3300 mV times 0.001 is
// 3.3 V, a soc_pct of 87 times 0.01 is 0.87, and 90 minutes to empty times 60 are 5400 s. In a
// Cell row the lambda and the member pointer must name the same cell.
const auto kTable = std::to_array<BankFigure>({
    {"units_online", BankJson::Whole, [](const Figures& f, const BankSnapshot&) -> std::optional<double> { return f.units_online; },
     1, {"zelk_bank_units_online", "gauge", "Units of the bank online now."},
     {"units_online", "Units online", "", kMeasured}},
    {"units_present", BankJson::Whole,
     [](const Figures& f, const BankSnapshot&) -> std::optional<double> { return f.units_present; }},
    {"units_current", BankJson::Whole,
     [](const Figures& f, const BankSnapshot&) -> std::optional<double> { return f.units_current; }},
    {"problems", BankJson::Problems,
     [](const Figures& f, const BankSnapshot&) -> std::optional<double> { return static_cast<double>(f.problems.size()); },
     1, {"zelk_bank_problem_units", "gauge", "Members of the bank that need the owner now: offline, or reporting an error."},
     {"problem", "Problem", "", {"problem", ""}}},
    {"voltage_v", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.voltage_v; },
     1, {"zelk_bank_voltage_volts", "gauge",
         "The mean of the current units' voltages: the bus's voltage, give or take each module's cable."},
     {"voltage_v", "Voltage", "V", {"voltage", "measurement"}}},
    {"voltage_min_v", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.voltage_min_v; }},
    {"voltage_max_v", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.voltage_max_v; }},
    {"current_a", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.current_a; },
     1, {"zelk_bank_current_amperes", "gauge", "The online units' currents summed: negative while the bank discharges."},
     {"current_a", "Current", "A", {"current", "measurement"}}},
    {"power_w", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.power_w; },
     1, {"zelk_bank_power_watts", "gauge", "The online units' powers summed: negative while the bank discharges."},
     {"power_w", "Power", "W", {"power", "measurement"}}},
    {"soc_pct", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.soc_pct; },
     1, {"zelk_bank_state_of_charge_ratio", "gauge",
         "The online units' remaining capacity summed over their full capacity summed, 0 to 1.", 0.01},
     {"soc_pct", "State of charge", "%", {"battery", "measurement"}}},
    {"cell_min", BankJson::Cell, [](const Figures& f, const BankSnapshot&) { return millivolts(f.cell_min); },
     1, {"zelk_bank_cell_voltage_min_volts", "gauge", "The lowest cell voltage of the online units.", 0.001},
     {"cell_min_mv", "Lowest cell", "mV", kVoltage}, &Figures::cell_min},
    {"cell_max", BankJson::Cell, [](const Figures& f, const BankSnapshot&) { return millivolts(f.cell_max); },
     1, {"zelk_bank_cell_voltage_max_volts", "gauge", "The highest cell voltage of the online units.", 0.001},
     {"cell_max_mv", "Highest cell", "mV", kVoltage}, &Figures::cell_max},
    {"time_to_empty_min", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.time_to_empty_min; },
     1, {"zelk_bank_time_to_empty_seconds", "gauge",
         "The online units' remaining capacity over the summed current, only while the bank discharges.", 60.0},
     {"time_to_empty_min", "Time to empty", "min", {"duration", "measurement"}}},
    {"cell_spread_mv", BankJson::Whole, [](const Figures& f, const BankSnapshot&) { return known(f.cell_spread_mv); },
     1, {}, {"cell_spread_mv", "Cell spread", "mV", kVoltage}},
    {"units_warning", BankJson::Whole, [](const Figures& f, const BankSnapshot&) { return known(f.units_warning); },
     1, {}, {"units_warning", "Units in warning", "", kMeasured}},
    {"units_error", BankJson::Whole, [](const Figures& f, const BankSnapshot&) { return known(f.units_error); },
     1, {}, {"units_error", "Units in error", "", kMeasured}},
    {"energy_charged_wh", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.energy_charged_j; },
     fields::kJoulesPerWattHour,
     {"zelk_bank_energy_charged_joules_total", "counter", "Energy that went into the bank, summed over every member."},
     {"energy_charged_wh", "Energy charged", "Wh", kEnergy}},
    {"energy_discharged_wh", BankJson::Reading, [](const Figures& f, const BankSnapshot&) { return f.energy_discharged_j; },
     fields::kJoulesPerWattHour,
     {"zelk_bank_energy_discharged_joules_total", "counter", "Energy that came out of the bank, summed over every member."},
     {"energy_discharged_wh", "Energy discharged", "Wh", kEnergy}},
    {"port_up", BankJson::Truth,
     [](const Figures&, const BankSnapshot& b) -> std::optional<double> { return b.port_open ? 1 : 0; },
     1, {"zelk_port_up", "gauge", "1 while the bus's port is open, 0 while it is missing or unusable."}},
    {"", BankJson::None,
     [](const Figures&, const BankSnapshot& b) -> std::optional<double> { return static_cast<double>(b.sweeps); },
     1, {"zelk_sweeps_total", "counter", "Complete sweeps over every unit since packlog started."}},
    {"", BankJson::None,
     [](const Figures&, const BankSnapshot& b) { return b.port_open ? b.last_sweep_seconds : std::nullopt; },
     1, {"zelk_sweep_duration_seconds", "gauge", "How long the last complete sweep over every unit took; absent while the port is down."}},
});

} // namespace

// The rows have static storage, so a caller may keep the span or a reference to a row.
std::span<const BankFigure> bankTable()
{
    return kTable;
}

std::optional<fields::BankCell> cellOf(const BankFigure& figure, const fields::BankFigures& figures)
{
    // Following a null member pointer is undefined, so the pointer is tested as well as the kind;
    // a Cell row without one yields nothing. The expression reads as figures.*(figure.cell),
    // because the plain dot binds tighter.
    return figure.json == BankJson::Cell && figure.cell ? figures.*figure.cell : std::nullopt;
}

} // namespace zelk::packlog::present
