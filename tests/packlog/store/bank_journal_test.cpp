// The journal beside the answers, on real SQLite files: members taken from the stored answers
// once, events committed at once and read back as /api/events asks, energy totals and the latest
// flags back at the next opening, pruning only when asked.
#include "packlog/store/answer_store.h"
#include "packlog/store/bank_journal.h"

#include "tests/packlog/store/store_fixture.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using namespace std::chrono_literals;

constexpr TimeMs kMsPerDay = 86'400'000;

// The tests that go on to use a journal first let an AnswerStore make the file and close it, then
// open the journal on it. Reopening the journal on the same path stands for a restart of the
// program.
class BankJournalTest : public ::testing::Test {
protected:
    // Answers of the units given, stored by the answer store as packlog does.
    void storeAnswersOf(std::initializer_list<int> units)
    {
        AnswerStore store(db);
        // The time is derived from the unit, so a unit listed twice is appended twice with the
        // same time and unit.
        for (int unit : units)
            store.append(measurementAt(kT0 + unit, unit));
        store.flush();
    }

    TempFolder folder;
    std::string db = folder.file("packlog.sqlite");
};

Event warning(TimeMs time, int unit, const char* name, const char* change)
{
    return {time, unit, EventKind::Warning, name, change};
}

TEST_F(BankJournalTest, theMembersAreTheUnitsWithStoredAnswersWhenTheTableIsFirstMade)
{
    storeAnswersOf({2, 5, 5});
    {
        BankJournal journal(db);
        // The repeated 5 yields one member. This is the first opening, when there is no member
        // table yet and the stored answers are what it is filled from.
        EXPECT_EQ(journal.start().members, (std::set<int> {2, 5}));
        // Unit 7 has no stored answer, so its return at the next opening proves that addMember
        // wrote it to the file.
        journal.addMember(7);
    }
    // Later answers make no member by themselves: the poller names them as they first answer.
    storeAnswersOf({9});
    BankJournal again(db);
    // Unit 9 is missing although its answer is stored: the member table exists by now and is not
    // filled from the answers again.
    EXPECT_EQ(again.start().members, (std::set<int> {2, 5, 7}));
    EXPECT_TRUE(again.start().energy.empty());
    EXPECT_TRUE(again.start().latestFlagEvents.empty());
}

