/*
 * Finds the day tables by name in SQLite's own catalogue, picks those a time range meets and joins
 * one SELECT per table into a single statement. RawDays keeps the same sorted list in memory; when
 * it changes, the tables and the view over them change in one execute, and the list follows once
 * that has succeeded.
 */
#include "packlog/store/raw_tier.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <algorithm>
#include <utility>

namespace zelk::packlog {

std::vector<std::int64_t> rawDays(sqlite::Connection& db)
{
    std::vector<std::int64_t> days;
    sqlite::Statement tables(db, schema::rawTableNamesSql());
    // The query matches by prefix alone, so rawTableDay turns away names such as answer_v3, whose
    // tail is not a date.
    while (tables.step())
        if (const auto day = schema::rawTableDay(tables.text(0)))
            days.push_back(*day);
    // The catalogue promises no order, and the binary searches in RawDays need an ascending one.
    std::sort(days.begin(), days.end());
    return days;
}

std::vector<std::string> rawTablesBetween(sqlite::Connection& db, TimeMs from, TimeMs to)
{
    std::vector<std::string> tables;
    const std::int64_t first = schema::rawDayOf(from);
    const std::int64_t last = schema::rawDayOf(to);
    for (const std::int64_t day : rawDays(db))
        if (day >= first && day <= last)
            tables.push_back(schema::rawTableName(day));
    return tables;
}

std::string overRawTables(const std::vector<std::string>& tables,
                          const std::function<std::string(std::string_view table)>& armFor, std::string_view tail)
{
    if (tables.empty())
        return {};
    std::string sql;
    for (const std::string& table : tables)
        sql += (sql.empty() ? "" : " UNION ALL ") + armFor(table);
    return sql + " " + std::string(tail);
}

RawDays::RawDays(sqlite::Connection& db) : db_(db), days_(rawDays(db))
{
}

void RawDays::ensure(std::int64_t day)
{
    const auto at = std::lower_bound(days_.begin(), days_.end(), day);
    if (at != days_.end() && *at == day)
        return;
    std::vector<std::int64_t> days = days_;
    days.insert(days.begin() + (at - days_.begin()), day);
    // The view names its tables one by one, so a new day means a new view. If this throws, days_
    // is still as it was.
    db_.execute(schema::rawTableSql(day) + schema::rawViewSql(days));
    days_ = std::move(days);
}

std::int64_t RawDays::dropBefore(std::int64_t day)
{
    // The first day to keep: with days 10, 11 and 12 and day 12, the tables of 10 and 11 go.
    const auto end = std::lower_bound(days_.begin(), days_.end(), day);
    if (end == days_.begin())
        return 0;
    std::int64_t answers = 0;
    std::vector<std::string> tables;
    for (auto it = days_.begin(); it != end; ++it) {
        tables.push_back(schema::rawTableName(*it));
        answers += db_.queryInteger(schema::countRowsSql(tables.back()), "prune");
    }
    const std::vector<std::int64_t> kept(end, days_.end());
    db_.execute(schema::dropTablesSql(tables) + schema::rawViewSql(kept), "prune");
    days_ = kept;
    return answers;
}

std::optional<std::int64_t> RawDays::oldest() const
{
    return days_.empty() ? std::nullopt : std::optional(days_.front());
}

std::optional<std::int64_t> RawDays::newest() const
{
    return days_.empty() ? std::nullopt : std::optional(days_.back());
}

void RawDays::reload()
{
    days_ = rawDays(db_);
}

} // namespace zelk::packlog
