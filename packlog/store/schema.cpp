/*
 * Builds the text of the store's SQL; nothing here runs a statement, so callers prepare the
 * strings and bind the numbered parameters. Raw answers are found through one integer key that
 * packs time, unit and command, with the time in the highest bits, so that a range of time is a
 * range of keys. The aggregate statements take their columns from fields::stored() and kStatistics
 * in the same nested order, which keeps tables, inserts, folds and reads in step.
 */
#include "packlog/store/schema.h"

#include <chrono>
#include <cstdio>

namespace zelk::packlog::schema {
namespace {

// Indexed by the integer value of a Statistic, so this order has to follow the enum's.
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
        // Drops the space after the field's last comma. The comma itself stays, even after the
        // last field, because the PRIMARY KEY line follows.
        text.pop_back();
        text += "\n";
    }
    return text;
}

// An aggregate table: the unit, the period's start, the answers and every statistic column, in
// this order in both tables of a tier, so that their rows can be read as one.
std::string aggregateColumnsTableSql(std::string_view table, std::string_view key)
{
    return "CREATE TABLE " + std::string(table) + " (\n"
           "    unit      INTEGER NOT NULL,\n"
           "    start_ms  INTEGER NOT NULL,\n"
           "    answers   INTEGER NOT NULL,\n" +
           statisticColumnLines() +
           "    PRIMARY KEY (" + std::string(key) + ")\n"
           ") WITHOUT ROWID;\n";
}

// A raw table of the given name: the day's, or version 3's single one.
std::string rawColumnsTableSql(std::string_view table)
{
    // The key is SQLite's rowid, so a range of keys is read without another index. The three
    // virtual columns are worked out from it when read and take no room in the row, so inserts
    // name just key and telegram.
    return "CREATE TABLE " + std::string(table) + " (\n"
           "    key       INTEGER PRIMARY KEY,\n"
           "    telegram  BLOB    NOT NULL,\n"
           "    time_ms   INTEGER GENERATED ALWAYS AS (" + keyTimeSql("key") + ") VIRTUAL,\n"
           "    unit      INTEGER GENERATED ALWAYS AS (" + keyUnitSql("key") + ") VIRTUAL,\n"
           "    command   INTEGER GENERATED ALWAYS AS (" + keyCommandSql("key") + ") VIRTUAL\n"
           ");\n";
}

// The statistic columns, comma-separated, and how each merges a row into the one already kept
// for its period.
struct ColumnLists {
    std::string names;
    std::string merge;
};

ColumnLists statisticColumns()
{
    // SQLite works out all right-hand sides of an UPDATE before it assigns any, so the means below
    // still see the old count although answers comes first.
    ColumnLists lists {"unit, start_ms, answers", "answers = answers + excluded.answers"};
    for (const fields::Field* field : fields::stored()) {
        for (const Statistic statistic : kStatistics) {
            const std::string column = aggregateColumn(*field, statistic);
            lists.names += ", " + column;
            const std::string mine = column, theirs = "excluded." + column;
            // Unqualified names are the row already kept, excluded the one coming in. A mean of 10
            // over 3 answers and one of 20 over 1 give (10 * 3 + 20 * 1) / 4 = 12.5.
            const std::string both =
                statistic == Statistic::Min   ? "min(" + mine + ", " + theirs + ")"
                : statistic == Statistic::Max ? "max(" + mine + ", " + theirs + ")"
                                              : "round((" + mine + " * answers + " + theirs + " * excluded.answers) / "
                                                "(answers + excluded.answers), 6)";
            // With a NULL on either side the two-argument min and max, like the weighted mean, are
            // NULL; coalesce then takes whichever side has a value, and stays NULL when neither
            // has.
            lists.merge += ", " + column + " = coalesce(" + both + ", " + mine + ", " + theirs + ")";
        }
    }
    return lists;
}

constexpr std::string_view kRawTablePrefix = "answer_";

} // namespace

