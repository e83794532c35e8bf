// The field table holds together: every value is read from the answer its row names, the
// columns and plot choices are ones the store can fill, every metric sample is told apart.
#include "packlog/fields/fields.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

namespace zelk::packlog::fields {
namespace {

// A unit with every answer decoded.
UnitSnapshot everythingKnown()
{
    // What counts is that the answers are present; most hold default values. The last number of
    // the identity, 680, is the one that the hours_in_use field reads.
    UnitSnapshot unit;
    unit.unit = 3;
    unit.identity = Identity {"258", 33, 3, 17, 680};
    unit.measurement = Measurement {};
    unit.cells = CellVoltages {};
    unit.events = EventCounters {};
    unit.charge = ChargeStatistics {};
    unit.sensors = TemperatureSensors {};
    return unit;
}

// The same unit without the one answer.
UnitSnapshot without(Command answer)
{
    // Starts from a fresh full unit at each call, so removing one answer never affects another
    // check. An answer without a case here would leave the unit complete, and the test of known
    // values would then fail for its fields.
    UnitSnapshot unit = everythingKnown();
    switch (answer) {
    case Command::Identity: unit.identity.reset(); break;
    case Command::Measurement: unit.measurement.reset(); break;
    case Command::CellVoltages: unit.cells.reset(); break;
    case Command::EventCounters: unit.events.reset(); break;
    case Command::ChargeStatistics: unit.charge.reset(); break;
    case Command::TemperatureSensors: unit.sensors.reset(); break;
    }
    return unit;
}

TEST(FieldTable, eachValueIsKnownExactlyWhenTheAnswerItsRowNamesHasCome)
{
    UnitSnapshot notPresent;
    notPresent.state = UnitState::NotPresent;
    for (const Field& field : all()) {
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(field.read(everythingKnown()).has_value());
        // packlog's own totals are known for a member before any answer of this run.
        EXPECT_EQ(field.read(without(field.answer)).has_value(), field.packlogTotal);
        // A default snapshot has no answers but does not count as not present, so packlog's own
        // totals are still given.
        EXPECT_EQ(valueOf(field, UnitSnapshot {}).has_value(), field.packlogTotal);
        // For a unit that is not present even those totals are withheld.
        EXPECT_FALSE(valueOf(field, notPresent).has_value());
    }
}

TEST(FieldTable, theModulesOwnFiguresAreReadFromTheWordsThatCarryThem)
{
    UnitSnapshot unit = everythingKnown();
    unit.measurement->minutes_to_empty = 312;
    unit.measurement->water_detector_level = 7;
    // In order: cycles started, cycles completed, average depth of discharge and minutes to full,
    // as the expected values below show.
    unit.charge = ChargeStatistics {120, 118, 42, 95};
    // The lowest and the highest value each occur twice, in cells 2 and 4 and in cells 1 and 5.
    // The first one wins, and the index counts from 1.
    unit.cells->cells_mv = {3712, 3650, 3700, 3650, 3712, 3690, 3705};
    // Energy is kept in joules and shown in watt-hours: 7200 / 3600 = 2 and 1800 / 3600 = 0.5.
    unit.energy_charged_j = 7200;
    unit.energy_discharged_j = 1800;
    const std::map<std::string_view, double> expected {
        {"time_to_empty_min", 312},  {"time_to_full_min", 95}, {"hours_in_use", 680},
        {"water_level", 7},          {"charge_cycles_started", 120}, {"charge_cycles_completed", 118},
        {"average_dod_pct", 42},     {"cell_min_mv", 3650},   {"cell_max_mv", 3712},
        {"cell_spread_mv", 62},      {"cell_min_index", 2},   {"cell_max_index", 1},
        {"energy_charged_wh", 2},    {"energy_discharged_wh", 0.5},
    };
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(std::string(name));
        // The search goes through the whole table because storedNamed() finds stored fields only,
        // and none of these is stored.
        const auto field = std::find_if(all().begin(), all().end(), [&](const Field& f) { return f.name == name; });
        // Stops the test before the end iterator could be dereferenced.
        ASSERT_NE(field, all().end());
        EXPECT_EQ(valueOf(*field, unit), value);
        EXPECT_FALSE(field->stored) << "the database's columns stay as they are";
    }
}

TEST(FieldTable, namesAreUniqueAndStoredValuesComeFromTheAnswersTheStoreDecodes)
{
    std::set<std::string_view> names;
    for (const Field& field : all()) {
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(names.insert(field.name).second) << "named twice";
        EXPECT_FALSE(field.label.empty());
        // The store decodes these two into columns, and the CSV joins one with the other.
        if (field.stored) {
            EXPECT_TRUE(field.answer == Command::Measurement || field.answer == Command::CellVoltages);
        }
        // Compares addresses: storedNamed() must return the table's own row, and the loop must
        // take the field by reference, since a copy would have another address.
        EXPECT_EQ(storedNamed(field.name), field.stored ? &field : nullptr);
    }
    // The raw table has a column of this name, but it is not a field.
    EXPECT_EQ(storedNamed("telegram"), nullptr);
}

TEST(FieldTable, thePagesPlotChoicesAreStoredValuesNumberedOneByOne)
{
    std::map<int, std::string_view> positions;
    for (const Field& field : all()) {
        // Position 0 marks a field that is not offered for plotting.
        if (field.plot.position == 0)
            continue;
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(field.stored) << "the history has no column for it";
        EXPECT_TRUE(positions.emplace(field.plot.position, field.name).second) << "position taken";
    }
    // begin() and rbegin() of an empty map must not be dereferenced.
    ASSERT_FALSE(positions.empty());
    // Since the positions are distinct, starting at 1 and ending at their count rules out a gap:
    // 1, 2, 4 would end at 4 with a count of 3.
    EXPECT_EQ(positions.begin()->first, 1);
    EXPECT_EQ(positions.rbegin()->first, static_cast<int>(positions.size())) << "a gap in the positions";
}

TEST(FieldTable, everyMetricSampleIsToldApartWithinItsListedFamily)
{
    // Families are told apart by address, so a field has to point at the very object that
    // metricFamilies() lists.
    std::set<const MetricFamily*> listed(metricFamilies().begin(), metricFamilies().end());
    std::map<const MetricFamily*, std::set<std::string_view>> labelValues;
    std::map<const MetricFamily*, int> samples;
    for (const Field& field : all()) {
        if (!field.metric.family)
            continue;
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(listed.contains(field.metric.family)) << "its family is never written";
        EXPECT_TRUE(labelValues[field.metric.family].insert(field.metric.labelValue).second)
            << "two values give the same sample";
        EXPECT_NE(field.metric.scale, 0.0);
        ++samples[field.metric.family];
    }
    // The opposite direction: a listed family that no field points to gets a count of 0 from the
    // map and fails.
    for (const MetricFamily* family : metricFamilies()) {
        SCOPED_TRACE(std::string(family->name));
        EXPECT_GT(samples[family], 0) << "a family without values";
        // A family of several values per unit tells them apart by a label.
        if (samples[family] > 1) {
            EXPECT_FALSE(labelValues[family].contains(""));
        }
    }
}

TEST(FlagFamilies, eachNameReadsItsOwnBitOrWordAndOnlyOnceTheAnswerHasCome)
{
    UnitSnapshot unit = everythingKnown();
    // 0x0013 sets bits 0, 1 and 4, one for each of the three names expected.
    unit.measurement->status_flag = 0x0013;   // both channels, low stack level
    // 0x0610 sets bits 4, 9 and 10, yet only two names may come out.
    unit.measurement->warning_flag = 0x0610;  // end_of_discharge_near, cells_unbalanced, bit 10 unnamed
    unit.measurement->error_flag = 0x8001;    // discharge_overcurrent, deep_discharge
    // Every counter gets a different value, so a name that reads its neighbour's word is noticed.
    for (int word = 0; word < kEventCounterCount; ++word)
        unit.events->counts[static_cast<std::size_t>(word)] = 100 + word;
    const std::map<std::string_view, std::vector<std::string_view>> active {
        {"status", {"discharge_channel_active", "charge_channel_active", "low_stack_level"}},
        {"warning", {"end_of_discharge_near", "cells_unbalanced"}},
        {"error", {"discharge_overcurrent", "deep_discharge"}},
    };
    std::set<std::string_view> keys;
    for (const FlagFamily& family : flagFamilies()) {
        SCOPED_TRACE(std::string(family.name));
        EXPECT_TRUE(keys.insert(family.jsonKey).second);
        EXPECT_FALSE(family.names().empty());
        // Without the answer the list is unknown, which differs from an empty list, where no flag
        // is set.
        EXPECT_FALSE(activeNames(family, without(family.answer)).has_value());
        // Families of this shape hold a count per name instead of bits: name i must read word i,
        // so 100 + i. They have no entry in the map of active names, and at() would throw for
        // them.
        if (family.shape == FlagShape::EachCount) {
            for (std::size_t i = 0; i < family.names().size(); ++i)
                EXPECT_EQ(family.read(unit, i), 100 + static_cast<int>(i));
            continue;
        }
        EXPECT_EQ(activeNames(family, unit), active.at(family.name));
    }
    EXPECT_TRUE(hasWarning(unit));
    EXPECT_TRUE(hasError(unit));
    // The word is not zero, but a warning needs a bit with a name.
    unit.measurement->warning_flag = 0x0400; // only a bit without a name
    unit.measurement->error_flag = 0;
    EXPECT_FALSE(hasWarning(unit));
    EXPECT_FALSE(hasError(unit));
    // With no measurement the answer is a plain false, not unknown.
    EXPECT_FALSE(hasWarning(without(Command::Measurement)));
}

TEST(Reading, takesOffTheScalingNoiseAndNeverGivesMinusZero)
{
    // The results are compared exactly, so rounding must give the same double as the written
    // decimal. 65535.0, the largest 16-bit value, must pass unchanged.
    const struct {
        double decoded;
        double kept;
    } cases[] {
        {25.900000000000002, 25.9}, {-3.39999999999964, -3.4}, {3707 * 0.001, 3.707},
        {0.1 + 0.2, 0.3},            {-1e-9, 0.0},              {65535.0, 65535.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        EXPECT_EQ(roundedReading(c.decoded), c.kept);
        // -0.0 compares equal to 0.0, so the line above cannot notice it and the sign bit is
        // checked here. This applies only to a kept zero, because -3.4 rightly has its sign bit
        // set.
        EXPECT_FALSE(std::signbit(roundedReading(c.decoded)) && c.kept == 0.0);
    }
}

TEST(Reading, aWholeNumberIsKeptAsItIsAndAReadingRounded)
{
    UnitSnapshot unit = everythingKnown();
    unit.measurement->voltage_v = 25.900000000000002;
    // Index 6 is the seventh cell, read below as cell7_mv.
    unit.cells->cells_mv[6] = 3707;
    // storedNamed() gives null for a name that is not stored, so both names used here must stay
    // stored fields.
    EXPECT_EQ(valueOf(*storedNamed("voltage_v"), unit), 25.9);
    EXPECT_EQ(valueOf(*storedNamed("cell7_mv"), unit), 3707.0);
}

} // namespace
} // namespace zelk::packlog::fields
