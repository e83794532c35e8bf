#pragma once
// Time series of one value of one unit, for plots (/api/history), read on a connection of its
// own so that HTTP threads never wait for the writer: SQLite in WAL mode lets readers and the
// writer work at once. One HistoryReader may be shared by threads; it serialises its queries.

#include "packlog/readings/readings.h"
#include "packlog/store/store_error.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

namespace sqlite {
class Connection;
}

inline constexpr int kDefaultHistoryPoints = 2000;

// True for the value names a history may ask for: the CSV's value columns (voltage_v ...
// pcb_temp_c, cell1_mv ... cell7_mv).
bool isHistoryField(std::string_view field);
// Those names, comma-separated, for messages.
std::string historyFieldList();

struct HistoryQuery {
    int unit = 1;
    std::string field;            // one of the names isHistoryField accepts
    TimeMs since = 0;             // inclusive
    std::optional<TimeMs> until {}; // inclusive; no end when unset
    int maxPoints = kDefaultHistoryPoints;
};

struct HistorySeries {
    std::vector<double> t; // seconds since the epoch, UTC, oldest first
    std::vector<double> v; // the values, rounded to 6 decimals
};

class HistoryReader {
public:
    // Opens the database read-only; StoreError naming the file and the reason.
    explicit HistoryReader(std::string path);
    ~HistoryReader();

    // The stored values of query.field for query.unit in the time range. With more rows than
    // query.maxPoints, the range from the first to the last row is cut into maxPoints equal
    // buckets and each bucket's rows give one point, the averages of their times and values.
    // std::invalid_argument for an unknown field or maxPoints below 1; StoreError when the
    // database cannot be read.
    HistorySeries history(const HistoryQuery& query);

private:
    std::mutex mutex_;
    std::unique_ptr<sqlite::Connection> db_;
};

} // namespace zelk::packlog