std::string aggregateColumn(const fields::Field& field, Statistic statistic)
{
    return std::string(field.name) + std::string(kSuffixes[static_cast<int>(statistic)]);
}

std::string aggregateTableSql(const AggregateTier& tier)
{
    return aggregateColumnsTableSql(tier.table, "unit, start_ms");
}

// A table WITHOUT ROWID is stored in the order of its key. With the start first, the rows of one
// period lie together across units, while the main table keeps each unit's history together.
std::string recentTableSql(const AggregateTier& tier)
{
    return aggregateColumnsTableSql(tier.recentTable, "start_ms, unit");
}

std::string aggregateRowsSql(const AggregateTier& tier)
{
    // UNION ALL merges nothing: a period with a row in both tables comes back as two rows until
    // the next fold. The parentheses let the text stand where a table name would.
    return "(SELECT * FROM " + std::string(tier.table) + " UNION ALL SELECT * FROM " + std::string(tier.recentTable) + ")";
}

std::string newerLayoutReason(std::int64_t version)
{
    return "it has layout version " + std::to_string(version) + ", this packlog knows version " +
           std::to_string(kVersion) + "; a newer packlog wrote it";
}

std::string rawTableName(std::int64_t day)
{
    // Days count from 1970-01-01, so day 19723 gives answer_20240101. The zero padding matters,
    // because rawTableDay takes exactly eight digits.
    const std::chrono::year_month_day date {std::chrono::sys_days {std::chrono::days {rawDayOf(rawDayStart(day))}}};
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d%02u%02u", int(date.year()), unsigned(date.month()), unsigned(date.day()));
    return std::string(kRawTablePrefix) + digits;
}

std::optional<std::int64_t> rawTableDay(std::string_view name)
{
    // The inverse of rawTableName, and strict, since its answer decides which tables count as raw
    // days: answer_v3 fails here by its length.
    if (name.size() != kRawTablePrefix.size() + 8 || !name.starts_with(kRawTablePrefix))
        return std::nullopt;
    int number[3] {};
    const std::size_t widths[3] {4, 2, 2};
    std::size_t at = kRawTablePrefix.size();
    // The position runs on across the three parts, so 20240131 is read as 2024, 1 and 31.
    for (int part = 0; part < 3; ++part)
        for (std::size_t i = 0; i < widths[part]; ++i, ++at) {
            if (name[at] < '0' || name[at] > '9')
                return std::nullopt;
            number[part] = number[part] * 10 + (name[at] - '0');
        }
    const std::chrono::year_month_day date {std::chrono::year {number[0]}, std::chrono::month {unsigned(number[1])},
                                            std::chrono::day {unsigned(number[2])}};
    // Eight digits need not be a date: 20240230 is refused by ok(). Year 0 is valid to chrono and
    // has to be refused separately.
    if (!date.ok() || number[0] == 0)
        return std::nullopt;
    return std::chrono::sys_days {date}.time_since_epoch().count();
}

std::string rawTableSql(std::int64_t day)
{
    return rawColumnsTableSql(rawTableName(day));
}

std::string version3AnswerTableSql()
{
    return rawColumnsTableSql("answer");
}

std::string rawViewCreateSql(const std::vector<std::int64_t>& days)
{
    std::string sql = "CREATE VIEW answer AS ";
    // A view needs a SELECT even without a table to read. This one has the raw tables' columns in
    // their order and no rows, so queries on the view still prepare and a count gives 0.
    if (days.empty())
        return sql + "SELECT NULL AS key, NULL AS telegram, NULL AS time_ms, NULL AS unit, NULL AS command WHERE 0";
    for (std::size_t i = 0; i < days.size(); ++i)
        sql += (i == 0 ? "SELECT * FROM " : " UNION ALL SELECT * FROM ") + rawTableName(days[i]);
    return sql;
}

