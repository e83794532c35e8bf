/*
 * Stores one period's figures as one SQLite row. The constructor prepares an insert per tier,
 * aimed at the recent tables or at the tiers themselves; write() picks one by the row's period
 * length, and fold() runs one SQL text per tier. Neither opens a transaction.
 */
#include "packlog/store/aggregate_writer.h"

#include "packlog/fields/fields.h"
#include "packlog/store/schema.h"

#include <algorithm>

namespace zelk::packlog {

AggregateWriter::AggregateWriter(sqlite::Connection& db, Destination destination) : db_(db)
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        insert_.push_back(std::make_unique<sqlite::Statement>(
            db, schema::insertAggregateSql(destination == Destination::Recent ? tier.recentTable : tier.table), "open"));
}

AggregateWriter::~AggregateWriter() = default;

void AggregateWriter::write(const AggregateRow& row)
{
    // The tier's position also picks the statement, so insert_ must keep the order of
    // kAggregateTiers, and periodMs must be one of their periods.
    const auto tier = std::find_if(schema::kAggregateTiers.begin(), schema::kAggregateTiers.end(),
                                   [&](const schema::AggregateTier& t) { return t.periodMs == row.periodMs; });
    sqlite::Statement& s = *insert_[static_cast<std::size_t>(tier - schema::kAggregateTiers.begin())];
    s.reset();
    s.bind(1, std::int64_t {row.unit});
    s.bind(2, std::int64_t {row.start});
    s.bind(3, std::int64_t {row.answers});
    // Each stored field takes three parameters: field 0 gets 4 to 6, field 1 gets 7 to 9. An
    // absent figure is bound as NULL and still uses its number, or later ones would shift.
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
        // The mean of whole numbers need not be whole: 1 and 2 give 1.5.
        bindValue(figures.mean(), false);
        bindValue(figures.max, whole);
    }
    s.step();
}

void AggregateWriter::fold()
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        db_.execute(schema::foldSql(tier), "fold");
}

} // namespace zelk::packlog
