// A database that packlog wrote before the tiers (layout version 1, tests/packlog/store/fixtures)
// is converted in place when opened: every row kept, the aggregates built from all of them.

#include "packlog/store/answer_store.h"
#include "packlog/store/csv_export.h"
#include "packlog/fields/fields.h"
#include "packlog/store/periods.h"
#include "packlog/store/schema.h"

#include "tests/packlog/store/store_fixture.h"

#include <gmock/gmock.h>

#include <map>
#include <set>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using ::testing::HasSubstr;

struct V1Row {
    TimeMs time;
    int unit;
    Command command;
    std::vector<std::uint8_t> telegram;
};

std::vector<V1Row> rowsOf(RawDatabase& db, const std::string& table)
{
    std::vector<V1Row> rows;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(), ("SELECT time_ms, unit, command, telegram FROM " + table +
                                     " ORDER BY time_ms, unit, command").c_str(), -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 3));
        rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1),
                        static_cast<Command>(sqlite3_column_int(s, 2)),
                        std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(s, 3))});
    }
    sqlite3_finalize(s);
    return rows;
}

TEST(LayoutMigration, aVersion1FileKeepsEveryRowAndGainsAggregatesThatOutliveTheRawTier)
{
    TempFolder folder;
    const std::string db = folder.file("packlog.sqlite");
    std::filesystem::copy_file(LAYOUT_V1_FIXTURE, db);
    std::vector<V1Row> before;
    TimeMs newest = 0;
    {
        RawDatabase raw(db);
        ASSERT_EQ(raw.integer("PRAGMA user_version"), 1);
        before = rowsOf(raw, "answer");
        newest = raw.integer("SELECT max(time_ms) FROM answer");
    }
    ASSERT_EQ(before.size(), 445u);

    // The aggregates the store itself works out from the same answers, as they came.
    std::deque<AggregateRow> expected;
    {
        PeriodFigures minutes(60'000);
        for (const V1Row& row : before)
            if (auto answer = decodedAnswer(row.time, row.unit, row.command, row.telegram))
                minutes.add(*answer, expected);
        minutes.takeEnded(std::nullopt, expected);
    }

    std::vector<std::string> told;
    TimeMs now = newest + 1000;
    StoreOptions options {.clock = [&] { return now; },
                          .onProgress = [&](const std::string& message) { told.push_back(message); }};
    {
        AnswerStore store(db, options);
    }
    ASSERT_GE(told.size(), 2u);
    const std::size_t toldOnce = told.size();
    EXPECT_THAT(told.front(), HasSubstr("\"" + db + "\": converting 445 answers from layout version 1 to version 4"));
    EXPECT_THAT(told.back(), HasSubstr("converted 445 answers to layout version 4"));

    RawDatabase raw(db);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name NOT GLOB 'answer_*' "
                       "ORDER BY name)"),
              "aggregate_15m,aggregate_15m_recent,aggregate_1m,aggregate_1m_recent,answer");
    // The raw answers are in one table for each day they were given on.
    std::set<std::string> dayTables;
    for (const V1Row& row : before)
        dayTables.insert(schema::rawTableName(schema::rawDayOf(row.time)));
    std::string dayTableList;
    for (const std::string& table : dayTables)
        dayTableList += (dayTableList.empty() ? "" : ",") + table;
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name GLOB 'answer_*' "
                       "ORDER BY name)"),
              dayTableList);
    const std::vector<V1Row> after = rowsOf(raw, "answer");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].time, before[i].time);
        EXPECT_EQ(after[i].unit, before[i].unit);
        EXPECT_EQ(after[i].command, before[i].command);
        EXPECT_EQ(after[i].telegram, before[i].telegram);
    }

    ASSERT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m"), static_cast<long long>(expected.size()));
    const auto stored = fields::stored();
    for (const AggregateRow& row : expected) {
        SCOPED_TRACE("unit " + std::to_string(row.unit) + " minute " + std::to_string(row.start));
        const std::string where = " FROM aggregate_1m WHERE unit = " + std::to_string(row.unit) +
                                  " AND start_ms = " + std::to_string(row.start);
        EXPECT_EQ(raw.integer("SELECT answers" + where), row.answers);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const std::string name(stored[i]->name);
            EXPECT_DOUBLE_EQ(std::stod(raw.text("SELECT " + name + "_min" + where)), *row.fields[i].min) << name;
            EXPECT_NEAR(std::stod(raw.text("SELECT " + name + "_mean" + where)), *row.fields[i].mean(), 1e-6) << name;
            EXPECT_DOUBLE_EQ(std::stod(raw.text("SELECT " + name + "_max" + where)), *row.fields[i].max) << name;
        }
    }
    EXPECT_EQ(raw.integer("SELECT sum(answers) FROM aggregate_15m"), raw.integer("SELECT sum(answers) FROM aggregate_1m"));

    // A week and a day later the raw tier has gone and the history is still there.
    const long long minutes = raw.integer("SELECT count(*) FROM aggregate_1m");
    now = newest + 8 * kMsPerDay;
    {
        AnswerStore store(db, options);
    }
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m"), minutes);
    EXPECT_EQ(told.size(), toldOnce) << "converted twice";
}

