/*
 * Feeds answer texts to TELEGRAM and checks both the error raised and the whole store afterwards.
 * The poll state steers each decode: CO_ROBIC picks the word layout and NUMER_ZELK the slot. The
 * table test starts from two stores of old values, decodes into one, applies the expected changes
 * to the other and compares them, so a missing write and a stray write both fail. A decode that
 * throws keeps the words it had already stored, and the table pins down which ones. The prefix
 * test then finds, for each layout, the exact text length at which the error stops.
 */
#include "packview/telemetry/telegram_decoder.h"

#include "platform/errors.h"
#include "tests/packview/telemetry/store_expectations.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace zelk::packview {
namespace {

using namespace zelk::packview::testing;
using Words = std::vector<std::uint16_t>;

// Stored means only that no error is raised; steps without a layout, such as 0, 7 and 8, end this
// way with nothing written.
enum class Outcome { Stored, RangeCheck, Conversion };

struct DecodeCase {
    const char* name;
    std::int32_t CO_ROBIC;
    // The slot comes from here and not from the text: the rows keep the header 8104 whatever their
    // unit and step, and the data still lands in this slot.
    std::uint8_t NUMER_ZELK;
    std::string text;
    Outcome outcome;
    // Applied to a store of old values: what the decode must leave behind.
    std::function<void(TelemetryStore&)> expectChanges;
};

// Takes the words by value, so the shared example constants stay as they are. Each index must
// already exist in the list, as nothing is appended.
Words withWords(Words words, std::initializer_list<std::pair<std::size_t, std::uint16_t>> changes)
{
    for (const auto& [k, value] : changes)
        words[k] = value;
    return words;
}

// Count must not exceed the number of words. The answer made from the result is still closed with
// its CRC byte and AD, which then stand where the next word would be.
Words firstWords(const Words& words, std::size_t count)
{
    return Words(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(count));
}

const auto kNothing = [](TelemetryStore&) {};

// In an answer text, word k takes the four characters from offset 6 + 4k, after AC and the four
// header digits. The cut rows follow from this: an answer of n words has 10 + 4n characters, and
// its last four, 5AAD, can be read as word n.
const DecodeCase kCases[] = {
    {"measurement example fills unit 3", 2, 3, answerText(kMeasurementWords), Outcome::Stored,
     [](TelemetryStore& s) { expectMeasurementExample(s, 3); }},
    {"identity example fills unit 1", 1, 1, answerText(kIdentityWords), Outcome::Stored,
     [](TelemetryStore& s) { expectIdentityExample(s, 1); }},
    {"received identifier 0 is the text 0", 1, 2, answerText(withWords(kIdentityWords, {{1, 0}})),
     Outcome::Stored,
     [](TelemetryStore& s) {
         // The example values go in first and the lines after it override single fields, so a row
         // spells out only what differs.
         expectIdentityExample(s, 2);
         s.ID_BAT[2] = "0";
     }},
    {"identifier 65535 has no sign and no leading zeros", 1, 2,
     answerText(withWords(kIdentityWords, {{1, 0xFFFF}})), Outcome::Stored,
     [](TelemetryStore& s) {
         expectIdentityExample(s, 2);
         s.ID_BAT[2] = "65535";
     }},
    {"cell voltages", 3, 4, answerText({3301, 3302, 3303, 3304, 3305, 3306, 0xFFFF}), Outcome::Stored,
     [](TelemetryStore& s) {
         s.CELL_01[4] = 3301, s.CELL_02[4] = 3302, s.CELL_03[4] = 3303, s.CELL_04[4] = 3304;
         s.CELL_05[4] = 3305, s.CELL_06[4] = 3306, s.CELL_07[4] = 65535;
     }},
    {"event counters, word 9 is the cell over-voltage count", 4, 5,
     answerText({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), Outcome::Stored,
     [](TelemetryStore& s) {
         // Counting words from 0, word 9 carries the value 10 and belongs to OVERCHARGE_COUNTER;
         // OVER_VOLTAGE_C takes word 8.
         s.OVER_CURRENT_D[5] = 1, s.OVER_CELL_TEMP_D[5] = 2, s.OVER_PCB_TEMP_D[5] = 3;
         s.UNDER_CELL_TEMP_D[5] = 4, s.BATT_OFF_D[5] = 5, s.OVER_CURRENT_C[5] = 6;
         s.OVER_CELL_TEMP_C[5] = 7, s.UNDER_CELL_TEMP_C[5] = 8, s.OVER_VOLTAGE_C[5] = 9;
         s.OVERCHARGE_COUNTER[5] = 10, s.SECOND_PROTECTION_C[5] = 11;
         s.ELECTRIC_ERROR_COUNTER[5] = 12, s.UNBALANCE_COUNTER[5] = 13;
         s.LEAK_CURRENT_COUNTER[5] = 14, s.DEEP_DISCHARGE_COUNTER[5] = 15;
     }},
    {"charge statistics", 5, 6, answerText({120, 118, 45, 95}), Outcome::Stored,
     [](TelemetryStore& s) {
         s.STARTED_CHARGE_CYCLES[6] = 120, s.TOTAL_CHARGE[6] = 118, s.AVAREGE_DOD[6] = 45;
         s.CHARGE_TIME[6] = 95;
     }},
    {"temperature sensors use words 0, 1, 5, 6 and stay unsigned", 6, 7,
     answerText({0x00FA, 0xFFFF, 0x1111, 0x2222, 0x3333, 0x012C, 0x0000}), Outcome::Stored,
     [](TelemetryStore& s) {
         // 0xFFFF gives 6553.5 and not -0.1, because the signed step belongs to the measurement
         // layout alone. Words 2 to 4 hold distinct values that would show up if a sensor read the
         // wrong word.
         s.NTC_CELL_1[7] = 25.0, s.NTC_CELL_2[7] = 6553.5, s.NTC_PCB_1[7] = 30.0, s.NTC_PCB_2[7] = 0.0;
     }},
    {"overlong answer decodes like a complete one", 2, 3,
     answerText([] { Words w = kMeasurementWords; w.insert(w.end(), {0xFFFF, 0xFFFF, 0xFFFF}); return w; }()),
     Outcome::Stored, [](TelemetryStore& s) { expectMeasurementExample(s, 3); }},

    // Signed measurement words: the stored value minus 6553.6 once it is above 3276.7.
    {"signed words: all ones, -100 and the most negative", 2, 3,
     answerText(withWords(kMeasurementWords, {{3, 0xFFFF}, {4, 0xFF9C}, {6, 0x8000}})), Outcome::Stored,
     [](TelemetryStore& s) {
         expectMeasurementExample(s, 3);
         // 0xFFFF is 6553.5 - 6553.6 = -0.1, 0xFF9C is 6543.6 - 6553.6 = -10.0, and 0x8000 is
         // 3276.8 - 6553.6 = -3276.8.
         s.TEMP_CELLS[3] = -0.1, s.TEMP_PCB[3] = -10.0, s.CURRENT[3] = -3276.8;
     }},
    {"signed words: the largest positive stays positive", 2, 3,
     answerText(withWords(kMeasurementWords, {{3, 0x7FFF}, {4, 0x0000}, {6, 0x7FFF}})), Outcome::Stored,
     [](TelemetryStore& s) {
         expectMeasurementExample(s, 3);
         // 0x7FFF scales to 3276.7, which is not above the limit, so nothing is subtracted.
         s.TEMP_CELLS[3] = 3276.7, s.TEMP_PCB[3] = 0.0, s.CURRENT[3] = 3276.7;
     }},
    {"signed words: one above the largest positive", 2, 3,
     answerText(withWords(kMeasurementWords, {{6, 0x8001}})), Outcome::Stored,
     [](TelemetryStore& s) {
         expectMeasurementExample(s, 3);
         s.CURRENT[3] = -3276.7;
     }},
    {"signed step leaves voltage and capacities alone", 2, 3,
     answerText(withWords(kMeasurementWords, {{5, 0xFFFF}, {8, 0xFFFF}, {9, 0xFFFF}})), Outcome::Stored,
     [](TelemetryStore& s) {
         expectMeasurementExample(s, 3);
         // Voltage is scaled by 0.1 and the capacities by 0.01, so a full word gives 6553.5 and
         // 655.35 with no sign applied.
         s.VOLTAGE[3] = 6553.5, s.MAX_CAPACITY[3] = 655.35, s.CAPACITY[3] = 655.35;
     }},

    // Unit numbers.
    {"unit number 17 is stored at 17", 2, 17, answerText(kMeasurementWords), Outcome::Stored,
     [](TelemetryStore& s) { expectMeasurementExample(s, 17); }},
    {"unit number 20 is the last slot", 1, 20, answerText(kIdentityWords), Outcome::Stored,
     [](TelemetryStore& s) { expectIdentityExample(s, 20); }},
    {"unit number 21 stores nothing", 2, 21, answerText(kMeasurementWords), Outcome::RangeCheck, kNothing},
    {"unit number 255 stores nothing", 1, 255, answerText(kIdentityWords), Outcome::RangeCheck, kNothing},

    // Steps without a layout.
    {"silent step stores nothing", 7, 3, answerText(kMeasurementWords), Outcome::Stored, kNothing},
    {"step 0 stores nothing", 0, 3, answerText(kMeasurementWords), Outcome::Stored, kNothing},
    {"step 8 stores nothing", 8, 3, answerText(kMeasurementWords), Outcome::Stored, kNothing},
    {"negative step stores nothing", -1, 3, "12AD", Outcome::Stored, kNothing},

    // Texts cut short: the words taken before the cut stay, the rest keep their old values.
    {"identity of 22 characters: word 3 is the CRC and AD, word 4 missing", 1, 2,
     answerText(firstWords(kIdentityWords, 3)), Outcome::RangeCheck,
     [](TelemetryStore& s) {
         s.ID_BAT[2] = "4660", s.CELL_TYPE[2] = 33, s.PCB_VERSION[2] = 3;
         // Three words make 22 characters, so word 3 at offset 18 reads 5AAD as if it were data.
         // Word 4 would start at 22, the end of the text, and raises the error.
         s.SOFTWARE_VERSION[2] = 0x5AAD;
     }},
    {"measurement of 50 characters: words 0 to 9 stored, 11, 12 and 10 not, no signed step", 2, 3,
     answerText(firstWords(withWords(kMeasurementWords, {{6, 0xFFFF}}), 10)), Outcome::RangeCheck,
     [](TelemetryStore& s) {
         expectMeasurementExample(s, 3);
         // The signed step runs after all words are taken. The error comes before it, so 0xFFFF
         // stays 6553.5 instead of becoming -0.1.
         s.CURRENT[3] = 6553.5;
         // Word 11 would start at offset 50, the end of the text. Word 10 could still be read
         // there, as 5AAD, but its turn comes after 11 and 12, so SOC keeps its old value.
         s.RUNNING_TIME[3] = kOldInteger, s.WATER_DETECTOR_LEVEL[3] = kOldInteger, s.SOC[3] = kOldFloat;
     }},
    {"event counters cut at word 14: word 9 is taken last and keeps its old value", 4, 5,
     answerText({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}), Outcome::RangeCheck,
     [](TelemetryStore& s) {
         s.OVER_CURRENT_D[5] = 1, s.OVER_CELL_TEMP_D[5] = 2, s.OVER_PCB_TEMP_D[5] = 3;
         s.UNDER_CELL_TEMP_D[5] = 4, s.BATT_OFF_D[5] = 5, s.OVER_CURRENT_C[5] = 6;
         s.OVER_CELL_TEMP_C[5] = 7, s.UNDER_CELL_TEMP_C[5] = 8, s.OVER_VOLTAGE_C[5] = 9;
         s.SECOND_PROTECTION_C[5] = 11, s.ELECTRIC_ERROR_COUNTER[5] = 12, s.UNBALANCE_COUNTER[5] = 13;
         // Word 13 reads the closing 5AAD and word 14 fails. OVERCHARGE_COUNTER is missing from
         // these changes because its word 9 is taken after word 14, although the text holds it.
         s.LEAK_CURRENT_COUNTER[5] = 0x5AAD;
     }},
    {"12AD without a start mark stores nothing", 2, 3, "12AD", Outcome::RangeCheck, kNothing},
    {"empty text stores nothing", 1, 3, "", Outcome::RangeCheck, kNothing},
    {"text too short wins over a unit number too high", 2, 21, "12AD", Outcome::RangeCheck, kNothing},
    {"identity answer read as a measurement stores its first words, then stops", 2, 4,
     answerText(kIdentityWords), Outcome::RangeCheck,
     [](TelemetryStore& s) {
         s.STATUS_FLAG[4] = 0x21, s.WARNING_FLAG[4] = 0x1234, s.ERROR_FLAG[4] = 3;
         // The identity words 0x0011 and 0x02A8 are scaled as temperatures, 17 to 1.7 and 680 to
         // 68.0. Word 5 is the closing 5AAD, and word 6 is past the end.
         s.TEMP_CELLS[4] = 1.7, s.TEMP_PCB[4] = 68.0, s.VOLTAGE[4] = 0x5AAD * 0.1;
     }},
    {"garbled digits stop the decode where they stand", 2, 3,
     "AC8104" "0003" "00G0" + answerText(kMeasurementWords).substr(14), Outcome::Conversion,
     [](TelemetryStore& s) { s.STATUS_FLAG[3] = 3; }},
};

TEST(TelegramDecoder, decodesEveryAnswerAndCutAsTheTableSays)
{
    for (const DecodeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The old integer value is negative while the words are stored unsigned, so no decoded
        // integer can be mistaken for an untouched slot.
        TelemetryStore store = storeOfOldValues();
        TelemetryStore expected = storeOfOldValues();
        c.expectChanges(expected);
        PollState poll;
        poll.CO_ROBIC = c.CO_ROBIC;
        poll.NUMER_ZELK = c.NUMER_ZELK;

        switch (c.outcome) {
        case Outcome::Stored:
            EXPECT_NO_THROW(TELEGRAM(c.text, poll, store));
            break;
        case Outcome::RangeCheck:
            // Written out instead of EXPECT_THROW because the message is checked too. An error of
            // another type is not caught here and fails the test.
            try {
                TELEGRAM(c.text, poll, store);
                ADD_FAILURE() << "no range check error";
            } catch (const RangeCheckError& error) {
                EXPECT_STREQ(error.what(), "Range check error");
            }
            break;
        case Outcome::Conversion:
            // In the garbled row word 1 is 00G0, so the error comes after word 0 has been stored.
            EXPECT_THROW(TELEGRAM(c.text, poll, store), ConversionError);
            break;
        }
        // Runs after each outcome, errors included, which is what holds the decoder to its partial
        // writes.
        expectSameStore(store, expected);
    }
}

struct ShortestAnswer {
    const char* name;
    std::int32_t CO_ROBIC;
    // Equals 10 + 4k for the highest word k of the layout: word 4 gives 26 for identity, word 12
    // gives 58 for a measurement. The CRC byte and AD are not needed.
    std::size_t shortestLength; // the last character any layout word reads
};

const ShortestAnswer kShortest[] = {
    {"identity", 1, 26},       {"measurement", 2, 58},       {"cell voltages", 3, 34},
    {"event counters", 4, 66}, {"charge statistics", 5, 22}, {"temperature sensors", 6, 34},
};

// Each prefix lies in a heap block of exactly its length, so that under the address sanitizer a
// read past the end of the text is caught, not masked by a string's terminator.
TEST(TelegramDecoder, everyPrefixOfAnAnswerStopsAtItsEndAndNeverReadsPastIt)
{
    // Twenty words make 90 characters, more than the 66 of the longest layout, so each layout is
    // tried both below and above its limit. The words are valid hexadecimal, so only the length
    // can cause an error.
    const std::string full = answerText(Words(20, 0x1234));
    for (const ShortestAnswer& layout : kShortest) {
        SCOPED_TRACE(layout.name);
        PollState poll;
        poll.CO_ROBIC = layout.CO_ROBIC;
        // Includes both the empty text and the full one.
        for (std::size_t length = 0; length <= full.size(); ++length) {
            SCOPED_TRACE(length);
            auto block = std::make_unique<char[]>(length);
            // Copies the characters without adding a terminator, so the block ends exactly where
            // the text does.
            full.copy(block.get(), length);
            TelemetryStore store;
            const std::string_view text(block.get(), length);
            // The limit is exact: a measurement must fail at 57 characters and pass at 58. A cut
            // in the middle of a word counts as a range check error, not as a conversion error.
            if (length < layout.shortestLength)
                EXPECT_THROW(TELEGRAM(text, poll, store), RangeCheckError);
            else
                EXPECT_NO_THROW(TELEGRAM(text, poll, store));
        }
    }
}

} // namespace
} // namespace zelk::packview
