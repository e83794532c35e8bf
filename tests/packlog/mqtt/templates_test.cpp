// The templates of the discovery configs, rendered by Jinja2 (the engine Home Assistant runs
// them in) against the state messages packlog publishes: a template that does not parse, or
// reads a key the state does not have, only shows in Home Assistant otherwise.

#include "packlog/mqtt/mqtt_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

namespace zelk::packlog {
namespace {

using nlohmann::json;

// One instant serves as the time a unit was last seen, the time the bank was taken and the time
// the messages are made, so the results do not depend on the clock.
constexpr TimeMs kNow = 1'797'400'000'000;
// The snapshots count energy in joules. 1234.5 Wh is stored as 4,444,200 J and must come out of
// the template as 1.2345 kWh.
constexpr double kJoulesPerWh = 3600;

// One template of one config, the state it reads and what Home Assistant must make of it.
struct Case {
    // Only labels a failure; it is not sent to the renderer.
    std::string name;
    std::string templateText;
    std::string payload;
    // Compared as exact text, so number format, key order and spacing count: 300.0 is not 300.
    std::string expected;
};

// Every case rendered by Debian's python3-jinja2, in order.
std::vector<std::string> render(const std::vector<Case>& cases)
{
    // The cases go to the script as one array of template and payload pairs, so Python starts once
    // for the whole list. The answer must be an array of strings in the same order, since results
    // are matched to cases by index.
    json input = json::array();
    for (const Case& c : cases)
        input.push_back({{"template", c.templateText}, {"payload", c.payload}});
    // The process id keeps test processes running at the same time out of each other's files.
    const auto folder = std::filesystem::temp_directory_path() / ("zelk-templates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the command reads it.
    std::ofstream(folder / "in.json") << input.dump();
    const std::string command = "/usr/bin/python3 " RENDER_TEMPLATES_SCRIPT " < " + (folder / "in.json").string()
                              + " > " + (folder / "out.json").string() + " 2> " + (folder / "err.txt").string();
    const int status = std::system(command.c_str());
    std::ifstream errors(folder / "err.txt");
    // Read before the folder is removed, because the exception below carries this text.
    const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    std::ifstream output(folder / "out.json");
    // Parsed only on success: after a failure the output may be empty or cut short, and the parse
    // error would hide what Python said.
    const json rendered = status == 0 ? json::parse(output) : json();
    // Comes before the throw so that a failed rendering leaves no folder behind.
    std::filesystem::remove_all(folder);
    if (status != 0)
        throw std::runtime_error("rendering failed (python3-jinja2 missing?): " + said);
    return rendered.get<std::vector<std::string>>();
}

json configAt(const std::vector<MqttMessage>& messages, const std::string& topic)
{
    // Returns the first match and throws with the topic's name if there is none, so a renamed
    // topic shows up as such and not as an empty template.
    for (const MqttMessage& message : messages)
        if (message.topic == topic)
            return json::parse(message.payload);
    throw std::runtime_error("no config at " + topic);
}

// Builds snapshots, turns them into state messages and discovery configs with the production
// functions, takes the templates out of the configs and renders them against those states. The
// topics, the JSON keys and the templates are thus checked against each other, with no
// hand-written payload in between.
TEST(MqttTemplates, renderAsHomeAssistantMustShowTheStates)
{
    // Unit 1 online with a warning and energy counted; unit 3 a member not heard since packlog
    // started (nothing decoded yet).
    UnitSnapshot one;
    one.unit = 1;
    one.state = UnitState::Online;
    one.last_seen = kNow;
    Measurement measurement;
    measurement.voltage_v = 26.3;
    // Negative while discharging: 50 Ah at 10 A last 5 hours, which is the 300.0 minutes expected
    // of the bank's time to empty.
    measurement.current_a = -10;
    measurement.capacity_ah = 50;
    measurement.max_capacity_ah = 100;
    // The single bit set here has to appear as cells_unbalanced in the active warnings.
    measurement.warning_flag = 1 << 9;
    one.measurement = measurement;
    // The lowest value, 3650, comes first and the attributes must call it cell 1, so cells are
    // numbered from 1.
    one.cells = CellVoltages {{3650, 3702, 3703, 3704, 3705, 3706, 3712}};
    one.energy_charged_j = 1234.5 * kJoulesPerWh;
    // Has neither a measurement nor a time last seen, which makes it the case for unknown values:
    // its templates must give None or an empty list, not fail.
    UnitSnapshot three;
    three.unit = 3;
    three.state = UnitState::Offline;
    BankSnapshot bank;
    bank.taken = kNow;
    bank.port_open = true;
    bank.units = {one, three};
    // Differs from `bank` only in unit 1's state. The measurement and cell voltages are still
    // there, so the None results show that an offline unit's old values are left out of the bank's
    // figures.
    BankSnapshot silent = bank;
    silent.units[0].state = UnitState::Offline;

    const DiscoverySource source {"b", "1.0", {}};
    // Configs are made for unit 1 only. Its templates are also rendered against unit 3's state,
    // which works because a template reads the payload it is given.
    const auto units = unitDiscoveryMessages(source, 1, {});
    const auto banks = bankDiscoveryMessages(source);
    const std::string oneState = unitStateMessage("b", one, kNow).payload;
    const std::string threeState = unitStateMessage("b", three, kNow).payload;
    // Same values as unit 1 with only the state changed, to show that stale still counts as
    // available while offline does not.
    UnitSnapshot stale = one;
    stale.state = UnitState::Stale;
    const std::string staleState = unitStateMessage("b", stale, kNow).payload;
    const std::string bankState = bankStateMessage("b", bank).payload;
    const std::string silentState = bankStateMessage("b", silent).payload;
    const auto unitConfig = [&](const std::string& component, const std::string& id) {
        return configAt(units, "homeassistant/" + component + "/zelk_b_1_" + id + "/config");
    };
    const auto bankConfig = [&](const std::string& id) {
        return configAt(banks, "homeassistant/sensor/zelk_b_" + id + "/config");
    };
    // If the config lacks the key, converting the resulting null to a string throws, and the test
    // stops here and not at a puzzling rendering.
    const std::string warning = unitConfig("binary_sensor", "warning")["value_template"];
    const std::string error = unitConfig("binary_sensor", "error")["value_template"];
    const std::string warningsActive = unitConfig("binary_sensor", "warning")["json_attributes_template"];
    const std::string errorsActive = unitConfig("binary_sensor", "error")["json_attributes_template"];
    const std::string charged = unitConfig("sensor", "energy_charged_wh")["value_template"];
    const std::string voltage = unitConfig("sensor", "voltage_v")["value_template"];
    // The second availability entry is the one whose template reads the unit's own state message.
    const std::string available = unitConfig("sensor", "voltage_v")["availability"][1]["value_template"];
    const std::string lowest = bankConfig("cell_min_mv")["value_template"];
    const std::string lowestWhere = bankConfig("cell_min_mv")["json_attributes_template"];
    const std::string bankCharged = bankConfig("energy_charged_wh")["value_template"];
    const std::string bankEmpty = bankConfig("time_to_empty_min")["value_template"];
    const std::string bankVoltage = bankConfig("voltage_v")["value_template"];
    const json problemConfig = configAt(banks, "homeassistant/binary_sensor/zelk_b_problem/config");
    const std::string problem = problemConfig["value_template"];
    const std::string problemUnits = problemConfig["json_attributes_template"];
    // Unit 1 alone, with its warning bit still set: the bank must report no problem, so a warning
    // by itself is not one. The error flag is set to 0 explicitly because an error must play no
    // part in this case.
    BankSnapshot healthy = bank;
    healthy.units = {one};
    healthy.units[0].measurement->error_flag = 0;
    const std::string healthyState = bankStateMessage("b", healthy).payload;

    // "None" is what Home Assistant reads as unknown.
    const std::vector<Case> cases {
        {"a set warning bit turns the warning on", warning, oneState, "ON"},
        {"no error bit leaves the error off", error, oneState, "OFF"},
        {"before the first measurement the warning is unknown", warning, threeState, "None"},
        {"the active warnings are the attribute", warningsActive, oneState, R"({"active": ["cells_unbalanced"]})"},
        {"no active error is an empty list", errorsActive, oneState, R"({"active": []})"},
        {"no measurement is an empty list too", errorsActive, threeState, R"({"active": []})"},
        {"energy is shown in kWh", charged, oneState, "1.2345"},
        {"a plain value is as the JSON has it", voltage, oneState, "26.3"},
        {"an unknown value is unknown", voltage, threeState, "None"},
        {"an online unit is available", available, oneState, "online"},
        {"an offline unit is not", available, threeState, "offline"},
        {"a stale unit, its values still recent, is", available, staleState, "online"},
        {"the bank's lowest cell", lowest, bankState, "3650"},
        {"its unit and cell are the attributes", lowestWhere, bankState, R"({"cell": 1, "mv": 3650, "unit": 1})"},
        {"no unit online: the lowest cell is unknown", lowest, silentState, "None"},
        {"and its attributes empty", lowestWhere, silentState, "{}"},
        {"the bank's energy in kWh", bankCharged, bankState, "1.2345"},
        {"the bank's time to empty while it discharges", bankEmpty, bankState, "300.0"},
        {"and unknown while no unit is online", bankEmpty, silentState, "None"},
        {"the bank's voltage", bankVoltage, bankState, "26.3"},
        {"a unit offline is a problem of the bank", problem, bankState, "ON"},
        {"with the unit and its reason", problemUnits, bankState, R"({"units": [{"reason": "offline", "unit": 3}]})"},
        {"a bank without one has none", problem, healthyState, "OFF"},
        {"and no units in its attributes", problemUnits, healthyState, R"({"units": []})"},
    };
    const std::vector<std::string> rendered = render(cases);
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(rendered.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name + ": " + cases[i].templateText);
        EXPECT_EQ(rendered[i], cases[i].expected);
    }
}

// What an owner sees on a unit's device page without turning anything on: the measurements
// one looks at, and the two problem sensors. Each cell, each temperature sensor and the full
// capacity are diagnostics, off until wanted. Every unique id stays what it was, so an
// installation keeps its history.
TEST(MqttDiscovery, aUnitShowsWhatAnOwnerLooksAtAndKeepsCellsAndSensorsAsDiagnostics)
{
    std::set<std::string> enabled, diagnostic;
    for (const MqttMessage& message : unitDiscoveryMessages({"b", "1.0", {}}, 1, {})) {
        const json config = json::parse(message.payload);
        // Cuts the nine characters of the prefix, so zelk_b_1_voltage_v becomes voltage_v.
        const std::string id = config["unique_id"].get<std::string>().substr(std::string("zelk_b_1_").size());
        // A config without the key counts as enabled, which is also Home Assistant's default. The
        // two branches tie the settings together: enabled sensors have no category, and those
        // switched off must be diagnostic.
        if (config.value("enabled_by_default", true)) {
            enabled.insert(id);
            EXPECT_FALSE(config.contains("entity_category")) << id;
        } else {
            diagnostic.insert(id);
            EXPECT_EQ(config["entity_category"], "diagnostic") << id;
        }
    }
    // Whole sets are compared, so a missing, added or renamed id fails, as does one that moves to
    // the other group. Because the unique id ties an entity to its history, a change here needs
    // care.
    EXPECT_EQ(enabled, (std::set<std::string> {"voltage_v", "current_a", "power_w", "soc_pct", "capacity_ah",
                                               "time_to_empty_min", "time_to_full_min", "cell_min_mv", "cell_max_mv",
                                               "cell_spread_mv", "cell_temp_c", "pcb_temp_c", "energy_charged_wh",
                                               "energy_discharged_wh", "warning", "error"}));
    EXPECT_EQ(diagnostic, (std::set<std::string> {"cell1_mv", "cell2_mv", "cell3_mv", "cell4_mv", "cell5_mv", "cell6_mv",
                                                  "cell7_mv", "ntc_cell_1", "ntc_cell_2", "ntc_pcb_1", "ntc_pcb_2",
                                                  "max_capacity_ah"}));
    std::set<std::string> bank;
    for (const MqttMessage& message : bankDiscoveryMessages({"b", "1.0", {}})) {
        const json config = json::parse(message.payload);
        EXPECT_TRUE(config.value("enabled_by_default", true));
        bank.insert(config["unique_id"]);
    }
    // A set drops repeats, so two configs sharing a unique id would lower the count below 14.
    EXPECT_EQ(bank.size(), 14u) << "the bank's twelve figures, its voltage and its problem sensor";
    // Each count is 0 or 1, so the sum is 2 only if both ids are present.
    EXPECT_EQ(bank.count("zelk_b_voltage_v") + bank.count("zelk_b_problem"), 2u);
}

} // namespace
} // namespace zelk::packlog
