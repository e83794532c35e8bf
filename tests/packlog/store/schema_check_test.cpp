// Database files written by someone else (a restored backup, a copy from elsewhere): packlog and
// its export open only files of packlog's own layout, refuse the rest at opening with the object
// named, never run anything planted in them, and end a statement that runs away.

#include "packlog/store/answer_store.h"
#include "packlog/store/csv_export.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include "tests/packlog/store/tier_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The day of kT0's answers.
const std::string kDayTable = "answer_20261217";
// Columns as the day's table has them, for a table planted under another name.
const std::string kDayColumns = "(key INTEGER PRIMARY KEY, telegram BLOB NOT NULL, "
                                "time_ms INTEGER GENERATED ALWAYS AS (key >> 16) VIRTUAL, "
                                "unit INTEGER GENERATED ALWAYS AS ((key >> 8) & 255) VIRTUAL, "
                                "command INTEGER GENERATED ALWAYS AS (key & 255) VIRTUAL)";
// A query that never ends.
const std::string kEndless = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x";

// The StoreError's message of work; "no error" when it succeeds.
std::string errorOf(const std::function<void()>& work)
{
    // Only StoreError becomes text here. Any other exception leaves this function and fails the
    // test that called it. The fixed text for success lets a caller compare with one string either
    // way, and a refusal that did not happen shows up as "no error" in the mismatch.
    try {
        work();
    } catch (const StoreError& error) {
        return error.what();
    }
    return "no error";
}

// The clock stands one second after kT0, so the outcome does not depend on the day the test runs.
// With the real clock, a run more than a week after kT0 could find the raw answers past their
// keeping time and remove them while opening.
StoreOptions atT0()
{
    StoreOptions options;
    options.clock = [] { return kT0 + 1000; };
    return options;
}

// A genuine file at db: the layout, a day's answers and the journal's tables.
void makeGenuine(const std::string& db)
{
    TierDatabase store(db);
    store.add(measurementAt(kT0, 1));
    store.add(cellsAt(kT0 + 100, 1, 3700));
    // The journal's tables come from the same schema functions that packlog offers, so their
    // definitions match what the check expects. They have to exist here because one planted case
    // drops the energy table and puts another in its place.
    RawDatabase(db).execute(schema::journalCreateSql() + schema::unitMemberTableSql());
}

std::string openError(const std::string& db)
{
    // The store lives only inside the lambda, so a file that opens without error is closed again
    // before the result is returned.
    return errorOf([&] { AnswerStore store(db, atT0()); });
}

std::string exportError(const std::string& db)
{
    // The exported text is thrown away; only whether the export was refused matters, and with
    // which message.
    return errorOf([&] {
        std::ostringstream out;
        exportCsv(db, {.resolution = Resolution::Raw}, out);
    });
}

// Gives each test a genuine file of its own in a temporary folder. SetUp runs after the members
// are built, so db already names a path when the file is made.
class ForeignSchema : public ::testing::Test {
protected:
    void SetUp() override { makeGenuine(db); }
    // The connection is a temporary that ends with this statement, so the planted objects are in
    // the file before the test opens it another way.
    void plant(const std::string& sql) { RawDatabase(db).execute(sql); }

    // Must be declared before db, whose initializer asks it for a path.
    TempFolder folder;
    std::string db = folder.file("packlog.sqlite");
};

struct Planted {
    // Shown as the trace of a failing case.
    const char* what;
    std::string sql;
    std::string refusal; // after "cannot open: "
};

