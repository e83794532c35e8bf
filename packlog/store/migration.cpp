#include "packlog/store/migration.h"

#include "packlog/fields/fields.h"
#include "packlog/store/schema.h"

#include <algorithm>
#include <chrono>

namespace zelk::packlog {
namespace {

constexpr auto kProgressInterval = std::chrono::seconds(1);
// Pieces the conversion goes in, each a range of whole quarters of an hour, so that progress
// can be told and no period of either aggregate is split.
constexpr TimeMs kPieces = 200;
constexpr TimeMs kLongestPeriodMs = schema::kQuarterTier.periodMs;

// Version 1's rows in the piece ?1 <= time_ms < ?2 (its answer_by_time index serves the range).
constexpr const char* kPiece = " FROM answer_v1 WHERE time_ms >= ?1 AND time_ms < ?2";

std::string copyAnswersSql()
{
    return std::string("INSERT OR IGNORE INTO answer (unit, command, time_ms, telegram) "
                       "SELECT unit, command, time_ms, telegram") + kPiece;
}

// A tier's rows from version 1's decoded columns: the answers that carry any stored field,
// each field's extremes and mean, as the store works them out from the answers themselves.
std::string buildTierSql(const schema::AggregateTier& tier)
{
    const std::string period = std::to_string(tier.periodMs);
    std::string columns = "unit, start_ms, answers";
    std::string figures = "unit, time_ms / " + period + " * " + period + ", count(*)";
    std::string anyValue;
    for (const fields::Field* field : fields::stored()) {
        const std::string name(field->name);
        for (const schema::Statistic statistic : schema::kStatistics)
            columns += ", " + schema::aggregateColumn(*field, statistic);
        figures += ", min(" + name + "), round(avg(" + name + "), 6), max(" + name + ")";
        anyValue += (anyValue.empty() ? "" : " OR ") + name + " IS NOT NULL";
    }
    return "INSERT INTO " + std::string(tier.table) + " (" + columns + ") SELECT " + figures + kPiece +
           " AND (" + anyValue + ") GROUP BY unit, time_ms / " + period;
}

void runPiece(sqlite::Connection& db, const std::string& sql, TimeMs from, TimeMs to)
{
    sqlite::Statement statement(db, sql, "convert");
    statement.bind(1, from);
    statement.bind(2, to);
    statement.step();
}

void convertFromVersion1(sqlite::Connection& db, const std::function<void(const std::string&)>& tell)
{
    const std::int64_t total = db.queryInteger("SELECT count(*) FROM answer", "convert");
    tell("converting " + std::to_string(total) + " answers from layout version 1 to version " +
         std::to_string(schema::kVersion) + " (once; the old layout stays until it is done)");
    db.execute("ALTER TABLE answer RENAME TO answer_v1;" + schema::answerTableSql(), "convert");
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        db.execute(schema::aggregateTableSql(tier), "convert");

    const TimeMs first = db.queryInteger("SELECT min(time_ms) FROM answer_v1", "convert");
    const TimeMs last = db.queryInteger("SELECT max(time_ms) FROM answer_v1", "convert");
    const TimeMs start = first / kLongestPeriodMs * kLongestPeriodMs;
    const TimeMs quarters = (last - start) / kLongestPeriodMs + 1;
    const TimeMs step = ((quarters + kPieces - 1) / kPieces) * kLongestPeriodMs;
    const std::string copy = copyAnswersSql();
    std::vector<std::string> tiers;
    for (const schema::AggregateTier& tier : schema::kAggregateTiers)
        tiers.push_back(buildTierSql(tier));

    std::int64_t copied = 0;
    auto toldAt = std::chrono::steady_clock::now();
    for (TimeMs from = start; total > 0 && from <= last; from += step) {
        runPiece(db, copy, from, from + step);
        copied += sqlite3_changes64(db.handle());
        for (const std::string& sql : tiers)
            runPiece(db, sql, from, from + step);
        if (std::chrono::steady_clock::now() - toldAt >= kProgressInterval) {
            toldAt = std::chrono::steady_clock::now();
            tell("converting: " + std::to_string((std::min(from + step, last + 1) - start) * 100 / (last + 1 - start)) +
                 "% of the time range done");
        }
    }
    // Version 1 had no key: two rows of one unit and command at the same millisecond are one
    // answer stored twice, and are one row now.
    const std::int64_t doubles = total - copied;
    db.execute("DROP TABLE answer_v1", "convert");
    tell("converted " + std::to_string(copied) + " answers to layout version " + std::to_string(schema::kVersion) +
         (doubles > 0 ? " (" + std::to_string(doubles) + " stored twice are kept once)" : std::string()));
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
        db.execute("PRAGMA user_version = " + std::to_string(schema::kVersion), "convert");
        db.execute("COMMIT", "convert");
    } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace zelk::packlog