// Every row of a table as text, in the order of its first columns: what a conversion must keep.
// The raw tier by its time, unit, command and bytes, which the layouts keep in columns of their own.
std::string tableText(RawDatabase& db, const std::string& table)
{
    const std::string columns = table == "answer" ? "time_ms, unit, command, hex(telegram)" : "*";
    std::string text;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db.handle(), ("SELECT " + columns + " FROM " + table + " ORDER BY 1, 2, 3").c_str(), -1, &s,
                       nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(s); ++column) {
            const auto* value = sqlite3_column_text(s, column);
            text += value ? reinterpret_cast<const char*>(value) : "NULL";
            text += '|';
        }
        text += '\n';
    }
    sqlite3_finalize(s);
    return text;
}

// A database of layout version 2 (tests/packlog/store/fixtures) has its raw tier rekeyed and gains
// the tables of the recent aggregate rows; every table it had keeps every row, and the store goes
// on writing into it.
TEST(LayoutMigration, aVersion2FileIsRekeyedGainsTheRecentRowsTablesAndKeepsEveryRow)
{
    TempFolder folder;
    const std::string db = folder.file("packlog.sqlite");
    std::filesystem::copy_file(LAYOUT_V2_FIXTURE, db);
    const std::vector<std::string> tables {"answer", "aggregate_1m", "aggregate_15m", "event", "energy", "unit_member"};
    std::map<std::string, std::string> before;
    TimeMs newest = 0;
    {
        RawDatabase raw(db);
        ASSERT_EQ(raw.integer("PRAGMA user_version"), 2);
        for (const std::string& table : tables)
            before[table] = tableText(raw, table);
        newest = raw.integer("SELECT max(time_ms) FROM answer");
        ASSERT_EQ(raw.integer("SELECT count(*) FROM answer"), 209);
        ASSERT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m"), 9);
    }

    TimeMs now = newest + 1000;
    std::vector<std::string> told;
    {
        AnswerStore store(db, {.clock = [&] { return now; },
                               .onProgress = [&](const std::string& message) { told.push_back(message); }});
    }
    ASSERT_GE(told.size(), 2u);
    EXPECT_THAT(told.front(), HasSubstr("\"" + db + "\": converting 209 answers from layout version 2 to version 4"));
    EXPECT_THAT(told.back(), HasSubstr("converted 209 answers to layout version 4"));
    RawDatabase raw(db);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    for (const std::string& table : tables)
        EXPECT_EQ(tableText(raw, table), before[table]) << table;
    EXPECT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m_recent") + raw.integer("SELECT count(*) FROM aggregate_15m_recent"), 0);

    // The next minute's row goes among the recent ones, beside the converted history.
    {
        AnswerStore store(db, {.clock = [&] { return now; }});
        store.append(measurementAt(now, 2));
        now += 60'000;
    }
    EXPECT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m_recent WHERE unit = 2"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM aggregate_1m"), 9);
}