// The trigger case must stay first, because two tests below take it by index and count the rows of
// its table "stolen". The CHECK case cuts the closing parenthesis off kDayColumns and appends ",
// CHECK (0))", so that text has to end in its parenthesis; the result has the right columns and
// refuses every row. The name answer_20261399 has eight digits but month 13 and day 99. The
// endless views have to be refused from their definitions, as reading them to the end would never
// finish.
const Planted kPlanted[] = {
    {"a trigger that copies each answer away",
     "CREATE TABLE stolen (key, telegram); CREATE TRIGGER copy AFTER INSERT ON " + kDayTable +
         " BEGIN INSERT INTO stolen VALUES (new.key, new.telegram); END;",
     "trigger \"copy\" on table \"" + kDayTable + "\" is not packlog's"},
    {"a trigger on a table packlog never touches", "CREATE TABLE notes (x); CREATE TRIGGER t AFTER INSERT ON notes BEGIN SELECT 1; END;",
     "trigger \"t\" on table \"notes\" is not packlog's"},
    {"an endless view in place of the 1-minute tier",
     "DROP TABLE aggregate_1m; CREATE VIEW aggregate_1m AS " + kEndless +
         " AS unit, x AS start_ms, 1 AS answers FROM n;",
     "view \"aggregate_1m\" stands where packlog keeps a table"},
    {"an endless view in place of packlog's view over the days",
     "DROP VIEW answer; CREATE VIEW answer AS " + kEndless + " AS key FROM n;",
     "view \"answer\" is not as packlog makes it: its definition differs"},
    {"a view named like a day's table", "CREATE VIEW answer_20261218 AS SELECT * FROM " + kDayTable + ";",
     "view \"answer_20261218\" stands where packlog keeps a table"},
    {"a day's table with other columns", "CREATE TABLE answer_20261218 (key INTEGER PRIMARY KEY, telegram BLOB);",
     "table \"answer_20261218\" is not as packlog makes it: its definition differs"},
    {"a day's table that drops every row", "CREATE TABLE answer_20261218 " + kDayColumns.substr(0, kDayColumns.size() - 1) + ", CHECK (0));",
     "table \"answer_20261218\" is not as packlog makes it: its definition differs"},
    {"a day's table in capitals", "CREATE TABLE ANSWER_20261218 " + kDayColumns + ";",
     "table \"ANSWER_20261218\" takes the name of packlog's table \"answer_20261218\" in other letters"},
    {"a table named like a day's that names no day", "CREATE TABLE answer_20261399 " + kDayColumns + ";",
     "table \"answer_20261399\" is named like a day's table of packlog's but names no day"},
    {"a unique index that makes packlog's inserts drop rows", "CREATE UNIQUE INDEX one_each ON " + kDayTable + " (telegram);",
     "index \"one_each\" on table \"" + kDayTable + "\" is not packlog's"},
    {"a view of someone else's", "CREATE VIEW mine AS SELECT 1;", "view \"mine\" is not packlog's"},
    {"a journal table with other columns", "DROP TABLE energy; CREATE TABLE energy (unit INTEGER PRIMARY KEY);",
     "table \"energy\" is not as packlog makes it: its definition differs"},
    {"a tier's table missing", "DROP TABLE aggregate_15m_recent;", "table \"aggregate_15m_recent\" is missing"},
};

TEST(ForeignSchemaCases, packlogAndItsExportRefuseEachPlantedObjectAtOpeningByName)
{
    for (const Planted& planted : kPlanted) {
        SCOPED_TRACE(planted.what);
        // A new file for each case, so that an object planted earlier cannot cause the refusal
        // expected of a later one.
        TempFolder folder;
        const std::string db = folder.file("packlog.sqlite");
        makeGenuine(db);
        RawDatabase(db).execute(planted.sql);
        const std::string refusal = "Database \"" + db + "\": cannot open: " + planted.refusal;
        EXPECT_THAT(openError(db), HasSubstr(refusal));
        // Runs on the same file after the store was refused, so it also needs that refusal to have
        // left the planted object in place.
        EXPECT_THAT(exportError(db), HasSubstr(refusal));
    }
}

