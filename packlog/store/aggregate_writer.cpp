#include "packlog/store/aggregate_writer.h"

#include "packlog/fields/fields.h"
#include "packlog/store/schema.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

// Parameters: 1 unit, 2 start, 3 answers, then min, mean and max of each stored field.
std::string insertAggregateSql(const schema::AggregateTier& tier)
{
    using schema::Statistic;
    std::string names = "unit, start_ms, answers";
    std::string marks = "?1, ?2, ?3";
    std::string merge = "answers = answers + excluded.answers";
    int parameter = 4;
    for (const fields::Field* field : fields::stored()) {
        for (const Statistic statistic : schema::kStatistics) {
            const std::string column = schema::aggregateColumn(*field, statistic);
            names += ", " + column;
            marks += ", ?" + std::to_string(parameter++);
            const std::string mine = column, theirs = "excluded." + column;
            const std::string both =
                statistic == Statistic::Min   ? "min(" + mine + ", " + theirs + ")"
                : statistic == Statistic::Max ? "max(" + mine + ", " + theirs + ")"
                                              : "round((" + mine + " * answers + " + theirs + " * excluded.answers) / "
                                                "(answers + excluded.answers), 6)";
            merge += ", " + column + " = coalesce(" + both + ", " + mine + ", " + theirs + ")";
        }
    }
    return "INSERT INTO " + std::string(tier.table) + " (" + names + ") VALUES (" + marks +
           ") ON CONFLICT (unit, start_ms) DO UPDATE SET " + merge;
}

} // namespace

AggregateWriter::AggregateWriter(sqlite::Connection& db)
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        insert_.push_back(std::make_unique<sqlite::Statement>(db, insertAggregateSql(tier), "open"));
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

} // namespace zelk::packlog
