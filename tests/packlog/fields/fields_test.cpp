// The field table holds together: every value is read from the answer its row names, the
// columns and plot choices are ones the store can fill, every metric sample is told apart.
#include "packlog/fields/fields.h"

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
    for (const Field& field : all()) {
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(field.read(everythingKnown()).has_value());
        EXPECT_FALSE(field.read(without(field.answer)).has_value());
        EXPECT_FALSE(valueOf(field, UnitSnapshot {}).has_value());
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
        EXPECT_EQ(storedNamed(field.name), field.stored ? &field : nullptr);
    }
    EXPECT_EQ(storedNamed("telegram"), nullptr);
}

TEST(FieldTable, thePagesPlotChoicesAreStoredValuesNumberedOneByOne)
{
    std::map<int, std::string_view> positions;
    for (const Field& field : all()) {
        if (field.plot.position == 0)
            continue;
        SCOPED_TRACE(std::string(field.name));
        EXPECT_TRUE(field.stored) << "the history has no column for it";
        EXPECT_TRUE(positions.emplace(field.plot.position, field.name).second) << "position taken";
    }
    ASSERT_FALSE(positions.empty());
    EXPECT_EQ(positions.begin()->first, 1);
    EXPECT_EQ(positions.rbegin()->first, static_cast<int>(positions.size())) << "a gap in the positions";
}

TEST(FieldTable, everyMetricSampleIsToldApartWithinItsListedFamily)
{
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
    for (const MetricFamily* family : metricFamilies()) {
        SCOPED_TRACE(std::string(family->name));
        EXPECT_GT(samples[family], 0) << "a family without values";
        // A family of several values per unit tells them apart by a label.
        if (samples[family] > 1) {
            EXPECT_FALSE(labelValues[family].contains(""));
        }
    }
}

TEST(Reading, takesOffTheScalingNoiseAndNeverGivesMinusZero)
{
    const struct {
        double decoded;
        double kept;
    } cases[] {
        {25.900000000000002, 25.9}, {-3.39999999999964, -3.4}, {3707 * 0.001, 3.707},
        {0.1 + 0.2, 0.3},            {-1e-9, 0.0},              {65535.0, 65535.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        EXPECT_EQ(reading(c.decoded), c.kept);
        EXPECT_FALSE(std::signbit(reading(c.decoded)) && c.kept == 0.0);
    }
}

TEST(Reading, aWholeNumberIsKeptAsItIsAndAReadingRounded)
{
    UnitSnapshot unit = everythingKnown();
    unit.measurement->voltage_v = 25.900000000000002;
    unit.cells->cells_mv[6] = 3707;
    EXPECT_EQ(valueOf(*storedNamed("voltage_v"), unit), 25.9);
    EXPECT_EQ(valueOf(*storedNamed("cell7_mv"), unit), 3707.0);
}

} // namespace
} // namespace zelk::packlog::fields
