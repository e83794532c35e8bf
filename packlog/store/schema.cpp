#include "packlog/store/schema.h"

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

} // namespace

std::string aggregateColumn(const fields::Field& field, Statistic statistic)
{
    return std::string(field.name) + std::string(kSuffixes[static_cast<int>(statistic)]);
}

std::string answerTableSql()
{
    return "CREATE TABLE answer (\n"
           "    key       INTEGER PRIMARY KEY,\n"
           "    telegram  BLOB    NOT NULL,\n"
           "    time_ms   INTEGER GENERATED ALWAYS AS (key >> 16) VIRTUAL,\n"
           "    unit      INTEGER GENERATED ALWAYS AS ((key >> 8) & 255) VIRTUAL,\n"
           "    command   INTEGER GENERATED ALWAYS AS (key & 255) VIRTUAL\n"
           ");\n";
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

std::string createSql()
{
    std::string sql = "\n" + answerTableSql();
    for (const AggregateTier& tier : kAggregateTiers)
        sql += aggregateTableSql(tier) + recentTableSql(tier);
    return sql + "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

} // namespace zelk::packlog::schema
