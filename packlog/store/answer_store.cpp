#include "packlog/store/answer_store.h"

#include "packlog/readings/time_text.h"
#include "packlog/store/aggregate_writer.h"
#include "packlog/store/migration.h"
#include "packlog/store/raw_tier.h"
#include "packlog/store/schema.h"
#include "packlog/store/schema_check.h"
#include "packlog/store/sqlite_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

namespace zelk::packlog {
namespace {

constexpr TimeMs kPruneIntervalMs = 60LL * 60 * 1000;
// A prune's transactions: one day's table of the raw tier, or at most this many periods of one
// unit's aggregate rows (about 0.7 MB of 1-minute rows), with a pause between them in which the
// bank journal's writer can take the file. An hour's prune is one of each; a year's takes a
// thousand.
constexpr TimeMs kPruneSlicePeriods = 2000;
constexpr auto kPrunePause = std::chrono::milliseconds(10);
// The unit numbers an aggregate row can have (the raw key keeps eight bits of it).
constexpr int kLastUnitNumber = static_cast<int>(schema::kKeyFieldMask);
// How often the recent aggregate rows are folded into their tiers (schema.h): an hour gives each
// unit a run of sixty 1-minute rows, about four pages, written once.
constexpr TimeMs kFoldIntervalMs = 60LL * 60 * 1000;
constexpr auto kDropReportInterval = std::chrono::minutes(1);

// Tables a database of version 0 may already hold: a bank journal's, made on the same file
// before the store made its own.
bool isJournalOnly(sqlite::Connection& db)
{
    std::string list;
    for (const std::string_view table : schema::kJournalTables)
        list += (list.empty() ? "'" : ", '") + std::string(table) + "'";
    return db.queryInteger("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                           "tbl_name NOT IN (" + list + ")", "open") == 0;
}

} // namespace

AnswerStore::AnswerStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)),
      newest_(options_.storeEvery.count()),
      // A failed commit is tried again at the next commit period (or flush).
      writer_(writerHooks(), {options_.commitPeriod, options_.commitPeriod})
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        figures_.emplace_back(tier.periodMs);
    db_ = std::make_unique<sqlite::Connection>(path_, sqlite::Connection::Mode::ReadWriteCreate);
    openSchema();
    checkHealth();
    // The file as opened: a commit compares the path's file with it, so that a database deleted
    // or replaced under a running logger is noticed rather than written into the void.
    struct stat opened {};
    if (::stat(path_.c_str(), &opened) != 0)
        throw StoreError("Database \"" + path_ + "\": cannot open: " + std::strerror(errno));
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    prepareStatements();
    if (options_.pruneClock)
        options_.pruneClock->anchor(newestStoredTime());
    lastFold_ = options_.clock();
    if (const auto time = pruneTime()) {
        lastPrune_ = *time;
        prune(*time);
    }
    writer_.start();
}

AnswerStore::~AnswerStore()
{
    writer_.stop([this](Queue& queue) { takeEnded(queue, std::nullopt); });
}

AnswerStore::Writer::Hooks AnswerStore::writerHooks()
{
    Writer::Hooks hooks;
    hooks.take = [this](Queue& queue, bool stopping) {
        // Periods end by the clock too: a unit that stops answering has its last one written.
        if (!stopping)
            takeEnded(queue, options_.clock());
        return std::exchange(queue.pending, Batch {});
    };
    hooks.commit = [this](const Batch& rows) { return commit(rows); };
    hooks.afterCommit = [this](const Batch& rows, bool written, bool stopping) { afterCommit(rows, written, stopping); };
    hooks.committed = [this](Queue&, const Batch& rows) {
        counts_.rowsCommitted += rows.answers.size();
        if (rows.size() != 0) {
            ++counts_.commits;
            counts_.lastCommit = nowMs();
        }
    };
    hooks.putBack = [this](Queue& queue, Batch&& failed) {
        // Ahead of the rows ended meanwhile, within maxPendingRows again.
        Batch later = std::exchange(queue.pending, Batch {});
        queue.queued -= failed.size() + later.size();
        enqueue(queue, std::move(failed));
        enqueue(queue, std::move(later));
    };
    hooks.onError = options_.onError;
    return hooks;
}

