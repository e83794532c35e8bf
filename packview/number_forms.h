#pragma once
// How the monitor writes numbers for people: measurements with one decimal, whole numbers for
// the instruments, counters as plain integers. Technicians compare these figures with their own
// meters, so rounding works on the decimal value the unit sent (12.35 Ah shows as 12.4), not on
// the nearest binary double (12.3499999...).

#include <cstdint>
#include <string>

namespace zelk::packview {

// The user's regional number setting that the texts follow.
struct NumberFormat {
    std::string decimalSeparator = ".";
};

// value in fixed notation with exactly one decimal, rounded half away from zero, the decimal
// separator of format, no thousands separator, a leading minus for negative values except when
// the text would read as zero ("0.0", never "-0.0"). Non-finite values read "NAN", "INF", "-INF".
std::string oneDecimal(double value, const NumberFormat& format);

// value rounded to the nearest whole number, halves away from zero. RangeCheckError when the
// result does not fit in 32 signed bits (NaN and infinities included).
std::int32_t whole(double value);

// value in plain decimal with a leading minus when negative.
std::string integer(std::int32_t value);

} // namespace zelk::packview
