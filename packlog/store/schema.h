#pragma once
// packlog's database layout, version 4 (PRAGMA user_version). Three tiers of history:
//
//   CREATE TABLE answer_20261218 (   -- raw tier, one table per UTC day (rawTableName): the
//       key       INTEGER PRIMARY KEY, -- newest answer of each store period of that day
//       telegram  BLOB    NOT NULL,  -- the bytes as received: address, command, data words; no CRC
//       time_ms   INTEGER GENERATED ALWAYS AS (key >> 16) VIRTUAL,       -- when the answer
//                                    -- arrived: UTC, milliseconds since 1970
//       unit      INTEGER GENERATED ALWAYS AS ((key >> 8) & 255) VIRTUAL, -- unit number, 1 to 16
//       command   INTEGER GENERATED ALWAYS AS (key & 255) VIRTUAL -- command byte: 1, 4, 33 (0x21),
//   );                               -- 34 (0x22), 3, 32 (0x20)
//   CREATE VIEW answer AS SELECT * FROM answer_20261211 UNION ALL ... -- every day, oldest first
//   CREATE TABLE aggregate_1m (      -- and aggregate_15m alike
//       unit INTEGER NOT NULL, start_ms INTEGER NOT NULL, -- the period's start, a multiple of it
//       answers INTEGER NOT NULL,    -- how many answers of the unit went in
//       voltage_v_min REAL, voltage_v_mean REAL, voltage_v_max REAL, ...,
//       cell1_mv_min INTEGER, cell1_mv_mean REAL, cell1_mv_max INTEGER, ...
//       PRIMARY KEY (unit, start_ms)
//   ) WITHOUT ROWID;
//   CREATE TABLE aggregate_1m_recent (...)  -- and aggregate_15m_recent: the same columns,
//       PRIMARY KEY (start_ms, unit)         -- clustered by time
//
// The raw tier keeps the telegram alone: values are decoded from it when read (decodeAnswer and
// the field table), since a decoded copy would double the bytes written for nothing the
// telegram does not hold. Its rows are clustered by time: the time, unit and command make one
// integer key, the table's rowid, so a commit appends whole new pages at the end of the tree and
// leaves the full ones before them as they were (with a key of several columns, SQLite's
// balancing rewrote the last pages of the tree at every commit, so every page of the tier went
// into the WAL twice). Each UTC day has a table of its own, so that pruning drops whole days:
// SQLite sets a dropped table's pages free without writing them, where deleting the rows writes
// every page it empties once more (into the WAL, then into the file). The time, unit and command
// columns are computed from the key for whoever reads the file, and the view `answer` shows
// every day as one table; packlog's own readers select by ranges of the key (firstKeyAt,
// lastKeyAt) from the days' tables themselves (raw_tier.h), in one compound statement that
// merges them in key order. A reader of one unit filters the range's rows of every unit: about
// 1.5 ms per hour of 16 units.
//
// The aggregates are clustered by unit, for plots over months. Written there one minute at a
// time, each commit would rewrite a page of every unit (and the pages the tree's balancing moves
// beside it) for one row of each; so a finished row goes first to its tier's `_recent` table,
// clustered by time, where a commit appends it to the pages the previous commits filled, and the
// store folds those rows into the tier once an hour, when each unit gets a run of sixty rows at
// once. A row is in one of the two tables (a clock set back folds at once, in the commit that
// writes the row, so a period the tier holds already is merged there); readers see their union
// (aggregateRowsSql). The aggregates hold, for
// every stored field of the field table (fields::stored()), the minimum, mean and maximum over
// every answer polled in the period (not only the stored ones), in the field's own unit (V, A,
// W, %, Ah, °C, mV); NULL where no answer of the period carried the value. Only names from the
// field table ever reach SQL text; every value is bound.
//
// Files of versions 1 to 3 are converted in place when opened (migration.h). Tables of other
// names (those of bank journals) are never touched.

#include "packlog/fields/fields.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog::schema {

inline constexpr int kVersion = 4;
// The oldest layout a database is converted from when opened.
inline constexpr int kOldestConvertible = 1;

// The page size of a new file, and how many pages the WAL gathers before they are copied into
// the file, chosen by measuring the bytes written a day (scripts/bench-store-writes.sh, 16 units
// at the defaults). With the layout of version 2, which rewrote a page of every unit's 1-minute
// rows at each commit, 2 KiB pages took 77 MiB a day against 105 MiB with 4 KiB ones; with the
// appends of today the two sizes write about as much, and files keep the size they were made
// with. An aggregate row (about 340 bytes) fits a 2 KiB page's cell without overflow.
inline constexpr int kPageSize = 2048;
inline constexpr int kCheckpointPages = 1000;

// The bank journal's tables, made by its own connection in the same file: never touched here.
inline constexpr std::array<std::string_view, 3> kJournalTables {"event", "energy", "unit_member"};
// The journal's statements that make its tables event and energy (and event's index) when they
// are missing.
std::string journalCreateSql();
// The journal's statement that makes unit_member, which it then fills from the raw tier.
std::string unitMemberTableSql();

