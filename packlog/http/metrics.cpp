#include "packlog/http/metrics.h"

#include "packlog/fields/bank_figures.h"
#include "packlog/fields/fields.h"
#include "packlog/present/bank_table.h"
#include "packlog/present/exposition.h"

#include <optional>
#include <string_view>
#include <vector>

namespace zelk::packlog {
namespace {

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

std::vector<MetricLabel> unitLabel(const UnitSnapshot& unit)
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
            if (field.metric.family != &family || !(field.packlogTotal || showsValues(unit)))
                continue;
            const std::optional<double> value = field.read(unit);
            if (!value)
                continue;
            std::vector<MetricLabel> labels = unitLabel(unit);
            if (!field.metric.labelName.empty())
                labels.push_back({field.metric.labelName, std::string(field.metric.labelValue)});
            out.sample(labels, fields::roundedReading(*value * field.metric.scale));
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
    // The link state as packlog itself judges it, one sample per state so that a rule can ask
    // for "offline" alone (zelk_unit_up is 0 for a stale unit too, which one lost answer makes).
    out.family("zelk_unit_state", "gauge",
               "1 for the unit's link state now, 0 for the others: online; stale (a sweep or a few missed, the "
               "last good answer younger than --offline-s); offline. Absent for a unit that never answered.");
    for (const UnitSnapshot& unit : bank.units) {
        if (!isMember(unit))
            continue;
        for (const UnitState state : {UnitState::Online, UnitState::Stale, UnitState::Offline})
            out.sample({{"unit", std::to_string(unit.unit)}, {"state", unitStateName(state)}},
                       unit.state == state ? 1 : 0);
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

    // The bank as a whole and the poller's own figures: one sample each, once its value is known.
    const fields::BankFigures figures = fields::bankFigures(bank);
    for (const present::BankFigure& figure : present::bankTable()) {
        if (figure.metric.name.empty())
            continue;
        out.family(figure.metric.name, figure.metric.type, figure.metric.help);
        if (const auto value = figure.value(figures, bank))
            out.sample({}, fields::roundedReading(*value * figure.metric.scale));
    }
    return out.take();
}

std::string storeMetricsText(const AnswerStore::Counts& store)
{
    Exposition out;
    out.family("zelk_store_up", "gauge", "1 while the database takes rows, 0 after a failed commit or once its file is lost");
    out.sample({}, store.takesRows ? 1 : 0);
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
