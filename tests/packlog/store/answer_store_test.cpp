/*
 * Drives AnswerStore against real SQLite files in a temporary folder and looks at the result
 * through a second connection, the history reader or the CSV export. Answers go in by append(),
 * wait in a queue and reach the file on flush() or after the commit period; what a failed commit
 * leaves queued is tried again. The second connection also causes the trouble: it holds the write
 * lock or renames a table. The later tests turn to files that cannot be opened and files that
 * vanish while in use.
 */
#include "packlog/store/answer_store.h"
#include "packlog/store/csv_export.h"
#include "packlog/store/history.h"
#include "packlog/store/schema.h"

#include "telegram/hex.h"
#include "tests/packlog/store/store_fixture.h"
#include "tests/support/eventually.h"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using ::testing::HasSubstr;

class AnswerStoreTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string db = folder.file("packlog.sqlite");
};

TEST_F(AnswerStoreTest, storesEachAnswerAsItsTelegramAlone)
{
    const CheckedAnswer measurement = measurementAt(kT0 + 1, 3, {3712, -3.4, -12.5, 40.1, 55.5, 98.0});
    const CheckedAnswer cells = cellsAt(kT0 + 2, 3, 3650);
    const CheckedAnswer identity = answerOf(moduleOf(4), kT0 + 3, Command::Identity);
    {
        // The inner scope closes the store before the file is looked at, so what is read below is
        // what a finished run leaves behind.
        AnswerStore store(db, {.storeEvery = {}});
        store.append(measurement);
        store.append(cells);
        store.append(identity);
        store.flush();
        EXPECT_EQ(store.counts().rowsCommitted, 3u);
    }
    // In the column list further down, hidden 2 is SQLite's mark for a virtual generated column,
    // computed when it is read, and 0 the mark for an ordinary column that takes room in the file.
    RawDatabase raw(db);
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // The layout version appears again in badPathsNameTheFileAndTheReason, in the message about a
    // newer layout; a change of layout has to touch both.
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 4);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 3);
    // The three answers differ in command, 4 for the measurement, 1 for the identity and 33 for
    // the cells, so each of these queries meets a single row.
    EXPECT_EQ(raw.text("SELECT hex(telegram) FROM answer WHERE command = 4"),
              telegram::toHexText(measurement.telegram));
    EXPECT_EQ(raw.text("SELECT hex(telegram) FROM answer WHERE command = 1"),
              telegram::toHexText(identity.telegram));
    EXPECT_EQ(raw.text("SELECT time_ms || ' ' || unit FROM answer WHERE command = 33"),
              std::to_string(kT0 + 2) + " 3");
    // No decoded copy: the key and the bytes are all that is stored, in the table of the
    // answers' day; time, unit and command are read out of the key.
    EXPECT_EQ(raw.text("SELECT group_concat(name || ':' || hidden) FROM pragma_table_xinfo('" +
                       schema::rawTableName(schema::rawDayOf(kT0)) + "')"),
              "key:0,telegram:0,time_ms:2,unit:2,command:2");

    // Opened again, the same file is taken as it is, not laid out anew.
    AnswerStore again(db, {.storeEvery = {}});
    again.append(measurementAt(kT0 + 4, 3));
    // The store is still open here, and another connection sees committed rows only, so the flush
    // has to come before the count.
    again.flush();
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 4);
}

