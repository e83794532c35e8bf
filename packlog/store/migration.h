#pragma once
// The conversion of a database of an older layout to the current one (schema.h), in place and
// in one transaction, so that a conversion cut short leaves the old layout as it was.
//
// Version 1 kept every answer in one table with decoded value columns. Every one of its rows
// goes into the raw tier (the tier's pruning then keeps the last days of them), and the 1-minute
// and 15-minute aggregates are built from all of them, so the history outlives that pruning.
// Version 2 keyed the raw tier by three columns, whose rows are copied to the one integer key of
// version 3, and lacked the tables of recent aggregate rows, which are added. Version 3 kept the
// raw tier in one table; its answers (and those an older file's conversion has just gathered in
// such a table) are copied into one table per day.

#include "packlog/store/sqlite_connection.h"

#include <functional>
#include <string>

namespace zelk::packlog {

// Converts the database on db, of layout version `from`, to the current layout; progress, when
// set, is told how far it is now and then for a large file. The caller has made sure that the
// file runs nothing of someone else's (requireConvertibleSchema). StoreError naming the file when
// SQLite fails, or when the converted file would hold objects that are not packlog's
// (requireOwnSchema); nothing is changed then.
void convertToCurrentLayout(sqlite::Connection& db, int from,
                            const std::function<void(const std::string&)>& progress);

} // namespace zelk::packlog
