#include "packlog/http/metrics.h"

#include "packlog/fields/bank_figures.h"
#include "packlog/fields/fields.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace zelk::packlog {
namespace {

struct Label {
    std::string_view name;
    std::string value;
};

// The shortest text that reads back as the same number, whatever the locale.
std::string numberText(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help)
    {
        name_ = name;
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    void sample(const std::vector<Label>& labels, double value)
    {
        text_.append(name_);
        if (!labels.empty()) {
            text_.append("{");
            for (std::size_t i = 0; i < labels.size(); ++i)
                text_.append(i == 0 ? "" : ",").append(labels[i].name).append("=\"").append(labels[i].value).append("\"");
            text_.append("}");
        }
        text_.append(" ").append(numberText(value)).append("\n");
    }
    std::string take() { return std::move(text_); }

private:
    std::string name_;
    std::string text_;
};

// A gauge with one sample per unit whose value is known: the unit's link, which the field table
// (the module's own values) does not hold.
struct UnitGauge {
    std::string_view name;
    std::string_view help;
    std::optional<double> (*value)(const UnitSnapshot&);
};

const UnitGauge kLinkGauges[] {
    {"zelk_unit_up", "1 while the unit is online, 0 while stale or offline; absent for a unit that never answered.",
     [](const UnitSnapshot& u) -> std::optional<double> { return u.state == UnitState::Online ? 1.0 : 0.0; }},
    {"zelk_unit_last_seen_timestamp_seconds", "When the unit last gave a good measurement answer, in seconds since the epoch.",
     [](const UnitSnapshot& u) -> std::optional<double> {
         if (!u.last_seen)
             return std::nullopt;
         return static_cast<double>(*u.last_seen) / 1000.0;
     }},
};

// A unit that never answered is no member of the bank: it has no samples at all, so that it
// raises no alert.
bool isMember(const UnitSnapshot& unit)
{
    return unit.state != UnitState::NotPresent;
}

// A unit's values are shown while they are current: online, or stale (its last good answer is
// less than --offline-s old). An offline unit's last values would stay frozen and keep every alert
// on them firing (or quiet) for ever; but dropping them at the first missed sweep would cut the
// series at every lost answer, and each cut restarts the wait of an alert's `for`.
bool showsValues(const UnitSnapshot& unit)
{
    return unit.state == UnitState::Online || unit.state == UnitState::Stale;
}

std::vector<Label> unitLabel(const UnitSnapshot& unit)
{
    return {{"unit", std::to_string(unit.unit)}};
}

// One family of the field table: for each unit, its values in table order. packlog's own totals
// are counters that stay while their unit is away.
void writeFieldFamily(Exposition& out, const fields::MetricFamily& family, const BankSnapshot& bank)
{
    out.family(family.name, family.type, family.help);
    for (const UnitSnapshot& unit : bank.units) {
        if (!isMember(unit))
            continue;
        for (const fields::Field& field : fields::all()) {
            if (field.metric.family != &family || !(field.own || showsValues(unit)))
                continue;
            const std::optional<double> value = field.read(unit);
            if (!value)
                continue;
            std::vector<Label> labels = unitLabel(unit);
            if (!field.metric.labelName.empty())
                labels.push_back({field.metric.labelName, std::string(field.metric.labelValue)});
            out.sample(labels, fields::reading(*value * field.metric.scale));
        }
    }
}

// One flag family: every name of every online unit, labelled with the name.
void writeFlagFamily(Exposition& out, const fields::FlagFamily& family, const BankSnapshot& bank)
{
    out.family(family.metric.name, family.metric.type, family.metric.help);
    const auto names = family.names();
    for (const UnitSnapshot& unit : bank.units) {
        if (!showsValues(unit))
            continue;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (const auto value = family.read(unit, index))
                out.sample({{"unit", std::to_string(unit.unit)}, {family.name, std::string(names[index].name)}},
                           static_cast<double>(*value));
        }
    }
}

// The bank as a whole and the poller's own figures: one sample each, once its value is known.
struct BankMetric {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    std::optional<double> (*value)(const fields::BankFigures&, const BankSnapshot&);
};

// The figure scaled into the metric's base unit; nothing while unknown.
std::optional<double> scaled(const std::optional<double>& figure, double scale)
{
    return figure ? std::optional<double>(*figure * scale) : std::nullopt;
}

std::optional<double> cellVolts(const std::optional<fields::BankCell>& cell)
{
    return cell ? std::optional<double>(cell->mv * 0.001) : std::nullopt;
}

using Figures = fields::BankFigures;

