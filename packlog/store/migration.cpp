#include "packlog/store/migration.h"

#include "packlog/store/aggregate_writer.h"
#include "packlog/store/periods.h"
#include "packlog/store/schema.h"
#include "packlog/store/schema_check.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <vector>

namespace zelk::packlog {
namespace {

constexpr auto kProgressInterval = std::chrono::seconds(1);
// Pieces the conversion goes in, each a range of whole quarters of an hour, so that progress
// can be told and each piece's ended periods written.
constexpr TimeMs kPieces = 200;
constexpr TimeMs kLongestPeriodMs = schema::kQuarterTier.periodMs;

void runPiece(sqlite::Connection& db, const std::string& sql, TimeMs from, TimeMs to)
{
    sqlite::Statement statement(db, sql, "convert");
    statement.bind(1, from);
    statement.bind(2, to);
    statement.step();
}

// Version 3 added the tables of the aggregate rows finished since the last fold.
void addRecentTables(sqlite::Connection& db)
{
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        db.execute(schema::recentTableSql(tier), "convert");
}

// Version 2's raw tier had a key of three columns; its rows go into today's one integer key, in
// pieces of time so that progress can be told. The aggregates stay as they are.
void convertFromVersion2(sqlite::Connection& db, const std::function<void(const std::string&)>& tell)
{
    const std::int64_t total = db.queryInteger(schema::countRowsSql(schema::kRawView), "convert");
    tell("converting " + std::to_string(total) + " answers from layout version 2 to version " +
         std::to_string(schema::kVersion) + " (once; the old layout stays until it is done)");
    db.execute("ALTER TABLE answer RENAME TO answer_v2;" + schema::version3AnswerTableSql(), "convert");
    addRecentTables(db);
    const TimeMs first = db.queryInteger("SELECT coalesce(min(time_ms), 0) FROM answer_v2", "convert");
    const TimeMs last = db.queryInteger("SELECT coalesce(max(time_ms), 0) FROM answer_v2", "convert");
    const TimeMs step = std::max<TimeMs>(1, (last - first) / kPieces + 1);
    const std::string copy = schema::copyOlderAnswersSql("answer_v2");
    auto toldAt = std::chrono::steady_clock::now();
    for (TimeMs from = first; total > 0 && from <= last; from += step) {
        runPiece(db, copy, from, from + step);
        if (std::chrono::steady_clock::now() - toldAt >= kProgressInterval) {
            toldAt = std::chrono::steady_clock::now();
            tell("converting: " + std::to_string((from + step - first) * 100 / (last + 1 - first)) +
                 "% of the time range done");
        }
    }
    db.execute("DROP TABLE answer_v2", "convert");
    tell("rekeyed " + std::to_string(total) + " answers");
}

void convertFromVersion1(sqlite::Connection& db, const std::function<void(const std::string&)>& tell)
{
    const std::int64_t total = db.queryInteger(schema::countRowsSql(schema::kRawView), "convert");
    tell("converting " + std::to_string(total) + " answers from layout version 1 to version " +
         std::to_string(schema::kVersion) + " (once; the old layout stays until it is done)");
    db.execute("ALTER TABLE answer RENAME TO answer_v1;" + schema::version3AnswerTableSql(), "convert");
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        db.execute(schema::aggregateTableSql(tier), "convert");
    addRecentTables(db);

    const TimeMs first = db.queryInteger("SELECT min(time_ms) FROM answer_v1", "convert");
    const TimeMs last = db.queryInteger("SELECT max(time_ms) FROM answer_v1", "convert");
    const TimeMs start = first / kLongestPeriodMs * kLongestPeriodMs;
    const TimeMs quarters = (last - start) / kLongestPeriodMs + 1;
    const TimeMs step = ((quarters + kPieces - 1) / kPieces) * kLongestPeriodMs;
    const std::string copy = schema::copyOlderAnswersSql("answer_v1");
    // The aggregates come from the telegrams, decoded as the store decodes a live answer, not
    // from version 1's decoded columns: those hold what that packlog made of them (an unsigned
    // power, for one).
    sqlite::Statement answers(db, schema::olderAnswersSql("answer_v1"), "convert");
    AggregateWriter writer(db, AggregateWriter::Destination::Tier);
    std::vector<PeriodFigures> tiers;
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        tiers.emplace_back(tier.periodMs);
    std::deque<AggregateRow> ended;
    const auto writeEnded = [&] {
        for (const AggregateRow& row : ended)
            writer.write(row);
        ended.clear();
    };

    std::int64_t copied = 0;
    auto toldAt = std::chrono::steady_clock::now();
    for (TimeMs from = start; total > 0 && from <= last; from += step) {
        runPiece(db, copy, from, from + step);
        copied += sqlite3_changes64(db.handle());
        answers.reset();
        answers.bind(1, from);
        answers.bind(2, from + step);
        while (answers.step()) {
            const auto bytes = answers.blob(3);
            const auto answer = decodedAnswer(answers.integer(0), static_cast<int>(answers.integer(1)),
                                              static_cast<Command>(answers.integer(2)),
                                              std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            if (!answer)
                continue; // kept in the raw tier; no values to aggregate
            for (PeriodFigures& tier : tiers)
                tier.add(*answer, ended);
        }
        writeEnded();
        if (std::chrono::steady_clock::now() - toldAt >= kProgressInterval) {
            toldAt = std::chrono::steady_clock::now();
            tell("converting: " + std::to_string((std::min(from + step, last + 1) - start) * 100 / (last + 1 - start)) +
                 "% of the time range done");
        }
    }
    for (PeriodFigures& tier : tiers)
        tier.takeEnded(std::nullopt, ended);
    writeEnded();
    // Version 1 had no key: two rows of one unit and command at the same millisecond are one
    // answer stored twice, and are one row now.
    const std::int64_t doubles = total - copied;
    db.execute("DROP TABLE answer_v1", "convert");
    tell("converted " + std::to_string(copied) + " answers and built their aggregates" +
         (doubles > 0 ? " (" + std::to_string(doubles) + " stored twice are kept once)" : std::string()));
}

// Version 4 keeps the raw tier in one table per day, so that pruning drops whole days. The
// answers of version 3's single table (or of the one the conversion of an older file has just
// filled) are copied day by day, with progress told, and the view over the days is made.
void splitRawTierByDay(sqlite::Connection& db, const std::function<void(const std::string&)>& tell)
{
    const std::int64_t total = db.queryInteger(schema::countRowsSql(schema::kRawView), "convert");
    tell("putting " + std::to_string(total) + " answers into one table per day (layout version " +
         std::to_string(schema::kVersion) + ")");
    db.execute("ALTER TABLE answer RENAME TO answer_v3", "convert");
    sqlite::Statement next(db, schema::firstAnswerTimeFromSql("answer_v3"), "convert");
    std::vector<std::int64_t> days;
    std::int64_t copied = 0;
    auto toldAt = std::chrono::steady_clock::now();
    for (std::int64_t from = std::numeric_limits<std::int64_t>::min();;) {
        next.reset();
        next.bind(1, from);
        if (!next.step() || next.isNull(0))
            break;
        const std::int64_t day = schema::rawDayOf(next.integer(0));
        const std::int64_t end = day == schema::kLastRawDay ? std::numeric_limits<std::int64_t>::max()
                                                            : schema::firstKeyAt(schema::rawDayStart(day + 1));
        db.execute(schema::rawTableSql(day), "convert");
        sqlite::Statement copy(db, schema::copyAnswersIntoDaySql(day, "answer_v3"), "convert");
        copy.bind(1, from);
        copy.bind(2, end);
        copy.step();
        copied += sqlite3_changes64(db.handle());
        days.push_back(day);
        if (std::chrono::steady_clock::now() - toldAt >= kProgressInterval) {
            toldAt = std::chrono::steady_clock::now();
            tell("converting: " + std::to_string(total > 0 ? copied * 100 / total : 100) + "% of the answers done");
        }
        if (end == std::numeric_limits<std::int64_t>::max())
            break;
        from = end;
    }
    next.reset(); // its read of answer_v3 ends before the table goes
    db.execute("DROP TABLE answer_v3;" + schema::rawViewSql(days), "convert");
    tell("converted " + std::to_string(copied) + " answers to layout version " + std::to_string(schema::kVersion) +
         " (days: " + std::to_string(days.size()) + ")");
}

} // namespace

void convertToCurrentLayout(sqlite::Connection& db, int from,
                            const std::function<void(const std::string&)>& progress)
{
    const auto tell = [&](const std::string& message) {
        if (progress)
            progress("Database \"" + db.path() + "\": " + message);
    };
    db.execute("BEGIN IMMEDIATE", "convert");
    try {
        if (from == 1)
            convertFromVersion1(db, tell);
        else if (from == 2)
            convertFromVersion2(db, tell);
        if (from <= 3)
            splitRawTierByDay(db, tell);
        db.execute("PRAGMA user_version = " + std::to_string(schema::kVersion), "convert");
        // The converted file is kept only when it is packlog's own layout and nothing else of
        // the old file stands in its way.
        requireOwnSchema(db);
        db.execute("COMMIT", "convert");
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace zelk::packlog
