#include "packlog/store/aggregate_writer.h"

#include "packlog/fields/fields.h"
#include "packlog/store/schema.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

// The statistic columns, comma-separated, and how each merges a row into the one already kept
// for its period.
struct ColumnLists {
    std::string names;
    std::string merge;
};

ColumnLists statisticColumns()
{
    using schema::Statistic;
    ColumnLists lists {"unit, start_ms, answers", "answers = answers + excluded.answers"};
    for (const fields::Field* field : fields::stored()) {
        for (const Statistic statistic : schema::kStatistics) {
            const std::string column = schema::aggregateColumn(*field, statistic);
            lists.names += ", " + column;
            const std::string mine = column, theirs = "excluded." + column;
            const std::string both =
                statistic == Statistic::Min   ? "min(" + mine + ", " + theirs + ")"
                : statistic == Statistic::Max ? "max(" + mine + ", " + theirs + ")"
                                              : "round((" + mine + " * answers + " + theirs + " * excluded.answers) / "
                                                "(answers + excluded.answers), 6)";
            lists.merge += ", " + column + " = coalesce(" + both + ", " + mine + ", " + theirs + ")";
        }
    }
    return lists;
}

// Parameters: 1 unit, 2 start, 3 answers, then min, mean and max of each stored field.
std::string insertAggregateSql(std::string_view table)
{
    const ColumnLists columns = statisticColumns();
    std::string marks = "?1, ?2, ?3";
    const auto statistics = fields::stored().size() * schema::kStatistics.size();
    for (std::size_t parameter = 4; parameter < 4 + statistics; ++parameter)
        marks += ", ?" + std::to_string(parameter);
    return "INSERT INTO " + std::string(table) + " (" + columns.names + ") VALUES (" + marks +
           ") ON CONFLICT (unit, start_ms) DO UPDATE SET " + columns.merge;
}

// The recent rows of a tier into the tier, in the tier's order so that each unit's run of pages
// is filled in one pass. ("WHERE true" lets SQLite tell the upsert from a join.)
std::string foldSql(const schema::AggregateTier& tier)
{
    const ColumnLists columns = statisticColumns();
    return "INSERT INTO " + std::string(tier.table) + " (" + columns.names + ") SELECT " + columns.names +
           " FROM " + std::string(tier.recentTable) + " WHERE true ORDER BY unit, start_ms"
           " ON CONFLICT (unit, start_ms) DO UPDATE SET " + columns.merge + ";\n"
           "DELETE FROM " + std::string(tier.recentTable) + ";\n";
}

} // namespace

AggregateWriter::AggregateWriter(sqlite::Connection& db, Destination destination) : db_(db)
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        insert_.push_back(std::make_unique<sqlite::Statement>(
            db, insertAggregateSql(destination == Destination::Recent ? tier.recentTable : tier.table), "open"));
}

AggregateWriter::~AggregateWriter() = default;

void AggregateWriter::write(const AggregateRow& row)
{
    const auto tier = std::find_if(schema::kAggregateTiers.begin(), schema::kAggregateTiers.end(),
                                   [&](const schema::AggregateTier& t) { return t.periodMs == row.periodMs; });
    sqlite::Statement& s = *insert_[static_cast<std::size_t>(tier - schema::kAggregateTiers.begin())];
    s.reset();
    s.bind(1, std::int64_t {row.unit});
    s.bind(2, std::int64_t {row.start});
    s.bind(3, std::int64_t {row.answers});
    int parameter = 4;
    const auto stored = fields::stored();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const FieldFigures& figures = row.fields[i];
        const auto bindValue = [&](const std::optional<double>& value, bool whole) {
            if (!value)
                s.bindNull(parameter);
            else if (whole)
                s.bind(parameter, static_cast<std::int64_t>(*value));
            else
                s.bind(parameter, *value);
            ++parameter;
        };
        const bool whole = stored[i]->kind == fields::Kind::Whole;
        bindValue(figures.min, whole);
        bindValue(figures.mean(), false);
        bindValue(figures.max, whole);
    }
    s.step();
}

void AggregateWriter::fold()
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        db_.execute(foldSql(tier), "fold");
}

} // namespace zelk::packlog
