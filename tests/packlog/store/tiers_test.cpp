// The store's tiers on a simulated clock: the newest answer of each store period in the raw
// tier, every answer's extremes and mean in the aggregates, and each tier pruned at its
// boundary.

#include "packlog/store/answer_store.h"
#include "packlog/store/schema.h"

#include "tests/packlog/store/store_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <limits>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;

constexpr TimeMs kSecond = 1000;
constexpr TimeMs kMinute = 60 * kSecond;
constexpr TimeMs kQuarter = 15 * kMinute;
// A whole quarter of an hour, so that periods of every tier start there.
constexpr TimeMs kStart = kT0 / kQuarter * kQuarter;
// Every row of a tier, whether folded into it yet or not.
const std::string kMinuteRows = schema::aggregateRowsSql(schema::kMinuteTier);
const std::string kQuarterRows = schema::aggregateRowsSql(schema::kQuarterTier);

class TiersTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string db = folder.file("packlog.sqlite");
    TimeMs now = kStart;
    StoreOptions options() { return {.clock = [this] { return now; }}; }
};

// Unit 1 answers every second for 2 min 5 s, at 5.0 A but for one answer at -150 A between two
// stored ones; cells move up 1 mV a second.
TEST_F(TiersTest, theNewestAnswerOfEachPeriodIsStoredAndEverySpikeIsAggregated)
{
    const TimeMs spikeAt = kStart + 37 * kSecond;
    {
        AnswerStore store(db, options());
        for (TimeMs t = kStart; t < kStart + 125 * kSecond; t += kSecond) {
            now = t;
            store.append(measurementAt(t, 1, {.current = t == spikeAt ? -150.0 : 5.0}));
            store.append(cellsAt(t + 1, 1, static_cast<std::uint16_t>(3600 + (t - kStart) / kSecond)));
        }
        now = kStart + 125 * kSecond;
        store.flush();
        // What has ended is written: 12 whole store periods of two answers each, the first
        // two minutes; the open periods stay in memory.
        RawDatabase raw(db);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 24);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kMinuteRows), 2);
        EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kQuarterRows), 0);
        EXPECT_EQ(store.counts().rowsCommitted, 24u);
    } // stopping writes the partial periods

    RawDatabase raw(db);
    // The newest of each 10 s period, the partial last one too: 9 s, 19 s, ..., 119 s, 124 s.
    std::string times;
    for (TimeMs s = 9; s < 125; s += 10)
        times += std::to_string(s * kSecond) + ",";
    times += std::to_string(124 * kSecond);
    EXPECT_EQ(raw.text("SELECT group_concat(time_ms - " + std::to_string(kStart) +
                       ") FROM (SELECT time_ms FROM answer WHERE command = 4 ORDER BY time_ms)"),
              times);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer WHERE command = 33"), 13);
    // The spike is in no stored answer, and in both aggregates.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer WHERE time_ms = " + std::to_string(spikeAt)), 0);
    const std::string firstMinute = " FROM " + kMinuteRows + " WHERE unit = 1 AND start_ms = " + std::to_string(kStart);
    EXPECT_EQ(raw.text("SELECT answers || ' ' || current_a_min || ' ' || current_a_max" + firstMinute),
              "120 -150.0 5.0");
    EXPECT_NEAR(std::stod(raw.text("SELECT current_a_mean" + firstMinute)), (59 * 5.0 - 150.0) / 60, 1e-6);
    // Whole values stay whole at the extremes: cell 1 went 3600 ... 3659 in the first minute.
    EXPECT_EQ(raw.text("SELECT cell1_mv_min || ' ' || cell1_mv_mean || ' ' || cell1_mv_max" + firstMinute),
              "3600 3629.5 3659");
    EXPECT_EQ(raw.text("SELECT group_concat((start_ms - " + std::to_string(kStart) + ") || ':' || answers) "
                       "FROM (SELECT * FROM " + kMinuteRows + " ORDER BY start_ms)"),
              "0:120,60000:120,120000:10");
    EXPECT_EQ(raw.text("SELECT (start_ms - " + std::to_string(kStart) +
                       ") || ' ' || answers || ' ' || current_a_min FROM " + kQuarterRows),
              "0 250 -150.0");

    // Started again within the same minute, the new answers merge into the rows already there.
    now = kStart + 126 * kSecond;
    {
        AnswerStore store(db, options());
        store.append(measurementAt(now, 1, {.current = 65.0}));
    }
    EXPECT_EQ(raw.text("SELECT answers || ' ' || current_a_max FROM " + kMinuteRows + " WHERE start_ms = " +
                       std::to_string(kStart + 2 * kMinute)),
              "11 65.0");
    EXPECT_EQ(raw.text("SELECT answers || ' ' || current_a_min || ' ' || current_a_max FROM " + kQuarterRows),
              "251 -150.0 65.0");
}