TEST_F(ForeignSchema, aRefusedFileIsLeftAsItWasAndItsTriggerNeverRan)
{
    plant(kPlanted[0].sql);
    // Taken after planting, so the comparison below covers the planted table and trigger as well
    // as packlog's own objects.
    const std::string schemaBefore = RawDatabase(db).text("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_THAT(openError(db), HasSubstr("is not packlog's"));
    RawDatabase raw(db);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM stolen"), 0);
    EXPECT_EQ(raw.text("SELECT group_concat(sql, ';') FROM sqlite_master"), schemaBefore);
    // SQLite records write-ahead logging in the file itself, so a new connection would report
    // "wal" had the refused opening already switched the mode.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
}

TEST_F(ForeignSchema, aTriggerInTheFileNeverRunsOnPacklogsConnections)
{
    plant(kPlanted[0].sql);
    // Opened below the level of AnswerStore, which would refuse this file before any insert could
    // show whether the trigger runs.
    sqlite::Connection connection(db, sqlite::Connection::Mode::ReadWriteCreate);
    // The values do not matter: an insert into the day's table is what fires the trigger, and it
    // would leave one row in "stolen".
    connection.execute("INSERT INTO " + kDayTable + " (key, telegram) VALUES (1, x'00')");
    EXPECT_EQ(connection.queryInteger("SELECT count(*) FROM stolen"), 0);
    EXPECT_EQ(connection.queryInteger("PRAGMA trusted_schema"), 0);
    // Defensive: SQLite's own tables of the schema cannot be written, even when asked to.
    connection.execute("PRAGMA writable_schema = ON");
    EXPECT_THAT(errorOf([&] { connection.execute("DELETE FROM sqlite_master WHERE name = 'copy'"); }),
                HasSubstr("Database \"" + db + "\": cannot write: "));
}

TEST_F(ForeignSchema, whatPacklogNeverTouchesAndADayDroppedByHandStay)
{
    // The counterpart of the refusals above. A plain table with an index is accepted where a
    // trigger on such a table is not, ANALYZE adds a statistics table of SQLite's own, and a day's
    // table may be missing although a tier's table may not.
    plant("CREATE TABLE notes (x TEXT); CREATE INDEX notes_by_x ON notes (x); ANALYZE; DROP TABLE " + kDayTable + ";");
    EXPECT_EQ(openError(db), "no error");
    EXPECT_EQ(exportError(db), "no error");
}

// Checked before the conversion (nothing of someone else's runs during it) and after it, within
// its transaction: a refused file keeps its old layout.
TEST(ForeignSchemaOlderLayout, anOlderLayoutWithObjectsOfSomeoneElsesIsNotConverted)
{
    const Planted cases[] = {
        {"a trigger", "CREATE TABLE stolen (key); CREATE TRIGGER copy AFTER INSERT ON aggregate_1m BEGIN INSERT INTO stolen VALUES (1); END;",
         "trigger \"copy\" on table \"aggregate_1m\" is not packlog's"},
        {"an index that the conversion keeps", "CREATE UNIQUE INDEX one_each ON aggregate_15m (answers);",
         "index \"one_each\" on table \"aggregate_15m\" is not packlog's"},
    };
    for (const Planted& planted : cases) {
        SCOPED_TRACE(planted.what);
        TempFolder folder;
        const std::string db = folder.file("packlog.sqlite");
        std::filesystem::copy_file(LAYOUT_V3_FIXTURE, db);
        RawDatabase(db).execute(planted.sql);
        EXPECT_THAT(openError(db), HasSubstr("cannot open: " + planted.refusal));
        RawDatabase raw(db);
        EXPECT_EQ(raw.integer("PRAGMA user_version"), 3);
        // In the current layout "answer" is a view over the days' tables, so finding it still a
        // table shows that the raw tier was not split.
        EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'answer' AND type = 'table'"), 1);
    }
}

// A statement that runs away is ended by the step limit, and so is one asked to stop.
TEST(StepLimit, aStatementThatRunsAwayOrIsAskedToStopEndsWithTheFileNamed)
{
    TempFolder folder;
    const std::string db = folder.file("limited.sqlite");
    // Declared outside the loop because each connection is handed its address and must not outlive
    // it.
    std::atomic<bool> stop {false};
    struct Case {
        const char* what;
        bool stopRequested;
        std::string reason;
    };
    const Case cases[] = {
        {"too long", false, "cannot read: a statement ran longer than 200 ms without a row and was ended"},
        {"stop", true, "cannot read: stopped on request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the query starts, so the stop case does not depend on timing.
        stop = c.stopRequested;
        sqlite::Connection connection(db, sqlite::Connection::Mode::ReadWriteCreate);
        connection.limitSteps({200ms, &stop});
        // kEndless ends in "SELECT x", and the rest is added here. The offset makes SQLite pass
        // over 1,000,000,000,000 rows before it may return the first one, so the statement is
        // still without a row when the 200 ms are over.
        EXPECT_THAT(errorOf([&] { connection.queryInteger(kEndless + " FROM n LIMIT 1 OFFSET 1000000000000"); }),
                    HasSubstr("Database \"" + db + "\": " + c.reason));
        // The next statement runs as usual.
        stop = false;
        // The limit is still set on this connection, so this also shows that ending one statement
        // does not spoil the connection for the next.
        EXPECT_EQ(connection.queryInteger("SELECT 7"), 7);
    }
}

} // namespace
} // namespace zelk::packlog
