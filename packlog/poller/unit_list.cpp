/*
 * Reads the unit text from left to right, cutting it at commas and each part at its first dash,
 * checks every number and range on the way, and sorts what it collected.
 */
#include "packlog/poller/unit_list.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace zelk::packlog {
namespace {

int unitNumber(std::string_view text, std::string_view part)
{
    int unit = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), unit);
    // from_chars skips no blanks and may stop early, so end must reach the end of the text: "3x",
    // " 3" and the empty middle part of "1,,3" are all refused.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || unit < kFirstUnit
        || unit > kLastUnit)
        throw UnitListError("'" + std::string(part) + "' is not a unit from 1 to 16");
    return unit;
}

} // namespace

std::vector<int> parseUnitList(std::string_view text)
{
    std::vector<int> units;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        const std::size_t dash = part.find('-');
        const int first = unitNumber(part.substr(0, dash), part);
        // A part without a dash is a range of one unit. In "1-4-9" the text after the first dash
        // is "4-9", which does not read as one number, so the part is refused.
        const int last = dash == std::string_view::npos ? first : unitNumber(part.substr(dash + 1), part);
        if (last < first)
            throw UnitListError("'" + std::string(part) + "' runs backwards");
        for (int unit = first; unit <= last; ++unit) {
            // Overlapping ranges count as naming twice: "1-4,3" fails at 3.
            if (std::find(units.begin(), units.end(), unit) != units.end())
                throw UnitListError("unit " + std::to_string(unit) + " is named twice");
            units.push_back(unit);
        }
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    std::sort(units.begin(), units.end());
    return units;
}

} // namespace zelk::packlog
