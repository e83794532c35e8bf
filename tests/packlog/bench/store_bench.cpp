// Rows stored per second through AnswerStore, every answer stored (no store period), against a
// bare loop of SQLite inserts of the same rows into the same raw table, with the same pragmas and
// the same transaction sizes. Both get the rows as the poller hands them over, values decoded,
// so the ratio is what the store's own work costs: queueing, the minute and quarter-hour figures
// (and their rows) and the hand-over to its writer thread.
// Usage: packlog_store_bench [folder on the disk to measure (default: the current folder)] [rows]

#include "packlog/store/answer_store.h"
#include "packlog/store/schema.h"
#include "packsim/answers.h"
#include "packsim/module.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace zelk::packlog;
using Clock = std::chrono::steady_clock;

namespace {

// A sweep's worth of rows: measurement and cells of 16 units, values moving from sweep to sweep.
std::vector<CheckedAnswer> answers(std::size_t count)
{
    std::vector<CheckedAnswer> rows;
    rows.reserve(count);
    const TimeMs start = 1797487200000;
    for (std::size_t i = 0; rows.size() < count; ++i) {
        zelk::packsim::Module module;
        module.unit = static_cast<std::uint8_t>(i % 16 + 1);
        module.load.live = false;
        module.telemetry.current = -20.0 + static_cast<double>(i % 400) * 0.1;
        module.telemetry.cellMillivolts.fill(static_cast<std::uint16_t>(3500 + i % 300));
        for (Command command : {Command::Measurement, Command::CellVoltages}) {
            const auto code = static_cast<std::uint8_t>(command);
            rows.push_back(*decodedAnswer(start + static_cast<TimeMs>(i) * 10, module.unit, command,
                                          zelk::packsim::answerTelegram(
                                              module, code, *zelk::packsim::answerWords(code, module))));
        }
    }
    rows.resize(count);
    return rows;
}

void check(int result, sqlite3* db, const char* doing)
{
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
        std::fprintf(stderr, "bench: %s: %s\n", doing, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The bare loop: the same rows in transactions of batch rows.
double bareRowsPerSecond(const std::string& path, const std::vector<CheckedAnswer>& rows,
                         std::size_t batch)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db, "open");
    const std::string pragmas = "PRAGMA page_size = " + std::to_string(schema::kPageSize) +
                                "; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;";
    check(sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr), db, "pragmas");
    // The rows are 10 ms apart from 06:00 UTC: one day's table holds them all.
    const std::int64_t day = schema::rawDayOf(rows.front().time);
    const std::string create = schema::createSql() + schema::rawTableSql(day) + schema::rawViewSql({day});
    check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
    sqlite3_stmt* insert = nullptr;
    const std::string insertSql = "INSERT OR IGNORE INTO " + schema::rawTableName(day) + " (key, telegram) VALUES (?, ?)";
    check(sqlite3_prepare_v2(db, insertSql.c_str(), -1, &insert, nullptr), db, "prepare");

    const auto begin = Clock::now();
    for (std::size_t first = 0; first < rows.size(); first += batch) {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
        for (std::size_t i = first; i < std::min(first + batch, rows.size()); ++i) {
            const CheckedAnswer& row = rows[i];
            sqlite3_reset(insert);
            sqlite3_bind_int64(insert, 1, schema::answerKey(row.time, row.unit, static_cast<int>(row.command)));
            sqlite3_bind_blob(insert, 2, row.telegram.data(), static_cast<int>(row.telegram.size()),
                              SQLITE_TRANSIENT);
            check(sqlite3_step(insert), db, "insert");
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return static_cast<double>(rows.size()) / seconds;
}

struct StoreRun {
    double rowsPerSecond;
    std::size_t averageBatch;
    std::uint64_t commits;
};

// Every row appended as fast as the caller can, with a flush() after every flushEvery rows (0:
// only at the end), timed until the last flush() has them all committed.
StoreRun storeRowsPerSecond(const std::string& path, const std::vector<CheckedAnswer>& rows,
                            std::size_t flushEvery)
{
    AnswerStore store(path, {.storeEvery = {}, .commitPeriod = std::chrono::milliseconds(500)});
    const auto begin = Clock::now();
    std::size_t appended = 0;
    for (const CheckedAnswer& row : rows) {
        store.append(row);
        if (flushEvery != 0 && ++appended % flushEvery == 0)
            store.flush();
    }
    store.flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto counts = store.counts();
    return {static_cast<double>(rows.size()) / seconds,
            static_cast<std::size_t>(counts.rowsCommitted / std::max<std::uint64_t>(counts.commits, 1)),
            counts.commits};
}

} // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
    const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 200'000;
    const auto rows = answers(count);

    struct Scenario {
        const char* name;
        std::size_t flushEvery;
    };
    // Rows as fast as they come, committed every half second by the writer (a few big
    // commits); and one commit per sweep of 16 units (32 rows), the pattern of a real bus.
    for (const Scenario& s : {Scenario {"rows as fast as they come", 0},
                              Scenario {"one commit per sweep of 32 rows", 32}}) {
        const auto storePath = folder / "packlog-bench-store.sqlite";
        const auto barePath = folder / "packlog-bench-bare.sqlite";
        for (const auto& p : {storePath, barePath})
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(p.string() + suffix);

        const StoreRun store = storeRowsPerSecond(storePath.string(), rows, s.flushEvery);
        const double bare = bareRowsPerSecond(barePath.string(), rows, store.averageBatch);
        std::printf("%s: %zu rows, %llu commits of %zu rows on average\n"
                    "  AnswerStore     %10.0f rows/s\n"
                    "  bare sqlite3    %10.0f rows/s (same rows decoded beforehand, same batches)\n"
                    "  ratio store / bare %.3f\n",
                    s.name, rows.size(), static_cast<unsigned long long>(store.commits),
                    store.averageBatch, store.rowsPerSecond, bare, store.rowsPerSecond / bare);
        for (const auto& p : {storePath, barePath})
            for (const char* suffix : {"", "-wal", "-shm"})
                std::filesystem::remove(p.string() + suffix);
    }
}
