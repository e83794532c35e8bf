// What the display shows for a unit and the variable parts of the detailed report, without a
// window. The whole report, byte for byte, is checked through the window's saved file.

#include "packview/report.h"
#include "packview/unit_display.h"
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zelk::packview {
namespace {

using Lines = std::vector<std::string>;

// Passed explicitly so that the expected texts hold whatever decimal separator the machine's
// regional settings use.
const NumberFormat kPoint {"."};
constexpr std::int32_t kUnit = 3;

// Each TEST_F gets a new fixture and with it a new store, but the loop inside a test keeps writing
// to the same store. A case therefore sets the fields it depends on, or it would see what the case
// before it left.
class UnitReport : public ::testing::Test {
protected:
    // Built anew from the store on each call, so a test can change a flag and ask again. The time
    // text is passed in, which keeps the result independent of the clock.
    Lines report() const { return detailedReport(store, kUnit, kPoint, "14 Mar 2024 09:26:53"); }

    // The lines under a heading and its rule, up to the next empty line.
    Lines section(const std::string& heading) const
    {
        const Lines lines = report();
        auto at = std::find(lines.begin(), lines.end(), heading);
        // Non-fatal, because the ASSERT forms need a function returning void. It also keeps a
        // missing heading from passing as an empty section: the test fails here even when the
        // caller expects no lines.
        EXPECT_NE(at, lines.end()) << heading;
        // Guards the step of two below, which would go past the end if the heading were absent or
        // the last line.
        if (at == lines.end() || lines.end() - at < 2)
            return {};
        const auto first = at + 2;
        // With nothing under the rule, first already stands on the empty line and the result is an
        // empty list. With no closing empty line the section runs to the end of the report.
        return Lines(first, std::find(first, lines.end(), std::string()));
    }

    TelemetryStore store;
};

TEST_F(UnitReport, batteryTypeLineFollowsTheRuleOnlyForKnownCodes)
{
    const struct {
        std::int32_t code;
        const char* line; // nullptr: no type line
    } cases[] {
        {0, nullptr},
        {1, "Battery type: 300Wh ORLIK"},
        {2, "Battery type: 400Wh ORLIK"},
        {3, "Battery type: 300Wh VESTRAMIN"},
        {4, "Battery type: 400Wh VESTRAMIN"},
        {5, "Battery type: 300Wh ultralight"},
        {6, nullptr},
        {32, "Battery type: ZELK 1.0"},
        {33, "Battery type: ZELK 1.0 KARVENTOL"},
        {34, nullptr},
        {-1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        store.CELL_TYPE[kUnit] = c.code;
        store.PCB_VERSION[kUnit] = 7;
        const Lines lines = report();
        // Fatal, because the checks below index up to lines[3].
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[1], std::string(81, '-'));
        if (c.line != nullptr) {
            EXPECT_EQ(lines[2], c.line);
            EXPECT_EQ(lines[3], "PCB version: 7");
        } else {
            // Without a type line the PCB version moves up from index 3 to 2, so no blank line may
            // stand in for the missing type.
            EXPECT_EQ(lines[2], "PCB version: 7");
        }
    }
}

TEST_F(UnitReport, statusLinesFollowTheStatusTableForSetAndClearBits)
{
    // The two channels and the stack level print a line for either state of their bit, while deep
    // discharge and EOD print one only when set: 0 gives three lines, 0x1F five. 0xFFFFFFE0 sets
    // all bits but the lowest five and must read like 0.
    const struct {
        const char* name;
        std::int32_t flags;
        Lines expected;
    } cases[] {
        {"all clear", 0,
         {"Discharge channel: unactive", "Charge channel: unactive",
          "Battery is in hi stack level (minus isnt main ground)"}},
        {"all set", 0x1F,
         {"Discharge channel: active", "Charge channel: active", "Deep discharge mode active",
          "End of discharge (EOD) at 0%", "Battery is in lo stack level (minus is main minus of battery bank)"}},
        {"deep discharge alone", 0x4,
         {"Discharge channel: unactive", "Charge channel: unactive", "Deep discharge mode active",
          "Battery is in hi stack level (minus isnt main ground)"}},
        {"higher bits are not shown", static_cast<std::int32_t>(0xFFFFFFE0),
         {"Discharge channel: unactive", "Charge channel: unactive",
          "Battery is in hi stack level (minus isnt main ground)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.STATUS_FLAG[kUnit] = c.flags;
        EXPECT_EQ(section("Status:"), c.expected);
    }
}

TEST_F(UnitReport, warningAndErrorLinesAreOnePerSetBitInBitOrder)
{
    // 0x0201 is bits 0 and 9, the ends of the ten warnings; 0x8001 is bits 0 and 15, the ends of
    // the sixteen errors. 0xFC00 starts at bit 10 and 0xFFFF0000 at bit 16, just past each table.
    const struct {
        const char* name;
        std::int32_t warnings;
        std::int32_t errors;
        Lines expectedWarnings;
        Lines expectedErrors;
    } cases[] {
        {"none: headings stay with nothing under them", 0, 0, {}, {}},
        {"lowest and highest bits", 0x0201, static_cast<std::int32_t>(0x8001),
         {"Over current in DISCHARGE (I>150A) detected", "Cells are unbalanced (delta voltage > 100mV)"},
         {"Over current in DISCHARGE (I>180A) detected", "Deep discharge - no charge - cell voltage under 2,00V"}},
        {"bits above the tables are not shown", 0xFC00, static_cast<std::int32_t>(0xFFFF0000), {}, {}},
        {"every error bit", 0, 0xFFFF, {}, Lines(kErrorLines.begin(), kErrorLines.end())},
        {"every warning bit", 0x3FF, 0, Lines(kWarningLines.begin(), kWarningLines.end()), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both words are written in each pass, so a bit that showed up under the other heading
        // would be noticed.
        store.WARNING_FLAG[kUnit] = c.warnings;
        store.ERROR_FLAG[kUnit] = c.errors;
        EXPECT_EQ(section("Actual warnings:"), c.expectedWarnings);
        EXPECT_EQ(section("ERRORS:"), c.expectedErrors);
    }
}

TEST_F(UnitReport, reportOfANumberOutsideTheStoreIsARangeCheckError)
{
    // Slots run from 0 to 20, so 21 and -1 are the nearest numbers outside and 20 the last one
    // inside.
    EXPECT_THROW(detailedReport(store, 21, kPoint, ""), RangeCheckError);
    EXPECT_THROW(detailedReport(store, -1, kPoint, ""), RangeCheckError);
    EXPECT_NO_THROW(detailedReport(store, 20, kPoint, ""));
}

TEST(UnitDisplayOf, currentShowsOnTheNeedleAndInTextWithOneDecimal)
{
    // The needle stands at 180 plus the current rounded to whole amperes: -12.34 gives 180 - 12 =
    // 168. The text rounds separately, so 0.25 leaves the needle at 180 yet reads 0.3A, and -0.04
    // reads 0.0A without a minus sign.
    const struct {
        double current;
        std::int32_t needle;
        const char* text;
    } cases[] {
        {-0.04, 180, "0.0A"},
        {-12.34, 168, "-12.3A"},
        {0.25, 180, "0.3A"},
        {-120.0, 60, "-120.0A"},
        {120.0, 300, "120.0A"},
    };
    TelemetryStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        store.CURRENT[5] = c.current;
        const UnitDisplay shown = unitDisplay(store, 5, kPoint);
        EXPECT_EQ(shown.needlePosition, c.needle);
        EXPECT_EQ(shown.currentText, c.text);
    }
}

TEST(UnitDisplayOf, voltageGivesBarPositionThreePerRoundedVoltAndGreenFromTwentyVolts)
{
    // Rounding comes before the multiplication: 19.4 V becomes 19 and then 57, where 19.4 x 3
    // rounded would give 58. A negative voltage is not clamped to 0.
    const struct {
        double volts;
        std::int32_t position;
    } cases[] {{19.4, 57}, {19.5, 60}, {40.0, 120}, {-2.0, -6}};
    TelemetryStore store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volts);
        store.VOLTAGE[1] = c.volts;
        EXPECT_EQ(unitDisplay(store, 1, kPoint).voltBarPosition, c.position);
    }
    // The colour depends on the bar position, not the volts. Positions come in steps of three, so
    // a limit between 57 and 58 makes 19 V the last red and 20 V the first green.
    EXPECT_EQ(voltBarColour(0), kVoltBarRed);
    EXPECT_EQ(voltBarColour(57), kVoltBarRed);
    EXPECT_EQ(voltBarColour(58), kVoltBarGreen);
    EXPECT_EQ(voltBarColour(100), kVoltBarGreen);
}

TEST(UnitDisplayOf, labelsJoinTheirTextsAndFollowTheRegionalSeparator)
{
    TelemetryStore store;
    // Written as raw word times scale, since such a product can differ from the decimal literal in
    // its last bits. 12.35 lies halfway between two one-decimal texts and must show as 12,4.
    store.VOLTAGE[2] = 264 * 0.1;
    store.CAPACITY[2] = 1235 * 0.01;
    store.ID_BAT[2] = "4660";
    const UnitDisplay shown = unitDisplay(store, 2, NumberFormat {","});
    EXPECT_EQ(shown.voltageText, "Voltage: 26,4 V");
    EXPECT_EQ(shown.capacityText, "Capacity: 12,4 Ah");
    EXPECT_EQ(shown.unitCaption, "ZELK 1.0 number: 2, ID: 4660");
    // Slot 0 is never filled: the OFF position shows an empty identifier.
    EXPECT_EQ(unitDisplay(store, 0, kPoint).unitCaption, "ZELK 1.0 number: 0, ID: ");
    EXPECT_THROW(unitDisplay(store, 21, kPoint), RangeCheckError);
}

TEST(ReportFile, memoLinesEachEndWithCarriageReturnAndLineFeed)
{
    // A break ends a line instead of separating two, so "a" and "a\n" give the same single line
    // and "\n" alone gives one empty line. A carriage return with its line feed counts as one
    // break.
    const struct {
        const char* name;
        const char* memo;
        Lines lines;
        const char* file;
    } cases[] {
        {"empty memo", "", {}, ""},
        {"one line", "a", {"a"}, "a\r\n"},
        {"break at the end starts no line", "a\n", {"a"}, "a\r\n"},
        {"empty line inside", "a\n\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
        {"any break style", "a\r\nb\rc", {"a", "b", "c"}, "a\r\nb\r\nc\r\n"},
        {"only a break", "\n", {""}, "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Lines lines = memoLines(c.memo);
        EXPECT_EQ(lines, c.lines);
        // Fed with the lines just split, so each row covers the whole way from memo to file and
        // shows mixed break styles coming out uniform.
        EXPECT_EQ(reportFileText(lines), c.file);
    }
}

} // namespace
} // namespace zelk::packview