const BankMetric kBankMetrics[] {
    {"zelk_bank_units_online", "gauge", "Units of the bank online now.",
     [](const Figures& f, const BankSnapshot&) -> std::optional<double> { return f.units_online; }},
    {"zelk_bank_current_amperes", "gauge", "The online units' currents summed: negative while the bank discharges.",
     [](const Figures& f, const BankSnapshot&) { return f.current_a; }},
    {"zelk_bank_power_watts", "gauge", "The online units' powers summed: negative while the bank discharges.",
     [](const Figures& f, const BankSnapshot&) { return f.power_w; }},
    {"zelk_bank_state_of_charge_ratio", "gauge",
     "The online units' remaining capacity summed over their full capacity summed, 0 to 1.",
     [](const Figures& f, const BankSnapshot&) { return scaled(f.soc_pct, 0.01); }},
    {"zelk_bank_cell_voltage_min_volts", "gauge", "The lowest cell voltage of the online units.",
     [](const Figures& f, const BankSnapshot&) { return cellVolts(f.cell_min); }},
    {"zelk_bank_cell_voltage_max_volts", "gauge", "The highest cell voltage of the online units.",
     [](const Figures& f, const BankSnapshot&) { return cellVolts(f.cell_max); }},
    {"zelk_bank_time_to_empty_seconds", "gauge",
     "The online units' remaining capacity over the summed current, only while the bank discharges.",
     [](const Figures& f, const BankSnapshot&) { return scaled(f.time_to_empty_min, 60.0); }},
    {"zelk_bank_energy_charged_joules_total", "counter", "Energy that went into the bank, summed over every member.",
     [](const Figures& f, const BankSnapshot&) { return f.energy_charged_j; }},
    {"zelk_bank_energy_discharged_joules_total", "counter",
     "Energy that came out of the bank, summed over every member.",
     [](const Figures& f, const BankSnapshot&) { return f.energy_discharged_j; }},
    {"zelk_port_up", "gauge", "1 while the bus's port is open, 0 while it is missing or unusable.",
     [](const Figures&, const BankSnapshot& b) -> std::optional<double> { return b.port_open ? 1 : 0; }},
    {"zelk_sweeps_total", "counter", "Complete sweeps over every unit since packlog started.",
     [](const Figures&, const BankSnapshot& b) -> std::optional<double> { return static_cast<double>(b.sweeps); }},
    {"zelk_sweep_duration_seconds", "gauge", "How long the last complete sweep over every unit took; absent while the port is down.",
     [](const Figures&, const BankSnapshot& b) { return b.port_open ? b.last_sweep_seconds : std::nullopt; }},
};

} // namespace

std::string metricsText(const BankSnapshot& bank)
{
    Exposition out;
    for (const UnitGauge& gauge : kLinkGauges) {
        out.family(gauge.name, "gauge", gauge.help);
        for (const UnitSnapshot& unit : bank.units) {
            if (!isMember(unit))
                continue;
            if (const auto value = gauge.value(unit))
                out.sample(unitLabel(unit), *value);
        }
    }
    for (const fields::MetricFamily* family : fields::metricFamilies())
        writeFieldFamily(out, *family, bank);
    for (const fields::FlagFamily& family : fields::flagFamilies())
        writeFlagFamily(out, family, bank);

    out.family("zelk_requests_total", "counter",
               "Requests by outcome: answered, timeout (nothing came), crc_error (a damaged frame), "
               "mismatch (a sound frame that was not the answer asked for).");
    for (const UnitSnapshot& unit : bank.units) {
        if (!isMember(unit))
            continue;
        for (int result = 0; result < kRequestResultCount; ++result)
            out.sample({{"unit", std::to_string(unit.unit)},
                        {"result", requestResultName(static_cast<RequestResult>(result))}},
                       static_cast<double>(unit.requests[static_cast<std::size_t>(result)]));
    }

    const fields::BankFigures figures = fields::bankFigures(bank);
    for (const BankMetric& metric : kBankMetrics) {
        out.family(metric.name, metric.type, metric.help);
        if (const auto value = metric.value(figures, bank))
            out.sample({}, fields::reading(*value));
    }
    return out.take();
}

std::string storeMetricsText(const AnswerStore::Counts& store)
{
    Exposition out;
    out.family("zelk_store_up", "gauge", "1 while the database takes rows, 0 after a failed commit or once its file is lost");
    out.sample({}, store.up ? 1 : 0);
    out.family("zelk_store_rows_written_total", "counter", "Answers committed to the database");
    out.sample({}, static_cast<double>(store.rowsCommitted));
    out.family("zelk_store_rows_dropped_total", "counter",
               "Answers dropped, the oldest first, while the database refused rows and the queue was full");
    out.sample({}, static_cast<double>(store.rowsDropped));
    out.family("zelk_store_queue_rows", "gauge", "Answers waiting for their commit");
    out.sample({}, static_cast<double>(store.queueRows));
    out.family("zelk_clock_jumps_total", "counter",
               "Jumps of the wall clock by more than a minute against the monotonic clock since packlog started; "
               "pruning waits for the clock to keep step for an hour after each");
    out.sample({}, static_cast<double>(store.clockJumps));
    if (store.lastCommit) {
        out.family("zelk_store_last_commit_timestamp_seconds", "gauge", "When the last commit ended, seconds since the epoch");
        out.sample({}, static_cast<double>(*store.lastCommit) / 1000.0);
    }
    return out.take();
}

} // namespace zelk::packlog
