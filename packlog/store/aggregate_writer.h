#pragma once
// Writes aggregate rows (periods.h) into their tier's table. A row of a period already there
// (packlog stopped and started again within it, a clock set back, a conversion's piece) is
// merged with it: the extremes of both, the mean weighted by the answers of each.

#include "packlog/store/periods.h"
#include "packlog/store/sqlite_connection.h"

#include <memory>
#include <vector>

namespace zelk::packlog {

class AggregateWriter {
public:
    // Prepares the statements on db; StoreError naming the file when SQLite cannot.
    explicit AggregateWriter(sqlite::Connection& db);
    ~AggregateWriter();

    // Writes row into the table of its tier, within the caller's transaction.
    void write(const AggregateRow& row);

private:
    std::vector<std::unique_ptr<sqlite::Statement>> insert_; // per tier, as schema::kAggregateTiers
};

} // namespace zelk::packlog