void AnswerStore::openSchema()
{
    // The first statement reads the file: a file that is not a database fails here.
    const auto version = db_->queryInteger("PRAGMA user_version", "open");
    if (version == 0 && !isJournalOnly(*db_))
        throw StoreError("Database \"" + path_ + "\": cannot open: it holds tables of another program");
    if (version > schema::kVersion)
        throw StoreError("Database \"" + path_ + "\": cannot open: " + schema::newerLayoutReason(version));
    if (version < 0 || (version > 0 && version < schema::kOldestConvertible))
        throw StoreError("Database \"" + path_ + "\": cannot open: it has layout version " +
                         std::to_string(version) + ", which this packlog cannot convert");
    // The file is checked before anything of it changes (its journal mode, below); a converted
    // one again with its new layout (convertToCurrentLayout).
    if (version == schema::kVersion)
        requireOwnSchema(*db_);
    else if (version > 0)
        requireConvertibleSchema(*db_);
    if (version == 0)
        db_->execute("PRAGMA page_size = " + std::to_string(schema::kPageSize), "create");
    // The pragma answers with the mode in force: a file system without shared memory support,
    // for one, keeps the old journal.
    if (const std::string mode = db_->queryText("PRAGMA journal_mode = WAL", "open"); mode != "wal")
        throw StoreError("Database \"" + path_ + "\": cannot open: it cannot be put in WAL mode "
                         "(journal mode stays \"" + mode + "\")");
    // Each commit reaches the disk itself, not only the operating system: with a commit a minute
    // that costs one sync a minute, and a power cut loses no more than a SIGKILL.
    db_->execute("PRAGMA synchronous = FULL", "open");
    // A deleted row's bytes are cleared where the page is written anyway; pages set free by the
    // pruning are not overwritten with zeros (as Debian's SQLite does by default), which would
    // write every pruned page a second time.
    db_->execute("PRAGMA secure_delete = FAST", "open");
    // The writer appends to the end of each unit's run of pages; a small cache holds them.
    db_->execute("PRAGMA cache_size = -1024", "open");
    db_->execute("PRAGMA wal_autocheckpoint = " + std::to_string(schema::kCheckpointPages), "open");
    if (version == 0)
        createLayout();
    else if (version < schema::kVersion)
        convertToCurrentLayout(*db_, static_cast<int>(version), options_.onProgress);
}