std::string rawViewSql(const std::vector<std::int64_t>& days)
{
    // SQLite cannot alter a view's SELECT in place, hence the drop first; IF EXISTS lets the same
    // text serve a new file.
    return "DROP VIEW IF EXISTS answer;\n" + rawViewCreateSql(days) + ";\n";
}

std::string journalCreateSql()
{
    const std::string event(kEventTable), energy(kEnergyTable);
    // Can be run on a file that has these tables already. Events have no key of their own, so
    // their rowid tells the order they were written in; energy has one row per unit, which
    // saveEnergySql relies on.
    return "\nCREATE TABLE IF NOT EXISTS " + event + " (time_ms INTEGER NOT NULL, unit INTEGER NOT NULL, kind TEXT NOT NULL,\n"
           "                                  name TEXT NOT NULL, change TEXT NOT NULL);\n"
           "CREATE INDEX IF NOT EXISTS " + std::string(kEventIndex) + " ON " + event + " (time_ms);\n"
           "CREATE TABLE IF NOT EXISTS " + energy + " (unit INTEGER PRIMARY KEY, charged_j REAL NOT NULL,\n"
           "                                   discharged_j REAL NOT NULL, time_ms INTEGER NOT NULL);\n";
}

std::string unitMemberTableSql()
{
    // Without IF NOT EXISTS this fails when the table is there; memberTableCountSql tells
    // beforehand, with 0 or 1.
    return "CREATE TABLE " + std::string(kMemberTable) + " (unit INTEGER PRIMARY KEY);";
}

std::string memberTableCountSql()
{
    return "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + std::string(kMemberTable) + "'";
}

std::string fillMembersSql()
{
    // DISTINCT in the inner query keeps the primary key satisfied, but a unit already in the table
    // makes this plain INSERT fail.
    return "INSERT INTO " + std::string(kMemberTable) + " (unit) " + answeringUnitsSql() + ";";
}

std::string insertEventSql()
{
    return "INSERT INTO " + std::string(kEventTable) + " (time_ms, unit, kind, name, change) VALUES (?1, ?2, ?3, ?4, ?5)";
}

std::string insertMemberSql()
{
    // A unit already listed is passed over without an error, so this may be repeated for the same
    // unit.
    return "INSERT OR IGNORE INTO " + std::string(kMemberTable) + " (unit) VALUES (?1)";
}

std::string saveEnergySql()
{
    // Replaces the unit's whole row: the figures bound are totals, not amounts to add.
    return "INSERT OR REPLACE INTO " + std::string(kEnergyTable) +
           " (unit, charged_j, discharged_j, time_ms) VALUES (?1, ?2, ?3, ?4)";
}

std::string membersSql()
{
    return "SELECT unit FROM " + std::string(kMemberTable) + " ORDER BY unit";
}

std::string energySql()
{
    return "SELECT unit, charged_j, discharged_j FROM " + std::string(kEnergyTable);
}

std::string latestFlagEventsSql()
{
    const std::string event(kEventTable);
    // The newest row of each unit, kind and name: of rows 5 and 9 for the same three, row 9 is
    // given. Going by rowid rather than time_ms keeps this right after the clock was set back.
    return "SELECT time_ms, unit, kind, name, change FROM " + event + " WHERE rowid IN "
           "(SELECT max(rowid) FROM " + event + " WHERE kind <> 'state' GROUP BY unit, kind, name) ORDER BY rowid";
}

std::string pruneEventsSql()
{
    const std::string event(kEventTable);
    // The subquery carries the LIMIT because a plain SQLite build takes none on DELETE itself. At
    // most ?2 rows go, the oldest first, so a long backlog takes several runs.
    return "DELETE FROM " + event + " WHERE rowid IN (SELECT rowid FROM " + event +
           " WHERE time_ms < ?1 ORDER BY time_ms LIMIT ?2)";
}

