#pragma once
// packlog's database of checked answers (layout in schema.h and docs/database.md), in three tiers:
// the newest answer of each unit and command per store period (raw, kept keepRawDays), and the
// minimum, mean and maximum of every stored field over every answer per minute (kept
// keepMinuteDays) and per quarter of an hour (kept keepDays, or for ever). The poller appends
// every answer; the periods are worked out in memory (periods.h), and a writer thread of the
// store's own commits the ended periods in one transaction every commit period, so the poll
// timing never waits for the disk and the disk sees few, full pages (the aggregate rows go to
// their tier's recent rows and are folded into the tier once an hour: schema.h). SQLite in WAL mode with
// synchronous=FULL: a commit is on the disk when it returns, so a SIGKILL of packlog or a power
// cut at any moment loses only what was not yet committed (the answers of the last commit period
// and the periods still open) and never leaves a broken database.

#include "packlog/insight/prune_clock.h"
#include "packlog/readings/readings.h"
#include "packlog/readings/time_text.h"
#include "packlog/store/periods.h"
#include "packlog/store/store_error.h"
#include "packlog/store/store_writer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

namespace sqlite {
class Connection;
class Statement;
} // namespace sqlite
class AggregateWriter;
class RawDays;

inline constexpr TimeMs kMsPerDay = 24LL * 60 * 60 * 1000;

