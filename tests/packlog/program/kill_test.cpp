// packlog killed with SIGKILL at random moments while it stores answers: every time the database
// passes SQLite's integrity check and holds the answers up to about the last second.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using testing::PacklogProcess;

std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct DatabaseState {
    std::string integrity;
    std::int64_t rows = 0;
    std::int64_t newest = 0; // time_ms of the newest row
};

DatabaseState inspect(const std::string& path)
{
    DatabaseState state;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        state.integrity = std::string("cannot open: ") + sqlite3_errmsg(db);
        sqlite3_close(db);
        return state;
    }
    const auto each = [db](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
            return false;
        while (sqlite3_step(statement) == SQLITE_ROW)
            row(statement);
        return sqlite3_finalize(statement) == SQLITE_OK;
    };
    if (!each("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
            state.integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }))
        state.integrity = std::string("check failed: ") + sqlite3_errmsg(db);
    each("SELECT count(*), coalesce(max(time_ms), 0) FROM answer", [&](sqlite3_stmt* s) {
        state.rows = sqlite3_column_int64(s, 0);
        state.newest = sqlite3_column_int64(s, 1);
    });
    sqlite3_close(db);
    return state;
}

TEST(KillLoop, aSigkillAnywhereLeavesASoundDatabaseMissingAtMostTheLastCommitPeriod)
{
    ::zelk::testing::PrivatePortDirectory ports;
    const std::string folder = ports.ports().parent_path().parent_path().string();
    const std::string database = folder + "/killed.sqlite";
    packsim::SimulatedBus bus {{"COM6", {}, {}}};
    for (std::uint8_t unit = 1; unit <= 3; ++unit)
        bus.addModule(packsim::fixedModule(static_cast<std::uint16_t>(3000 + unit), unit));
    bus.start();

    const auto seed = std::random_device {}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 1500);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::int64_t rowsBefore = 0;
    std::int64_t worstLossMs = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every answer stored, committed every second.
        PacklogProcess packlog({"--port", "COM6", "--units", "1-4", "--db", database, "--http", "127.0.0.1:0",
                                "--store-every", "0", "--commit-every", "1"},
                               folder);
        ASSERT_NE(packlog.httpPort(), 0) << packlog.errors();
        // Past the start and the first commits, into steady storing, then a random moment of it.
        ASSERT_TRUE(packlog.waitForLine("unit 3 online")) << packlog.errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(1200 + moment(random)));
        const std::int64_t killedAt = nowMs();
        packlog.signal(SIGKILL);
        EXPECT_FALSE(packlog.wait()) << "killed, not exited";

        const DatabaseState state = inspect(database);
        EXPECT_EQ(state.integrity, "ok");
        EXPECT_GT(state.rows, rowsBefore) << "this round's answers are kept";
        worstLossMs = std::max(worstLossMs, killedAt - state.newest);
        // Answers come every few milliseconds, so the newest row shows what the kill lost.
        // The store commits every second; the rest is room for a busy machine.
        EXPECT_LT(killedAt - state.newest, 2000) << "lost the answers of the last " << killedAt - state.newest << " ms";
        rowsBefore = state.rows;
    }
    std::cout << "kill loop: " << rowsBefore << " rows kept; at most " << worstLossMs
              << " ms of answers lost at a kill\n";
}

} // namespace
} // namespace zelk::packlog
