#include "packlog/store/bank_journal.h"

#include "packlog/readings/time_text.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <limits>
#include <thread>
#include <utility>

namespace zelk::packlog {
namespace {

constexpr TimeMs kMsPerDay = 86'400'000;
constexpr auto kPruneEvery = std::chrono::hours(1);
// Events deleted per transaction, and the pause between two, in which the answer store's writer
// can take the file.
constexpr int kPruneBatchEvents = 2000;
constexpr auto kPrunePause = std::chrono::milliseconds(10);
// After a failed commit, the writer tries again this much later.
constexpr auto kRetryAfter = std::chrono::seconds(1);

// The event of a row whose columns are time_ms, unit, kind, name, change.
Event eventOf(const sqlite::Statement& row)
{
    return {row.integer(0), static_cast<int>(row.integer(1)),
            eventKindNamed(row.text(2)).value_or(EventKind::State), row.text(3), row.text(4)};
}

} // namespace

BankJournal::BankJournal(std::string path, JournalOptions options)
    : path_(std::move(path)), options_(std::move(options))
{
    writer_ = std::make_unique<sqlite::Connection>(path_, sqlite::Connection::Mode::ReadWriteCreate);
    // Beside the answer store's writer: wait for its commits rather than fail, and make a
    // commit as durable as its are (safe from a killed process, with no sync of the disk each time).
    // Pages the pruning sets free are not overwritten with zeros (a second write of each).
    writer_->execute("PRAGMA busy_timeout = 5000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -256; "
                     "PRAGMA secure_delete = FAST", "open");
    createTables();
    readStart();
    prune();
    reader_ = std::make_unique<sqlite::Connection>(path_, sqlite::Connection::Mode::ReadOnly);
    reader_->execute("PRAGMA busy_timeout = 5000", "open");
    reader_->limitSteps({sqlite::kLongestStep});
    thread_ = std::thread([this] { writerLoop(); });
}

BankJournal::~BankJournal()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BankJournal::createTables()
{
    writer_->execute("BEGIN IMMEDIATE", "open");
    try {
        writer_->execute(schema::journalCreateSql(), "open");
        if (writer_->queryInteger(schema::memberTableCountSql(), "open") == 0) {
            // A unit with stored answers has answered: an older database's units are members.
            writer_->execute(schema::unitMemberTableSql() + schema::fillMembersSql(), "open");
        }
        writer_->execute("COMMIT", "open");
    } catch (...) {
        sqlite3_exec(writer_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void BankJournal::readStart()
{
    sqlite::Statement members(*writer_, schema::membersSql(), "open");
    while (members.step())
        start_.members.insert(static_cast<int>(members.integer(0)));
    sqlite::Statement energy(*writer_, schema::energySql(), "open");
    while (energy.step())
        start_.energy[static_cast<int>(energy.integer(0))] = {energy.real(1), energy.real(2)};
    sqlite::Statement flags(*writer_, schema::latestFlagEventsSql(), "open");
    while (flags.step())
        start_.latestFlagEvents.push_back(eventOf(flags));
}

void BankJournal::queued()
{
    ++queued_;
    wake_.notify_all();
}

void BankJournal::record(const std::vector<Event>& events)
{
    if (events.empty())
        return;
    std::lock_guard lock(mutex_);
    pending_.events.insert(pending_.events.end(), events.begin(), events.end());
    queued();
}

void BankJournal::addMember(int unit)
{
    std::lock_guard lock(mutex_);
    pending_.members.insert(unit);
    queued();
}

void BankJournal::saveEnergy(const std::map<int, EnergyTotals>& totals, TimeMs at)
{
    std::lock_guard lock(mutex_);
    for (const auto& [unit, energy] : totals)
        pending_.energy[unit] = energy;
    pending_.energyAt = at;
    queued();
}

void BankJournal::flush()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_;
    const std::uint64_t failuresBefore = failures_;
    committed_.wait(lock, [&] { return settled_ >= target || failures_ != failuresBefore; });
    if (settled_ < target)
        throw StoreError(lastError_);
}

void BankJournal::writerLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, kPruneEvery, [this] { return stopping_ || !pending_.empty(); });
        if (std::chrono::steady_clock::now() - lastPrune_ >= kPruneEvery) {
            lock.unlock();
            prune();
            lock.lock();
        }
        if (pending_.empty()) {
            if (stopping_)
                return;
            continue;
        }
        Pending work = std::exchange(pending_, {});
        const std::uint64_t target = queued_;
        lock.unlock();
        const bool written = commit(work);
        lock.lock();
        if (written) {
            settled_ = target;
            lastError_.clear();
        } else {
            // Back in front of what came meanwhile, so the events stay in order and newer
            // energy totals win.
            work.events.insert(work.events.end(), pending_.events.begin(), pending_.events.end());
            pending_.events = std::move(work.events);
            pending_.members.merge(work.members);
            pending_.energy.merge(work.energy);
            pending_.energyAt = std::max(pending_.energyAt, work.energyAt);
            ++failures_;
        }
        committed_.notify_all();
        if (!written) {
            if (stopping_)
                return; // told through onError; a flush before the stop has said so too
            wake_.wait_for(lock, kRetryAfter, [this] { return stopping_; });
        }
    }
}

