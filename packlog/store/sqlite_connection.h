#pragma once
// A thin owner of SQLite's C handles for the store's own use: a connection that closes itself,
// statements that finalize themselves, and errors that name the database file. Not thread-safe:
// each user keeps its connection to one thread at a time.

#include "packlog/store/store_error.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::packlog::sqlite {

class Connection;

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

    // Opens path; StoreError naming it when SQLite cannot, with the system's reason where
    // SQLite has one (a missing folder, no permission) and a plain word for a folder.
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

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }

    // StoreError naming the file, the work that failed ("cannot write") and SQLite's latest
    // message, with the system's reason where it has one.
    [[noreturn]] void fail(std::string_view doing) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

} // namespace zelk::packlog::sqlite
