#include "packview/number_forms.h"

#include "platform/errors.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace zelk::packview {
namespace {

// Significant digits the rounding looks at. Fifteen is what a double always carries exactly, so
// a value such as 1235 x 0.01, stored as 12.349999999999999645, reads 12.35 again here.
constexpr int kSignificantDigits = 15;

// |value| x 10^decimals rounded half away from zero, as a text of decimal digits without leading
// zeros ("0" for zero). value must be finite.
std::string roundedDigits(double value, int decimals)
{
    // "d.dddddddddddddde+XX": the fifteen significant digits and the decimal exponent.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, std::fabs(value),
                                       std::chars_format::scientific, kSignificantDigits - 1);
    const std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
    const std::size_t exponentMark = scientific.find('e');
    std::string mantissa;
    for (char c : scientific.substr(0, exponentMark))
        if (c != '.')
            mantissa += c;
    int exponent = 0;
    const std::string_view exponentText = scientific.substr(exponentMark + 1);
    const char* exponentStart = exponentText.data() + (exponentText.front() == '+' ? 1 : 0);
    std::from_chars(exponentStart, exponentText.data() + exponentText.size(), exponent);

    // value = 0.m1m2...m15 x 10^(exponent + 1); keep the digits in front of the rounding place.
    const long keep = static_cast<long>(exponent) + 1 + decimals;
    if (keep < 0)
        return "0";
    const auto kept = static_cast<std::size_t>(keep);
    std::string digits = kept <= mantissa.size() ? mantissa.substr(0, kept)
                                                 : mantissa + std::string(kept - mantissa.size(), '0');
    const bool roundUp = kept < mantissa.size() && mantissa[kept] >= '5';
    if (digits.empty())
        digits = "0";
    if (roundUp) {
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[i - 1];
    }
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    return firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
}

std::string nonFiniteText(double value)
{
    if (std::isnan(value))
        return "NAN";
    return value < 0 ? "-INF" : "INF";
}

} // namespace

std::string oneDecimal(double value, const NumberFormat& format)
{
    if (!std::isfinite(value))
        return nonFiniteText(value);
    std::string tenths = roundedDigits(value, 1);
    const bool showsSign = value < 0 && tenths != "0";
    if (tenths.size() < 2)
        tenths.insert(tenths.begin(), '0');
    std::string text = showsSign ? "-" : "";
    text.append(tenths, 0, tenths.size() - 1);
    text += format.decimalSeparator;
    text += tenths.back();
    return text;
}

std::int32_t whole(double value)
{
    if (!std::isfinite(value))
        throw RangeCheckError();
    const std::string digits = roundedDigits(value, 0);
    constexpr std::size_t kMostDigits = std::numeric_limits<std::int64_t>::digits10;
    if (digits.size() > kMostDigits)
        throw RangeCheckError();
    std::int64_t magnitude = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const std::int64_t result = value < 0 ? -magnitude : magnitude;
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        throw RangeCheckError();
    return static_cast<std::int32_t>(result);
}

std::string integer(std::int32_t value)
{
    return std::to_string(value);
}

} // namespace zelk::packview
