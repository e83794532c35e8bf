/*
 * Appends metric lines to one growing string, where each sample repeats the name its family
 * stored, so family must be called before the samples that belong to it.
 */
#include "packlog/present/exposition.h"

#include <charconv>

namespace zelk::packlog {
namespace {

// A label value inside its double quotes: backslash, double quote and line end escaped.
std::string escapedLabelValue(std::string_view value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\n': escaped += "\\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace

std::string numberText(double value)
{
    char text[320]; // the longest fixed text a double can need
    // Without a precision argument to_chars picks the shortest digits that read back the same. It
    // writes no terminating null, so the string is built from both ends.
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
    return std::string(text, end);
}

// Keeps its own copy of the name, so the caller's view need not outlive the call.
void Exposition::family(std::string_view name, std::string_view type, std::string_view help)
{
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::sample(const std::vector<MetricLabel>& labels, double value)
{
    text_.append(name_);
    // Without labels the braces are left out too: a sample reads name 3.5, or name{unit="3"} 3.5
    // with one label.
    if (!labels.empty()) {
        text_.append("{");
        for (std::size_t i = 0; i < labels.size(); ++i)
            text_.append(i == 0 ? "" : ",").append(labels[i].name).append("=\"").append(escapedLabelValue(labels[i].value)).append("\"");
        text_.append("}");
    }
    text_.append(" ").append(numberText(value)).append("\n");
}

} // namespace zelk::packlog
