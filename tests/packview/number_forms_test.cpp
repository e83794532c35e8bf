// The number forms technicians read: one decimal rounded on the decimal value the unit sent,
// whole numbers for the instruments, halves away from zero, never a "-0.0".

#include "packview/number_forms.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zelk::packview {
namespace {

// The separator is handed to each call, so the expected texts do not depend on the regional
// settings of the machine.
const NumberFormat kPoint {"."};
const NumberFormat kComma {","};

struct OneDecimalCase {
    const char* name;
    double value;
    const char* expected;
};

// Products such as 1235 * 0.01 are kept as products because they carry the same binary error as a
// decoded word. That one lies just below 12.35, so rounding the binary value would give 12.3 where
// 12.4 is expected. NaN and infinity come out as text here, while whole() throws on them.
TEST(NumberForms, oneDecimalRoundsTheDecimalValueHalfAwayFromZero)
{
    const OneDecimalCase cases[] {
        {"zero", 0.0, "0.0"},
        {"negative zero", -0.0, "0.0"},
        {"small negative reads as zero without sign", -0.04, "0.0"},
        {"negative half tenth rounds away", -0.05, "-0.1"},
        {"positive half tenth rounds away", 0.05, "0.1"},
        {"a quarter", 0.25, "0.3"},
        {"negative quarter", -0.25, "-0.3"},
        {"two decimals", -12.34, "-12.3"},
        {"capacity word 1235 x 0.01 stored below 12.35", 1235 * 0.01, "12.4"},
        {"voltage word 194 x 0.1 stored above 19.4", 194 * 0.1, "19.4"},
        {"negative reading from a signed word", 65535 * 0.1 - 6553.6, "-0.1"},
        {"carry through every digit", 999.95, "1000.0"},
        {"whole number keeps its decimal", 319.0, "319.0"},
        {"large value", 123456789.0, "123456789.0"},
        {"tiny positive", 1e-300, "0.0"},
        {"tiny negative", -1e-300, "0.0"},
        {"not a number", std::nan(""), "NAN"},
        {"minus infinity", -std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(oneDecimal(c.value, kPoint), c.expected);
    }
}

// The sign of a value that rounds to zero must vanish with the comma too, and nothing may stand
// between the 1 and the 234.
TEST(NumberForms, oneDecimalUsesTheRegionalSeparatorAndNoThousandsSeparator)
{
    EXPECT_EQ(oneDecimal(264 * 0.1, kComma), "26,4");
    EXPECT_EQ(oneDecimal(-1234.56, kComma), "-1234,6");
    EXPECT_EQ(oneDecimal(-0.04, kComma), "0,0");
}

struct WholeCase {
    const char* name;
    double value;
    std::int32_t expected;
};

// The needle case is -12.34 + 180 = 167.66, so 168. Both ends of the 32-bit range are still
// accepted.
TEST(NumberForms, wholeRoundsHalvesAwayFromZero)
{
    const WholeCase cases[] {
        {"needle for -12.34 A", -12.34 + 180, 168},
        {"half up", 0.5, 1},
        {"half down", -0.5, -1},
        {"two and a half", 2.5, 3},
        {"minus two and a half", -2.5, -3},
        {"word 125 x 0.1 is a half", 125 * 0.1, 13},
        {"just below a half", 19.4, 19},
        {"a half", 19.5, 20},
        {"largest", 2147483647.0, 2147483647},
        {"smallest", -2147483648.0, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(whole(c.value), c.expected);
    }
}

// The first two values lie within half a unit of the limits, but rounding away from zero takes
// them to 2147483648 and -2147483649, one past each end.
TEST(NumberForms, wholeRefusesWhatDoesNotFitIn32Bits)
{
    for (double value : {2147483647.5, -2147483648.5, 1e300, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(whole(value), RangeCheckError);
    }
}

// No separator and no padding, up to 65535, the largest 16-bit word.
TEST(NumberForms, integerIsPlainDecimal)
{
    EXPECT_EQ(integer(0), "0");
    EXPECT_EQ(integer(-42), "-42");
    EXPECT_EQ(integer(65535), "65535");
}

} // namespace
} // namespace zelk::packview
