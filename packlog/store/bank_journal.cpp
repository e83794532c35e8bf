/*
 * Keeps events, energy totals and unit members in the database file through two connections: one
 * for writing, one for queries. Callers only change an in-memory batch under the writer's queue;
 * the writer thread takes that batch, writes it in one transaction and, when that throws, puts it
 * back in front of what came meanwhile. The same thread deletes old events after its wake-ups.
 * Opening does its own reads and writes on the writing connection first, so the thread must start
 * last.
 */
#include "packlog/store/bank_journal.h"

#include "packlog/readings/time_text.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <algorithm>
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
    // A kind whose stored name is not known reads as State, so one odd row does not fail a whole
    // query.
    return {row.integer(0), static_cast<int>(row.integer(1)),
            eventKindNamed(row.text(2)).value_or(EventKind::State), row.text(3), row.text(4)};
}

} // namespace

BankJournal::BankJournal(std::string path, JournalOptions options)
    : path_(std::move(path)), options_(std::move(options)),
      // Woken by every piece of work, and at least once per prune interval.
      writerThread_(writerHooks(), {std::chrono::duration_cast<std::chrono::milliseconds>(kPruneEvery), kRetryAfter})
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
    // Opened after createTables(), since a read-only connection could not make the tables its
    // queries need.
    reader_ = std::make_unique<sqlite::Connection>(path_, sqlite::Connection::Mode::ReadOnly);
    reader_->execute("PRAGMA busy_timeout = 5000", "open");
    reader_->limitSteps({sqlite::kLongestStep});
    // From here writer_ and lastPrune_ belong to the writer thread; until now the opening used
    // them without a lock.
    writerThread_.start();
}

BankJournal::~BankJournal()
{
    // The last commit still needs writer_, so the thread ends before any member is destroyed.
    writerThread_.stop();
}

BankJournal::Writer::Hooks BankJournal::writerHooks()
{
    Writer::Hooks hooks;
    hooks.commit = [this](const Pending& work) {
        commit(work);
        // Failure leaves commit() as an exception, so reaching this line means the work is in the
        // file.
        return true;
    };
    hooks.afterCommit = [this](const Pending&, bool, bool) {
        // Measured on the steady clock, so setting the wall clock neither hurries nor delays a
        // prune.
        if (std::chrono::steady_clock::now() - lastPrune_ >= kPruneEvery)
            prune();
    };
    hooks.putBack = [](Writer::Queue& queue, Pending&& work) {
        // Back in front of what came meanwhile, so the events stay in order and newer energy
        // totals win.
        Pending& pending = queue.pending;
        work.events.insert(work.events.end(), pending.events.begin(), pending.events.end());
        pending.events = std::move(work.events);
        pending.members.merge(work.members);
        // merge() leaves keys already present alone: if unit 3 has 500 J queued since and the
        // failed work held 400 J, 500 stays; a unit found only in the failed work is taken back.
        pending.energy.merge(work.energy);
        pending.energyAt = std::max(pending.energyAt, work.energyAt);
        // The queue's own count, queued, is not raised again: this work was counted there when it
        // was first queued.
        pending.pieces += work.pieces;
    };
    // Copied while the constructor is still initialising members, so options_ must stay declared
    // before writerThread_.
    hooks.onError = options_.onError;
    return hooks;
}

void BankJournal::createTables()
{
    writer_->execute("BEGIN IMMEDIATE", "open");
    try {
        writer_->execute(schema::journalCreateSql(), "open");
        // Made and filled in the one transaction: a table left empty by a crash in between would
        // count as present at the next opening and never be filled.
        if (writer_->queryInteger(schema::memberTableCountSql(), "open") == 0) {
            // A unit with stored answers has answered: an older database's units are members.
            writer_->execute(schema::unitMemberTableSql() + schema::fillMembersSql(), "open");
        }
        writer_->execute("COMMIT", "open");
    } catch (...) {
        // The result is ignored: SQLite may have rolled back by itself already, and the first
        // error is the one to pass on.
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

void BankJournal::queue(const std::function<void(Pending& pending)>& change)
{
    writerThread_.update(
        [&](Writer::Queue& queue) {
            change(queue.pending);
            ++queue.pending.pieces;
            ++queue.queued;
        },
        true);
}

void BankJournal::record(const std::vector<Event>& events)
{
    // An empty call would otherwise count as a piece and wake the writer for nothing.
    if (events.empty())
        return;
    queue([&](Pending& pending) { pending.events.insert(pending.events.end(), events.begin(), events.end()); });
}

void BankJournal::addMember(int unit)
{
    queue([&](Pending& pending) { pending.members.insert(unit); });
}

void BankJournal::saveEnergy(const std::map<int, EnergyTotals>& totals, TimeMs at)
{
    // Totals still waiting for the same unit are overwritten, so several saves before a commit
    // write one row per unit.
    queue([&](Pending& pending) {
        for (const auto& [unit, energy] : totals)
            pending.energy[unit] = energy;
        pending.energyAt = at;
    });
}

void BankJournal::flush()
{
    writerThread_.flush();
}

void BankJournal::commit(const Pending& work)
{
    // Takes the write lock at the start, so any wait for the answer store's writer happens here
    // and not halfway through the rows.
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
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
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
}

void BankJournal::prune()
{
    // Set before anything can return or fail, so a skipped or failed prune also waits the full
    // interval.
    lastPrune_ = std::chrono::steady_clock::now();
    if (!options_.keepDays)
        return;
    const auto time = pruneTime();
    if (!time)
        return;
    try {
        sqlite::Statement remove(*writer_, schema::pruneEventsSql(), "write");
        // Multiplied as TimeMs, not int: 25 days are 2,160,000,000 ms, already beyond a 32-bit
        // int.
        remove.bind(1, std::int64_t {*time - *options_.keepDays * kMsPerDay});
        remove.bind(2, std::int64_t {kPruneBatchEvents});
        for (;;) {
            remove.step();
            remove.reset();
            // A batch that is not full was the last: 4,500 old events go as 2,000, 2,000 and 500.
            // Each delete commits by itself, as no transaction is open around the loop.
            if (sqlite3_changes64(writer_->handle()) < kPruneBatchEvents)
                break;
            std::this_thread::sleep_for(kPrunePause);
        }
    } catch (const StoreError& error) {
        // Reported and not thrown on, so a failed prune neither stops the opening nor reaches the
        // writer thread's loop.
        writerThread_.report(error.what());
    }
}

std::vector<Event> BankJournal::events(const EventQuery& query) const
{
    // Callers share the one reader connection, so the lock is held until the last row is read; the
    // statement, declared later, is finished before the lock is released.
    std::lock_guard lock(readMutex_);
    sqlite::Statement rows(*reader_, schema::eventsSql());
    // Without a start, the smallest TimeMs lets every stored time through.
    rows.bind(1, std::int64_t {query.since.value_or(std::numeric_limits<TimeMs>::min())});
    if (query.unit)
        rows.bind(2, std::int64_t {*query.unit});
    else
        rows.bindNull(2);
    rows.bind(3, std::int64_t {query.limit});
    rows.bind(4, std::int64_t {static_cast<int>(query.category)});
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