TEST_F(TiersTest, aUnitThatFallsSilentHasItsPeriodsWrittenWhenTheClockPassesThem)
{
    AnswerStore store(db, options());
    store.append(measurementAt(kStart + 3 * kSecond, 2));
    RawDatabase raw(db);
    now = kStart + 10 * kSecond - 1;
    store.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 0);
    now = kStart + 10 * kSecond;
    store.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kMinuteRows), 0);
    now = kStart + kMinute;
    store.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kMinuteRows), 1);
    now = kStart + kQuarter;
    store.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kQuarterRows), 1);
}

// A finished row waits in its tier's recent rows, clustered by time, and is folded into the tier
// once an hour; a row of a period the tier already holds (the clock was set back) merges there.
TEST_F(TiersTest, finishedRowsAreFoldedIntoTheirTierOnceAnHour)
{
    RawDatabase raw(db);
    const auto rows = [&](std::string_view table) {
        return raw.text("SELECT count(*) || ' ' || coalesce(sum(answers), 0) FROM " + std::string(table));
    };
    StoreOptions everyAnswer = options();
    everyAnswer.storeEvery = {};
    AnswerStore store(db, everyAnswer);
    for (TimeMs t = kStart; t < kStart + 2 * kMinute; t += 10 * kSecond)
        store.append(measurementAt(now = t, 5, {.current = 2.0}));
    now = kStart + 2 * kMinute;
    store.flush();
    EXPECT_EQ(rows("aggregate_1m_recent"), "2 12");
    EXPECT_EQ(rows("aggregate_1m"), "0 0");

    now = kStart + 60 * kMinute;
    store.append(measurementAt(now, 5, {.current = 3.0}));
    store.flush();
    EXPECT_EQ(rows("aggregate_1m_recent"), "0 0");
    EXPECT_EQ(rows("aggregate_1m"), "2 12");
    EXPECT_EQ(rows("aggregate_15m"), "1 12");

    // The clock goes back into the first minute: the store folds at once (an hour by a clock
    // that went back could be a year), and the period's row merges with the folded one.
    store.append(measurementAt(now = kStart + 30 * kSecond, 5, {.current = -40.0}));
    now = kStart + 2 * kMinute;
    store.flush();
    EXPECT_EQ(rows("aggregate_1m_recent"), "0 0");
    EXPECT_EQ(raw.text("SELECT answers || ' ' || current_a_min || ' ' || current_a_max FROM aggregate_1m "
                       "WHERE start_ms = " + std::to_string(kStart)),
              "7 -40.0 2.0");
    EXPECT_EQ(rows("aggregate_1m"), "3 14");
}

// One answer at each age around each tier's boundary; opening prunes them by the clock, and so
// does the writer once an hour.
TEST_F(TiersTest, eachTierIsPrunedAtItsBoundary)
{
    const TimeMs day = kMsPerDay;
    now = kStart + 400 * day;
    struct Row {
        std::string table;
        const char* time;
        TimeMs at;
        bool kept;
    };
    // The raw tier goes by whole UTC days: the day that holds the cut is kept whole.
    const TimeMs rawCut = now - 7 * day;
    const TimeMs rawCutDay = schema::rawDayStart(schema::rawDayOf(rawCut));
    ASSERT_LT(rawCutDay, rawCut);
    const TimeMs minuteCut = now - 90 * day;  // a 1-minute row goes once its period ended before
    const TimeMs quarterCut = now - 365 * day;
    const Row rows[] = {
        {"answer", "time_ms", rawCutDay - 1, false},
        {"answer", "time_ms", rawCutDay, true},
        {"answer", "time_ms", rawCut, true},
        {kMinuteRows, "start_ms", minuteCut - kMinute, false},
        {kMinuteRows, "start_ms", minuteCut, true},
        {kQuarterRows, "start_ms", quarterCut - kQuarter, false},
        {kQuarterRows, "start_ms", quarterCut, true},
    };
    {
        // Every answer stored, and the periods written at stop: one row per answer and tier.
        AnswerStore store(db, {.storeEvery = {}, .clock = [] { return TimeMs {0}; }});
        for (const Row& row : rows)
            store.append(measurementAt(row.at, 3));
    }
    RawDatabase raw(db);
    const auto present = [&](const Row& row) {
        return raw.integer("SELECT count(*) FROM " + row.table + " WHERE " + row.time +
                           " = " + std::to_string(row.at)) == 1;
    };
    for (const Row& row : rows)
        ASSERT_TRUE(present(row)) << row.table << " " << row.at;

    StoreOptions keepYear = options();
    keepYear.storeEvery = {};
    keepYear.commitPeriod = std::chrono::milliseconds(50);
    keepYear.keepDays = 365;
    AnswerStore store(db, keepYear);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.table + " at " + std::to_string(row.at - now));
        EXPECT_EQ(present(row), row.kept);
    }

    // A day and an hour later the writer has pruned the kept ones of the raw tier, on its own,
    // with their day's table.
    now += day + 60 * kMinute;
    store.append(measurementAt(now, 3));
    store.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer WHERE time_ms < " + std::to_string(now - 7 * day)), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 1);
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM sqlite_master WHERE name GLOB 'answer_*'"),
              schema::rawTableName(schema::rawDayOf(now)));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kQuarterRows + " WHERE start_ms = " + std::to_string(quarterCut)), 0);
}

