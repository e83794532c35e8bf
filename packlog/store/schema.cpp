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

} // namespace

std::string aggregateColumn(const fields::Field& field, Statistic statistic)
{
    return std::string(field.name) + std::string(kSuffixes[static_cast<int>(statistic)]);
}

std::string answerTableSql()
{
    return "CREATE TABLE answer (\n"
           "    unit      INTEGER NOT NULL,\n"
           "    command   INTEGER NOT NULL,\n"
           "    time_ms   INTEGER NOT NULL,\n"
           "    telegram  BLOB    NOT NULL,\n"
           "    PRIMARY KEY (time_ms, unit, command)\n"
           ") WITHOUT ROWID;\n";
}

std::string aggregateTableSql(const AggregateTier& tier)
{
    return "CREATE TABLE " + std::string(tier.table) + " (\n"
           "    unit      INTEGER NOT NULL,\n"
           "    start_ms  INTEGER NOT NULL,\n"
           "    answers   INTEGER NOT NULL,\n" +
           statisticColumnLines() +
           "    PRIMARY KEY (unit, start_ms)\n"
           ") WITHOUT ROWID;\n";
}

std::string createSql()
{
    std::string sql = "\n" + answerTableSql();
    for (const AggregateTier& tier : kAggregateTiers)
        sql += aggregateTableSql(tier);
    return sql + "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

} // namespace zelk::packlog::schema