bool BankJournal::commit(const Pending& work)
{
    try {
        writer_->execute("BEGIN IMMEDIATE", "write");
        try {
            sqlite::Statement event(*writer_, schema::insertEventSql(), "write");
            for (const Event& e : work.events) {
                event.bind(1, std::int64_t {e.time});
                event.bind(2, std::int64_t {e.unit});
                event.bind(3, std::string_view(eventKindName(e.kind)));
                event.bind(4, std::string_view(e.name));
                event.bind(5, std::string_view(e.change));
                event.step();
                event.reset();
            }
            sqlite::Statement member(*writer_, schema::insertMemberSql(), "write");
            for (int unit : work.members) {
                member.bind(1, std::int64_t {unit});
                member.step();
                member.reset();
            }
            sqlite::Statement energy(*writer_, schema::saveEnergySql(), "write");
            for (const auto& [unit, totals] : work.energy) {
                energy.bind(1, std::int64_t {unit});
                energy.bind(2, totals.charged_j);
                energy.bind(3, totals.discharged_j);
                energy.bind(4, std::int64_t {work.energyAt});
                energy.step();
                energy.reset();
            }
            writer_->execute("COMMIT", "write");
        } catch (...) {
            sqlite3_exec(writer_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StoreError& error) {
        reportError(error.what());
        return false;
    }
    lastReported_.clear();
    return true;
}

void BankJournal::prune()
{
    lastPrune_ = std::chrono::steady_clock::now();
    if (!options_.keepDays)
        return;
    const auto time = pruneTime();
    if (!time)
        return;
    try {
        sqlite::Statement remove(*writer_, schema::pruneEventsSql(), "write");
        remove.bind(1, std::int64_t {*time - *options_.keepDays * kMsPerDay});
        remove.bind(2, std::int64_t {kPruneBatchEvents});
        for (;;) {
            remove.step();
            remove.reset();
            if (sqlite3_changes64(writer_->handle()) < kPruneBatchEvents)
                break;
            std::this_thread::sleep_for(kPrunePause);
        }
    } catch (const StoreError& error) {
        reportError(error.what());
    }
}

void BankJournal::reportError(const std::string& message)
{
    {
        std::lock_guard lock(mutex_);
        lastError_ = message;
    }
    if (message == lastReported_)
        return;
    lastReported_ = message;
    if (options_.onError)
        options_.onError(message);
}

std::vector<Event> BankJournal::events(const EventQuery& query) const
{
    std::lock_guard lock(readMutex_);
    sqlite::Statement rows(*reader_, schema::eventsSql());
    rows.bind(1, std::int64_t {query.since.value_or(std::numeric_limits<TimeMs>::min())});
    if (query.unit)
        rows.bind(2, std::int64_t {*query.unit});
    else
        rows.bindNull(2);
    rows.bind(3, std::int64_t {query.limit});
    std::vector<Event> events;
    while (rows.step())
        events.push_back(eventOf(rows));
    return events;
}

std::optional<TimeMs> BankJournal::pruneTime() const
{
    if (options_.pruneClock)
        return options_.pruneClock->pruneTime();
    return options_.clock ? options_.clock() : nowMs();
}

} // namespace zelk::packlog
