#pragma once
// The Prometheus text exposition format, as /metrics and every other family packlog exposes
// (the MQTT publisher's own counter) write it: a family's HELP and TYPE lines, then its samples
// with their labels escaped. Plain C++: no I/O.

#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

// The shortest text in fixed notation that reads back as the same number, whatever the locale:
// "12.3", "0.001", "1000000" (never "1e+06": option ranges read better so, and Prometheus reads
// either).
std::string numberText(double value);

struct MetricLabel {
    std::string_view name;
    std::string value;
};

class Exposition {
public:
    // Starts a family: its HELP and TYPE lines; the samples that follow are its own.
    void family(std::string_view name, std::string_view type, std::string_view help);
    // One sample of the family begun last. Label values are escaped as the format asks
    // (backslash, double quote and line end).
    void sample(const std::vector<MetricLabel>& labels, double value);
    // The text written so far, leaving the exposition empty.
    std::string take() { return std::move(text_); }

private:
    std::string name_;
    std::string text_;
};

} // namespace zelk::packlog