TEST_F(BankJournalTest, eventsAreCommittedAtOnceAndReadBackOldestFirstByTimeUnitAndLimit)
{
    storeAnswersOf({1});
    BankJournal journal(db);
    // The events are a second apart and mix two units, alarms and link states, so each filter
    // below picks a different subset.
    const std::vector<Event> events {
        warning(kT0 + 1000, 1, "cells_unbalanced", "raised"),
        stateEvent(kT0 + 2000, 2, UnitState::Online),
        {kT0 + 3000, 1, EventKind::Error, "leak_current", "raised"},
        warning(kT0 + 4000, 1, "cells_unbalanced", "cleared"),
        stateEvent(kT0 + 5000, 2, UnitState::Stale),
    };
    journal.record(events);
    // No flush and no stop: another connection sees them within moments.
    RawDatabase raw(db);
    ASSERT_TRUE(zelk::testing::eventually([&] { return raw.integer("SELECT count(*) FROM event") >= 5; }, 20s));
    EXPECT_EQ(raw.text("SELECT group_concat(kind || ' ' || name || ' ' || change, '; ') FROM event WHERE unit = 1"),
              "warning cells_unbalanced raised; error leak_current raised; warning cells_unbalanced cleared");

    struct Case {
        const char* what;
        EventQuery query;
        std::vector<Event> expected;
    };
    // The query's fields are the start, the unit, the limit and the category, in that order. The
    // limit keeps the newest matches, which are then given oldest first. Traced for the three at
    // once: from +1500 on, unit 1 has the events at +3000 and +4000, and a limit of 1 leaves the
    // later, events[3]. Were the limit applied before the unit, it would leave unit 2's event at
    // +5000 and the answer would be empty.
    const Case cases[] = {
        {"all", {}, events},
        {"since a moment, that moment included", {kT0 + 3000, {}, 1000}, {events[2], events[3], events[4]}},
        {"one unit", {{}, 2, 1000}, {events[1], events[4]}},
        {"the newest two, oldest first", {{}, {}, 2}, {events[3], events[4]}},
        {"all three at once", {kT0 + 1500, 1, 1}, {events[3]}},
        {"nothing later", {kT0 + 6000, {}, 1000}, {}},
        {"the alarms alone", {{}, {}, 1000, EventCategory::Alarm}, {events[0], events[2], events[3]}},
        {"the link's alone, the newest of them", {{}, {}, 1, EventCategory::Link}, {events[4]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(journal.events(c.query), c.expected);
    }
}

TEST_F(BankJournalTest, energyTotalsAndEachBitsLatestEventComeBackAtTheNextOpening)
{
    storeAnswersOf({1, 2});
    {
        BankJournal journal(db);
        journal.saveEnergy({{1, {100.5, 200.25}}, {2, {0, 7}}}, kT0);
        // A save replaces the totals of the units it names and leaves the others alone: unit 1
        // comes back with 150.5, not with the sum 251, and unit 2 keeps the 7 from the first save.
        journal.saveEnergy({{1, {150.5, 260.25}}}, kT0 + 60'000);
        journal.record({warning(kT0, 1, "cells_unbalanced", "raised"), warning(kT0 + 1, 1, "cells_unbalanced", "cleared"),
                        warning(kT0 + 2, 1, "cells_unbalanced", "raised"), warning(kT0 + 3, 2, "charge_overcurrent", "raised"),
                        warning(kT0 + 4, 2, "charge_overcurrent", "cleared"), stateEvent(kT0 + 5, 1, UnitState::Online)});
        journal.flush();
    }
    BankJournal again(db);
    const auto& energy = again.start().energy;
    ASSERT_EQ(energy.size(), 2u);
    EXPECT_DOUBLE_EQ(energy.at(1).charged_j, 150.5);
    EXPECT_DOUBLE_EQ(energy.at(1).discharged_j, 260.25);
    EXPECT_DOUBLE_EQ(energy.at(2).discharged_j, 7);
    // One event for each unit and flag name, the last one recorded, even when it is a "cleared".
    // The state event of unit 1 is newer than its warnings but is no flag, so it is left out.
    EXPECT_EQ(again.start().latestFlagEvents,
              (std::vector<Event> {warning(kT0 + 2, 1, "cells_unbalanced", "raised"),
                                   warning(kT0 + 4, 2, "charge_overcurrent", "cleared")}));
}

TEST_F(BankJournalTest, eventsOlderThanKeepDaysArePrunedAndWithoutItNoneEver)
{
    storeAnswersOf({1});
    // The clock handed to the journals below stands 400 days after kT0, so the three events are
    // 400 days, two days and one second old.
    const TimeMs now = kT0 + 400 * kMsPerDay;
    {
        BankJournal journal(db);
        journal.record({warning(kT0, 1, "cells_unbalanced", "raised"),
                        warning(now - 2 * kMsPerDay, 1, "cells_unbalanced", "cleared"),
                        warning(now - 1000, 1, "cells_unbalanced", "raised")});
    }
    RawDatabase raw(db);
    // Each of these journals is a temporary that is opened and closed at once, so opening alone
    // has to do the pruning.
    BankJournal(db, {{}, {}, [now] { return now; }});
    EXPECT_EQ(raw.integer("SELECT count(*) FROM event"), 3) << "kept for ever without --keep-days";
    // Three days keep the event that is two days old and drop the one of 400 days; one day, below,
    // drops the former as well.
    BankJournal(db, {3, {}, [now] { return now; }});
    EXPECT_EQ(raw.integer("SELECT count(*) FROM event"), 2);
    BankJournal(db, {1, {}, [now] { return now; }});
    EXPECT_EQ(raw.text("SELECT time_ms FROM event"), std::to_string(now - 1000));
}

// A commit the file refuses (another writer holds it locked past the busy time-out) keeps its
// events queued, to be committed before those recorded later; the error is told once however
// often the writer tries, and flush() reports it each time.
TEST_F(BankJournalTest, aLockedDatabaseKeepsTheEventsUntilItCanTakeThem)
{
    storeAnswersOf({1});
    // The callback may come from another thread than the one that reads the list, so both sides
    // take this mutex.
    std::mutex told;
    std::vector<std::string> errors;
    BankJournal journal(db, {.onError = [&](const std::string& message) {
                                 std::lock_guard lock(told);
                                 errors.push_back(message);
                             }});
    RawDatabase blocker(db);
    blocker.execute("BEGIN IMMEDIATE");
    journal.record({warning(kT0, 1, "first", "raised")});
    // Two failed attempts for one recorded event: flush() must throw both times, while the
    // callback is allowed a single message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            journal.flush();
            ADD_FAILURE() << "flush succeeded against a locked database";
        } catch (const StoreError& error) {
            EXPECT_NE(std::string(error.what()).find("locked"), std::string::npos) << error.what();
        }
    }
    // Recorded while the first event is still waiting and the lock still held, so the order read
    // back below is the order of the queue.
    journal.record({warning(kT0 + 1, 1, "second", "raised")});
    blocker.execute("COMMIT");
    journal.flush();
    const std::vector<Event> events = journal.events({});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "first");
    EXPECT_EQ(events[1].name, "second");
    std::lock_guard lock(told);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("locked"), std::string::npos) << errors[0];
}

TEST_F(BankJournalTest, aFileThatCannotBeOpenedIsNamed)
{
    try {
        // The folder does not exist, so the constructor has to throw, and its message must name
        // the path.
        BankJournal journal(folder.file("missing/packlog.sqlite"));
        ADD_FAILURE() << "opened";
    } catch (const StoreError& error) {
        EXPECT_NE(std::string(error.what()).find("missing/packlog.sqlite"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace zelk::packlog
