/*
 * Builds the JSON for one unit and for the field table. Both public functions walk fields::all(),
 * so a unit's keys and the descriptions of them come from one table and stay in step. Nothing is
 * kept between calls: unitJson works from the snapshot and the time handed in.
 */
#include "packlog/http/unit_json.h"

#include "packlog/fields/fields.h"
#include "packlog/readings/time_text.h"

#include <cstdint>

namespace zelk::packlog {
namespace {

using nlohmann::json;

json valueJson(const fields::Field& field, const UnitSnapshot& unit)
{
    const std::optional<double> value = fields::valueOf(field, unit);
    if (!value)
        return nullptr;
    // A whole value goes out as a JSON integer: a double of 54 would be written as 54.0. The cast
    // drops any fraction.
    if (field.kind == fields::Kind::Whole)
        return static_cast<std::int64_t>(*value);
    return *value;
}

std::string_view kindName(fields::Kind kind)
{
    return kind == fields::Kind::Whole ? "whole" : "reading";
}

} // namespace

json unitJson(const UnitSnapshot& unit, TimeMs now)
{
    json object = json::object();
    object["unit"] = unit.unit;
    object["state"] = unitStateName(unit.state);
    object["last_seen"] = unit.last_seen ? json(isoTime(*unit.last_seen)) : json(nullptr);
    // Milliseconds become seconds before rounding is left to fields::reading: 2500 ms goes in as
    // 2.5.
    object["age_s"] = unit.last_seen
                          ? json(fields::reading(static_cast<double>(now - *unit.last_seen) / 1000.0))
                          : json(nullptr);
    object["battery_id"] = unit.identity ? json(unit.identity->battery_id) : json(nullptr);
    // Assigning by key means a field named like one of the keys above would replace it.
    for (const fields::Field& field : fields::all())
        object[std::string(field.name)] = valueJson(field, unit);
    // The cells once more as one list, in cell order, for clients that take them together.
    object["cells_mv"] = unit.cells ? json(unit.cells->cells_mv) : json(nullptr);
    // Name and counter are both picked by index, so the RequestResult values must run from 0
    // without gaps.
    for (int result = 0; result < kRequestResultCount; ++result)
        object[requestResultName(static_cast<RequestResult>(result))] =
            unit.requests[static_cast<std::size_t>(result)];
    return object;
}

json fieldsJson()
{
    json list = json::array();
    for (const fields::Field& field : fields::all()) {
        json plot = nullptr;
        // A position of 0 or less leaves plot null.
        if (field.plot.position > 0)
            plot = {{"position", field.plot.position},
                    {"label", field.plot.label.empty() ? field.label : field.plot.label}};
        list.push_back({
            {"name", field.name},
            {"label", field.label},
            {"unit", field.unit},
            {"kind", kindName(field.kind)},
            {"history", field.stored},
            {"plot", plot},
        });
    }
    return list;
}

} // namespace zelk::packlog
