#pragma once
// What packlog keeps of the bank beside the answers, in the same database file: the events
// (warnings and errors raised and cleared, link states), each unit's energy totals, and the
// units that have ever answered (the bank's members). Its own connection and writer thread, so
// the poller never waits for the disk and an event is committed at once, whatever the answer
// store batches. The tables, created when missing:
//
//   CREATE TABLE event (time_ms INTEGER NOT NULL, unit INTEGER NOT NULL, kind TEXT NOT NULL,
//                       name TEXT NOT NULL, change TEXT NOT NULL);   -- kind: warning, error, state
//   CREATE INDEX event_by_time ON event (time_ms);
//   CREATE TABLE energy (unit INTEGER PRIMARY KEY, charged_j REAL NOT NULL,
//                        discharged_j REAL NOT NULL, time_ms INTEGER NOT NULL);
//   CREATE TABLE unit_member (unit INTEGER PRIMARY KEY);
//
// unit_member is filled from the stored answers when it is made, so a database of an older
// packlog knows its members at once.

#include "packlog/insight/energy.h"
#include "packlog/insight/prune_clock.h"
#include "packlog/insight/transitions.h"
#include "packlog/store/store_error.h"
#include "packlog/store/store_writer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelk::packlog {

namespace sqlite {
class Connection;
}

struct JournalOptions {
    // Events older than this many days are deleted at opening and every hour; kept for ever
    // when unset.
    std::optional<int> keepDays {};
    // Told of the writer's errors (a full disk), once per message in a row; on the writer thread.
    std::function<void(const std::string& message)> onError {};
    // Milliseconds since the epoch for pruning; the system clock when empty. Used only when
    // there is no pruneClock.
    std::function<TimeMs()> clock {};
    // The time pruning counts back from, proof against a clock that jumps (the answer store
    // anchors it; prune_clock.h). Outlives the journal.
    PruneClock* pruneClock = nullptr;
};

// Which events a query wants: all, the module's alarms (warnings and errors raised and
// cleared), or the link's (offline, back, unstable).
enum class EventCategory { All, Alarm, Link };

// The events /api/events asks for: from since on, of one unit or all, of one category or all,
// the newest limit of them.
struct EventQuery {
    std::optional<TimeMs> since {};
    std::optional<int> unit {};
    int limit = 1000;
    EventCategory category = EventCategory::All;
};

// What the file held when the journal opened it: what packlog starts from.
struct JournalStart {
    std::set<int> members;
    std::map<int, EnergyTotals> energy;
    // Of each unit's warning and error bits, the latest raised or cleared event.
    std::vector<Event> latestFlagEvents;
};

class BankJournal {
public:
    // Opens the database at path, which the answer store has opened (and so made a database of
    // its layout, with a table answer), creates the journal's tables when missing, reads what
    // start() gives and starts the writer. StoreError naming the file and the reason.
    explicit BankJournal(std::string path, JournalOptions options = {});
    // Commits what is queued (errors go to onError) and stops the writer.
    ~BankJournal();
    BankJournal(const BankJournal&) = delete;
    BankJournal& operator=(const BankJournal&) = delete;

    const JournalStart& start() const { return start_; }

    // Queue for the writer, which commits at once; none of them waits for the disk.
    void record(const std::vector<Event>& events);
    void addMember(int unit);
    // The totals of the units given replace those stored.
    void saveEnergy(const std::map<int, EnergyTotals>& totals, TimeMs at);

    // Returns once everything queued before the call is committed; StoreError with the writer's
    // message when a commit failed meanwhile (what was queued stays queued for a retry).
    void flush();

    // The events the query asks for, oldest first. Safe from any thread.
    std::vector<Event> events(const EventQuery& query) const;

private:
    struct Pending {
        std::vector<Event> events;
        std::set<int> members;
        std::map<int, EnergyTotals> energy;
        TimeMs energyAt = 0;
        std::uint64_t pieces = 0; // calls that queued work: what flush() counts
        std::uint64_t size() const { return pieces; }
    };
    using Writer = StoreWriter<Pending>;

    void createTables();
    void readStart();
    // The writer's hooks: what differs from the answer store's.
    Writer::Hooks writerHooks();
    // Writes work in one transaction; StoreError when it failed.
    void commit(const Pending& work);
    // Runs change on the queue and wakes the writer to commit it.
    void queue(const std::function<void(Pending& pending)>& change);
    // Deletes the events older than keepDays, a few thousand per transaction, so that the
    // answer store's writer never waits long behind it.
    void prune();
    // The time pruning counts back from; nothing while the prune clock waits for a jumped clock.
    std::optional<TimeMs> pruneTime() const;

    std::string path_;
    JournalOptions options_;
    JournalStart start_;
    std::unique_ptr<sqlite::Connection> writer_;  // the writer thread's (and the opening's) alone
    std::chrono::steady_clock::time_point lastPrune_;

    mutable std::mutex readMutex_;
    std::unique_ptr<sqlite::Connection> reader_;

    Writer writerThread_; // last: started once everything above exists
};

} // namespace zelk::packlog