// One aggregate tier: its tables and the length of its periods.
struct AggregateTier {
    std::string_view table;       // the folded rows, clustered by unit
    std::string_view recentTable; // the rows finished since the last fold, clustered by time
    TimeMs periodMs;
};

inline constexpr AggregateTier kMinuteTier {"aggregate_1m", "aggregate_1m_recent", 60'000};
inline constexpr AggregateTier kQuarterTier {"aggregate_15m", "aggregate_15m_recent", 900'000};
inline constexpr std::array kAggregateTiers {kMinuteTier, kQuarterTier};

enum class Statistic { Min, Mean, Max };
inline constexpr std::array kStatistics {Statistic::Min, Statistic::Mean, Statistic::Max};

// The aggregate column of a stored field's statistic: "voltage_v_min", "cell3_mv_mean".
std::string aggregateColumn(const fields::Field& field, Statistic statistic);

// Why a file of layout `version`, newer than kVersion, is not opened: "it has layout version 7,
// this packlog knows version 4; a newer packlog wrote it".
std::string newerLayoutReason(std::int64_t version);

// The statements that make an empty file a database of this layout, user_version included: the
// aggregate tiers, and the view of a raw tier without days yet.
std::string createSql();

// The raw tier's days: days since 1970-01-01, UTC. Times before the year 1 or after 9999 (a
// clock gone wrong) belong to the first or the last day there is, so that a day's name always
// has eight digits and the days keep the order of the times.
inline constexpr TimeMs kMsPerRawDay = 86'400'000;
inline constexpr std::int64_t kFirstRawDay = -719'162;   // 0001-01-01
inline constexpr std::int64_t kLastRawDay = 2'932'896;   // 9999-12-31
constexpr std::int64_t rawDayOf(TimeMs time)
{
    const std::int64_t day = time / kMsPerRawDay - (time % kMsPerRawDay < 0 ? 1 : 0);
    return day < kFirstRawDay ? kFirstRawDay : day > kLastRawDay ? kLastRawDay : day;
}
// The first millisecond of a day.
constexpr TimeMs rawDayStart(std::int64_t day)
{
    return day * kMsPerRawDay;
}
// The table of a day: "answer_20261218".
std::string rawTableName(std::int64_t day);
// The day of a raw table's name; nothing for any other name ("answer", "answer_v2").
std::optional<std::int64_t> rawTableDay(std::string_view name);
// The CREATE TABLE statement of a day's table.
std::string rawTableSql(std::int64_t day);
// The statements that make the view `answer` over the days given (ascending), in place of the
// one there is: the union of their tables, or no row when there are none.
std::string rawViewSql(const std::vector<std::int64_t>& days);
// The CREATE VIEW statement of that view alone, as SQLite keeps it in the file.
std::string rawViewCreateSql(const std::vector<std::int64_t>& days);
// The name of the view over the raw tier's days.
inline constexpr std::string_view kRawView = "answer";
// The CREATE TABLE statement of the raw tier of version 3, one table for all days; the
// conversion of versions 1 and 2 gathers their answers in it first.
std::string version3AnswerTableSql();

// The raw tier's key of an answer: its time, unit and command in one integer, in this order, so
// that the keys of the rows are in the order of their times.
constexpr std::int64_t answerKey(TimeMs time, int unit, int command)
{
    return time * 65536 + unit * 256 + command;
}
// The lowest and the highest key of one millisecond: the keys from firstKeyAt(a) to lastKeyAt(b)
// hold every answer from a to b, both included. Times beyond the keys' range give the lowest or
// the highest key there is.
inline constexpr TimeMs kLatestKeyTime = (std::numeric_limits<std::int64_t>::max() - 65535) / 65536;
inline constexpr TimeMs kEarliestKeyTime = std::numeric_limits<std::int64_t>::min() / 65536 + 1;
constexpr std::int64_t boundedKey(TimeMs time, int unit, int command)
{
    return time > kLatestKeyTime   ? std::numeric_limits<std::int64_t>::max()
           : time < kEarliestKeyTime ? std::numeric_limits<std::int64_t>::min()
                                     : answerKey(time, unit, command);
}
constexpr std::int64_t firstKeyAt(TimeMs time)
{
    return boundedKey(time, 0, 0);
}
constexpr std::int64_t lastKeyAt(TimeMs time)
{
    return boundedKey(time, 255, 255);
}
// The key of an answer, in SQL, from the columns time_ms, unit and command of an older table.
inline constexpr std::string_view kAnswerKeySql = "time_ms * 65536 + unit * 256 + command";
// An aggregate tier's CREATE TABLE statement.
std::string aggregateTableSql(const AggregateTier& tier);
// The CREATE TABLE statement of a tier's recent rows: the tier's columns, in the same order.
std::string recentTableSql(const AggregateTier& tier);
// Every row of a tier, folded or recent, as a subquery to read FROM: "(SELECT * FROM ... UNION
// ALL SELECT * FROM ..._recent)". SQLite takes a reader's WHERE terms into both halves.
std::string aggregateRowsSql(const AggregateTier& tier);

// The command byte of the answer a field's value comes from, as stored in answer.command.
inline int commandOf(const fields::Field& column)
{
    return static_cast<int>(column.answer);
}

} // namespace zelk::packlog::schema
