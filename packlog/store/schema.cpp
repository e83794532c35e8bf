#include "packlog/store/schema.h"

#include <chrono>
#include <cstdio>

namespace zelk::packlog::schema {
namespace {

constexpr std::string_view kSuffixes[] = {"_min", "_mean", "_max"};

// The SQL type of a statistic: a whole value's minimum and maximum are whole, its mean is not.
std::string_view typeOf(const fields::Field& field, Statistic statistic)
{
    return field.kind == fields::Kind::Whole && statistic != Statistic::Mean ? "INTEGER" : "REAL";
}

// One line per field: its three columns, as one writes them by hand, so that the statement is
// what `sqlite3 .schema` shows.
std::string statisticColumnLines()
{
    std::string text;
    for (const fields::Field* field : fields::stored()) {
        text += "    ";
        for (const Statistic statistic : kStatistics)
            text += aggregateColumn(*field, statistic) + " " + std::string(typeOf(*field, statistic)) + ", ";
        text.pop_back();
        text += "\n";
    }
    return text;
}

// An aggregate table: the unit, the period's start, the answers and every statistic column, in
// this order in both tables of a tier, so that their rows can be read as one.
std::string aggregateColumnsTableSql(std::string_view table, std::string_view key)
{
    return "CREATE TABLE " + std::string(table) + " (\n"
           "    unit      INTEGER NOT NULL,\n"
           "    start_ms  INTEGER NOT NULL,\n"
           "    answers   INTEGER NOT NULL,\n" +
           statisticColumnLines() +
           "    PRIMARY KEY (" + std::string(key) + ")\n"
           ") WITHOUT ROWID;\n";
}

// A raw table of the given name: the day's, or version 3's single one.
std::string rawColumnsTableSql(std::string_view table)
{
    return "CREATE TABLE " + std::string(table) + " (\n"
           "    key       INTEGER PRIMARY KEY,\n"
           "    telegram  BLOB    NOT NULL,\n"
           "    time_ms   INTEGER GENERATED ALWAYS AS (key >> 16) VIRTUAL,\n"
           "    unit      INTEGER GENERATED ALWAYS AS ((key >> 8) & 255) VIRTUAL,\n"
           "    command   INTEGER GENERATED ALWAYS AS (key & 255) VIRTUAL\n"
           ");\n";
}

constexpr std::string_view kRawTablePrefix = "answer_";

} // namespace

std::string aggregateColumn(const fields::Field& field, Statistic statistic)
{
    return std::string(field.name) + std::string(kSuffixes[static_cast<int>(statistic)]);
}

std::string aggregateTableSql(const AggregateTier& tier)
{
    return aggregateColumnsTableSql(tier.table, "unit, start_ms");
}

std::string recentTableSql(const AggregateTier& tier)
{
    return aggregateColumnsTableSql(tier.recentTable, "start_ms, unit");
}

std::string aggregateRowsSql(const AggregateTier& tier)
{
    return "(SELECT * FROM " + std::string(tier.table) + " UNION ALL SELECT * FROM " + std::string(tier.recentTable) + ")";
}

std::string newerLayoutReason(std::int64_t version)
{
    return "it has layout version " + std::to_string(version) + ", this packlog knows version " +
           std::to_string(kVersion) + "; a newer packlog wrote it";
}

std::string rawTableName(std::int64_t day)
{
    const std::chrono::year_month_day date {std::chrono::sys_days {std::chrono::days {rawDayOf(rawDayStart(day))}}};
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d%02u%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
    return std::string(kRawTablePrefix) + digits;
}

std::optional<std::int64_t> rawTableDay(std::string_view name)
{
    if (name.size() != kRawTablePrefix.size() + 8 || !name.starts_with(kRawTablePrefix))
        return std::nullopt;
    int number[3] {};
    const std::size_t widths[3] {4, 2, 2};
    std::size_t at = kRawTablePrefix.size();
    for (int part = 0; part < 3; ++part)
        for (std::size_t i = 0; i < widths[part]; ++i, ++at) {
            if (name[at] < '0' || name[at] > '9')
                return std::nullopt;
            number[part] = number[part] * 10 + (name[at] - '0');
        }
    const std::chrono::year_month_day date {std::chrono::year {number[0]}, std::chrono::month {unsigned(number[1])},
                                            std::chrono::day {unsigned(number[2])}};
    if (!date.ok() || number[0] == 0)
        return std::nullopt;
    return std::chrono::sys_days {date}.time_since_epoch().count();
}

std::string rawTableSql(std::int64_t day)
{
    return rawColumnsTableSql(rawTableName(day));
}

std::string version3AnswerTableSql()
{
    return rawColumnsTableSql("answer");
}

std::string rawViewCreateSql(const std::vector<std::int64_t>& days)
{
    std::string sql = "CREATE VIEW answer AS ";
    if (days.empty())
        return sql + "SELECT NULL AS key, NULL AS telegram, NULL AS time_ms, NULL AS unit, NULL AS command WHERE 0";
    for (std::size_t i = 0; i < days.size(); ++i)
        sql += (i == 0 ? "SELECT * FROM " : " UNION ALL SELECT * FROM ") + rawTableName(days[i]);
    return sql;
}

std::string rawViewSql(const std::vector<std::int64_t>& days)
{
    return "DROP VIEW IF EXISTS answer;\n" + rawViewCreateSql(days) + ";\n";
}

std::string journalCreateSql()
{
    return R"(
CREATE TABLE IF NOT EXISTS event (time_ms INTEGER NOT NULL, unit INTEGER NOT NULL, kind TEXT NOT NULL,
                                  name TEXT NOT NULL, change TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS event_by_time ON event (time_ms);
CREATE TABLE IF NOT EXISTS energy (unit INTEGER PRIMARY KEY, charged_j REAL NOT NULL,
                                   discharged_j REAL NOT NULL, time_ms INTEGER NOT NULL);
)";
}

std::string unitMemberTableSql()
{
    return "CREATE TABLE unit_member (unit INTEGER PRIMARY KEY);";
}

std::string createSql()
{
    std::string sql = "\n" + rawViewSql({});
    for (const AggregateTier& tier : kAggregateTiers)
        sql += aggregateTableSql(tier) + recentTableSql(tier);
    return sql + "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

} // namespace zelk::packlog::schema