// A prune of a large backlog (keeping times shortened, a long stop) works in small transactions:
// another writer of the file (the bank journal, which waits at most its busy time-out) gets in
// between them, where one transaction for all would hold the file for the whole prune.
TEST_F(TiersTest, aLargePruneLetsAnotherWriterInBetweenItsTransactions)
{
    constexpr int kUnits = 16;
    constexpr int kMinutes = 20'000; // two weeks of 1-minute rows of each unit
    {
        AnswerStore store(db, options());
        RawDatabase raw(db);
        raw.execute("CREATE TABLE other_writer (n INTEGER)");
        raw.execute("WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < " +
                    std::to_string(kMinutes - 1) + "), u(unit) AS (SELECT 1 UNION ALL SELECT unit + 1 FROM u WHERE unit < " +
                    std::to_string(kUnits) + ") INSERT INTO aggregate_1m (unit, start_ms, answers) "
                    "SELECT unit, " + std::to_string(kStart) + " + i * 60000, 1 FROM m, u");
    }
    ASSERT_EQ(RawDatabase(db).integer("SELECT count(*) FROM aggregate_1m"), kUnits * kMinutes);

    // The other writer: a commit every few milliseconds, none waiting longer than a quarter second.
    std::atomic<bool> pruning {true};
    std::atomic<int> written {0};
    std::atomic<int> refused {0};
    std::thread other([&] {
        sqlite3* connection = nullptr;
        sqlite3_open(db.c_str(), &connection);
        sqlite3_busy_timeout(connection, 250);
        while (pruning) {
            if (sqlite3_exec(connection, "INSERT INTO other_writer VALUES (1)", nullptr, nullptr, nullptr) == SQLITE_OK)
                ++written;
            else
                ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sqlite3_close(connection);
    });
    now = kStart + 200LL * kMsPerDay; // every row is past the 90 days
    try {
        AnswerStore store(db, options()); // prunes at opening
    } catch (const StoreError& error) {
        ADD_FAILURE() << error.what();
    }
    pruning = false;
    other.join();
    EXPECT_EQ(RawDatabase(db).integer("SELECT count(*) FROM aggregate_1m"), 0);
    EXPECT_GT(written, 0);
    EXPECT_EQ(refused, 0);
}

TEST_F(TiersTest, withoutKeepDaysTheQuarterHourTierIsKeptForEver)
{
    {
        AnswerStore store(db, {.storeEvery = {}, .clock = [] { return TimeMs {0}; }});
        store.append(measurementAt(kStart - 20 * 365 * kMsPerDay, 4));
    }
    now = kStart;
    AnswerStore store(db, options());
    RawDatabase raw(db);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kMinuteRows), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + kQuarterRows), 1);
}

// The raw tier's day tables are named by their UTC day; a time of a clock gone wrong (before
// the year 1, after 9999) goes to the first or last day, so the days keep the order of the times.
TEST(RawDayNames, readBackAndKeepTheOrderOfTimes)
{
    const struct {
        TimeMs time;
        const char* name;
    } days[] = {
        {std::numeric_limits<TimeMs>::min() / 2, "answer_00010101"},
        {-1, "answer_19691231"},
        {0, "answer_19700101"},
        {kT0, "answer_20261217"},
        {schema::rawDayStart(schema::rawDayOf(kT0) + 1) - 1, "answer_20261217"},
        {951'782'400'000, "answer_20000229"},
        {std::numeric_limits<TimeMs>::max(), "answer_99991231"},
    };
    for (const auto& day : days) {
        SCOPED_TRACE(day.time);
        EXPECT_EQ(schema::rawTableName(schema::rawDayOf(day.time)), day.name);
        EXPECT_EQ(schema::rawTableDay(day.name), schema::rawDayOf(day.time));
    }
    for (const char* other : {"answer", "answer_v2", "answer_2026121", "answer_202612170", "answer_20261232",
                              "answer_20250229", "answer_00000101", "answer_2026-1-1", "aggregate_1m"})
        EXPECT_EQ(schema::rawTableDay(other), std::nullopt) << other;
}

} // namespace
} // namespace zelk::packlog