TEST_F(AnswerStoreTest, commitsPendingAnswersWithoutAFlush)
{
    AnswerStore store(db, {.storeEvery = {}, .commitPeriod = std::chrono::milliseconds(300)});
    RawDatabase raw(db);
    store.append(measurementAt(kT0, 1));
    // The commit period is 0.3 s; waiting much longer keeps this test calm under load.
    ASSERT_TRUE(zelk::testing::eventually([&] { return raw.integer("SELECT count(*) FROM answer") > 0; },
                                    std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << "never committed";
    // The wait ends at the first row seen; the exact count then shows that the one answer was not
    // written twice.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 1);
}

TEST_F(AnswerStoreTest, aLockedDatabaseKeepsTheNewestRowsUntilItCanTakeThem)
{
    std::vector<std::string> errors;
    TimeMs now = kT0; // the aggregates' periods stay open
    AnswerStore store(db, {.storeEvery = {},
                           .maxPendingRows = 3,
                           .clock = [&] { return now; },
                           .onError = [&](const std::string& message) { errors.push_back(message); }});
    RawDatabase blocker(db);
    // BEGIN IMMEDIATE takes the write lock at once, not at the first write, so every commit the
    // store tries from here on is refused until the COMMIT below.
    blocker.execute("BEGIN IMMEDIATE");
    // Five answers meet a queue of three: those at +0 and +1 are dropped, those at +2, +3 and +4
    // stay.
    for (int i = 0; i < 5; ++i)
        store.append(measurementAt(kT0 + i, 1));
    // The writer waits its busy time-out for the lock, then gives up on this commit.
    try {
        store.flush();
        ADD_FAILURE() << "flush succeeded against a locked database";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr(db));
        EXPECT_THAT(error.what(), HasSubstr("locked"));
    }
    blocker.execute("COMMIT");
    // Nothing is appended again: this flush writes the rows the failed one left in the queue.
    store.flush();
    // The error once; the drops counted and said, however often the writer tried.
    ASSERT_EQ(errors.size(), 2u);
    // The two messages are searched as one string, so the test does not depend on which of them
    // was told first.
    EXPECT_THAT(errors[0] + errors[1], HasSubstr("locked"));
    EXPECT_THAT(errors[0] + errors[1], HasSubstr("2 answers dropped, the oldest first"));
    // Beyond maxPendingRows the oldest went.
    EXPECT_EQ(blocker.text("SELECT group_concat(time_ms - " + std::to_string(kT0) +
                           ") FROM (SELECT time_ms FROM answer ORDER BY time_ms)"),
              "2,3,4");
    // The counts add up to the five answers appended: two dropped and three committed.
    EXPECT_EQ(store.counts().rowsDropped, 2u);
    EXPECT_EQ(store.counts().rowsCommitted, 3u);
}

// Each UTC day's answers go into a table of that day's own, made with the day's first commit.
// A commit that fails after making one (here: the minute's row has nowhere to go) takes the
// table back with it, and the next commit makes it again. Readers see the days as one tier:
// the history and the export read across the midnight, the export's cells from the day before.
TEST_F(AnswerStoreTest, eachDaysAnswersGoIntoTheirDaysTableAndAreReadAcrossMidnight)
{
    // kT0 is 06:00 UTC, so this midnight comes 18 hours after it.
    const TimeMs midnight = schema::rawDayStart(schema::rawDayOf(kT0) + 1);
    const std::string before = schema::rawTableName(schema::rawDayOf(kT0));
    const std::string after = schema::rawTableName(schema::rawDayOf(midnight));
    TimeMs now = midnight - 10'000;
    std::vector<std::string> errors;
    AnswerStore store(db, {.storeEvery = {},
                           .clock = [&] { return now; },
                           .onError = [&](const std::string& message) { errors.push_back(message); }});
    // Stamped 11 seconds before midnight. The measurement of the next day comes 21 seconds later
    // and has no cell answer nearer to it, so the export has to reach back into this day's table.
    store.append(cellsAt(now - 1000, 1, 3700));
    store.append(measurementAt(now, 1, {.current = 1.0}));
    store.flush();

    RawDatabase raw(db);
    // With the table of minute rows out of the way, the next commit fails although the lock is
    // free and the answer itself could be stored.
    raw.execute("ALTER TABLE aggregate_1m_recent RENAME TO elsewhere");
    now = midnight + 10'000;
    store.append(measurementAt(now, 1, {.current = 2.0})); // ends the minute before midnight
    // The commit makes the new day's table and writes the minute's row in one transaction. Were
    // they apart, the check below would find an empty table for the new day.
    EXPECT_THROW(store.flush(), StoreError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("aggregate_1m_recent"));
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM sqlite_master WHERE name GLOB 'answer_*'"), before);

    raw.execute("ALTER TABLE elsewhere RENAME TO aggregate_1m_recent");
    store.flush();
    // In GLOB, unlike in LIKE, the underscore stands for itself, so the pattern finds the day
    // tables and not the name answer that the other queries read from. The inner ORDER BY puts the
    // days in order before they are joined.
    EXPECT_EQ(raw.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name GLOB 'answer_*' "
                       "ORDER BY name)"),
              before + "," + after);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM " + after), 1);
    EXPECT_EQ(raw.text("SELECT group_concat(time_ms - " + std::to_string(midnight) + ") FROM answer WHERE command = 4"),
              "-10000,10000");

    HistoryReader reader(db);
    const HistorySeries currents =
        reader.history({.unit = 1, .field = "current_a", .since = midnight - 3'600'000, .until = midnight + 3'600'000});
    EXPECT_EQ(currents.v, (std::vector<std::optional<double>> {1.0, 2.0}));
    std::ostringstream csv;
    // The range starts at midnight and takes in the second measurement alone, hence one row, while
    // the cells in it come from before the range.
    EXPECT_EQ(exportCsv(db, {.from = midnight}, csv), 1);
    EXPECT_THAT(csv.str(), HasSubstr(",3700,3701,3702,3703,3704,3705,3706\r\n"));
}