std::string eventsSql()
{
    // The inner query takes the newest ?3 events and the outer one turns them oldest first: of
    // times 1, 2, 3 and 4 with a limit of 2, it picks 4 and 3 and gives 3 and 4. A NULL ?2 means
    // all units; ?4 is 0 for all kinds, 1 for warnings and errors, 2 for states, and another value
    // matches nothing. The id settles ties within a millisecond.
    return "SELECT time_ms, unit, kind, name, change FROM "
           "(SELECT rowid AS id, * FROM " + std::string(kEventTable) + " WHERE time_ms >= ?1 AND (?2 IS NULL OR unit = ?2) "
           " AND (?4 = 0 OR (?4 = 1 AND kind IN ('warning', 'error')) OR (?4 = 2 AND kind = 'state')) "
           " ORDER BY time_ms DESC, id DESC LIMIT ?3) ORDER BY time_ms, id";
}

std::string keyTimeSql(std::string_view key)
{
    // SQLite's >> keeps the sign, so a negative key gives back its time before 1970. The text has
    // no outer parentheses; put them around it inside a larger expression.
    return std::string(key) + " >> " + std::to_string(kKeyTimeShift);
}

std::string keyUnitSql(std::string_view key)
{
    return "(" + std::string(key) + " >> " + std::to_string(kKeyUnitShift) + ") & " + std::to_string(kKeyFieldMask);
}

std::string keyCommandSql(std::string_view key)
{
    return std::string(key) + " & " + std::to_string(kKeyFieldMask);
}

std::string answerKeySql()
{
    // Packs what the key expressions above take apart, so the factors must be the powers of two of
    // their shifts. A unit or command outside 0 to kKeyFieldMask would spill into its neighbour's
    // bits.
    return "time_ms * " + std::to_string(kKeyTimeFactor) + " + unit * " + std::to_string(kKeyUnitFactor) + " + command";
}

std::string rawTableNamesSql()
{
    // GLOB takes the underscore literally, where LIKE would let it match any character. Names such
    // as answer_v2 match too, so callers sift the result with rawTableDay.
    return "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB '" + std::string(kRawTablePrefix) + "*'";
}

std::string insertAnswerSql(std::int64_t day)
{
    // A second answer with the same millisecond, unit and command has the same key: the first one
    // stays and no error is raised.
    return "INSERT OR IGNORE INTO " + rawTableName(day) + " (key, telegram) VALUES (?1, ?2)";
}

std::string countRowsSql(std::string_view table)
{
    return "SELECT count(*) FROM " + std::string(table);
}

std::string dropTablesSql(const std::vector<std::string>& tables)
{
    std::string sql;
    for (const std::string& table : tables)
        sql += "DROP TABLE " + table + ";\n";
    return sql;
}

std::string oldestAnswerTimeSql(std::string_view table)
{
    // The smallest key holds the earliest time because the time is its highest part, and SQLite
    // finds it at one end of the table. An empty table still gives one row, holding NULL.
    return "SELECT " + keyTimeSql("min(key)") + " FROM " + std::string(table);
}

std::string newestAnswerTimeSql(std::string_view table)
{
    return "SELECT " + keyTimeSql("max(key)") + " FROM " + std::string(table);
}

std::string firstAnswerTimeFromSql(std::string_view table)
{
    // Gives one row even when no key is left from ?1 on; its NULL is what ends the loop of the
    // conversion by day, which uses this query to leap over days without answers.
    return oldestAnswerTimeSql(table) + " WHERE key >= ?1";
}

std::string copyAnswersIntoDaySql(std::int64_t day, std::string_view from)
{
    // ?2 is excluded, so the first key of the next day is left for that day's table.
    return "INSERT INTO " + rawTableName(day) + " (key, telegram) SELECT key, telegram FROM " + std::string(from) +
           " WHERE key >= ?1 AND key < ?2";
}