struct StoreOptions {
    // Each unit's answers of one command are stored at most once a period: the newest of it.
    // Zero stores every answer.
    std::chrono::milliseconds storeEvery {10'000};
    // Longest time between two commits of what has ended (plus the commit itself).
    std::chrono::milliseconds commitPeriod {60'000};
    // How long each tier is kept, in days; keepDays unset keeps the 15-minute tier for ever.
    // Pruned at opening and every hour after (by the prune clock), in small transactions so
    // that another writer of the file (the bank journal) never waits long; a prune that failed
    // is tried again at the writer's next wake-up.
    int keepRawDays = 7;
    int keepMinuteDays = 90;
    std::optional<int> keepDays {};
    // Rows kept in memory while the disk refuses them; the oldest go beyond this.
    std::size_t maxPendingRows = 1'000'000;
    // The wall clock: what "now" is for periods that end without a later answer, and for
    // pruning when there is no pruneClock. Tests give a simulated one.
    std::function<TimeMs()> clock = nowMs;
    // The time pruning counts back from, proof against a clock that jumps (prune_clock.h): the
    // store anchors it at opening with the newest time the file holds and looks at it at every
    // wake-up of its writer. Outlives the store; when null, pruning counts back from clock.
    PruneClock* pruneClock = nullptr;
    // Told of errors met by the writer thread (disk full), once per message in a row, and of
    // answers dropped beyond maxPendingRows (at once, then at most once a minute, and at the end
    // with the count); runs on the writer thread.
    std::function<void(const std::string& message)> onError {};
    // Told once, on the writer thread, that the file at the path was deleted or replaced by
    // another: from then on nothing is written (the rows would be lost with the old file).
    std::function<void(const std::string& message)> onFileLost {};
    // Told how a long piece of work at opening goes (the conversion of an older layout).
    std::function<void(const std::string& message)> onProgress {};
    // Told on the writer thread, at once, after each commit that wrote rows: other writes to the
    // same file made in the same moment (the bank journal's) reach the disk with it, rather than
    // making the system write the WAL's last page and SQLite's shared index once more.
    std::function<void()> onCommitted {};
};

class AnswerStore {
public:
    // Opens or creates the database at path (converting a version 1 layout in place), proves
    // that it can be written and that it passes SQLite's quick check, prunes it and starts the
    // writer. StoreError naming the file and the reason for an empty name, a path that cannot be
    // opened, a folder, a file that is not a database, a database of another program or of a
    // newer packlog, a file with objects that are not packlog's (requireOwnSchema), a file this
    // user may only read, a damaged file.
    explicit AnswerStore(std::string path, StoreOptions options = {});
    // StoreError for a name that cannot be a database (empty, a folder); opens and creates
    // nothing, so a start can refuse it before anything else is made.
    static void checkPath(const std::string& path);
    // Ends every open period, commits what is pending (errors go to onError) and stops the
    // writer.
    ~AnswerStore();
    AnswerStore(const AnswerStore&) = delete;
    AnswerStore& operator=(const AnswerStore&) = delete;

    // Takes answer into its periods; never waits for the disk.
    void append(const CheckedAnswer& answer);

    // Returns once the periods ended by now are committed; StoreError with the writer's message
    // when a commit failed meanwhile (the rows stay queued for a retry).
    void flush();

    // Deletes the rows of each tier older than its keeping time before now, a day's table or a
    // slice of each unit's aggregate rows per transaction; returns how many.
    std::int64_t prune(TimeMs now);

    // The newest time the file holds, of an answer or of an aggregate period's start; nothing
    // for a file without either.
    std::optional<TimeMs> newestStoredTime();

    struct Counts {
        std::uint64_t rowsCommitted = 0; // answers committed to the raw tier
        std::uint64_t commits = 0;
        std::uint64_t rowsDropped = 0; // beyond maxPendingRows while the disk refused them
        std::uint64_t queueRows = 0;   // ended and not yet committed, answers and aggregates
        std::optional<TimeMs> lastCommit {}; // when a commit last succeeded
        std::uint64_t clockJumps = 0;        // seen by the prune clock since packlog started
        // False while the latest commit failed and once the file is lost.
        bool takesRows = true;
    };
    Counts counts() const;

    const std::string& path() const { return path_; }

private:
    struct Batch {
        std::deque<CheckedAnswer> answers;
        std::deque<AggregateRow> aggregates;
        std::size_t size() const { return answers.size() + aggregates.size(); }
    };
    using Writer = StoreWriter<Batch>;
    using Queue = Writer::Queue;

    // Opens the file's layout: a new file's made, an older one's converted, and in every case
    // StoreError unless the file then holds packlog's own layout and nothing planted in it.
    void openSchema();
    // Makes the current layout in a file without one, in one transaction.
    void createLayout();
    // StoreError unless the file can be written and passes SQLite's quick check.
    void checkHealth();
    void prepareStatements();
    // The writer's hooks: what differs from the bank journal's.
    Writer::Hooks writerHooks();
    // Under the writer's lock: queues what ended by now (all that is open when now is unset).
    void takeEnded(Queue& queue, std::optional<TimeMs> now);
    // Under the writer's lock: queues rows, keeping the queue within maxPendingRows.
    void enqueue(Queue& queue, Batch&& rows);
    // After each wake-up of the writer: tells of the commit, prunes when due and of drops.
    void afterCommit(const Batch& rows, bool written, bool stopping);
    // True (and onFileLost told once) when the file at path_ is no longer the one opened.
    bool fileLost();
    // Tells onError of the answers dropped since the last time it was told; at most once a
    // minute unless finally is set.
    void reportDrops(bool finally);
    // Writes rows in one transaction, with the fold of the recent aggregate rows into their
    // tiers when it is due; false once the file is lost, StoreError when SQLite fails.
    bool commit(const Batch& rows);
    // True once an hour by the clock (now), and whenever the clock went back.
    bool foldDue(TimeMs now) const;
    // Runs work in one transaction of the writer's connection (doing names it in errors); on
    // failure rolls it back, learns the raw tier's days again and throws on.
    void inTransaction(std::string_view doing, const std::function<void()>& work);
    void insert(const CheckedAnswer& answer);
    // The insert statement of the raw tier's table of day, made (with the table) when missing.
    sqlite::Statement& insertInto(std::int64_t day);
    // Prunes once the prune time has moved on by an hour (or back), and at the next wake-up
    // after a failed prune.
    void pruneOnSchedule();
    // The time pruning counts back from; nothing while the prune clock waits for a jumped clock
    // to keep step.
    std::optional<TimeMs> pruneTime();
    // Deletes the rows of table older than cutoff (start_ms at most cutoff), unit by unit, at
    // most slice milliseconds of each unit's rows per transaction; returns how many.
    std::int64_t pruneAggregates(std::string_view table, TimeMs cutoff, TimeMs slice);

    std::string path_;
    StoreOptions options_;

    // The connection and its statements: used under dbMutex_ only (the writer, prune()).
    std::mutex dbMutex_;
    std::unique_ptr<sqlite::Connection> db_;
    std::unique_ptr<RawDays> rawDays_;
    std::unique_ptr<sqlite::Statement> insertAnswer_; // into the table of insertDay_
    std::int64_t insertDay_ = 0;
    std::unique_ptr<AggregateWriter> aggregates_;
    TimeMs lastPrune_ = 0;     // the prune time the last prune counted back from
    bool pruneFailed_ = false; // tried again at the next wake-up
    TimeMs lastFold_ = 0; // when the recent aggregate rows were last folded into their tiers
    // The file opened (device and inode), and what became of it; the writer's alone.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::string lostReason_;
    std::uint64_t dropsTold_ = 0;
    std::chrono::steady_clock::time_point dropsToldAt_ {};

    // What append() and flush() share with the writer, under the writer's lock.
    NewestPerPeriod newest_;
    std::vector<PeriodFigures> figures_; // per aggregate tier
    Counts counts_;                      // but up and queueRows, which the queue tells

    Writer writer_; // last: started once everything above exists
};

} // namespace zelk::packlog
