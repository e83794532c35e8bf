// What the modules report about themselves and the bank as a whole, end to end: packlog polls
// the simulated bus on a real pseudo-terminal, and /api/units, /api/bank and /metrics carry
// every word as the scenario set it, each unit its own; a unit that falls silent leaves the
// bank's figures and its values leave /metrics.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using packsim::Module;

// Goes both to the simulated bus and to packlog's --port, so the two have to agree on it.
constexpr const char* kPort = "COM6";
// The longest a test polls for a state. It has to outlast the 2 s that start() gives to
// --detail-every and to --offline-s, with room for a busy machine.
constexpr auto kPatience = 20s;

// Unit 1 discharges with fixedModule's words; unit 2 charges and reports other words throughout.
Module discharging()
{
    return packsim::fixedModule(2001, 1); // status 0x0013, warnings 0x0210, errors 0x8001, counters 1 to 15
}

// Sets words that differ from unit 1's, such as 1234 hours in use against 680, so that a value
// reported under the wrong unit fails a check. A positive current charges: 4.6 A here, where unit
// 1's is negative.
Module charging()
{
    Module module = packsim::fixedModule(2002, 2);
    packsim::Telemetry& t = module.telemetry;
    t.current = 4.6;
    // The lowest value stands twice, in cells 1 and 5, so the expected cell_min_index of 1 also
    // fixes that the first of equal cells is named. The spread is 3712 - 3650 = 62 mV.
    t.cellMillivolts = {3650, 3712, 3700, 3700, 3650, 3700, 3700};
    t.statusFlags = 0x0002;       // charge channel only
    t.warningFlags = 0;
    t.errorFlags = 1 << 12;       // electronics_failure
    t.waterDetectorLevel = 0;
    // Slot i holds 10 * i where unit 1 holds i + 1, so no slot reads the same in both units. Slot
    // 14 gives 140 against 15, and slot 0 gives a plain 0, which must be reported as a number and
    // not as null.
    for (std::size_t i = 0; i < t.eventCounters.size(); ++i)
        t.eventCounters[i] = static_cast<std::uint16_t>(10 * i);
    t.startedChargeCycles = 7;
    t.completedChargeCycles = 5;
    t.averageDepthOfDischarge = 80;
    module.identity.hoursInUse = 1234;
    return module;
}

// Each test gets its own bus, folder and packlog process. The order of the members matters: folder
// is taken from ports, and destruction runs in reverse, so the process is ended before the bus and
// the folder's owner go. TearDown has stopped the bus by then, so packlog may still be polling a
// stopped bus for a moment.
class ModuleReport : public ::testing::Test {
protected:
    void TearDown() override { bus.stop(); }

    // Puts the modules on the bus before packlog starts, so that its first sweep can already find
    // them. A failed assertion in here returns from this helper only, which is why the tests wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void start(const std::vector<Module>& modules, const std::string& units)
    {
        for (const Module& module : modules)
            bus.addModule(module);
        bus.start();
        packlog = std::make_unique<testing::PacklogProcess>(
            std::vector<std::string> {"--port", kPort, "--http", "127.0.0.1:0", "--units", units, "--detail-every", "2",
                                      "--timeout-ms", "500", "--offline-s", "2"},
            folder.string());
        // The program was given HTTP port 0, so the system picks a free one and the number is
        // known only from what packlog prints. Zero means that it never reported serving.
        port = packlog->httpPort();
        ASSERT_NE(port, 0) << packlog->errors();
    }

    // The body of path once condition holds for it; nothing on time-out.
    std::optional<std::string> bodyWhen(const std::string& path, const std::function<bool(const std::string&)>& condition)
    {
        // A refused connection, an error status and an unmet condition are all treated alike:
        // sleep 50 ms and ask again. The deadline is looked at only between requests, so a slow
        // answer can overrun it by that one request.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        for (const auto deadline = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            const auto response = client.Get(path.c_str());
            if (response && response->status == 200 && condition(response->body))
                return response->body;
        }
        return std::nullopt;
    }

    // /api/units once every listed unit is online with its detail answers in.
    std::optional<json> unitsWithDetails(std::vector<int> online)
    {
        // The detail fields are null until their own answers are in, which is later than the
        // unit's first "online", so the state alone would let a test read too early.
        const auto body = bodyWhen("/api/units", [&](const std::string& text) {
            const json units = json::parse(text);
            for (int unit : online) {
                // Unit n is looked up at index n - 1, which holds only while --units starts at 1
                // without gaps. Units expected to stay silent must be left out of the list, or the
                // wait runs to its time-out.
                const json& u = units.at(static_cast<std::size_t>(unit - 1));
                if (u["state"] != "online" || u["events"].is_null() || u["charge_cycles_started"].is_null()
                    || u["hours_in_use"].is_null() || u["cell_min_mv"].is_null())
                    return false;
            }
            return true;
        });
        if (!body)
            return std::nullopt;
        // Parses the very body that met the condition; a fresh request could show a later state.
        return json::parse(*body);
    }

    ::zelk::testing::PrivatePortDirectory ports;
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
    std::unique_ptr<testing::PacklogProcess> packlog;
    int port = 0;
};

