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

// The bank journal's tables (and event's index), made by its own connection in the same file:
// never touched by the answer store. Their statements are at the end of this file.
inline constexpr std::string_view kEventTable = "event";
inline constexpr std::string_view kEventIndex = "event_by_time";
inline constexpr std::string_view kEnergyTable = "energy";
inline constexpr std::string_view kMemberTable = "unit_member";
inline constexpr std::array<std::string_view, 3> kJournalTables {kEventTable, kEnergyTable, kMemberTable};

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
// that the keys of the rows are in the order of their times. The command takes the lowest eight
// bits, the unit the eight above them, the time the rest. Written here alone, in C++ and as the
// SQL text made from it (keyTimeSql and the others below).
inline constexpr int kKeyFieldBits = 8;
inline constexpr int kKeyUnitShift = kKeyFieldBits;
inline constexpr int kKeyTimeShift = 2 * kKeyFieldBits;
inline constexpr std::int64_t kKeyFieldMask = (std::int64_t {1} << kKeyFieldBits) - 1;
inline constexpr std::int64_t kKeyTimeFactor = std::int64_t {1} << kKeyTimeShift;
inline constexpr std::int64_t kKeyUnitFactor = std::int64_t {1} << kKeyUnitShift;
constexpr std::int64_t answerKey(TimeMs time, int unit, int command)
{
    return time * kKeyTimeFactor + unit * kKeyUnitFactor + command;
}
// The lowest and the highest key of one millisecond: the keys from firstKeyAt(a) to lastKeyAt(b)
// hold every answer from a to b, both included. Times beyond the keys' range give the lowest or
// the highest key there is.
inline constexpr TimeMs kLatestKeyTime = (std::numeric_limits<std::int64_t>::max() - (kKeyTimeFactor - 1)) / kKeyTimeFactor;
inline constexpr TimeMs kEarliestKeyTime = std::numeric_limits<std::int64_t>::min() / kKeyTimeFactor + 1;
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
    return boundedKey(time, int(kKeyFieldMask), int(kKeyFieldMask));
}
// The time, unit and command of the key in the SQL expression key: "key >> 16".
std::string keyTimeSql(std::string_view key);
std::string keyUnitSql(std::string_view key);
std::string keyCommandSql(std::string_view key);
// The key of an answer, in SQL, from the columns time_ms, unit and command of an older table.
std::string answerKeySql();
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

// ---- The raw tier's statements. A table is a day's (rawTableName) unless said otherwise.

// The names of the tables that may be days' (rawTableDay tells which are).
std::string rawTableNamesSql();
// Stores ?2 (telegram) under ?1 (answerKey) in day's table. A second answer with the same unit,
// command and time is the same answer (a clock set back makes no new one at the same
// millisecond), so it is left out.
std::string insertAnswerSql(std::int64_t day);
// How many rows table holds (a day's, the view over the days, a tier's).
std::string countRowsSql(std::string_view table);
// Drops the tables given.
std::string dropTablesSql(const std::vector<std::string>& tables);
// The time of table's oldest (newest) answer; NULL for an empty table.
std::string oldestAnswerTimeSql(std::string_view table);
std::string newestAnswerTimeSql(std::string_view table);
// The time of table's first answer with a key of ?1 or more.
std::string firstAnswerTimeFromSql(std::string_view table);
// Copies the answers with keys from ?1 up to (not including) ?2 of table `from` into day's.
std::string copyAnswersIntoDaySql(std::int64_t day, std::string_view from);
// Copies the answers of an older layout's table `from` with ?1 <= time_ms < ?2 into version 3's
// single table, keyed by their time, unit and command.
std::string copyOlderAnswersSql(std::string_view from);
// time_ms, unit, command, telegram of an older layout's table `from` with ?1 <= time_ms < ?2, by time.
std::string olderAnswersSql(std::string_view from);
// Every unit that has an answer in the raw tier.
std::string answeringUnitsSql();
// time_ms, telegram, key of unit ?1's answers to command ?2 with keys from ?3 to ?4; in key
// order with the tail kUnitAnswersByKey after the arms over the days (overRawTables).
std::string answersOfCommandSql(std::string_view table);
inline constexpr std::string_view kUnitAnswersByKey = "ORDER BY key";
// time_ms, command, telegram of unit ?1's answers to any of commands with keys from ?2 to ?3;
// with the tail kUnitAnswersRowLast after the arms, in time order, those to rowCommand after the
// others of the same millisecond.
std::string answersOfCommandsSql(std::string_view table, const std::vector<int>& commands, int rowCommand);
inline constexpr std::string_view kUnitAnswersRowLast = "ORDER BY time_ms, row_last, command DESC";
// How many answers to command there are of units ?1 to ?2 with keys from ?3 to ?4.
std::string countAnswersOfCommandSql(std::string_view table, int command);
// The telegram of unit ?1's latest answer to command ?2 with a key below ?3.
std::string latestAnswerBeforeSql(std::string_view table);

