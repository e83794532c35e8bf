// What packlog records over time, end to end against the simulated bus on a real pseudo-terminal:
// warnings raised and cleared, link states in their order, the bank's members across a restart,
// and energy totals that survive a stop and a SIGKILL.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using packsim::Module;
using testing::PacklogProcess;

constexpr const char* kPort = "COM4";
constexpr auto kPatience = 20s;
constexpr const char* kDatabase = "bank.sqlite";

// A module of fixed values with no warning or error set: unit 1 discharges, others charge.
Module quietModule(std::uint8_t unit)
{
    Module module = packsim::fixedModule(static_cast<std::uint16_t>(4000 + unit), unit);
    module.telemetry.warningFlags = 0;
    module.telemetry.errorFlags = 0;
    module.telemetry.current = unit == 1 ? -12.3 : 4.6;
    return module;
}

// Each unit's energy totals in the file, in joules: charged and discharged.
using StoredEnergy = std::map<int, std::pair<double, double>>;

// Rows of a query on the file, each as its columns' texts, read beside the running packlog.
std::vector<std::vector<std::string>> rowsOf(const std::string& path, const std::string& sql)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const auto* text = sqlite3_column_text(statement, column);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

class Insight : public ::testing::Test {
protected:
    void TearDown() override { bus.stop(); }

    std::unique_ptr<PacklogProcess> startPacklog(std::vector<std::string> extra)
    {
        std::vector<std::string> arguments {"--port", kPort, "--http", "127.0.0.1:0", "--db", kDatabase,
                                            "--timeout-ms", "500"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = std::make_unique<PacklogProcess>(arguments, folder.string());
        port = process->httpPort();
        EXPECT_NE(port, 0) << process->errors();
        return process;
    }

    // The status and the body parsed, of a GET on the running packlog.
    std::pair<int, json> get(const std::string& path)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        const auto response = client.Get(path.c_str());
        if (!response)
            return {0, nullptr};
        return {response->status, json::parse(response->body, nullptr, false)};
    }