TEST_F(ModuleReport, flagsCountersAndStatisticsReadBackAsEachModuleSetThem)
{
    const Module first = discharging();
    const Module second = charging();
    ASSERT_NO_FATAL_FAILURE(start({first, second}, "1-2"));
    const auto units = unitsWithDetails({1, 2});
    ASSERT_TRUE(units) << packlog->errors();
    const json& one = (*units)[0];
    const json& two = (*units)[1];

    EXPECT_EQ(one["power_w"], -319) << "signed like the current while discharging";
    EXPECT_EQ(two["power_w"], 119);
    // JSON arrays compare in order, so this fixes the order of the flag names as well as the set.
    EXPECT_EQ(one["warnings"], json({"end_of_discharge_near", "cells_unbalanced"}));
    EXPECT_EQ(two["warnings"], json::array());
    EXPECT_EQ(one["errors"], json({"discharge_overcurrent", "deep_discharge"}));
    EXPECT_EQ(two["errors"], json({"electronics_failure"}));
    EXPECT_EQ(one["status"]["discharge_channel_active"], true);
    EXPECT_EQ(one["status"]["low_stack_level"], true);
    EXPECT_EQ(two["status"]["discharge_channel_active"], false);
    EXPECT_EQ(two["status"]["charge_channel_active"], true);
    EXPECT_EQ(one["events"]["discharge_overcurrent"], 1);
    EXPECT_EQ(one["events"]["deep_discharge"], 15);
    EXPECT_EQ(two["events"]["discharge_overcurrent"], 0);
    EXPECT_EQ(two["events"]["deep_discharge"], 140);
    EXPECT_EQ(one["charge_cycles_started"], 120);
    EXPECT_EQ(one["charge_cycles_completed"], 118);
    EXPECT_EQ(two["charge_cycles_started"], 7);
    EXPECT_EQ(two["charge_cycles_completed"], 5);
    EXPECT_EQ(one["average_dod_pct"], 42);
    EXPECT_EQ(two["average_dod_pct"], 80);
    // The expected minutes come from the simulator's own calculation, rounded to whole minutes.
    // The direction that does not apply reads 0: time to full while discharging, time to empty
    // while charging.
    EXPECT_EQ(one["time_to_empty_min"], std::lround(packsim::minutesToEmpty(first.telemetry)));
    EXPECT_EQ(one["time_to_full_min"], 0);
    EXPECT_EQ(two["time_to_empty_min"], 0);
    EXPECT_EQ(two["time_to_full_min"], std::lround(packsim::minutesToFull(second.telemetry)));
    EXPECT_EQ(one["hours_in_use"], 680);
    EXPECT_EQ(two["hours_in_use"], 1234);
    EXPECT_EQ(one["water_level"], 7);
    EXPECT_EQ(two["water_level"], 0);
    EXPECT_EQ(two["cell_min_mv"], 3650);
    EXPECT_EQ(two["cell_min_index"], 1);
    EXPECT_EQ(two["cell_max_mv"], 3712);
    EXPECT_EQ(two["cell_max_index"], 2);
    EXPECT_EQ(two["cell_spread_mv"], 62);

    // Any successful answer will do, since the details were already waited for above.
    const auto metrics = bodyWhen("/metrics", [](const std::string&) { return true; });
    ASSERT_TRUE(metrics);
    // The same readings in base units: 80 % becomes 0.8, 62 mV becomes 0.062 V and minutes are
    // multiplied by 60. The closing line break in each sample keeps a longer number from matching,
    // such as 1300 for 130.
    for (const std::string& sample : std::vector<std::string> {
             "zelk_power_watts{unit=\"1\"} -319\n",
             "zelk_power_watts{unit=\"2\"} 119\n",
             "zelk_module_warning{unit=\"1\",warning=\"cells_unbalanced\"} 1\n",
             "zelk_module_warning{unit=\"2\",warning=\"cells_unbalanced\"} 0\n",
             "zelk_module_error{unit=\"1\",error=\"electronics_failure\"} 0\n",
             "zelk_module_error{unit=\"2\",error=\"electronics_failure\"} 1\n",
             "zelk_module_status{unit=\"2\",status=\"charge_channel_active\"} 1\n",
             "zelk_module_events_total{unit=\"1\",event=\"leak_current\"} 14\n",
             "zelk_module_events_total{unit=\"2\",event=\"leak_current\"} 130\n",
             "zelk_charge_cycles_started_total{unit=\"2\"} 7\n",
             "zelk_charge_cycles_completed_total{unit=\"1\"} 118\n",
             "zelk_average_depth_of_discharge_ratio{unit=\"2\"} 0.8\n",
             "zelk_time_to_empty_seconds{unit=\"1\"} " + std::to_string(60 * std::lround(packsim::minutesToEmpty(first.telemetry))) + "\n",
             "zelk_time_to_full_seconds{unit=\"2\"} " + std::to_string(60 * std::lround(packsim::minutesToFull(second.telemetry))) + "\n",
             "zelk_cell_voltage_spread_volts{unit=\"2\"} 0.062\n",
         })
        EXPECT_NE(metrics->find(sample), std::string::npos) << sample;
}