// Who may read the database but not write it is told so at opening, in the system's words, and
// not by a row that never arrives.
TEST(AnswerStoreOpen, aFileThisUserMayOnlyReadIsRefusedAsSuch)
{
    const OtherUser other;
    if (!other.available())
        GTEST_SKIP() << "SKIPPED: running as root and there is no user nobody to test as";
    TempFolder folder;
    const std::string db = folder.file("packlog.sqlite");
    {
        AnswerStore store(db);
        store.append(measurementAt(kT0, 1));
    }
    const std::filesystem::path locked = folder.path() / "locked";
    std::filesystem::create_directory(locked);
    // The folder is the other user's (it may make the side files there); the file is not.
    other.give(folder.path());
    std::filesystem::permissions(db, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read);
    // Root keeps the folder and its full rights, since the other user is shut out anyway. Without
    // root the test runs as the folder's own owner, who is stopped only by taking the owner's
    // rights away too.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    if (!other.isRoot())
        std::filesystem::permissions(locked, std::filesystem::perms::none);
    const std::string inLocked = (locked / "x.sqlite").string();

    // What happened comes back as text and is checked outside the callback. An opening that
    // wrongly succeeds adds an "opened" line, which matches neither of the expected messages.
    const std::string said = other.run([&] {
        std::string outcome;
        for (const std::string& path : {db, inLocked}) {
            try {
                AnswerStore store(path);
                outcome += "opened " + path + "\n";
            } catch (const StoreError& error) {
                outcome += std::string(error.what()) + "\n";
            }
        }
        return outcome;
    });
    // Without rights on it, an owner who is not root could not list this folder either, and a
    // recursive removal would stop there.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    EXPECT_THAT(said, HasSubstr("\"" + db + "\": cannot write: Permission denied"));
    EXPECT_THAT(said, HasSubstr("\"" + inLocked + "\": cannot open: Permission denied"));
}