std::string copyOlderAnswersSql(std::string_view from)
{
    // During a conversion this name belongs to version 3's single table, not yet to a view, so
    // rows can go into it. Rows that share a key collapse into one, which the caller notices by
    // counting the changes.
    return "INSERT OR IGNORE INTO " + std::string(kRawView) + " (key, telegram) SELECT " + answerKeySql() +
           ", telegram FROM " + std::string(from) + " WHERE time_ms >= ?1 AND time_ms < ?2";
}

std::string olderAnswersSql(std::string_view from)
{
    // The order matters to PeriodFigures, which ends a unit's row as soon as an answer of another
    // period comes; unsorted answers would break one period into several rows.
    return "SELECT time_ms, unit, command, telegram FROM " + std::string(from) +
           " WHERE time_ms >= ?1 AND time_ms < ?2 ORDER BY time_ms";
}

std::string answeringUnitsSql()
{
    // The unit is worked out from the key and has no index, so this reads through the whole raw
    // tier.
    return "SELECT DISTINCT unit FROM " + std::string(kRawView);
}

std::string answersOfCommandSql(std::string_view table)
{
    // The bounds on key limit what is read; unit and command are then checked row by row. There is
    // no ORDER BY, since an arm of a UNION ALL may not have one; key is selected so that the tail
    // after the arms can sort by it.
    return "SELECT time_ms, telegram, key FROM " + std::string(table) +
           " WHERE key >= ?3 AND key <= ?4 AND unit = ?1 AND command = ?2";
}

std::string answersOfCommandsSql(std::string_view table, const std::vector<int>& commands, int rowCommand)
{
    std::string list;
    for (const int command : commands)
        list += (list.empty() ? "" : ", ") + std::to_string(command);
    // row_last is 1 for rowCommand and 0 for the others, so sorting by time_ms and then row_last
    // puts that command's answer after the others of its millisecond. An empty list gives IN (),
    // which SQLite accepts and which matches nothing.
    return "SELECT time_ms, command, telegram, command = " + std::to_string(rowCommand) + " AS row_last FROM " +
           std::string(table) + " WHERE key >= ?2 AND key <= ?3 AND unit = ?1 AND command IN (" + list + ")";
}

std::string countAnswersOfCommandSql(std::string_view table, int command)
{
    // The units are a range, ?1 to ?2 inclusive; bind the same number twice for a single unit.
    return "SELECT count(*) FROM " + std::string(table) + " WHERE key >= ?3 AND key <= ?4 AND command = " +
           std::to_string(command) + " AND unit >= ?1 AND unit <= ?2";
}

std::string latestAnswerBeforeSql(std::string_view table)
{
    // Walks down from just below ?3 and stops at the first match. Its own ORDER BY and LIMIT keep
    // it from being an arm of a UNION ALL, so each table is asked by itself.
    return "SELECT telegram FROM " + std::string(table) + " WHERE key < ?3 AND unit = ?1 AND command = ?2 "
           "ORDER BY key DESC LIMIT 1";
}

std::string insertAggregateSql(std::string_view table)
{
    const ColumnLists columns = statisticColumns();
    std::string marks = "?1, ?2, ?3";
    const auto statistics = fields::stored().size() * kStatistics.size();
    // Parameters 1 to 3 are unit, start and answers; the statistics follow field by field, so two
    // fields of three statistics take ?4 to ?9.
    for (std::size_t parameter = 4; parameter < 4 + statistics; ++parameter)
        marks += ", ?" + std::to_string(parameter);
    // Both tables of a tier satisfy this conflict target, as SQLite does not mind the order of the
    // key's columns. A second row for a period is merged into the first instead of failing.
    return "INSERT INTO " + std::string(table) + " (" + columns.names + ") VALUES (" + marks +
           ") ON CONFLICT (unit, start_ms) DO UPDATE SET " + columns.merge;
}

