/*
 * Turns the text of options and scenario lines into checked values, and cuts lines into pieces or
 * words. Both number readers let std::from_chars read the digits, then insist that it used up the
 * whole text and that the result lies within the caller's limits. Text that fails is quoted in a
 * SetupError. Pieces and words are views into the caller's text, which has to outlive them.
 */
#include "packsim/parse.h"

#include "platform/port_names.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelk::packsim {
namespace {

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

} // namespace

std::int64_t parseWhole(std::string_view text, std::int64_t min, std::int64_t max,
                        std::string_view what)
{
    // A bare "0x" stays decimal and fails at the x. "0x1F" drops its prefix and is read as 1F in
    // base 16, giving 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    // from_chars stops quietly at the first character it cannot use: "12abc" yields 12 with end at
    // the a. Comparing end with the end of the text refuses that; a number too big for 64 bits
    // arrives as an error code.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
        || value < min || value > max) {
        throw SetupError(std::string(what) + " " + quoted(text) + " is not a whole number from "
                         + std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

double parseDecimal(std::string_view text, double min, double max, std::string_view what)
{
    double value = 0.0;
    // from_chars takes a minus sign but no plus, so a leading plus is dropped first.
    const std::string_view digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars also reads "inf" and "nan". A NaN compares false with both limits and would slip
    // through without isfinite.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
        || !std::isfinite(value) || value < min || value > max) {
        char range[64];
        std::snprintf(range, sizeof range, "%g to %g", min, max);
        throw SetupError(std::string(what) + " " + quoted(text) + " is not a number from " + range);
    }
    return value;
}

std::uint16_t parseIdentifier(std::string_view text)
{
    return static_cast<std::uint16_t>(parseWhole(text, 0, 0xFFFF, "battery identifier"));
}

std::string parsePortName(std::string_view text)
{
    if (!platform::comPortNumber(text))
        throw SetupError("port name " + quoted(text) + " is not one the programs offer (COM1 to COM99)");
    return std::string(text);
}

bool parseSwitch(std::string_view text, std::string_view what)
{
    for (std::string_view yes : {"yes", "on", "true", "1"}) {
        if (text == yes)
            return true;
    }
    for (std::string_view no : {"no", "off", "false", "0"}) {
        if (text == no)
            return false;
    }
    throw SetupError(std::string(what) + " " + quoted(text) + " is neither yes nor no");
}

std::vector<std::string_view> splitOn(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return pieces;
        from = at + 1;
    }
}

std::vector<std::string_view> wordsOf(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos)
            break;
        const std::size_t end = line.find_first_of(" \t\r", at);
        words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        // After the last word this is npos, which is not below line.size() and so ends the loop.
        at = end;
    }
    return words;
}

std::string identifierText(std::uint16_t identifier)
{
    // Room for "0x", four digits and the closing zero, seven characters in all: 1001 becomes
    // 0x03E9.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", identifier);
    return text;
}

} // namespace zelk::packsim