// ---- The aggregate tiers' statements. A table is a tier's or its recent rows'.

// Stores a row of table: parameters 1 unit, 2 start, 3 answers, then min, mean and max of each
// stored field; a row of a period already there is merged into it.
std::string insertAggregateSql(std::string_view table);
// Moves the recent rows of tier into the tier (merged as insertAggregateSql does), in the
// tier's order so that each unit's run of pages is filled in one pass.
std::string foldSql(const AggregateTier& tier);
// The start of unit ?1's oldest row in table; NULL when it has none.
std::string oldestAggregateStartSql(std::string_view table);
// The start of unit ?1's oldest row in the tier, folded or recent.
std::string oldestTierStartSql(const AggregateTier& tier);
// Deletes unit ?1's rows of table that start at ?2 or before.
std::string deleteAggregatesSql(std::string_view table);
// The start of the newest row of table (of unit ?1 with ofUnit).
std::string newestAggregateStartSql(std::string_view table, bool ofUnit);
// start_ms, answers and the minimum, mean and maximum of column of unit ?1's rows in the
// tier with ?2 < start_ms <= ?3 whose mean is known, oldest first.
std::string fieldAggregatesSql(const AggregateTier& tier, const fields::Field& column);
// start_ms, answers and every statistic column, in table order, of unit ?1's rows of the tier
// with ?2 <= start_ms <= ?3, oldest first.
std::string unitAggregatesSql(const AggregateTier& tier);
// How many rows of units ?1 to ?2 the tier has with ?3 <= start_ms <= ?4.
std::string countAggregatesSql(const AggregateTier& tier);

// ---- The bank journal's statements.

// Makes the tables event and energy (and event's index) when they are missing.
std::string journalCreateSql();
// Makes unit_member, which the journal then fills (fillMembersSql).
std::string unitMemberTableSql();
// Whether the file has unit_member: 1 or 0.
std::string memberTableCountSql();
// Makes every unit with a stored answer a member: an older database's units.
std::string fillMembersSql();
// Parameters 1 time_ms, 2 unit, 3 kind, 4 name, 5 change.
std::string insertEventSql();
// Parameter 1 unit; a member stays one.
std::string insertMemberSql();
// Parameters 1 unit, 2 charged_j, 3 discharged_j, 4 time_ms; replaces the unit's totals.
std::string saveEnergySql();
// Every member, ascending.
std::string membersSql();
// unit, charged_j, discharged_j of every unit.
std::string energySql();
// time_ms, unit, kind, name, change of each unit's latest event of each warning and error
// name, in the order they were recorded.
std::string latestFlagEventsSql();
// Deletes at most ?2 of the oldest events before ?1.
std::string pruneEventsSql();
// time_ms, unit, kind, name, change of the newest ?3 events from ?1 on (of unit ?2, or of
// every unit when it is NULL; of every kind when ?4 is 0, the alarms (warning, error) when it
// is 1, the link's (state) when it is 2), oldest first.
std::string eventsSql();

} // namespace zelk::packlog::schema