std::string foldSql(const AggregateTier& tier)
{
    // "WHERE true" lets SQLite tell the upsert from a join.
    const ColumnLists columns = statisticColumns();
    // Both statements belong in one transaction: between them the rows are in both tables, and a
    // fold repeated without the DELETE would add the same answers again. Sorting by the target's
    // key lets the rows go in along its order.
    return "INSERT INTO " + std::string(tier.table) + " (" + columns.names + ") SELECT " + columns.names +
           " FROM " + std::string(tier.recentTable) + " WHERE true ORDER BY unit, start_ms"
           " ON CONFLICT (unit, start_ms) DO UPDATE SET " + columns.merge + ";\n"
           "DELETE FROM " + std::string(tier.recentTable) + ";\n";
}

std::string oldestAggregateStartSql(std::string_view table)
{
    return "SELECT min(start_ms) FROM " + std::string(table) + " WHERE unit = ?1";
}

std::string oldestTierStartSql(const AggregateTier& tier)
{
    // Each table's own minimum, so that SQLite walks down its key rather than reading the rows.
    const auto oldestIn = [](std::string_view table) {
        return "SELECT min(start_ms) AS start FROM " + std::string(table) + " WHERE unit = ?1";
    };
    // The outer min passes over the NULL of a table without rows for the unit, so the result is
    // NULL just when neither table has any.
    return "SELECT min(start) FROM (" + oldestIn(tier.table) + " UNION ALL " + oldestIn(tier.recentTable) + ")";
}

std::string deleteAggregatesSql(std::string_view table)
{
    return "DELETE FROM " + std::string(table) + " WHERE unit = ?1 AND start_ms <= ?2";
}

std::string newestAggregateStartSql(std::string_view table, bool ofUnit)
{
    // Without ofUnit the statement has no parameter, so nothing may be bound to it.
    return "SELECT max(start_ms) FROM " + std::string(table) + (ofUnit ? " WHERE unit = ?1" : "");
}

std::string fieldAggregatesSql(const AggregateTier& tier, const fields::Field& column)
{
    const std::string mean = aggregateColumn(column, Statistic::Mean);
    // ?2 is excluded and ?3 included, so passing the start of the last row read goes on without
    // repeating it. Periods without a value for the field are left out and show as a gap in the
    // times.
    return "SELECT start_ms, answers, " + aggregateColumn(column, Statistic::Min) + ", " + mean + ", " +
           aggregateColumn(column, Statistic::Max) + " FROM " + aggregateRowsSql(tier) +
           " WHERE unit = ?1 AND start_ms > ?2 AND start_ms <= ?3 AND " + mean + " IS NOT NULL ORDER BY start_ms";
}

std::string unitAggregatesSql(const AggregateTier& tier)
{
    std::string columns;
    // The same nested order as the parameters of insertAggregateSql. Statistics begin at result
    // column 2, so the third field's first one is at 2 + 2 * 3 = 8.
    for (const fields::Field* column : fields::stored())
        for (const Statistic statistic : kStatistics)
            columns += ", " + aggregateColumn(*column, statistic);
    // Here both ends of the range are included, unlike in fieldAggregatesSql, and periods with
    // NULL statistics are kept.
    return "SELECT start_ms, answers" + columns + " FROM " + aggregateRowsSql(tier) +
           " WHERE unit = ?1 AND start_ms >= ?2 AND start_ms <= ?3 ORDER BY start_ms";
}

std::string countAggregatesSql(const AggregateTier& tier)
{
    return "SELECT count(*) FROM " + aggregateRowsSql(tier) +
           " WHERE start_ms >= ?3 AND start_ms <= ?4 AND unit >= ?1 AND unit <= ?2";
}

std::string createSql()
{
    // A new file starts with the empty view and no raw table; RawDays::ensure makes each day's
    // table and remakes the view when it is needed.
    std::string sql = "\n" + rawViewSql({});
    for (const AggregateTier& tier : kAggregateTiers)
        sql += aggregateTableSql(tier) + recentTableSql(tier);
    return sql + "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

} // namespace zelk::packlog::schema
