#pragma once
// A database of the store's layout with rows in each tier put there by plain SQL, past the store: tests of the readers
// (history, export) choose exactly which rows each tier holds, at simulated times.

#include "packlog/fields/fields.h"
#include "packlog/store/schema.h"
#include "packlog/store/tier_choice.h"
#include "tests/packlog/store/store_fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace zelk::packlog::testing {

inline constexpr TimeMs kMinuteMs = 60'000;
inline constexpr TimeMs kHourMs = 60 * kMinuteMs;
inline constexpr TimeMs kDayMs = 24 * kHourMs;

// One value's minimum, mean and maximum over an aggregate period.
struct Aggregated {
    std::string field;
    double min;
    double mean;
    double max;
};

class TierDatabase {
public:
    // Creates the layout in a new file; adds to one made before. Fills are quick: the test's
    // file need not survive a power cut.
    explicit TierDatabase(const std::string& path) : raw_(path)
    {
        if (raw_.integer("PRAGMA user_version") == 0)
            raw_.execute(schema::createSql());
        raw_.execute("PRAGMA synchronous = OFF");
    }

    // One raw answer, into its day's table, made (with the view over the days) when missing.
    void add(const CheckedAnswer& answer)
    {
        const std::int64_t day = schema::rawDayOf(answer.time);
        std::vector<std::int64_t> days;
        sqlite3_stmt* tables = prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
        while (sqlite3_step(tables) == SQLITE_ROW)
            if (const auto held = schema::rawTableDay(reinterpret_cast<const char*>(sqlite3_column_text(tables, 0))))
                days.push_back(*held);
        sqlite3_finalize(tables);
        if (std::find(days.begin(), days.end(), day) == days.end()) {
            days.push_back(day);
            std::sort(days.begin(), days.end());
            raw_.execute(schema::rawTableSql(day) + schema::rawViewSql(days));
        }
        sqlite3_stmt* insert = prepare("INSERT INTO " + schema::rawTableName(day) + " (key, telegram) VALUES (?1, ?2)");
        sqlite3_bind_int64(insert, 1, schema::answerKey(answer.time, answer.unit, static_cast<int>(answer.command)));
        sqlite3_bind_blob(insert, 2, answer.telegram.data(), static_cast<int>(answer.telegram.size()), SQLITE_TRANSIENT);
        run(insert);
    }

    // Where an aggregate row is: folded into its tier, or among the recent rows not yet folded.
    enum class Place { Folded, Recent };

    // One row of an aggregate tier; the values not named are NULL.
    void add(Resolution tier, int unit, TimeMs start, int answers, const std::vector<Aggregated>& values,
             Place place = Place::Folded)
    {
        std::string columns = "unit, start_ms, answers";
        std::string places = "?1, ?2, ?3";
        int index = 3;
        for (const Aggregated& value : values) {
            for (const schema::Statistic statistic : schema::kStatistics) {
                columns += ", " + schema::aggregateColumn(*fields::storedNamed(value.field), statistic);
                places += ", ?" + std::to_string(++index);
            }
        }
        const auto& tables = tier == Resolution::Minute ? schema::kMinuteTier : schema::kQuarterTier;
        const std::string_view table = place == Place::Folded ? tables.table : tables.recentTable;
        sqlite3_stmt* insert = prepare("INSERT INTO " + std::string(table) + " (" + columns +
                                       ") VALUES (" + places + ")");
        sqlite3_bind_int(insert, 1, unit);
        sqlite3_bind_int64(insert, 2, start);
        sqlite3_bind_int(insert, 3, answers);
        index = 3;
        for (const Aggregated& value : values)
            for (double part : {value.min, value.mean, value.max})
                sqlite3_bind_double(insert, ++index, part);
        run(insert);
    }

    void execute(const std::string& sql) { raw_.execute(sql); }

private:
    sqlite3_stmt* prepare(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(raw_.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(raw_.handle());
        return statement;
    }

    void run(sqlite3_stmt* statement)
    {
        if (sqlite3_step(statement) != SQLITE_DONE)
            ADD_FAILURE() << sqlite3_errmsg(raw_.handle());
        sqlite3_finalize(statement);
    }

    RawDatabase raw_;
};

} // namespace zelk::packlog::testing
