// The bank table as every face reads it, and the Prometheus text writer's escaping: a row added
// without what a face needs, or a metric named against the exporters' conventions, fails here
// rather than in a dashboard.
#include "packlog/present/bank_table.h"
#include "packlog/present/exposition.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zelk::packlog {
namespace {

TEST(BankTable, everyFaceFindsWhatItNeedsInEachRowAndNoNameTwice)
{
    std::set<std::string_view> keys, metrics, sensors;
    for (const present::BankFigure& figure : present::bankTable()) {
        SCOPED_TRACE(std::string(figure.key) + " " + std::string(figure.metric.name));
        ASSERT_NE(figure.value, nullptr);
        if (figure.json != present::BankJson::None) {
            EXPECT_TRUE(keys.insert(figure.key).second) << "a JSON key twice";
        }
        EXPECT_EQ(figure.json == present::BankJson::Cell, figure.cell != nullptr);
        if (!figure.metric.name.empty()) {
            const std::string_view name = figure.metric.name;
            EXPECT_TRUE(metrics.insert(name).second) << "a metric twice";
            EXPECT_TRUE(name.starts_with("zelk_"));
            // A counter's name ends in _total, and only a counter's.
            EXPECT_EQ(figure.metric.type == "counter", name.ends_with("_total"));
            EXPECT_TRUE(figure.metric.type == "counter" || figure.metric.type == "gauge");
            EXPECT_FALSE(figure.metric.help.empty());
        }
        if (!figure.sensor.label.empty()) {
            EXPECT_TRUE(sensors.insert(figure.sensor.id).second) << "a sensor twice";
            EXPECT_NE(figure.json, present::BankJson::None) << "a sensor reads its state from the bank's JSON";
            // A sensor has a state class; the problem list is a binary sensor of its own kind.
            EXPECT_NE(figure.sensor.classes.stateClass.empty(), figure.json != present::BankJson::Problems);
        }
    }
}

TEST(Exposition, labelValuesAreEscapedAndNumbersReadBackTheSame)
{
    Exposition out;
    out.family("zelk_example", "gauge", "An example.");
    out.sample({{"name", "a \"quoted\" back\\slash\nand line"}}, 0.1);
    out.sample({}, 3600);
    EXPECT_EQ(out.take(), "# HELP zelk_example An example.\n"
                          "# TYPE zelk_example gauge\n"
                          "zelk_example{name=\"a \\\"quoted\\\" back\\\\slash\\nand line\"} 0.1\n"
                          "zelk_example 3600\n");
}

} // namespace
} // namespace zelk::packlog
