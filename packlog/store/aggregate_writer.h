#pragma once
// Writes aggregate rows (periods.h) into their tier, and folds a tier's recent rows into it
// (schema.h). A row of a period already there (packlog stopped and started again within it, a
// clock set back, a conversion's piece) is merged with it: the extremes of both, the mean
// weighted by the answers of each.

#include "packlog/store/periods.h"
#include "packlog/store/sqlite_connection.h"

#include <memory>
#include <vector>

namespace zelk::packlog {

class AggregateWriter {
public:
    // Where write() puts a row: the tier's recent rows (the live store, which folds them now and
    // then), or the tier itself (a conversion, which writes rows in bulk).
    enum class Destination { Recent, Tier };

    // Prepares the statements on db; StoreError naming the file when SQLite cannot.
    AggregateWriter(sqlite::Connection& db, Destination destination);
    ~AggregateWriter();

    // Writes row into its tier's table, within the caller's transaction.
    void write(const AggregateRow& row);

    // Moves every recent row of every tier into the tier, each unit's rows in one run, within the
    // caller's transaction; StoreError naming the file when SQLite fails.
    void fold();

private:
    sqlite::Connection& db_;
    std::vector<std::unique_ptr<sqlite::Statement>> insert_; // per tier, as schema::kAggregateTiers
};

} // namespace zelk::packlog
