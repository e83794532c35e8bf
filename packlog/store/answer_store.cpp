#include "packlog/store/answer_store.h"

#include "packlog/readings/time_text.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::packlog {
namespace {

constexpr TimeMs kMsPerDay = 24LL * 60 * 60 * 1000;
constexpr auto kPruneInterval = std::chrono::hours(1);
constexpr auto kDropReportInterval = std::chrono::minutes(1);

// Parameters 1 to 4 are time, unit, command and telegram; the value columns follow in table
// order.
std::string insertSql()
{
    std::string names = "time_ms, unit, command, telegram";
    std::string marks = "?, ?, ?, ?";
    for (const fields::Field* column : fields::stored()) {
        names += std::string(", ") + std::string(column->name);
        marks += ", ?";
    }
    return "INSERT INTO answer (" + names + ") VALUES (" + marks + ")";
}

constexpr int kFirstValueParameter = 5;

} // namespace

AnswerStore::AnswerStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options))
{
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
    insert_ = std::make_unique<sqlite::Statement>(*db_, insertSql(), "open");
    if (options_.keepDays)
        prune(*options_.keepDays, nowMs());
    lastPrune_ = std::chrono::steady_clock::now();
    writer_ = std::thread([this] { writerLoop(); });
}

AnswerStore::~AnswerStore()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

void AnswerStore::openSchema()
{
    // The first statement reads the file: a file that is not a database fails here.
    const auto version = db_->queryInteger("PRAGMA user_version", "open");
    if (version == 0) {
        if (db_->queryInteger("SELECT count(*) FROM sqlite_master", "open") != 0)
            throw StoreError("Database \"" + path_ +
                             "\": cannot open: it holds tables of another program");
    } else if (version != schema::kVersion) {
        throw StoreError("Database \"" + path_ + "\": cannot open: it has layout version " +
                         std::to_string(version) + ", this packlog knows version " +
                         std::to_string(schema::kVersion));
    }
    // The pragma answers with the mode in force: a file system without shared memory support,
    // for one, keeps the old journal.
    if (const std::string mode = db_->queryText("PRAGMA journal_mode = WAL", "open"); mode != "wal")
        throw StoreError("Database \"" + path_ + "\": cannot open: it cannot be put in WAL mode "
                         "(journal mode stays \"" + mode + "\")");
    db_->execute("PRAGMA synchronous = NORMAL", "open");
    // The writer only appends; a page cache of 512 KiB holds the index pages it touches, where
    // SQLite's default of 2 MiB would be a logger's largest growth over a day.
    db_->execute("PRAGMA cache_size = -512", "open");
    if (version == 0)
        db_->execute(std::string("BEGIN IMMEDIATE;") + schema::createSql() + "COMMIT;", "create");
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

void AnswerStore::append(const CheckedAnswer& answer)
{
    std::lock_guard lock(mutex_);
    pending_.push_back(answer);
    ++appended_;
    dropOldestBeyondLimit();
}

void AnswerStore::dropOldestBeyondLimit()
{
    while (pending_.size() > options_.maxPendingRows) {
        pending_.pop_front();
        ++settled_;
        ++counts_.rowsDropped;
    }
}

void AnswerStore::flush()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t target = appended_;
    const std::uint64_t failuresBefore = failures_;
    flushWanted_ = true;
    wake_.notify_all();
    committed_.wait(lock, [&] { return settled_ >= target || failures_ != failuresBefore; });
    if (settled_ < target)
        throw StoreError(lastError_);
}

std::int64_t AnswerStore::prune(int keepDays, TimeMs now)
{
    std::lock_guard lock(dbMutex_);
    sqlite::Statement remove(*db_, "DELETE FROM answer WHERE time_ms < ?", "prune");
    remove.bind(1, std::int64_t {now - keepDays * kMsPerDay});
    remove.step();
    return sqlite3_changes64(db_->handle());
}

