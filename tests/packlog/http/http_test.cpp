// The HTTP side from outside: a real server on a free loopback port, read with an HTTP client;
// the metrics text checked by Prometheus's own promtool.
#include "packlog/http/metrics.h"
#include "packlog/http/server.h"
#include "packlog/present/unit_json.h"
#include "packlog/readings/time_text.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace zelk::packlog {
namespace {

// A unit that has never answered, as the bank lists it.
UnitSnapshot notPresent(int unit)
{
    UnitSnapshot snapshot;
    snapshot.unit = unit;
    snapshot.state = UnitState::NotPresent;
    return snapshot;
}

using nlohmann::json;

constexpr TimeMs kNow = 1'797'491'208'123; // 2026-12-17T07:06:48.123Z

// The bank most tests here start from: unit 1 has answered everything, unit 16 has only time-outs.
// The expected texts and JSON below are worked out from these numbers, so a change here has to be
// carried through to them.
BankSnapshot sampleBank()
{
    BankSnapshot bank;
    bank.taken = kNow;
    bank.port_open = true;
    bank.last_sweep_seconds = 0.368;
    bank.sweeps = 12;

    UnitSnapshot known;
    known.unit = 1;
    known.state = UnitState::Online;
    known.last_seen = kNow - 1500;
    known.identity = Identity {"258", 33, 3, 17, 680};
    Measurement m;
    // The stray digits must not show: both the metrics and the JSON are expected to say 25.9.
    m.voltage_v = 25.900000000000002; // as 259 x 0.1 comes out
    m.current_a = -12.3;
    // The sign gives the direction: negative while the unit discharges, for the current as for the
    // power.
    m.power_w = -318;
    m.soc_pct = 50;
    m.capacity_ah = 50.5;
    m.max_capacity_ah = 100;
    m.cell_temp_c = -5.0;
    m.pcb_temp_c = -0.1;
    m.status_flag = 0x0001;        // discharge channel only
    m.warning_flag = 1 << 9;       // cells_unbalanced
    // Shifts bind tighter than |, so this is 32768 + 1 = 32769, with bits 15 and 0 set. The bit
    // number is also the flag's place in the lists of fieldsJson().
    m.error_flag = 1 << 15 | 1;    // deep_discharge, discharge_overcurrent
    // Served in seconds by the metrics, 246 x 60 = 14760, and in minutes by the JSON.
    m.minutes_to_empty = 246;
    known.measurement = m;
    // Cell n holds 3700 + n mV, so a value filed under the wrong cell shows at once. Lowest,
    // highest and spread are 3701, 3707 and 6.
    known.cells = CellVoltages {{3701, 3702, 3703, 3704, 3705, 3706, 3707}};
    // In order: cell sensors 1 and 2, then board sensors 1 and 2. The warmer of each pair equals
    // the maximum in the measurement above, -5.0 and -0.1.
    known.sensors = TemperatureSensors {-5.0, -5.5, -0.1, -0.3};
    EventCounters events;
    // The index picks the event. The entries not set here stay 0 and are served as 0, not left
    // out.
    events.counts[4] = 3;   // battery_cutoff
    events.counts[12] = 17; // cells_unbalanced
    known.events = events;
    // The first three are cycles started, cycles completed and the average depth of discharge in
    // percent, which the metrics give as the ratio 0.42.
    known.charge = ChargeStatistics {120, 118, 42, 0};
    // 36000 J / 3600 = 10 Wh, and 7200.5 J / 3600 = 2.000139 Wh to six decimals.
    known.energy_charged_j = 36000;
    known.energy_discharged_j = 7200.5;
    // In order: answered, time-out, CRC error, mismatch. Four different numbers, so that two
    // swapped results are noticed.
    known.requests = {40, 2, 1, 3};

    // The state is left at its default, which the tests below see as offline. With no last_seen,
    // measurement or cells, this unit shows what is served where nothing is known.
    UnitSnapshot silent;
    silent.unit = 16;
    silent.requests = {0, 5, 0, 0};
    bank.units = {known, silent};
    return bank;
}

// Runs promtool on the text; its findings, empty when there are none.
std::string promtoolFindings(const std::string& text)
{
    const std::string file = ::testing::TempDir() + "packlog_metrics.txt";
    // The temporary stream is closed at the end of the statement, so promtool finds the whole text
    // in the file.
    std::ofstream(file) << text;
    std::string findings;
    // promtool reads the text on its standard input. 2>&1 brings its error output into the pipe as
    // well; otherwise it would miss the findings and go to the test's own output.
    FILE* pipe = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "promtool did not start";
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        findings += chunk;
    const int status = ::pclose(pipe);
    std::remove(file.c_str());
    // A failure without a word would otherwise return an empty string and pass for a clean result.
    // The number is the raw wait status, so an exit code of 3 reads as 3 x 256 = 768.
    if (status != 0 && findings.empty())
        findings = "promtool failed with status " + std::to_string(status);
    return findings;
}

// The two capacity names the bank's users were promised carry "hours", which promtool's lint
// takes for a time unit; ampere-hours are a charge. Every other finding is a fault.
std::string withoutTheCapacityNames(const std::string& findings)
{
    std::string rest;
    std::size_t start = 0;
    while (start < findings.size()) {
        const std::size_t end = findings.find('\n', start);
        // On a last line without a newline `end` is npos and the cut takes the rest of the text;
        // the loop then stops at the break below.
        const std::string line = findings.substr(start, end - start);
        // rfind with position 0 matches only at the start of the line, so another finding that
        // mentions one of the names further on is kept.
        const bool promised = line.rfind("zelk_capacity_ampere_hours use base unit", 0) == 0
                           || line.rfind("zelk_max_capacity_ampere_hours use base unit", 0) == 0;
        if (!promised && !line.empty())
            rest += line + "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return rest;
}

TEST(Metrics, promtoolFindsNothingWrongBesidesThePromisedCapacityNames)
{
    // Every kind of unit: online with every answer, offline, stale, never answered.
    BankSnapshot bank = sampleBank();
    // A copy and not a reference, since push_back may move the units to new memory.
    UnitSnapshot stale = bank.units[0];
    stale.unit = 2;
    stale.state = UnitState::Stale;
    bank.units.push_back(stale);
    bank.units.push_back(notPresent(9));
    const std::string text = metricsText(bank);
    // Unit 16 stands for the offline kind, so the text now holds four units in four different
    // states.
    const std::string findings = promtoolFindings(text);
    EXPECT_EQ(withoutTheCapacityNames(findings), "") << text;
    // An empty bank (nothing known yet) must be just as clean.
    EXPECT_EQ(withoutTheCapacityNames(promtoolFindings(metricsText(BankSnapshot {}))), "");
}

TEST(Metrics, samplesCarryTheUnitsValuesInBaseUnits)
{
    const std::string text = metricsText(sampleBank());
    // The newline closing each sample is part of the check: without it "25.9" would also match
    // 25.900000000000002. The bank's state of charge comes from the capacities, 50.5 / 100 =
    // 0.505, and not from the unit's own 50 %. Its time to empty is 50.5 / 12.3 x 3600 =
    // 14780.487805 s, while the unit's own figure is the module's 246 minutes.
    for (const char* sample : {
             "zelk_unit_up{unit=\"1\"} 1\n",
             "zelk_unit_up{unit=\"16\"} 0\n",
             "zelk_unit_last_seen_timestamp_seconds{unit=\"1\"} 1797491206.623\n",
             "zelk_voltage_volts{unit=\"1\"} 25.9\n",
             "zelk_current_amperes{unit=\"1\"} -12.3\n",
             "zelk_power_watts{unit=\"1\"} -318\n",
             "zelk_state_of_charge_ratio{unit=\"1\"} 0.5\n",
             "zelk_capacity_ampere_hours{unit=\"1\"} 50.5\n",
             "zelk_max_capacity_ampere_hours{unit=\"1\"} 100\n",
             "zelk_cell_voltage_volts{unit=\"1\",cell=\"7\"} 3.707\n",
             "zelk_temperature_celsius{unit=\"1\",sensor=\"cell_max\"} -5\n",
             "zelk_temperature_celsius{unit=\"1\",sensor=\"pcb_max\"} -0.1\n",
             "zelk_temperature_celsius{unit=\"1\",sensor=\"ntc_cell_2\"} -5.5\n",
             "zelk_temperature_celsius{unit=\"1\",sensor=\"ntc_pcb_2\"} -0.3\n",
             "zelk_requests_total{unit=\"1\",result=\"answered\"} 40\n",
             "zelk_requests_total{unit=\"1\",result=\"timeout\"} 2\n",
             "zelk_requests_total{unit=\"1\",result=\"crc_error\"} 1\n",
             "zelk_requests_total{unit=\"1\",result=\"mismatch\"} 3\n",
             "zelk_requests_total{unit=\"16\",result=\"timeout\"} 5\n",
             "# TYPE zelk_requests_total counter\n",
             "# TYPE zelk_sweep_duration_seconds gauge\nzelk_sweep_duration_seconds 0.368\n",
             "zelk_time_to_empty_seconds{unit=\"1\"} 14760\n",
             "# TYPE zelk_charge_cycles_started_total counter\n",
             "zelk_charge_cycles_started_total{unit=\"1\"} 120\n",
             "zelk_charge_cycles_completed_total{unit=\"1\"} 118\n",
             "zelk_average_depth_of_discharge_ratio{unit=\"1\"} 0.42\n",
             "zelk_cell_voltage_min_volts{unit=\"1\"} 3.701\n",
             "zelk_cell_voltage_max_volts{unit=\"1\"} 3.707\n",
             "zelk_cell_voltage_spread_volts{unit=\"1\"} 0.006\n",
             "# TYPE zelk_energy_charged_joules_total counter\n",
             "zelk_energy_charged_joules_total{unit=\"1\"} 36000\n",
             "zelk_energy_discharged_joules_total{unit=\"1\"} 7200.5\n",
             "zelk_module_warning{unit=\"1\",warning=\"cells_unbalanced\"} 1\n",
             "zelk_module_warning{unit=\"1\",warning=\"discharge_overcurrent\"} 0\n",
             "zelk_module_error{unit=\"1\",error=\"discharge_overcurrent\"} 1\n",
             "zelk_module_error{unit=\"1\",error=\"deep_discharge\"} 1\n",
             "zelk_module_error{unit=\"1\",error=\"no_pyrofuse\"} 0\n",
             "zelk_module_status{unit=\"1\",status=\"discharge_channel_active\"} 1\n",
             "zelk_module_status{unit=\"1\",status=\"charge_channel_active\"} 0\n",
             "# TYPE zelk_module_events_total counter\n",
             "zelk_module_events_total{unit=\"1\",event=\"battery_cutoff\"} 3\n",
             "zelk_module_events_total{unit=\"1\",event=\"deep_discharge\"} 0\n",
             "zelk_bank_units_online 1\n",
             "zelk_bank_current_amperes -12.3\n",
             "zelk_bank_power_watts -318\n",
             "zelk_bank_state_of_charge_ratio 0.505\n",
             "zelk_bank_cell_voltage_min_volts 3.701\n",
             "zelk_bank_cell_voltage_max_volts 3.707\n",
             "zelk_bank_time_to_empty_seconds 14780.487805\n", // 50.5 Ah / 12.3 A
             "# TYPE zelk_bank_energy_charged_joules_total counter\n",
             "zelk_bank_energy_charged_joules_total 36000\n",
             "zelk_bank_energy_discharged_joules_total 7200.5\n",
             "zelk_port_up 1\n",
             "# TYPE zelk_sweeps_total counter\nzelk_sweeps_total 12\n",
         })
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    // Each family's HELP and TYPE once, whatever the number of its samples.
    for (const char* family : {"zelk_module_warning", "zelk_cell_voltage_volts", "zelk_bank_power_watts"}) {
        // The space at the end keeps a longer family name with the same beginning from being taken
        // for this one.
        const std::string type = std::string("# TYPE ") + family + " ";
        EXPECT_EQ(text.find(type, text.find(type) + 1), std::string::npos) << family;
    }
    // Nothing is made up for a unit that never answered.
    EXPECT_EQ(text.find("zelk_voltage_volts{unit=\"16\"}"), std::string::npos);
    // Unit 16 does have samples, for its link and its requests; what is missing are the values it
    // has not given.
    EXPECT_EQ(text.find("zelk_unit_last_seen_timestamp_seconds{unit=\"16\"}"), std::string::npos);
}

// The families a unit has samples in, whatever their labels.
std::set<std::string> unitFamilies(const std::string& text, int unit)
{
    std::set<std::string> families;
    // The closing quote is part of the label, so unit 1 does not also match the lines of unit 16.
    const std::string label = "unit=\"" + std::to_string(unit) + "\"";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line[0] != '#' && line.find(label) != std::string::npos)
            families.insert(line.substr(0, line.find('{')));
    return families;
}

TEST(Metrics, anOfflineUnitKeepsOnlyItsLinkAndCountersAndOneThatNeverAnsweredHasNone)
{
    // These families describe the link or count up over time, so they stay true while the unit is
    // silent; a voltage would be out of date.
    const std::set<std::string> kept {"zelk_unit_up", "zelk_unit_state", "zelk_unit_last_seen_timestamp_seconds", "zelk_requests_total",
                                      "zelk_energy_charged_joules_total", "zelk_energy_discharged_joules_total"};
    // `values` says whether the readings are served, `member` whether the unit counts as part of
    // the bank at all.
    const struct {
        UnitState state;
        bool values;
        bool member;
    } cases[] {
        {UnitState::Online, true, true},
        {UnitState::Stale, true, true}, // missed a sweep: its values are still current
        {UnitState::Offline, false, true},
        {UnitState::NotPresent, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(unitStateName(c.state));
        BankSnapshot bank = sampleBank();
        // Only the state changes; the measurement, cells and counters stay in the snapshot.
        // Readings therefore have to be left out because of the state and not because they are
        // missing.
        bank.units[0].state = c.state;
        const std::string text = metricsText(bank);
        const std::set<std::string> families = unitFamilies(text, 1);
        if (!c.member) {
            EXPECT_TRUE(families.empty()) << text;
            // The energy of a unit that is no member is not in the bank's sum either, although the
            // snapshot still holds it.
            EXPECT_EQ(text.find("zelk_bank_energy_charged_joules_total 36000"), std::string::npos);
            continue;
        }
        for (const std::string& family : kept)
            EXPECT_TRUE(families.contains(family)) << family;
        EXPECT_EQ(families.contains("zelk_voltage_volts"), c.values);
        EXPECT_EQ(families.contains("zelk_module_error"), c.values);
        EXPECT_EQ(families.contains("zelk_charge_cycles_started_total"), c.values);
        if (!c.values) {
            // Equality and not mere presence: a further family served for an offline unit would
            // fail here.
            EXPECT_EQ(families, kept) << text;
            // The bank's figures are of the current units; its energy counts every member.
            EXPECT_NE(text.find("zelk_bank_units_online 0\n"), std::string::npos);
            // The newline in front finds a sample at the start of its line and not the name inside
            // a HELP or TYPE line.
            EXPECT_EQ(text.find("\nzelk_bank_current_amperes "), std::string::npos);
            EXPECT_NE(text.find("zelk_bank_energy_charged_joules_total 36000\n"), std::string::npos);
        }
    }
}

// Two figures that would mislead are left out of an otherwise full text, each for a reason of its
// own: the port is closed, and the one online unit takes in current.
TEST(Metrics, theSweepTimeIsLeftOutWhileThePortIsDownAndTheBankTimeToEmptyWhileItCharges)
{
    BankSnapshot bank = sampleBank();
    // last_sweep_seconds still holds 0.368, so the gauge has to go because the port is closed. The
    // count of sweeps stays, as a counter does not go out of date.
    bank.port_open = false;
    // A positive current means charging, which leaves no time to empty to work out.
    bank.units[0].measurement->current_a = 3.0;
    const std::string text = metricsText(bank);
    EXPECT_NE(text.find("zelk_port_up 0\n"), std::string::npos);
    EXPECT_NE(text.find("zelk_sweeps_total 12\n"), std::string::npos);
    EXPECT_EQ(text.find("\nzelk_sweep_duration_seconds "), std::string::npos) << text;
    EXPECT_EQ(text.find("\nzelk_bank_time_to_empty_seconds "), std::string::npos) << text;
}

TEST(Metrics, theStoresHealthIsServedAndPromtoolFindsNothingWrongWithIt)
{
    AnswerStore::Counts healthy;
    healthy.rowsCommitted = 1234;
    healthy.rowsDropped = 7;
    healthy.queueRows = 12;
    // Milliseconds, served as seconds with three decimals.
    healthy.lastCommit = 1797491206623;
    AnswerStore::Counts failing;
    // The counts stay at 0 and lastCommit unset, as in a store that has not yet written anything.
    failing.takesRows = false;
    const std::pair<AnswerStore::Counts, std::vector<const char*>> cases[] = {
        {healthy,
         {"# TYPE zelk_store_up gauge\nzelk_store_up 1\n", "# TYPE zelk_store_rows_written_total counter\n",
          "zelk_store_rows_written_total 1234\n", "zelk_store_rows_dropped_total 7\n", "zelk_store_queue_rows 12\n",
          "zelk_store_last_commit_timestamp_seconds 1797491206.623\n"}},
        {failing, {"zelk_store_up 0\n", "zelk_store_rows_written_total 0\n"}},
    };
    for (const auto& [counts, samples] : cases) {
        const std::string text = storeMetricsText(counts);
        for (const char* sample : samples)
            EXPECT_NE(text.find(sample), std::string::npos) << sample << " in\n" << text;
        // No finding is filtered out here: the capacity names are not part of this text.
        EXPECT_EQ(promtoolFindings(text), "") << text;
    }
    // No commit yet: no moment is made up.
    EXPECT_EQ(storeMetricsText(failing).find("last_commit"), std::string::npos);
}

TEST(UnitJson, knownValuesByTheirColumnNamesAndNullWhereNothingIsKnown)
{
    const BankSnapshot bank = sampleBank();
    // The present is handed in, so the age is fixed: 1500 ms give 1.5.
    const json known = unitJson(bank.units[0], kNow);
    EXPECT_EQ(known["unit"], 1);
    EXPECT_EQ(known["state"], "online");
    EXPECT_EQ(known["last_seen"], "2026-12-17T07:06:46.623Z");
    EXPECT_EQ(known["age_s"], 1.5);
    EXPECT_EQ(known["battery_id"], "258");
    EXPECT_EQ(known["voltage_v"], 25.9);
    EXPECT_EQ(known["current_a"], -12.3);
    EXPECT_EQ(known["cell_temp_c"], -5.0);
    // The cells appear both as single fields numbered from 1 and as one array.
    EXPECT_EQ(known["cell3_mv"], 3703);
    EXPECT_EQ(known["cells_mv"], json({3701, 3702, 3703, 3704, 3705, 3706, 3707}));
    EXPECT_EQ(known["ntc_pcb_1"], -0.1);
    EXPECT_EQ(known["mismatch"], 3);

    const json silent = unitJson(bank.units[1], kNow);
    EXPECT_EQ(silent["state"], "offline");
    for (const char* name : {"last_seen", "age_s", "battery_id", "voltage_v", "soc_pct", "cell7_mv",
                             "cells_mv", "ntc_cell_1", "status", "warnings", "errors", "events",
                             "charge_cycles_started", "cell_spread_mv", "time_to_empty_min"})
        EXPECT_TRUE(silent[name].is_null()) << name;
    EXPECT_EQ(silent["timeout"], 5);
    // Energy is summed by the program itself, so 0 is a known total here and not a gap.
    EXPECT_EQ(silent["energy_charged_wh"], 0.0) << "a member's total, known before any answer";
}

TEST(UnitJson, whatTheModuleReportsAboutItselfByName)
{
    const json known = unitJson(sampleBank().units[0], kNow);
    EXPECT_EQ(known["power_w"], -318);
    // Warnings and errors list only the flags that are set, lowest bit first, so bit 0 comes
    // before bit 15.
    EXPECT_EQ(known["warnings"], json({"cells_unbalanced"}));
    EXPECT_EQ(known["errors"], json({"discharge_overcurrent", "deep_discharge"}));
    // Status is an object with all five flags, set or not, unlike the two lists above.
    EXPECT_EQ(known["status"], json({{"discharge_channel_active", true}, {"charge_channel_active", false},
                                     {"deep_discharge_mode", false}, {"end_of_discharge_at_zero", false},
                                     {"low_stack_level", false}}));
    // The events that have not happened are served as well, with a count of 0.
    ASSERT_EQ(known["events"].size(), 15u);
    EXPECT_EQ(known["events"]["battery_cutoff"], 3);
    EXPECT_EQ(known["events"]["cells_unbalanced"], 17);
    EXPECT_EQ(known["events"]["deep_discharge"], 0);
    EXPECT_EQ(known["charge_cycles_started"], 120);
    EXPECT_EQ(known["charge_cycles_completed"], 118);
    EXPECT_EQ(known["average_dod_pct"], 42);
    EXPECT_EQ(known["time_to_empty_min"], 246);
    EXPECT_EQ(known["hours_in_use"], 680);
    EXPECT_EQ(known["cell_min_mv"], 3701);
    // Cell numbers start at 1, so the lowest voltage, first in the array, is cell 1.
    EXPECT_EQ(known["cell_min_index"], 1);
    EXPECT_EQ(known["cell_max_mv"], 3707);
    EXPECT_EQ(known["cell_max_index"], 7);
    EXPECT_EQ(known["cell_spread_mv"], 6);
    EXPECT_EQ(known["energy_charged_wh"], 10.0);
    EXPECT_EQ(known["energy_discharged_wh"], 2.000139);
}

TEST(UnitJson, theFieldsListGivesEveryFlagNameItsReadableText)
{
    const json flags = fieldsJson()["flags"];
    // The counts are the numbers of flags in each family. A flag added to one of them has to be
    // counted here too.
    const std::pair<const char*, std::size_t> families[] = {{"status", 5}, {"warning", 10}, {"error", 16}, {"event", 15}};
    // A fifth family would fail here instead of going unchecked.
    EXPECT_EQ(flags.size(), std::size(families));
    for (const auto& [family, count] : families) {
        SCOPED_TRACE(family);
        ASSERT_EQ(flags[family].size(), count);
        for (const json& name : flags[family]) {
            EXPECT_FALSE(name["name"].get<std::string>().empty());
            EXPECT_FALSE(name["text"].get<std::string>().empty());
        }
    }
    // Position 9 is bit 9 of the warning flag, and position 15 below is bit 15 of the error flag,
    // the same bits that sampleBank() sets.
    EXPECT_EQ(flags["warning"][9], json({{"name", "cells_unbalanced"}, {"text", "Cells unbalanced"}}));
    EXPECT_EQ(flags["error"][15]["name"], "deep_discharge");
}

TEST(BankJson, theFiguresOfTheOnlineUnitsAndNullWhenNoneIsOnline)
{
    BankSnapshot bank = sampleBank();
    // A copy of unit 1, so the figures not changed below, such as the error flag, the maximum
    // capacity and the energy, count twice in the bank.
    UnitSnapshot second = bank.units[0];
    second.unit = 2;
    second.measurement->current_a = 4.2;
    second.measurement->power_w = 109;
    second.measurement->warning_flag = 0;
    second.measurement->capacity_ah = 20;
    // 3650 stands at cells 1 and 5, and the first of the two is the one named. 3712 at cell 2 is
    // the highest, so the spread is 62.
    second.cells->cells_mv = {3650, 3712, 3700, 3700, 3650, 3700, 3700};
    // Put between units 1 and 16 to keep the list in the order in which the problems are expected.
    bank.units.insert(bank.units.begin() + 1, second);
    // Current: -12.3 + 4.2 = -8.1 A. Power: -318 + 109 = -209 W. Charge: (50.5 + 20) / (100 + 100)
    // = 35.25 %. Time to empty: 70.5 / 8.1 x 60 = 522.222222 minutes. Unit 16 counts as present
    // though not online, and is a problem for being offline. Unit 1 has a warning too, but its
    // reason names the errors alone.
    EXPECT_EQ(bankJson(bank, kNow), json::parse(R"({
        "time": "2026-12-17T07:06:48.123Z", "port_up": true, "units_online": 2, "units_present": 3,
        "current_a": -8.1, "power_w": -209, "soc_pct": 35.25, "time_to_empty_min": 522.222222,
        "cell_min": {"unit": 2, "cell": 1, "mv": 3650}, "cell_max": {"unit": 2, "cell": 2, "mv": 3712},
        "cell_spread_mv": 62, "units_warning": 1, "units_error": 2,
        "energy_charged_wh": 20.0, "energy_discharged_wh": 4.000278,
        "units_current": 2, "voltage_v": 25.9, "voltage_min_v": 25.9, "voltage_max_v": 25.9,
        "problems": [{"unit": 1, "reason": "error: discharge_overcurrent, deep_discharge"},
                     {"unit": 2, "reason": "error: discharge_overcurrent, deep_discharge"},
                     {"unit": 16, "reason": "offline"}]})"));

    BankSnapshot silent;
    // A unit that is not present counts neither as a member nor as a problem. With no members even
    // the energy is null and not 0.
    silent.units = {notPresent(1)};
    EXPECT_EQ(bankJson(silent, kNow), json::parse(R"({
        "time": "2026-12-17T07:06:48.123Z", "port_up": false, "units_online": 0, "units_present": 0,
        "current_a": null, "power_w": null, "soc_pct": null, "time_to_empty_min": null,
        "cell_min": null, "cell_max": null, "cell_spread_mv": null, "units_warning": null,
        "units_error": null, "energy_charged_wh": null, "energy_discharged_wh": null,
        "units_current": 0, "voltage_v": null, "voltage_min_v": null, "voltage_max_v": null, "problems": []})"));
}

TEST(UnitJson, everyFieldHasAKeyOfItsOwnBesideTheUnitsLinkFigures)
{
    const json fields = fieldsJson();
    const json unit = unitJson(sampleBank().units[0], kNow);
    // unit, state, last_seen, age_s, battery_id, cells_mv, the four request counters and the
    // four flag families.
    constexpr std::size_t kFixedKeys = 14;
    // An object holds a key once. If a field had the name of a fixed key or of another field, the
    // object would be smaller than this sum.
    EXPECT_EQ(unit.size(), kFixedKeys + fields["fields"].size()) << "a field's name is taken twice";
    for (const json& field : fields["fields"]) {
        SCOPED_TRACE(field.dump());
        const std::string name = field["name"];
        ASSERT_TRUE(unit.contains(name));
        // Unit 1 has a value for everything, so no field may come out as null here.
        EXPECT_TRUE(unit[name].is_number());
        // The kind has to match how the number is stored: 10.0 Wh must stay a floating-point
        // number even though its value is whole.
        EXPECT_EQ(unit[name].is_number_integer(), field["kind"] == "whole");
    }
}

TEST(ListenAddress, addressAndPortAreReadAndBadOnesNamed)
{
    EXPECT_EQ(parseListenAddress("127.0.0.1:8485").host, "127.0.0.1");
    EXPECT_EQ(parseListenAddress("0.0.0.0:0").port, 0);
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not part of the host.
    EXPECT_EQ(parseListenAddress("[::1]:9000").host, "::1");
    // In order: no colon, no host, no port, a port that is not a number, and one above 65535.
    for (const char* bad : {"8485", ":8485", "localhost:", "localhost:http", "127.0.0.1:70000"}) {
        SCOPED_TRACE(bad);
        try {
            parseListenAddress(bad);
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& error) {
            EXPECT_NE(std::string(error.what()).find(bad), std::string::npos) << error.what();
        }
    }
}

// A server over fixed sources, with a history that notes what it is asked. SetUp() fills the
// sources, a test changes them if it needs to, and start() then builds the server from them, so
// changes belong before start().
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sources.bank = [] { return sampleBank(); };
        sources.clock = [] { return kNow; };
        // Runs when a request is served, outside the test's own thread, so `asked` is filled under
        // the lock. The series has a gap in the middle, which has to come out as null.
        sources.history = [this](const HistoryQuery& query) {
            std::lock_guard lock(mutex);
            asked.push_back(query);
            return HistorySeries {Resolution::Minute, {1797490000.5, 1797490001.5, 1797490002.5},
                                  {25.9, std::nullopt, 26.0}, {25.8, std::nullopt, 26.0}, {26.1, std::nullopt, 26.0}};
        };
    }