    // Reads path until the condition holds on its JSON; the last read, or nothing on time-out.
    std::optional<json> when(const std::string& path, const std::function<bool(const json&)>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto [status, body] = get(path);
            if (status == 200 && condition(body))
                return body;
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // The changes of the events of one unit, kind and name, in order.
    static std::vector<std::string> changes(const json& answer, int unit, const char* name)
    {
        std::vector<std::string> found;
        for (const json& event : answer["events"]) {
            if (event["unit"] == unit && event["name"] == name)
                found.push_back(event["change"]);
        }
        return found;
    }

    std::string databasePath() const { return (folder / kDatabase).string(); }

    StoredEnergy storedEnergy() const
    {
        StoredEnergy energy;
        if (!std::filesystem::exists(databasePath()))
            return energy;
        for (const auto& row : rowsOf(databasePath(), "SELECT unit, charged_j, discharged_j FROM energy"))
            energy[std::stoi(row[0])] = {std::stod(row[1]), std::stod(row[2])};
        return energy;
    }

    ::zelk::testing::PrivatePortDirectory ports;
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
    int port = 0;
};

TEST_F(Insight, aWarningSetAndClearedWhileRunningIsARaisedAndAClearedEventStoredAtOnce)
{
    bus.addModule(quietModule(1));
    bus.start();
    auto packlog = startPacklog({"--units", "1-2"});
    ASSERT_TRUE(when("/api/events", [](const json& a) { return changes(a, 1, "link") == std::vector<std::string> {"online"}; }))
        << packlog->errors();

    bus.updateModule(0, [](Module& m) { m.telemetry.warningFlags = 0x0200; });
    ASSERT_TRUE(when("/api/events", [](const json& a) { return !changes(a, 1, "cells_unbalanced").empty(); }))
        << packlog->errors();
    bus.updateModule(0, [](Module& m) { m.telemetry.warningFlags = 0; });
    const auto events = when("/api/events?unit=1", [](const json& a) { return changes(a, 1, "cells_unbalanced").size() == 2; });
    ASSERT_TRUE(events) << packlog->errors();
    EXPECT_EQ(changes(*events, 1, "cells_unbalanced"), (std::vector<std::string> {"raised", "cleared"}));
    const json& raised = (*events)["events"][1];
    EXPECT_EQ(raised["kind"], "warning");
    EXPECT_EQ(raised["time"].get<std::string>().size(), std::string("2026-12-17T06:00:00.000Z").size()) << raised;
    EXPECT_TRUE(packlog->waitForLine("packlog: unit 1: warning cells_unbalanced raised"));
    EXPECT_TRUE(packlog->waitForLine("packlog: unit 1: warning cells_unbalanced cleared"));

    // In the file while packlog runs, whatever the answers' commits wait for.
    EXPECT_EQ(rowsOf(databasePath(), "SELECT kind, name, change FROM event WHERE unit = 1 AND kind = 'warning' ORDER BY rowid"),
              (std::vector<std::vector<std::string>> {{"warning", "cells_unbalanced", "raised"},
                                                      {"warning", "cells_unbalanced", "cleared"}}));
    // The newest only, and none of a unit that never answered.
    const auto [newestStatus, newest] = get("/api/events?limit=1");
    EXPECT_EQ(newestStatus, 200);
    EXPECT_EQ(newest["events"], json::array({(*events)["events"].back()}));
    EXPECT_EQ(get("/api/events?unit=2").second, json({{"events", json::array()}}));
    EXPECT_EQ(get("/api/events?since=2999-01-01T00:00:00Z").second, json({{"events", json::array()}}));
    // The alarms and the link apart: an owner's error never scrolls away behind a poor link.
    const auto alarms = get("/api/events?kind=alarm").second["events"];
    const auto links = get("/api/events?kind=link").second["events"];
    EXPECT_EQ(alarms, json::array({(*events)["events"][1], (*events)["events"][2]}));
    ASSERT_EQ(links.size(), 1u) << links;
    EXPECT_EQ(links[0]["change"], "online");

    const std::pair<const char*, const char*> refused[] = {
        {"/api/events?since=yesterday", "since: expected ISO 8601 UTC"},
        {"/api/events?unit=17", "unit: expected a unit number from 1 to 16"},
        {"/api/events?unit=x", "unit: expected a unit number from 1 to 16"},
        {"/api/events?limit=0", "limit: expected a whole number from 1 to 10000"},
        {"/api/events?limit=10001", "limit: expected a whole number from 1 to 10000"},
        {"/api/events?kind=state", "kind: expected alarm (warnings and errors) or link"},
    };
    for (const auto& [path, reason] : refused) {
        SCOPED_TRACE(path);
        const auto [status, body] = get(path);
        EXPECT_EQ(status, 400);
        EXPECT_NE(body["error"].get<std::string>().find(reason), std::string::npos) << body;
    }
    packlog->signal(SIGTERM);
    EXPECT_EQ(packlog->wait(), 0) << packlog->errors();
}

TEST_F(Insight, aUnitGoesOnlineThenOfflineAndOnlyAUnitThatHasAnsweredStaysAMemberAcrossARestart)
{
    bus.addModule(quietModule(1));
    bus.addModule(quietModule(2));
    bus.start();
    // Longer than a sweep with a silent unit (a time-out for each of its requests), so that its
    // first missed sweep is seen before the offline time runs out.
    auto packlog = startPacklog({"--units", "1-3", "--offline-s", "5"});
    ASSERT_TRUE(when("/api/events", [](const json& a) { return !changes(a, 2, "link").empty(); })) << packlog->errors();
    bus.updateModule(1, [](Module& m) { m.faults = {{packsim::FaultKind::Drop}}; });
    const auto events = when("/api/events", [](const json& a) { return changes(a, 2, "link").size() >= 2; });
    ASSERT_TRUE(events) << packlog->errors() << get("/api/events").second;
    // Stale on the way is no event: an answer or two missed is not news.
    EXPECT_EQ(changes(*events, 2, "link"), (std::vector<std::string> {"online", "offline"}));
    EXPECT_EQ(changes(*events, 1, "link"), (std::vector<std::string> {"online"}));
    EXPECT_TRUE(changes(*events, 3, "link").empty());
    EXPECT_TRUE(packlog->waitForLine("packlog: unit 2 offline: no good measurement answer for 5 s"));
    const auto [status, units] = get("/api/units");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(units[1]["state"], "offline");
    EXPECT_EQ(units[2]["state"], "not_present");
    packlog->signal(SIGTERM);
    ASSERT_EQ(packlog->wait(), 0) << packlog->errors();

    // Unit 2 is still silent after the restart: a member that fails, not one that never was.
    auto again = startPacklog({"--units", "1-3", "--offline-s", "5"});
    const auto after = when("/api/units", [](const json& all) { return all[0]["state"] == "online"; });
    ASSERT_TRUE(after) << again->errors();
    EXPECT_EQ((*after)[1]["state"], "offline");
    EXPECT_EQ((*after)[2]["state"], "not_present");
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0) << again->errors();
}

