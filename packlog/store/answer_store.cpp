#include "packlog/store/answer_store.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

constexpr TimeMs kMsPerDay = 24LL * 60 * 60 * 1000;
constexpr auto kPruneInterval = std::chrono::hours(1);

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

TimeMs nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

AnswerStore::AnswerStore(std::string path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options))
{
    db_ = std::make_unique<sqlite::Connection>(path_, sqlite::Connection::Mode::ReadWriteCreate);
    openSchema();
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
    return counts_;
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

        const bool written = batch.empty() || commit(batch);
        if (!stopping)
            pruneOnSchedule();

        lock.lock();
        if (written) {
            settled_ += batch.size();
            counts_.rowsCommitted += batch.size();
            counts_.commits += batch.empty() ? 0 : 1;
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
    if (answer.command == Command::Measurement)
        decoded.measurement = decodeMeasurement(answer.telegram);
    else if (answer.command == Command::CellVoltages)
        decoded.cells = decodeCellVoltages(answer.telegram);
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
    }
    if (!repeated && options_.onError)
        options_.onError(message);
}

} // namespace zelk::packlog