    int start()
    {
        server = std::make_unique<HttpServer>(sources);
        return server->listen({"127.0.0.1", 0});
    }

    HttpSources sources;
    std::unique_ptr<HttpServer> server;
    std::mutex mutex;
    std::vector<HistoryQuery> asked;
    std::vector<std::string> said; // the server's messages, where a test collects them
    // Atomic because a test changes it while the server may be asking for it.
    std::atomic<bool> databaseOpen {true};
};

TEST_F(ServerTest, unitsFieldsMetricsAndHistoryAreServed)
{
    httplib::Client client("127.0.0.1", start());
    const auto units = client.Get("/api/units");
    ASSERT_TRUE(units);
    EXPECT_EQ(units->status, 200);
    EXPECT_EQ(units->get_header_value("Content-Type"), "application/json");
    const json array = json::parse(units->body);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0]["unit"], 1);
    EXPECT_EQ(array[1]["unit"], 16);

    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    // The bank source returns equal snapshots on each call, so the served text can be compared
    // with one made here.
    EXPECT_EQ(metrics->body, metricsText(sampleBank()));
    EXPECT_EQ(metrics->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);

    const auto bank = client.Get("/api/bank");
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->status, 200);
    EXPECT_EQ(json::parse(bank->body), bankJson(sampleBank(), kNow));

    const auto fields = client.Get("/api/fields");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->status, 200);
    EXPECT_EQ(json::parse(fields->body), fieldsJson());
    EXPECT_EQ(json::parse(fields->body)["fields"][0],
              json({{"name", "voltage_v"}, {"label", "Voltage"}, {"unit", "V"}, {"kind", "reading"},
                    {"history", true}, {"plot", {{"position", 1}, {"label", "Voltage"}}}}));

    // since comes as a text date and until as seconds since 1970; both forms have to reach the
    // source as milliseconds.
    const auto history =
        client.Get("/api/history?unit=3&field=cell7_mv&since=2026-12-17T06:00:00Z&until=1797490800&max_points=50");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->status, 200);
    EXPECT_EQ(json::parse(history->body),
              json({{"unit", 3}, {"field", "cell7_mv"}, {"resolution", "1m"},
                    {"t", {1797490000.5, 1797490001.5, 1797490002.5}}, {"v", {25.9, nullptr, 26.0}},
                    {"min", {25.8, nullptr, 26.0}}, {"max", {26.1, nullptr, 26.0}}}));
    const auto defaults = client.Get("/api/history?unit=1&field=voltage_v");
    ASSERT_TRUE(defaults);
    // Taken after the last answer is in, when both queries have been noted.
    std::lock_guard lock(mutex);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].since, *parseTimeText("2026-12-17T06:00:00Z"));
    // 1797490800 seconds x 1000.
    EXPECT_EQ(asked[0].until, 1797490800'000);
    EXPECT_EQ(asked[0].maxPoints, 50);
    EXPECT_EQ(asked[1].until, std::nullopt) << "up to now by default";
    // Counted back from the clock in the sources, which is what makes an exact comparison
    // possible.
    EXPECT_EQ(asked[1].since, kNow - 3600'000) << "an hour back by default";
    EXPECT_EQ(asked[1].maxPoints, 2000);
}

TEST_F(ServerTest, badHistoryParametersAreRefusedNamingTheParameter)
{
    httplib::Client client("127.0.0.1", start());
    // Units run from 1 to 16, so 0 and 17 are the nearest values outside. A parameter that is
    // missing is refused in the same way as one that cannot be read.
    const std::pair<const char*, const char*> cases[] = {
        {"field=voltage_v", "unit:"},
        {"unit=0&field=voltage_v", "unit:"},
        {"unit=17&field=voltage_v", "unit:"},
        {"unit=one&field=voltage_v", "unit:"},
        {"unit=1", "field:"},
        {"unit=1&field=volts", "field:"},
        {"unit=1&field=voltage_v&since=last%20week", "since:"},
        {"unit=1&field=voltage_v&until=tomorrow", "until:"},
        {"unit=1&field=voltage_v&max_points=0", "max_points:"},
        {"unit=1&field=voltage_v&max_points=many", "max_points:"},
    };
    for (const auto& [query, parameter] : cases) {
        SCOPED_TRACE(query);
        const auto response = client.Get((std::string("/api/history?") + query).c_str());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        const json body = json::parse(response->body);
        // The message has to begin with the parameter's name, so a refusal for another reason does
        // not pass.
        EXPECT_EQ(body["error"].get<std::string>().rfind(parameter, 0), 0u) << response->body;
    }
    std::lock_guard lock(mutex);
    EXPECT_TRUE(asked.empty()) << "nothing reaches the store";
}

TEST_F(ServerTest, withoutAStoreHistoryIsUnavailable)
{
    // Set before start(), so the server is built without a history.
    sources.history = nullptr;
    httplib::Client client("127.0.0.1", start());
    const auto response = client.Get("/api/history?unit=1&field=voltage_v");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
}

TEST_F(ServerTest, whileTheDatabaseOpensItsRoutesSayComeBackLaterAndTheLogSaysItOnce)
{
    databaseOpen = false;
    sources.databaseOpen = [this] { return databaseOpen.load(); };
    // SetUp() gives no source for events, so one is added here; it has nothing to return but lets
    // the route answer 200 once the database is open.
    sources.events = [](const EventQuery&) { return std::vector<Event> {}; };
    sources.message = [this](const std::string& line) {
        std::lock_guard lock(mutex);
        said.push_back(line);
    };
    httplib::Client client("127.0.0.1", start());
    const char* paths[] = {"/api/history?unit=1&field=voltage_v", "/api/events?limit=5", "/api/events"};
    // Two rounds over three paths make six refusals, against a single line in the log.
    for (int round = 0; round < 2; ++round) {
        for (const char* path : paths) {
            SCOPED_TRACE(path);
            const auto response = client.Get(path);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 503);
            EXPECT_EQ(response->get_header_value("Retry-After"), "5");
            EXPECT_EQ(json::parse(response->body)["error"], "the database is still being opened; try again in 5 s");
        }
    }
    // The parameters are checked before the state of the database, so this gets 400 and not 503.
    const auto bad = client.Get("/api/history?unit=0&field=voltage_v");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << "a bad request is one whether the database is open or not";
    {
        // The lock must be gone before the requests below: the history source takes the same mutex
        // while serving, and the client would wait for an answer held up by its own test.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(asked.empty()) << "nothing reaches the store";
        ASSERT_EQ(said.size(), 1u) << "said once, not per request";
        EXPECT_EQ(said[0], "HTTP: the database is still being opened: /api/history and /api/events answer 503 "
                           "(Retry-After: 5) until it is");
    }
    // The server asks again for each request, so the same running server goes over to 200 without
    // a restart.
    databaseOpen = true;
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        const auto response = client.Get(path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_FALSE(response->has_header("Retry-After"));
    }
}

TEST_F(ServerTest, anAddressInUseIsNamedWithTheReason)
{
    const int port = start();
    HttpServer second(sources);
    try {
        // The fixture's server still holds the port, so listening has to fail here and must not
        // share it.
        second.listen({"127.0.0.1", port});
        ADD_FAILURE() << "a second server listened on the same port";
    } catch (const HttpError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << message;
        EXPECT_NE(message.find("in use"), std::string::npos) << message;
    }
}

} // namespace
} // namespace zelk::packlog