// A database of layout version 3 (tests/packlog/store/fixtures), with two answers of the day
// before added as a file that ran over a midnight holds them, has its raw tier split into one
// table per day. Every table keeps every row (the raw answers as the view `answer` shows them),
// and the store goes on writing into the day's table.
TEST(LayoutMigration, aVersion3FilesRawTierIsSplitIntoDaysAndKeepsEveryRow)
{
    TempFolder folder;
    const std::string db = folder.file("packlog.sqlite");
    std::filesystem::copy_file(LAYOUT_V3_FIXTURE, db);
    const std::vector<std::string> tables {"answer", "aggregate_1m_recent", "aggregate_15m_recent", "event", "energy",
                                           "unit_member"};
    std::map<std::string, std::string> before;
    TimeMs newest = 0;
    TimeMs oldest = 0;
    {
        RawDatabase raw(db);
        ASSERT_EQ(raw.integer("PRAGMA user_version"), 3);
        ASSERT_EQ(raw.integer("SELECT count(*) FROM answer"), 213);
        oldest = raw.integer("SELECT min(time_ms) FROM answer");
        for (const char* earlier : {"86400000", "86460000"})
            raw.execute("INSERT INTO answer (key, telegram) SELECT key - (" + std::string(earlier) +
                        " << 16), telegram FROM answer WHERE time_ms = " + std::to_string(oldest));
        for (const std::string& table : tables)
            before[table] = tableText(raw, table);
        newest = raw.integer("SELECT max(time_ms) FROM answer");
    }

    TimeMs now = newest + 1000;
    std::vector<std::string> told;
    {
        AnswerStore store(db, {.clock = [&] { return now; },
                               .onProgress = [&](const std::string& message) { told.push_back(message); }});
    }
    ASSERT_GE(told.size(), 2u);
    EXPECT_THAT(told.front(), HasSubstr("\"" + db + "\": putting 215 answers into one table per day"));
    EXPECT_THAT(told.back(), HasSubstr("converted 215 answers to layout version 4 (days: 2)"));
    RawDatabase raw(db);
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    for (const std::string& table : tables)
        EXPECT_EQ(tableText(raw, table), before[table]) << table;
    const std::string dayBefore = schema::rawTableName(schema::rawDayOf(oldest) - 1);
    const std::string day = schema::rawTableName(schema::rawDayOf(oldest));
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name GLOB 'answer*' "
                       "ORDER BY name)"),
              "answer," + dayBefore + "," + day);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + dayBefore), 2);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + day), 213);

    {
        AnswerStore store(db, {.storeEvery = {}, .clock = [&] { return now; }});
        store.append(measurementAt(now, 2));
    }
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + day), 214);
}

// An export only reads: a file of an older packlog is left as it is, and the message says how
// to have it converted; a newer one is refused as packlog refuses it. No output is made.
TEST(LayoutMigration, anExportOfAnOlderOrNewerLayoutSaysWhatToDoAndTouchesNothing)
{
    TempFolder folder;
    const std::string older = folder.file("older.sqlite");
    const std::string newer = folder.file("newer.sqlite");
    std::filesystem::copy_file(LAYOUT_V2_FIXTURE, older);
    std::filesystem::copy_file(LAYOUT_V2_FIXTURE, newer);
    RawDatabase(newer).execute("PRAGMA user_version = 9");
    const struct {
        std::string db;
        std::string reason;
        long long version;
    } cases[] = {
        {older, "it has layout version 2, which this packlog (version 4) converts when it opens it to log: run packlog "
                "with --db " + older + " once, then export", 2},
        {newer, "it has layout version 9, this packlog knows version 4; a newer packlog wrote it", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db);
        const std::string out = folder.file("out.csv");
        try {
            exportCsvFile(c.db, {}, out);
            ADD_FAILURE() << "exported";
        } catch (const StoreError& error) {
            EXPECT_THAT(error.what(), HasSubstr("\"" + c.db + "\": " + c.reason));
        }
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_EQ(RawDatabase(c.db).integer("PRAGMA user_version"), c.version);
    }
}

// A conversion cut short (here: a table in the way of the new ones) leaves the file as it was,
// of version 1, for the next start.
TEST(LayoutMigration, aFailedConversionLeavesTheOldLayout)
{
    TempFolder folder;
    const std::string db = folder.file("packlog.sqlite");
    std::filesystem::copy_file(LAYOUT_V1_FIXTURE, db);
    RawDatabase(db).execute("CREATE TABLE aggregate_1m (x)");
    try {
        AnswerStore store(db);
        ADD_FAILURE() << "converted";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"" + db + "\": cannot convert: "));
    }
    RawDatabase raw(db);
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 445);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'answer_v1'"), 0);
}

} // namespace
} // namespace zelk::packlog