TEST_F(Insight, theOldStaleOptionIsReadAsTheOfflineTimeAndSaysSoOnce)
{
    bus.addModule(quietModule(1));
    bus.start();
    auto packlog = startPacklog({"--units", "1", "--stale-s", "2"});
    ASSERT_TRUE(when("/api/units", [](const json& all) { return all[0]["state"] == "online"; })) << packlog->errors();
    bus.updateModule(0, [](Module& m) { m.faults = {{packsim::FaultKind::Drop}}; });
    EXPECT_TRUE(packlog->waitForLine("packlog: unit 1 offline: no good measurement answer for 2 s"));
    const std::string said = packlog->errors();
    const std::string replaced = "packlog: --stale-s is replaced by --offline-s: read as --offline-s 2\n";
    EXPECT_NE(said.find(replaced), std::string::npos) << said;
    EXPECT_EQ(said.find(replaced), said.rfind(replaced)) << "said once";
    packlog->signal(SIGTERM);
    EXPECT_EQ(packlog->wait(), 0);
}

TEST_F(Insight, energyTotalsNeverGoDownAcrossAStopAndAKillLosesAtMostAMinuteOfThem)
{
    // Unit 1 discharges at 12.3 A, unit 2 charges at 4.6 A, at 25.9 V.
    bus.addModule(quietModule(1));
    bus.addModule(quietModule(2));
    bus.start();
    constexpr double kDischargeWatts = 25.9 * 12.3;
    constexpr double kChargeWatts = 25.9 * 4.6;
    // A short run, ten answers of each unit, stopped as a service manager does. Every total
    // /api/units shows from the start on is at least the one stored before it (Home Assistant
    // takes a smaller one for a meter that was reset).
    const auto runAndStop = [this] {
        const StoredEnergy before = storedEnergy();
        auto packlog = startPacklog({"--units", "1-2"});
        int readings = 0;
        ASSERT_TRUE(when("/api/units", [&](const json& all) {
            for (const auto& [unit, totals] : before) {
                const json& shown = all[unit - 1];
                if (shown["energy_charged_wh"].is_null())
                    continue;
                ++readings;
                EXPECT_GE(shown["energy_charged_wh"].get<double>(), totals.first / 3600 - 1e-6) << shown;
                EXPECT_GE(shown["energy_discharged_wh"].get<double>(), totals.second / 3600 - 1e-6) << shown;
            }
            return all[0]["answered"] >= 10 && all[1]["answered"] >= 10;
        })) << packlog->errors();
        EXPECT_TRUE(before.empty() || readings > 0);
        packlog->signal(SIGTERM);
        ASSERT_EQ(packlog->wait(), 0) << packlog->errors();
    };

    runAndStop();
    const StoredEnergy stopped = storedEnergy();
    ASSERT_EQ(stopped.size(), 2u) << "saved at the stop";
    EXPECT_GT(stopped.at(1).second, 0);
    EXPECT_EQ(stopped.at(1).first, 0);
    EXPECT_GT(stopped.at(2).first, 0);
    EXPECT_EQ(stopped.at(2).second, 0);

    // Run until the totals are saved while running (once a minute), a little longer, and kill.
    auto second = startPacklog({"--units", "1-2"});
    const auto startedAt = std::chrono::steady_clock::now();
    const auto deadline = startedAt + 120s;
    while (storedEnergy() == stopped && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_NE(storedEnergy(), stopped) << "no save while running: " << second->errors();
    std::this_thread::sleep_for(5s);
    second->signal(SIGKILL);
    const double ranSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    second->wait();
    const StoredEnergy killed = storedEnergy();
    for (const auto& [unit, watts, side] : {std::tuple {1, kDischargeWatts, &std::pair<double, double>::second},
                                            std::tuple {2, kChargeWatts, &std::pair<double, double>::first}}) {
        SCOPED_TRACE(unit);
        const double kept = killed.at(unit).*side - stopped.at(unit).*side;
        const double lost = watts * ranSeconds - kept;
        std::cout << "unit " << unit << ": " << kept << " J kept of about " << watts * ranSeconds << " J, "
                  << lost / watts << " s of integration lost to the kill\n";
        EXPECT_GT(kept, 0) << "never down, and grown";
        EXPECT_LT(lost, watts * 62) << "at most a minute lost, and a sweep or two";
    }

    runAndStop();
    const StoredEnergy restarted = storedEnergy();
    EXPECT_GT(restarted.at(1).second, killed.at(1).second);
    EXPECT_GT(restarted.at(2).first, killed.at(2).first);
    EXPECT_EQ(restarted.at(1).first, 0);
}

} // namespace
} // namespace zelk::packlog
