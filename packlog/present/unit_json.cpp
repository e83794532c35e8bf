/*
 * Turns snapshots and the field table into JSON objects by walking tables, so that keys and kinds
 * come from the rows and not from code here. unitJson writes a unit's fixed keys, then loops over
 * the fields, the flag families and the request counters. bankJson computes the bank's figures
 * once and lets each row of the bank table pick its value from them. fieldsJson needs no snapshot,
 * as it describes the tables themselves. Throughout, an unknown value becomes null and its key
 * stays, so a client finds the same keys before and after the first answer.
 */
#include "packlog/present/unit_json.h"

#include "packlog/fields/bank_figures.h"
#include "packlog/present/bank_table.h"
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
    // Whole numbers go in as integers, because a double of 5 would be written as 5.0.
    if (field.kind == fields::Kind::Whole)
        return static_cast<std::int64_t>(*value);
    return *value;
}

// The family's key as its shape asks: the active names, or every name to its bit or count.
json flagJson(const fields::FlagFamily& family, const UnitSnapshot& unit)
{
    if (family.shape == fields::FlagShape::ActiveNames) {
        const auto active = fields::activeNames(family, unit);
        return active ? json(*active) : json(nullptr);
    }
    const auto names = family.names();
    json object = json::object();
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::optional<std::int64_t> value = family.read(unit, index);
        // One unknown flag makes the whole family null, so a client never gets an object with some
        // names lacking.
        if (!value)
            return nullptr;
        // EachBit turns the value into true or false; the remaining shape keeps the number itself,
        // as a count.
        object[std::string(names[index].name)] =
            family.shape == fields::FlagShape::EachBit ? json(*value != 0) : json(*value);
    }
    return object;
}

json cellJson(const std::optional<fields::BankCell>& cell)
{
    if (!cell)
        return nullptr;
    return {{"unit", cell->unit}, {"cell", cell->cell}, {"mv", cell->mv}};
}

// A bank figure as its row of the bank table shows it in JSON.
json bankFigureJson(const present::BankFigure& figure, const fields::BankFigures& figures, const BankSnapshot& bank)
{
    // Cells and problems branch off before the value function is called, since an object or a list
    // cannot come from its single number. With no problems the list is empty, not null.
    if (figure.json == present::BankJson::Cell)
        return cellJson(present::cellOf(figure, figures));
    if (figure.json == present::BankJson::Problems) {
        json list = json::array();
        for (const fields::BankProblem& problem : figures.problems)
            list.push_back({{"unit", problem.unit}, {"reason", problem.reason}});
        return list;
    }
    const std::optional<double> value = figure.value(figures, bank);
    if (!value)
        return nullptr;
    switch (figure.json) {
    case present::BankJson::Whole: return static_cast<std::int64_t>(*value);
    case present::BankJson::Truth: return *value != 0;
    // Only readings are divided: 7200 J over 3600 J per watt-hour shows as 2 Wh. Whole and Truth
    // rows ignore their divisor. None would land here as well, but bankJson skips those rows
    // beforehand.
    default: return fields::roundedReading(*value / figure.jsonDivisor);
    }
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
    // The age is worked out from the caller's now in milliseconds: a difference of 12500 gives
    // 12.5 s. A unit that was never seen has no age, rather than an age of 0.
    object["age_s"] = unit.last_seen
                          ? json(fields::roundedReading(static_cast<double>(now - *unit.last_seen) / 1000.0))
                          : json(nullptr);
    object["battery_id"] = unit.identity ? json(unit.identity->battery_id) : json(nullptr);
    for (const fields::Field& field : fields::all())
        object[std::string(field.name)] = valueJson(field, unit);
    // The cells once more as one list, in cell order, for clients that take them together.
    object["cells_mv"] = unit.cells ? json(unit.cells->cells_mv) : json(nullptr);
    for (const fields::FlagFamily& family : fields::flagFamilies())
        object[std::string(family.jsonKey)] = flagJson(family, unit);
    // Relies on the results being numbered from 0 without gaps, as the same number picks both the
    // name and the counter.
    for (int result = 0; result < kRequestResultCount; ++result)
        object[requestResultName(static_cast<RequestResult>(result))] =
            unit.requests[static_cast<std::size_t>(result)];
    return object;
}

json bankJson(const BankSnapshot& bank, TimeMs now)
{
    // Worked out once for all rows, so the figures in one object agree with each other.
    const fields::BankFigures figures = fields::bankFigures(bank);
    json object {{"time", isoTime(now)}};
    for (const present::BankFigure& figure : present::bankTable()) {
        if (figure.json != present::BankJson::None)
            object[std::string(figure.key)] = bankFigureJson(figure, figures, bank);
    }
    return object;
}

json fieldsJson()
{
    json list = json::array();
    for (const fields::Field& field : fields::all()) {
        json plot = nullptr;
        // A position of 0 or less keeps the field out of the plots, shown as null. A plot label of
        // its own is optional; the field's label stands in when it is empty.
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
    json flags = json::object();
    for (const fields::FlagFamily& family : fields::flagFamilies()) {
        json names = json::array();
        for (const fields::FlagName& name : family.names())
            names.push_back({{"name", name.name}, {"text", name.text}});
        // The key here is the family's name, whereas unitJson uses its jsonKey; the two may
        // differ, so a client cannot take one for the other.
        flags[std::string(family.name)] = names;
    }
    return {{"fields", list}, {"flags", flags}};
}

} // namespace zelk::packlog