TEST_F(ModuleReport, theBankCountsItsOnlineUnitsAndASilencedUnitLeavesItAndMetrics)
{
    // Unit 4 is polled but no module has it: it never answers.
    ASSERT_NO_FATAL_FAILURE(start({discharging(), charging(), packsim::fixedModule(2003, 3)}, "1-4"));
    ASSERT_TRUE(unitsWithDetails({1, 2, 3})) << packlog->errors();
    const auto allThree = bodyWhen("/api/bank", [](const std::string& text) { return json::parse(text)["units_online"] == 3; });
    ASSERT_TRUE(allThree) << packlog->errors();
    // Units 1 and 3 carry the same words, so -12.3 + 4.6 - 12.3 = -20.0. The comparison is exact
    // and leaves no room for rounding noise in the sum.
    EXPECT_EQ(json::parse(*allThree)["current_a"], -20.0) << *allThree;

    // The index counts modules from 0 in the order they were added, so 2 is unit 3, as is [2] in
    // the JSON below.
    bus.updateModule(2, [](Module& module) { module.faults = {{packsim::FaultKind::Drop, 1.0}}; });
    // Stale at its first missed sweep, it still counts with its last values; offline, it leaves.
    const auto units = bodyWhen("/api/units", [](const std::string& text) { return json::parse(text)[2]["state"] == "offline"; });
    ASSERT_TRUE(units) << packlog->errors();
    // A unit that never answered is no member.
    EXPECT_EQ(json::parse(*units)[3]["state"], "not_present");
    const auto bank = bodyWhen("/api/bank", [](const std::string& text) { return json::parse(text)["units_online"] == 2; });
    ASSERT_TRUE(bank) << packlog->errors();
    const json figures = json::parse(*bank);
    EXPECT_EQ(figures["port_up"], true);
    EXPECT_EQ(figures["units_present"], 3) << "unit 3 answered once: a member for good";
    // Only units 1 and 2 are left in the sums: -12.3 + 4.6 = -7.7 A, and -319 + 119 = -200 W.
    EXPECT_EQ(figures["current_a"], -7.7);
    EXPECT_EQ(figures["power_w"], -200);
    EXPECT_EQ(figures["soc_pct"], 50);
    EXPECT_EQ(figures["time_to_empty_min"], 779.220779); // 100 Ah at 7.7 A
    // A list made up of pairs that each begin with a string becomes a JSON object, not an array.
    EXPECT_EQ(figures["cell_min"], json({{"unit", 2}, {"cell", 1}, {"mv", 3650}}));
    EXPECT_EQ(figures["cell_max"], json({{"unit", 2}, {"cell", 2}, {"mv", 3712}}));
    EXPECT_EQ(figures["cell_spread_mv"], 62);
    // Unit 3 has unit 1's warnings and errors, so counting it still would give 2 and 3 here.
    EXPECT_EQ(figures["units_warning"], 1);
    EXPECT_EQ(figures["units_error"], 2);

    // Waits for both lines in one body, because the checks for absent samples below mean something
    // only in an answer made after unit 3 went offline.
    const auto metrics = bodyWhen("/metrics", [](const std::string& text) {
        return text.find("\nzelk_bank_units_online 2\n") != std::string::npos
            && text.find("zelk_unit_up{unit=\"3\"} 0\n") != std::string::npos;
    });
    ASSERT_TRUE(metrics) << packlog->errors();
    EXPECT_EQ(metrics->find("zelk_voltage_volts{unit=\"3\"}"), std::string::npos) << "a silent unit's frozen value";
    // Left open after the unit label, so that a sample for any error name would be found.
    EXPECT_EQ(metrics->find("zelk_module_error{unit=\"3\""), std::string::npos);
    EXPECT_NE(metrics->find("zelk_voltage_volts{unit=\"2\"} 25.8\n"), std::string::npos);
    // The request counts describe the polling and not the module, so they stay when the unit's
    // values go.
    EXPECT_NE(metrics->find("zelk_requests_total{unit=\"3\",result=\"timeout\"}"), std::string::npos);
    EXPECT_NE(metrics->find("\nzelk_bank_current_amperes -7.7\n"), std::string::npos);
    EXPECT_NE(metrics->find("\nzelk_port_up 1\n"), std::string::npos);
}

} // namespace
} // namespace zelk::packlog