AnswerStore::Counts AnswerStore::counts() const
{
    std::lock_guard lock(mutex_);
    Counts counts = counts_;
    counts.queueRows = appended_ - settled_;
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
    {
        std::lock_guard lock(mutex_);
        lastError_ = lostReason_;
        counts_.up = false;
    }
    if (options_.onFileLost)
        options_.onFileLost(lostReason_);
    return true;
}

void AnswerStore::reportDrops(bool finally)
{
    std::uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        dropped = counts_.rowsDropped;
    }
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

void AnswerStore::writerLoop()
{
    std::unique_lock lock(mutex_);
    auto nextCommit = std::chrono::steady_clock::now() + options_.commitPeriod;
    for (;;) {
        wake_.wait_until(lock, nextCommit, [&] { return flushWanted_ || stopping_; });
        nextCommit = std::chrono::steady_clock::now() + options_.commitPeriod;
        const bool stopping = stopping_;
        flushWanted_ = false;
        std::deque<CheckedAnswer> batch;
        batch.swap(pending_);
        lock.unlock();

        const bool lost = fileLost();
        const bool written = !lost && (batch.empty() || commit(batch));
        if (!stopping && !lost)
            pruneOnSchedule();
        reportDrops(stopping);

        lock.lock();
        if (written) {
            settled_ += batch.size();
            counts_.rowsCommitted += batch.size();
            if (!batch.empty()) {
                ++counts_.commits;
                counts_.lastCommit = nowMs();
            }
        } else if (!stopping) {
            // Keep the rows for the next try, ahead of those appended meanwhile.
            pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()),
                            std::make_move_iterator(batch.end()));
            dropOldestBeyondLimit();
            ++failures_;
        }
        committed_.notify_all();
        if (stopping && pending_.empty())
            return;
    }
}

bool AnswerStore::commit(const std::deque<CheckedAnswer>& rows)
{
    std::lock_guard lock(dbMutex_);
    try {
        db_->execute("BEGIN IMMEDIATE");
        try {
            for (const CheckedAnswer& answer : rows)
                insert(answer);
            db_->execute("COMMIT");
        } catch (...) {
            sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const std::exception& error) {
        // Nothing may leave the writer thread: the rows stay queued and the error is told.
        reportError(error.what());
        return false;
    }
    {
        std::lock_guard state(mutex_);
        lastError_.clear();
        counts_.up = true;
    }
    return true;
}

void AnswerStore::insert(const CheckedAnswer& answer)
{
    sqlite::Statement& s = *insert_;
    s.reset();
    s.bind(1, std::int64_t {answer.time});
    s.bind(2, std::int64_t {answer.unit});
    s.bind(3, std::int64_t {static_cast<int>(answer.command)});
    s.bind(4, std::span<const std::uint8_t>(answer.telegram));
    UnitSnapshot decoded; // this answer's values alone, read out through the field table
    keepValues(decoded, answer.values);
    int parameter = kFirstValueParameter;
    for (const fields::Field* column : fields::stored()) {
        const std::optional<double> value = fields::valueOf(*column, decoded);
        if (!value)
            s.bindNull(parameter);
        else if (column->kind == fields::Kind::Whole)
            s.bind(parameter, static_cast<std::int64_t>(*value));
        else
            s.bind(parameter, *value);
        ++parameter;
    }
    s.step();
}

void AnswerStore::pruneOnSchedule()
{
    if (!options_.keepDays || std::chrono::steady_clock::now() - lastPrune_ < kPruneInterval)
        return;
    lastPrune_ = std::chrono::steady_clock::now();
    try {
        prune(*options_.keepDays, nowMs());
    } catch (const StoreError& error) {
        reportError(error.what());
    }
}

void AnswerStore::reportError(const std::string& message)
{
    bool repeated = false;
    {
        std::lock_guard lock(mutex_);
        repeated = message == lastError_;
        lastError_ = message;
        counts_.up = false;
    }
    if (!repeated && options_.onError)
        options_.onError(message);
}

} // namespace zelk::packlog