void AnswerStore::createLayout()
{
    db_->execute("BEGIN IMMEDIATE", "create");
    try {
        db_->execute(schema::createSql(), "create");
        // A journal's tables made before (and anything planted on them) are checked with the
        // new layout, which is kept only when the whole file is packlog's.
        requireOwnSchema(*db_);
        db_->execute("COMMIT", "create");
    } catch (...) {
        sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void AnswerStore::checkPath(const std::string& path)
{
    sqlite::checkDatabaseName(path);
}

void AnswerStore::checkHealth()
{
    // SQLite opens a file it may not write for reading only, without a word.
    if (sqlite3_db_readonly(db_->handle(), "main") == 1) {
        const int error = ::access(path_.c_str(), W_OK) != 0 ? errno : EACCES;
        throw StoreError("Database \"" + path_ + "\": cannot write: " + std::strerror(error) +
                         " (packlog may only read it)");
    }
    // A real write, so that a file the system will not let grow is refused now, not after the
    // first rows are queued.
    db_->execute("BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(schema::kVersion) + "; COMMIT;", "write");
    std::string verdict = db_->queryText("PRAGMA quick_check(1)", "check");
    if (verdict != "ok") {
        std::replace(verdict.begin(), verdict.end(), '\n', ' ');
        throw StoreError("Database \"" + path_ + "\": damaged, SQLite's quick check finds: " + verdict);
    }
}

void AnswerStore::prepareStatements()
{
    rawDays_ = std::make_unique<RawDays>(*db_);
    aggregates_ = std::make_unique<AggregateWriter>(*db_, AggregateWriter::Destination::Recent);
}

void AnswerStore::append(const CheckedAnswer& answer)
{
    writer_.update(
        [&](Queue& queue) {
            Batch ended;
            newest_.add(answer, ended.answers);
            for (PeriodFigures& tier : figures_)
                tier.add(answer, ended.aggregates);
            if (ended.size() != 0)
                enqueue(queue, std::move(ended));
        },
        false);
}

void AnswerStore::takeEnded(Queue& queue, std::optional<TimeMs> now)
{
    Batch ended;
    newest_.takeEnded(now, ended.answers);
    for (PeriodFigures& tier : figures_)
        tier.takeEnded(now, ended.aggregates);
    if (ended.size() != 0)
        enqueue(queue, std::move(ended));
}

void AnswerStore::enqueue(Queue& queue, Batch&& rows)
{
    queue.queued += rows.size();
    std::move(rows.answers.begin(), rows.answers.end(), std::back_inserter(queue.pending.answers));
    std::move(rows.aggregates.begin(), rows.aggregates.end(), std::back_inserter(queue.pending.aggregates));
    // The oldest answers go first; aggregates come sixty times less often and go last, since
    // they are all that is left of their period's spikes.
    const auto dropFrom = [&](auto& rowsOfKind, std::size_t limit) {
        if (rowsOfKind.size() <= limit)
            return;
        const std::size_t excess = rowsOfKind.size() - limit;
        rowsOfKind.erase(rowsOfKind.begin(), rowsOfKind.begin() + static_cast<std::ptrdiff_t>(excess));
        queue.settled += excess;
        counts_.rowsDropped += excess;
    };
    dropFrom(queue.pending.answers, options_.maxPendingRows);
    dropFrom(queue.pending.aggregates, options_.maxPendingRows);
}

void AnswerStore::flush()
{
    writer_.flush([this](Queue& queue) { takeEnded(queue, options_.clock()); });
}

std::int64_t AnswerStore::prune(TimeMs now)
{
    std::int64_t removed = 0;
    // keepDays bounds every tier: nothing older is kept anywhere.
    const auto within = [&](int days) { return std::min(days, options_.keepDays.value_or(days)); };
    // The raw tier goes by whole days: a day's table once its last answer is older.
    const std::int64_t firstKeptDay = schema::rawDayOf(now - within(options_.keepRawDays) * kMsPerDay);
    for (;;) {
        std::lock_guard lock(dbMutex_);
        const auto oldest = rawDays_->oldest();
        if (!oldest || *oldest >= firstKeptDay)
            break;
        insertAnswer_.reset();
        inTransaction("prune", [&] { removed += rawDays_->dropBefore(*oldest + 1); });
        std::this_thread::sleep_for(kPrunePause);
    }
    // An aggregate goes once its whole period is older than the tier's keeping time.
    const auto pruneTier = [&](const schema::AggregateTier& tier, int days) {
        for (const std::string_view table : {tier.table, tier.recentTable})
            removed += pruneAggregates(table, now - days * kMsPerDay - tier.periodMs, kPruneSlicePeriods * tier.periodMs);
    };
    pruneTier(schema::kMinuteTier, within(options_.keepMinuteDays));
    if (options_.keepDays)
        pruneTier(schema::kQuarterTier, *options_.keepDays);
    return removed;
}

std::int64_t AnswerStore::pruneAggregates(std::string_view table, TimeMs cutoff, TimeMs slice)
{
    std::int64_t removed = 0;
    std::lock_guard lock(dbMutex_);
    sqlite::Statement oldest(*db_, schema::oldestAggregateStartSql(table), "prune");
    sqlite::Statement remove(*db_, schema::deleteAggregatesSql(table), "prune");
    for (int unit = 0; unit <= kLastUnitNumber; ++unit) {
        for (;;) {
            oldest.reset();
            oldest.bind(1, std::int64_t {unit});
            if (!oldest.step() || oldest.isNull(0) || oldest.integer(0) > cutoff)
                break;
            const TimeMs until = std::min(cutoff, oldest.integer(0) + slice - 1);
            oldest.reset();
            inTransaction("prune", [&] {
                remove.reset();
                remove.bind(1, std::int64_t {unit});
                remove.bind(2, until);
                remove.step();
                removed += sqlite3_changes64(db_->handle());
            });
            std::this_thread::sleep_for(kPrunePause);
        }
    }
    return removed;
}

std::optional<TimeMs> AnswerStore::newestStoredTime()
{
    std::lock_guard lock(dbMutex_);
    std::optional<TimeMs> newest;
    const auto consider = [&](sqlite::Statement& query) {
        if (query.step() && !query.isNull(0))
            newest = std::max(newest.value_or(query.integer(0)), query.integer(0));
        query.reset();
    };
    if (const auto day = rawDays_->newest()) {
        sqlite::Statement lastKey(*db_, schema::newestAnswerTimeSql(schema::rawTableName(*day)), "open");
        consider(lastKey);
    }
    for (const schema::AggregateTier& tier : schema::kAggregateTiers) {
        sqlite::Statement recent(*db_, schema::newestAggregateStartSql(tier.recentTable, false), "open");
        consider(recent);
        // The folded rows are clustered by unit: the newest of each unit is one look-up.
        sqlite::Statement folded(*db_, schema::newestAggregateStartSql(tier.table, true), "open");
        for (int unit = 0; unit <= kLastUnitNumber; ++unit) {
            folded.bind(1, std::int64_t {unit});
            consider(folded);
        }
    }
    return newest;
}

void AnswerStore::inTransaction(std::string_view doing, const std::function<void()>& work)
{
    db_->execute("BEGIN IMMEDIATE", doing);
    try {
        work();
        db_->execute("COMMIT", doing);
    } catch (...) {
        sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        // A day's table made or dropped in the transaction is back as it was.
        insertAnswer_.reset();
        rawDays_->reload();
        throw;
    }
}

AnswerStore::Counts AnswerStore::counts() const
{
    Counts counts = writer_.inspect([this](const Queue& queue) {
        Counts now = counts_;
        now.queueRows = queue.queued - queue.settled;
        now.takesRows = queue.lastError.empty();
        return now;
    });
    if (options_.pruneClock)
        counts.clockJumps = options_.pruneClock->jumps();
    return counts;
}

bool AnswerStore::fileLost()
{
    if (!lostReason_.empty())
        return true;
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0)
        lostReason_ = errno == ENOENT ? "the file was deleted" : std::string("the file cannot be seen: ") + std::strerror(errno);
    else if (now.st_dev != device_ || now.st_ino != inode_)
        lostReason_ = "the file was replaced by another";
    if (lostReason_.empty())
        return false;
    lostReason_ = "Database \"" + path_ + "\": " + lostReason_ + " while packlog was writing it; nothing more is written";
    writer_.fail(lostReason_);
    if (options_.onFileLost)
        options_.onFileLost(lostReason_);
    return true;
}

void AnswerStore::reportDrops(bool finally)
{
    const std::uint64_t dropped = writer_.inspect([this](const Queue&) { return counts_.rowsDropped; });
    const auto now = std::chrono::steady_clock::now();
    if (dropped == dropsTold_ || (!finally && dropsTold_ != 0 && now - dropsToldAt_ < kDropReportInterval))
        return;
    const std::uint64_t fresh = dropped - dropsTold_;
    dropsTold_ = dropped;
    dropsToldAt_ = now;
    if (options_.onError)
        options_.onError("Database \"" + path_ + "\": " + std::to_string(fresh) +
                         " answers dropped, the oldest first: the database refuses rows and at most " +
                         std::to_string(options_.maxPendingRows) + " wait in memory (" + std::to_string(dropped) +
                         " dropped in all)");
}

void AnswerStore::afterCommit(const Batch& rows, bool written, bool stopping)
{
    if (written && rows.size() != 0 && options_.onCommitted)
        options_.onCommitted();
    if (!stopping && !fileLost())
        pruneOnSchedule();
    reportDrops(stopping);
}

bool AnswerStore::commit(const Batch& rows)
{
    if (fileLost())
        return false;
    std::lock_guard lock(dbMutex_);
    const TimeMs now = options_.clock();
    const bool fold = foldDue(now);
    inTransaction("write", [&] {
        for (const CheckedAnswer& answer : rows.answers)
            insert(answer);
        for (const AggregateRow& row : rows.aggregates)
            aggregates_->write(row);
        if (fold)
            aggregates_->fold();
    });
    if (fold)
        lastFold_ = now;
    return true;
}

bool AnswerStore::foldDue(TimeMs now) const
{
    // A clock set back folds at once: an hour by it could be a year.
    return now - lastFold_ >= kFoldIntervalMs || now < lastFold_;
}

sqlite::Statement& AnswerStore::insertInto(std::int64_t day)
{
    if (!insertAnswer_ || insertDay_ != day) {
        insertAnswer_.reset();
        rawDays_->ensure(day);
        insertAnswer_ = std::make_unique<sqlite::Statement>(*db_, schema::insertAnswerSql(day), "write");
        insertDay_ = day;
    }
    return *insertAnswer_;
}

void AnswerStore::insert(const CheckedAnswer& answer)
{
    sqlite::Statement& s = insertInto(schema::rawDayOf(answer.time));
    s.reset();
    s.bind(1, schema::answerKey(answer.time, answer.unit, static_cast<int>(answer.command)));
    s.bind(2, std::span<const std::uint8_t>(answer.telegram));
    s.step();
}

void AnswerStore::pruneOnSchedule()
{
    // Asked at every wake-up: the prune clock looks at the wall clock then, so that a jump is
    // told when it happens rather than at the next prune.
    const auto time = pruneTime();
    if (!time || (*time - lastPrune_ < kPruneIntervalMs && *time >= lastPrune_ && !pruneFailed_))
        return;
    lastPrune_ = *time;
    try {
        prune(*time);
        pruneFailed_ = false;
    } catch (const StoreError& error) {
        pruneFailed_ = true;
        writer_.report(error.what());
    }
}

std::optional<TimeMs> AnswerStore::pruneTime()
{
    return options_.pruneClock ? options_.pruneClock->pruneTime() : std::optional<TimeMs>(options_.clock());
}

} // namespace zelk::packlog
