/*
 * Builds a unit's report as a list of text lines, driven by one constant table. detailedReport
 * resolves the unit's slot, packs it with the store, number format and date into a ReportInput,
 * and passes the table's items in order to writeItem, which appends to a shared list of lines.
 * Simple items carry a pointer to a store array, while block items call a function that decides
 * how many lines to add. The last two functions work on finished lines and need no store: one
 * splits memo text into lines, the other joins lines into file contents.
 */
#include "packview/report.h"

#include "packview/unit_display.h"

#include <span>

namespace zelk::packview {
namespace {

using Lines = std::vector<std::string>;
using Store = TelemetryStore;

// What the lines of one report are made from.
struct ReportInput {
    // Held by reference, like format and dateTime's characters, so a ReportInput must not outlive
    // the call that made it.
    const Store& store;
    std::int32_t NUMER;
    std::size_t n; // the store slot of NUMER
    const NumberFormat& format;
    std::string_view dateTime;
};

// One item of the report: a fixed line, a line with one value between two texts, or a block
// that writes any number of lines.
struct ReportItem {
    // Selects which of the pointers below writeItem uses; the pointers a kind does not use stay
    // null.
    enum class Kind { Text, Integer, OneDecimal, Block };
    Kind kind;
    const char* before;
    const char* after = "";
    IntegerField integerField = nullptr;
    FloatField floatField = nullptr;
    void (*block)(const ReportInput&, Lines&) = nullptr;
};

constexpr ReportItem text(const char* line) { return {ReportItem::Kind::Text, line}; }
// The initializers are positional and must follow the member order of ReportItem. An array of
// floating-point readings does not compile here, so the store's type decides between this and
// decimalLine.
constexpr ReportItem integerLine(const char* before, IntegerField field, const char* after = "")
{
    return {ReportItem::Kind::Integer, before, after, field};
}
constexpr ReportItem decimalLine(const char* before, FloatField field, const char* after)
{
    return {ReportItem::Kind::OneDecimal, before, after, nullptr, field};
}
constexpr ReportItem block(void (*write)(const ReportInput&, Lines&))
{
    return {ReportItem::Kind::Block, "", "", nullptr, nullptr, write};
}

constexpr const char* kLongRule = "---------------------------------------------------------------------------------";
constexpr const char* kRule = "---------------------------------------------";
constexpr const char* kShortRule = "----------------------------------";

// The caption is looked up by unit number, not by slot, which is why ReportInput keeps both.
void captionAndDate(const ReportInput& in, Lines& lines)
{
    lines.push_back(unitCaption(in.store, in.NUMER) + " " + std::string(in.dateTime));
}

// An unlisted code leaves the line out altogether. The loop does not stop at a match, so two table
// entries with the same code would print two lines.
void batteryType(const ReportInput& in, Lines& lines)
{
    for (const BatteryType& type : kBatteryTypes)
        if (type.code == in.store.CELL_TYPE[in.n])
            lines.emplace_back(type.line);
}

// Joins the seven cells into a single line, such as "Cell#1: 3700mV, Cell#2: 3698mV" and so on.
void cellVoltages(const ReportInput& in, Lines& lines)
{
    constexpr IntegerField kCells[] {&Store::CELL_01, &Store::CELL_02, &Store::CELL_03, &Store::CELL_04,
                                     &Store::CELL_05, &Store::CELL_06, &Store::CELL_07};
    std::string line;
    for (std::size_t cell = 0; cell < std::size(kCells); ++cell) {
        line += (cell == 0 ? "Cell#" : ", Cell#") + std::to_string(cell + 1) + ": ";
        line += integer((in.store.*kCells[cell])[in.n]) + "mV";
    }
    lines.push_back(line);
}

// Lines come in table order. A flag of 0x5 gives four: discharge active, charge unactive, deep
// discharge active and hi stack level; the clear 0x8 bit has no text and is skipped.
void statusLines(const ReportInput& in, Lines& lines)
{
    for (const StatusBit& bit : kStatusBits) {
        const char* line = (in.store.STATUS_FLAG[in.n] & bit.mask) != 0 ? bit.whenSet : bit.whenClear;
        if (line != nullptr)
            lines.emplace_back(line);
    }
}

// One line for every set bit of flags that has a line, bit 0 first.
void setBitLines(std::int32_t flags, std::span<const char* const> bitLines, Lines& lines)
{
    // The list's length bounds the loop, so bits beyond it are ignored and a list must not exceed
    // 32 entries, the width of the shifted value. With the ten warning lines, 0x201 prints the
    // first and the last. The unsigned cast makes the shift fill with zeros even when bit 31 is
    // set.
    for (std::size_t bit = 0; bit < bitLines.size(); ++bit)
        if ((static_cast<std::uint32_t>(flags) >> bit) & 1u)
            lines.emplace_back(bitLines[bit]);
}

void warningLines(const ReportInput& in, Lines& lines)
{
    setBitLines(in.store.WARNING_FLAG[in.n], kWarningLines, lines);
}

void errorLines(const ReportInput& in, Lines& lines)
{
    setBitLines(in.store.ERROR_FLAG[in.n], kErrorLines, lines);
}

void counterLines(const ReportInput& in, Lines& lines)
{
    for (const CounterLine& counter : kCounterLines)
        lines.push_back(counter.text + integer((in.store.*counter.counter)[in.n]));
}

// The report from top to bottom.
constexpr ReportItem kReport[] {
    block(captionAndDate),
    text(kLongRule),
    block(batteryType),
    integerLine("PCB version: ", &Store::PCB_VERSION),
    integerLine("Software version: ", &Store::SOFTWARE_VERSION),
    integerLine("Time to empty with current load: ", &Store::RUNNING_TIME, " min"),
    integerLine("Time to full with current charging current: ", &Store::CHARGE_TIME, " min"),
    decimalLine("Current: ", &Store::CURRENT, "A"),
    decimalLine("Voltage: ", &Store::VOLTAGE, " V"),
    decimalLine("Power: ", &Store::POWER, " W"),
    decimalLine("Capacity: ", &Store::CAPACITY, " Ah"),
    decimalLine("SOC: ", &Store::SOC, "%"),
    decimalLine("Max.capacity: ", &Store::MAX_CAPACITY, " Ah"),
    decimalLine("Cell highest temperature: ", &Store::TEMP_CELLS, " C.deg"),
    decimalLine("PCB highest temperature: ", &Store::TEMP_PCB, " C.deg"),
    block(cellVoltages),
    integerLine("Water detector signal level: ", &Store::WATER_DETECTOR_LEVEL),
    text(""), text("Status:"), text(kRule),
    block(statusLines),
    text(""), text("Actual warnings:"), text(kRule),
    block(warningLines),
    text(""), text("ERRORS:"), text(kRule),
    block(errorLines),
    text(""), text("Error counter:"), text(kShortRule),
    block(counterLines),
    text(""),
    integerLine("Started charging cycles: ", &Store::STARTED_CHARGE_CYCLES),
    integerLine("Completed charging cycles: ", &Store::TOTAL_CHARGE),
    integerLine("Avarege DOD between charging cycles: ", &Store::AVAREGE_DOD, "%"),
    integerLine("Hours in use with current bigger than 1,0 A: ", &Store::HOURS_IN_USE),
    text(""), text("NTC checking:"), text(kRule),
    decimalLine("Cell NTC1 temperature: ", &Store::NTC_CELL_1, " C.deg"),
    decimalLine("Cell NTC2 temperature: ", &Store::NTC_CELL_2, " C.deg"),
    decimalLine("PCB NTC1 temperature: ", &Store::NTC_PCB_1, " C.deg"),
    decimalLine("PCB NTC2 temperature: ", &Store::NTC_PCB_2, " C.deg"),
};

// Appends one line for the first three kinds; a block may append several or none.
void writeItem(const ReportItem& item, const ReportInput& in, Lines& lines)
{
    switch (item.kind) {
    case ReportItem::Kind::Text:
        lines.emplace_back(item.before);
        break;
    case ReportItem::Kind::Integer:
        lines.push_back(item.before + integer((in.store.*item.integerField)[in.n]) + item.after);
        break;
    case ReportItem::Kind::OneDecimal:
        lines.push_back(item.before + oneDecimal((in.store.*item.floatField)[in.n], in.format) + item.after);
        break;
    case ReportItem::Kind::Block:
        item.block(in, lines);
        break;
    }
}

} // namespace

std::vector<std::string> detailedReport(const TelemetryStore& store, std::int32_t NUMER,
                                        const NumberFormat& format, std::string_view dateTime)
{
    // The slot is worked out before any line is made, so a unit number outside the store throws
    // and no partial report results.
    const ReportInput in {store, NUMER, unitSlot(NUMER), format, dateTime};
    Lines lines;
    for (const ReportItem& item : kReport)
        writeItem(item, in, lines);
    return lines;
}

std::vector<std::string> memoLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Finds the nearest CR or LF, whichever comes first; two breaks in a row yield an empty
        // line between them.
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF is skipped as one break, otherwise it would add an empty line. For "a\r\n\nb",
        // start goes from 0 to 3 to 4, giving "a", "" and "b". A lone CR at the very end is fine,
        // since compare shortens its range to the text left.
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// The last line gets its break too, so memoLines gives the same lines back as long as none
// contains a break itself. An empty list gives an empty file.
std::string reportFileText(const std::vector<std::string>& lines)
{
    std::string file;
    for (const std::string& line : lines)
        file += line + "\r\n";
    return file;
}

} // namespace zelk::packview
