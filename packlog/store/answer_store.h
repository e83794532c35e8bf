#pragma once
// packlog's database of checked answers (layout in schema.h and the README). The poller appends
// answers; a writer thread of the store's own commits whatever is pending in one transaction at
// least every half second, so the poll timing never waits for the disk. SQLite in WAL mode with
// synchronous=NORMAL: a commit is in the operating system's hands when it returns, so a SIGKILL
// of packlog at any moment loses only rows not yet committed (at most the last second) and never
// leaves a broken database. (A power cut may also lose commits since the last checkpoint, but
// still leaves a sound database; FULL would sync the disk on every commit for that alone.)

#include "packlog/readings/readings.h"
#include "packlog/store/store_error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelk::packlog {

namespace sqlite {
class Connection;
class Statement;
} // namespace sqlite

struct StoreOptions {
    // Longest time an appended answer waits for its commit (plus the commit itself).
    std::chrono::milliseconds commitPeriod {500};
    // Rows older than this many days are deleted at opening and every hour after.
    std::optional<int> keepDays {};
    // Answers kept in memory while the disk refuses them; the oldest go beyond this.
    std::size_t maxPendingRows = 1'000'000;
    // Told of errors met by the writer thread (disk full), once per message in a row, and of
    // answers dropped beyond maxPendingRows (at once, then at most once a minute, and at the end
    // with the count); runs on the writer thread.
    std::function<void(const std::string& message)> onError {};
    // Told once, on the writer thread, that the file at the path was deleted or replaced by
    // another: from then on nothing is written (the rows would be lost with the old file).
    std::function<void(const std::string& message)> onFileLost {};
};

class AnswerStore {
public:
    // Opens or creates the database at path, proves that it can be written and that it passes
    // SQLite's quick check, and starts the writer. StoreError naming the file and the reason for
    // an empty name, a path that cannot be opened, a folder, a file that is not a database, a
    // database of another program or of a newer packlog, a file this user may only read, a
    // damaged file.
    explicit AnswerStore(std::string path, StoreOptions options = {});
    // StoreError for a name that cannot be a database (empty, a folder); opens and creates
    // nothing, so a start can refuse it before anything else is made.
    static void checkPath(const std::string& path);
    // Commits what is pending (errors go to onError) and stops the writer.
    ~AnswerStore();
    AnswerStore(const AnswerStore&) = delete;
    AnswerStore& operator=(const AnswerStore&) = delete;

    // Queues answer for the next commit; never waits for the disk.
    void append(const CheckedAnswer& answer);

    // Returns once every answer appended before the call is committed; StoreError with the
    // writer's message when a commit failed meanwhile (the rows stay queued for a retry).
    void flush();

    // Deletes the rows older than keepDays days before now; returns how many.
    std::int64_t prune(int keepDays, TimeMs now);

    struct Counts {
        std::uint64_t rowsCommitted = 0;
        std::uint64_t commits = 0;
        std::uint64_t rowsDropped = 0; // beyond maxPendingRows while the disk refused them
        std::uint64_t queueRows = 0;   // appended and not yet committed
        std::optional<TimeMs> lastCommit {}; // when a commit last succeeded
        // False while the latest commit failed and once the file is lost.
        bool up = true;
    };
    Counts counts() const;

    const std::string& path() const { return path_; }

private:
    void openSchema();
    // StoreError unless the file can be written and passes SQLite's quick check.
    void checkHealth();
    void writerLoop();
    // True (and onFileLost told once) when the file at path_ is no longer the one opened.
    bool fileLost();
    // Tells onError of the answers dropped since the last time it was told; at most once a
    // minute unless finally is set.
    void reportDrops(bool finally);
    // Writes rows in one transaction; false (and the error reported) when it failed.
    bool commit(const std::deque<CheckedAnswer>& rows);
    void insert(const CheckedAnswer& answer);
    void pruneOnSchedule();
    void reportError(const std::string& message);
    // Under mutex_: keeps the queue within maxPendingRows.
    void dropOldestBeyondLimit();

    std::string path_;
    StoreOptions options_;

    // The connection and its statement: used under dbMutex_ only (the writer, prune()).
    std::mutex dbMutex_;
    std::unique_ptr<sqlite::Connection> db_;
    std::unique_ptr<sqlite::Statement> insert_;
    std::chrono::steady_clock::time_point lastPrune_;
    // The file opened (device and inode), and what became of it; the writer's alone.
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::string lostReason_;
    std::uint64_t dropsTold_ = 0;
    std::chrono::steady_clock::time_point dropsToldAt_ {};

    // What append() and flush() share with the writer, under mutex_.
    mutable std::mutex mutex_;
    std::condition_variable wake_;      // the writer: a flush is wanted or the store stops
    std::condition_variable committed_; // flush(): a commit ended
    std::deque<CheckedAnswer> pending_;
    std::uint64_t appended_ = 0;        // answers appended so far
    std::uint64_t settled_ = 0;         // of those, how many are committed or dropped
    std::uint64_t failures_ = 0;        // commits that failed so far
    std::string lastError_;
    bool flushWanted_ = false;
    bool stopping_ = false;
    Counts counts_;

    std::thread writer_; // last: starts once everything above exists
};

} // namespace zelk::packlog
