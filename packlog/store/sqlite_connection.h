#pragma once
// A thin owner of SQLite's C handles for the store's own use: a connection that closes itself,
// statements that finalize themselves, and errors that name the database file. Not thread-safe:
// each user keeps its connection to one thread at a time.

#include "packlog/store/store_error.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::packlog::sqlite {

class Connection;

// What ends a statement early, checked while SQLite works: a step (the wait for the next row, or
// the whole of a statement without rows) that runs longer than longestStep, and a request to
// stop when stopRequested is given and becomes true.
struct StepLimit {
    std::chrono::milliseconds longestStep;
    const std::atomic<bool>* stopRequested = nullptr;
};

// The longest step packlog's readers allow. A query over packlog's own tables reads each row a
// few times at most; the slowest legitimate step is a count that reads a whole tier, at worst
// ten years of 15-minute rows of 16 units (about 2 GB), some two minutes from an SD card that
// reads 20 MB/s. A step beyond this is a query that does not end (a file changed by hand), not
// a slow disk.
inline constexpr std::chrono::milliseconds kLongestStep = std::chrono::minutes(5);

// StoreError for a name that cannot be a database: empty, or a folder. Opens nothing.
void checkDatabaseName(const std::string& path);

class Statement {
public:
    // doing names the work in an error ("read", "open").
    Statement(Connection& connection, std::string_view sql, std::string_view doing = "read");
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binders take 1-based parameter indexes, as SQLite does.
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind(int index, std::span<const std::uint8_t> blob);
    void bind(int index, std::string_view text);
    void bindNull(int index);
    template <typename T>
    void bind(int index, const std::optional<T>& value)
    {
        if (value)
            bind(index, *value);
        else
            bindNull(index);
    }

    // Moves to the next row: true while there is one; StoreError on failure.
    bool step();
    // Ready for the next run with new bindings.
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::span<const std::uint8_t> blob(int column) const;
    std::string text(int column) const;

private:
    Connection& connection_;
    sqlite3_stmt* statement_ = nullptr;
};

class Connection {
public:
    enum class Mode { ReadWriteCreate, ReadOnly };

    // Opens path with SQLite's defensive settings: the file's schema is not trusted (its views
    // and triggers may call no function with side effects), triggers never run (packlog makes
    // none, so one in the file is someone else's) and nothing may write SQLite's own tables of
    // the schema directly. StoreError naming path when SQLite cannot open it, with the system's
    // reason where SQLite has one (a missing folder, no permission) and a plain word for a folder.
    Connection(std::string path, Mode mode);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs statements that return no rows; doing names the work in an error ("write", "open").
    void execute(std::string_view sql, std::string_view doing = "write");
    // The first column of the first row of a query, as an integer; 0 when there is no row.
    std::int64_t queryInteger(std::string_view sql, std::string_view doing = "read");

    // The same as text.
    std::string queryText(std::string_view sql, std::string_view doing = "read");

    // From now on, every statement on this connection ends with a StoreError when limit says so
    // (reason: stepLimitReason()).
    void limitSteps(StepLimit limit);
    // Why the latest statement was ended by the step limit; empty when it was not.
    const std::string& stepLimitReason() const { return stepLimitReason_; }

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

    // StoreError naming the file, the work that failed ("cannot write") and SQLite's latest
    // message, with the system's reason where it has one.
    [[noreturn]] void fail(std::string_view doing) const;

private:
    friend class Statement;
    // Notes the start of a step, for the step limit.
    void stepStarting();
    // SQLite's progress handler: non-zero ends the running statement.
    static int checkStep(void* connection);

    std::string path_;
    sqlite3* db_ = nullptr;
    std::optional<StepLimit> limit_;
    std::chrono::steady_clock::time_point stepStartedAt_ {};
    std::string stepLimitReason_;
};

} // namespace zelk::packlog::sqlite
