#pragma once
// packlog's database layout, version 2 (PRAGMA user_version). Three tiers of history:
//
//   CREATE TABLE answer (            -- raw tier: the newest answer of each store period
//       unit      INTEGER NOT NULL,  -- unit number, 1 to 16
//       command   INTEGER NOT NULL,  -- command byte: 1, 4, 33 (0x21), 34 (0x22), 3, 32 (0x20)
//       time_ms   INTEGER NOT NULL,  -- when the answer arrived: UTC, milliseconds since 1970
//       telegram  BLOB    NOT NULL,  -- the bytes as received: address, command, data words; no CRC
//       PRIMARY KEY (time_ms, unit, command)
//   ) WITHOUT ROWID;
//   CREATE TABLE aggregate_1m (      -- and aggregate_15m alike
//       unit INTEGER NOT NULL, start_ms INTEGER NOT NULL, -- the period's start, a multiple of it
//       answers INTEGER NOT NULL,    -- how many answers of the unit went in
//       voltage_v_min REAL, voltage_v_mean REAL, voltage_v_max REAL, ...,
//       cell1_mv_min INTEGER, cell1_mv_mean REAL, cell1_mv_max INTEGER, ...
//       PRIMARY KEY (unit, start_ms)
//   ) WITHOUT ROWID;
//
// The raw tier keeps the telegram alone: values are decoded from it when read (decodeAnswer and
// the field table), since a decoded copy would double the bytes written for nothing the
// telegram does not hold. Its rows are clustered by time, so a commit appends full pages at the
// end of the tree and pruning cuts its start; clustered by unit, each commit touched a page per
// unit and the disk took 40 % more bytes a day (scripts/bench-store-writes.sh). A reader of one
// unit filters the range's rows of every unit: about 1.5 ms per hour of 16 units. The
// aggregates are clustered by unit, for plots over months; a commit touches a page per unit of
// aggregate_1m once a minute. They hold, for every stored field of the field table
// (fields::stored()), the minimum, mean and maximum over every answer polled in the period (not
// only the stored ones), in the field's own unit (V, A, W, %, Ah, °C, mV); NULL where no answer
// of the period carried the value. Only names from the field table ever reach SQL text; every
// value is bound.
//
// Files of version 1 (one table `answer` with decoded value columns and two indexes) are
// converted in place when opened (migration.h). Tables of other names (those of bank journals)
// are never touched.

#include "packlog/fields/fields.h"

#include <array>
#include <string>
#include <string_view>

namespace zelk::packlog::schema {

inline constexpr int kVersion = 2;
// The oldest layout a database is converted from when opened.
inline constexpr int kOldestConvertible = 1;

// The page size of a new file, and how many pages the WAL gathers before they are copied into
// the file: chosen by measuring the bytes written a day (scripts/bench-store-writes.sh).
inline constexpr int kPageSize = 4096;
inline constexpr int kCheckpointPages = 1000;

// The bank journal's tables, made by its own connection in the same file: never touched here.
inline constexpr std::array<std::string_view, 3> kJournalTables {"event", "energy", "unit_member"};

// One aggregate tier: its table and the length of its periods.
struct AggregateTier {
    std::string_view table;
    TimeMs periodMs;
};

inline constexpr AggregateTier kMinuteTier {"aggregate_1m", 60'000};
inline constexpr AggregateTier kQuarterTier {"aggregate_15m", 900'000};
inline constexpr std::array kAggregateTiers {kMinuteTier, kQuarterTier};

enum class Statistic { Min, Mean, Max };
inline constexpr std::array kStatistics {Statistic::Min, Statistic::Mean, Statistic::Max};

// The aggregate column of a stored field's statistic: "voltage_v_min", "cell3_mv_mean".
std::string aggregateColumn(const fields::Field& field, Statistic statistic);

// The statements that make an empty file a database of this layout, user_version included.
std::string createSql();
// The raw tier's CREATE TABLE statement; the migration makes it beside a version 1 table.
std::string answerTableSql();
// An aggregate tier's CREATE TABLE statement.
std::string aggregateTableSql(const AggregateTier& tier);

// The command byte of the answer a field's value comes from, as stored in answer.command.
inline int commandOf(const fields::Field& column)
{
    return static_cast<int>(column.answer);
}

} // namespace zelk::packlog::schema
