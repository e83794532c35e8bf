#pragma once
// The raw tier's tables, one per UTC day (schema.h), as the store's writer and its readers use
// them: which days a file holds, the table an answer goes into, the days pruning drops whole,
// and one statement over the days a range of time meets.

#include "packlog/readings/readings.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

namespace sqlite {
class Connection;
}

// The days whose tables db holds, oldest first.
std::vector<std::int64_t> rawDays(sqlite::Connection& db);

// The tables of the days that may hold answers from `from` to `to`, both included, oldest
// first; none when the range meets no day db holds.
std::vector<std::string> rawTablesBetween(sqlite::Connection& db, TimeMs from, TimeMs to);

// One statement over tables (as rawTablesBetween gives them): the SELECT that armFor makes for
// each table, joined by UNION ALL, then tail (an ORDER BY that SQLite serves by merging the
// tables' own order, a LIMIT). Every arm takes the same numbered parameters. Empty for no table:
// the caller then has no rows to read.
std::string overRawTables(const std::vector<std::string>& tables,
                          const std::function<std::string(std::string_view table)>& armFor, std::string_view tail);

// The days of the raw tier as the store's writer keeps them: what db holds, the table of the
// day each answer goes into made when it is first needed, and the oldest days dropped whole.
// Changes go into the caller's transaction; after a rollback, reload() learns the file's days
// again.
class RawDays {
public:
    explicit RawDays(sqlite::Connection& db);

    // Makes the table of day and the view over every day when the file has none yet.
    void ensure(std::int64_t day);
    // Drops the tables of the days before day and remakes the view; returns how many answers
    // they held.
    std::int64_t dropBefore(std::int64_t day);
    // The oldest and the newest day there is a table of; nothing while there is none.
    std::optional<std::int64_t> oldest() const;
    std::optional<std::int64_t> newest() const;
    // Reads the days from the file again (after a rolled back transaction).
    void reload();

private:
    sqlite::Connection& db_;
    std::vector<std::int64_t> days_; // ascending
};

} // namespace zelk::packlog
