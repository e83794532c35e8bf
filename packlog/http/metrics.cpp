#include "packlog/http/metrics.h"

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
    {"zelk_unit_up", "1 while the unit answers within the stale time, 0 when stale or offline.",
     [](const UnitSnapshot& u) -> std::optional<double> { return u.state == UnitState::Online ? 1.0 : 0.0; }},
    {"zelk_unit_last_seen_timestamp_seconds", "When the unit last gave a good answer, in seconds since the epoch.",
     [](const UnitSnapshot& u) -> std::optional<double> {
         if (!u.last_seen)
             return std::nullopt;
         return static_cast<double>(*u.last_seen) / 1000.0;
     }},
};

// One family of the field table: for each unit, its values in table order.
void writeFieldFamily(Exposition& out, const fields::MetricFamily& family, const BankSnapshot& bank)
{
    out.family(family.name, family.type, family.help);
    for (const UnitSnapshot& unit : bank.units) {
        for (const fields::Field& field : fields::all()) {
            if (field.metric.family != &family)
                continue;
            const std::optional<double> value = field.read(unit);
            if (!value)
                continue;
            std::vector<Label> labels {{"unit", std::to_string(unit.unit)}};
            if (!field.metric.labelName.empty())
                labels.push_back({field.metric.labelName, std::string(field.metric.labelValue)});
            out.sample(labels, fields::reading(*value * field.metric.scale));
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
            if (const auto value = gauge.value(unit))
                out.sample({{"unit", std::to_string(unit.unit)}}, *value);
        }
    }
    for (const fields::MetricFamily* family : fields::metricFamilies())
        writeFieldFamily(out, *family, bank);

    out.family("zelk_requests_total", "counter",
               "Requests by outcome: answered, timeout (nothing came), crc_error (a damaged frame), "
               "mismatch (a sound frame that was not the answer asked for).");
    for (const UnitSnapshot& unit : bank.units) {
        for (int result = 0; result < kRequestResultCount; ++result)
            out.sample({{"unit", std::to_string(unit.unit)},
                        {"result", requestResultName(static_cast<RequestResult>(result))}},
                       static_cast<double>(unit.requests[static_cast<std::size_t>(result)]));
    }

    out.family("zelk_sweep_duration_seconds", "gauge", "How long the last complete sweep over every unit took.");
    if (bank.last_sweep_seconds)
        out.sample({}, *bank.last_sweep_seconds);
    return out.take();
}

} // namespace zelk::packlog