TEST(AnswerStoreWatch, aDeletedOrReplacedFileEndsTheWritingAndIsToldOnce)
{
    // The first member of each pair is more than a label: it is the word the message must end its
    // "the file was" with.
    const std::pair<const char*, std::function<void(const std::string&)>> cases[] = {
        {"deleted",
         [](const std::string& path) {
             for (const char* suffix : {"", "-wal", "-shm"})
                 std::filesystem::remove(path + suffix);
         }},
        {"replaced",
         [](const std::string& path) {
             // The rename puts another file under the same path, so a check that merely asks
             // whether the path exists would notice nothing.
             std::ofstream(path + ".new") << "another file";
             std::filesystem::rename(path + ".new", path);
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        TempFolder folder;
        const std::string path = folder.file("packlog.sqlite");
        // The mutex and the list are declared before the store and so outlive it, which keeps them
        // valid for a callback made while the store closes. The lock taken at the end comes after
        // the store and is released before the store is destroyed.
        std::mutex mutex;
        std::vector<std::string> lost;
        AnswerStore store(path, {.storeEvery = {},
                                 .clock = [] { return kT0; }, // the aggregates' periods stay open
                                 .onFileLost = [&](const std::string& message) {
                                     std::lock_guard lock(mutex);
                                     lost.push_back(message);
                                 }});
        store.append(measurementAt(kT0, 1));
        store.flush();
        // Shows that the store was taking rows before the change, so the false at the end comes
        // from the lost file.
        EXPECT_TRUE(store.counts().takesRows);
        change(path);
        store.append(measurementAt(kT0 + 1, 1));
        EXPECT_THROW(store.flush(), StoreError);
        // A second round of append and flush: the flush must fail again, yet the loss must not be
        // told a second time.
        store.append(measurementAt(kT0 + 2, 1));
        EXPECT_THROW(store.flush(), StoreError);
        std::lock_guard lock(mutex);
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_THAT(lost[0], HasSubstr("\"" + path + "\": the file was " + std::string(what)));
        EXPECT_FALSE(store.counts().takesRows);
        // The two answers appended after the change are still queued; the first one was committed
        // before it.
        EXPECT_EQ(store.counts().queueRows, 2u);
    }
}

// One way of spoiling a path. The path is made in a fresh folder for each case, and the error must
// hold both the quoted path and the reason.
struct BadPath {
    const char* name;
    std::function<std::string(const TempFolder&)> make; // prepares the path, returns it
    const char* reason;
};

TEST(AnswerStoreOpen, badPathsNameTheFileAndTheReason)
{
    const BadPath cases[] = {
        {"missing folder", [](const TempFolder& f) { return f.file("no/such/folder/x.sqlite"); },
         "No such file or directory"},
        {"a folder", [](const TempFolder& f) { return f.path().string(); }, "it is a folder"},
        {"below a plain file",
         [](const TempFolder& f) {
             std::ofstream(f.file("plain")) << "x";
             return f.file("plain") + "/x.sqlite";
         },
         "Not a directory"},
        {"not a database",
         [](const TempFolder& f) {
             std::ofstream(f.file("notes.txt")) << std::string(4096, 'n');
             return f.file("notes.txt");
         },
         "file is not a database"},
        {"another program's database",
         [](const TempFolder& f) {
             // The temporary connection closes at the end of the statement, so the file is
             // complete and released before the store opens it.
             RawDatabase(f.file("other.sqlite")).execute("CREATE TABLE t (x)");
             return f.file("other.sqlite");
         },
         "tables of another program"},
        {"a newer layout",
         [](const TempFolder& f) {
             // No table is needed for this case: the version number alone must be enough to refuse
             // the file.
             RawDatabase(f.file("newer.sqlite")).execute("PRAGMA user_version = 7");
             return f.file("newer.sqlite");
         },
         "it has layout version 7, this packlog knows version 4; a newer packlog wrote it"},
        {"pages overwritten",
         [](const TempFolder& f) {
             const std::string path = f.file("damaged.sqlite");
             {
                 // Closing the last connection moves the write-ahead log into the main file, so
                 // the scope has to end before that file is overwritten. 3000 answers make it
                 // large enough to reach past the offset used below.
                 AnswerStore store(path, {.storeEvery = {}});
                 for (int i = 0; i < 3000; ++i)
                     store.append(measurementAt(kT0 + i, 1 + i % 16));
             }
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             // With pages of 4096 bytes this skips the first 16 and overwrites the next three. The
             // file header on the first page stays intact, so the file still passes for a database
             // and the damage has to be found by the check.
             file.seekp(16 * 4096); // among the raw tier's pages
             file << std::string(3 * 4096, 'Z');
             return path;
         },
         "damaged, SQLite's quick check finds: "},
    };
    for (const BadPath& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = c.make(folder);
        try {
            // The constructor itself has to refuse the path; no append or flush is needed to bring
            // the error out.
            AnswerStore store(path);
            ADD_FAILURE() << "opened";
        } catch (const StoreError& error) {
            EXPECT_THAT(error.what(), HasSubstr("\"" + path + "\""));
            EXPECT_THAT(error.what(), HasSubstr(c.reason));
        }
    }

    // Readers follow another rule than the store, which makes a missing file: for a reader it is
    // an error.
    TempFolder folder;
    const std::string missing = folder.file("absent.sqlite");
    try {
        HistoryReader reader(missing);
        ADD_FAILURE() << "a reader opened a missing file";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"" + missing + "\""));
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a reader must not create the file";
}

} // namespace
} // namespace zelk::packlog
