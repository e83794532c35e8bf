#pragma once
// Time series of one value of one unit, for plots (/api/history), read on a connection of its
// own so that HTTP threads never wait for the writer: SQLite in WAL mode lets readers and the
// writer work at once. One HistoryReader may be shared by threads; it serialises its queries.

#include "packlog/readings/readings.h"
#include "packlog/store/store_error.h"
#include "packlog/store/tier_choice.h"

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

// Oldest first. A gap in the data is one point whose v, min and max are all empty, so that a
// plot breaks its line there; every other point has all three.
struct HistorySeries {
    Resolution resolution = Resolution::Raw; // the tier the points come from
    std::vector<double> t;                   // seconds since the epoch, UTC
    std::vector<std::optional<double>> v;    // the mean, weighted by the answers behind it
    std::vector<std::optional<double>> min;
    std::vector<std::optional<double>> max;
};

// What the reader needs to know of the writer to tell a gap from the usual spacing of rows.
struct HistoryOptions {
    // The writer's --store-every: stored answers of a unit are about this far apart.
    TimeMs storeEveryMs = 10'000;
    // A unit silent for this long is offline (--offline-s); no gap is drawn for a shorter
    // silence.
    TimeMs offlineMs = 30'000;
};

class HistoryReader {
public:
    // Opens the database read-only; StoreError naming the file and the reason.
    explicit HistoryReader(std::string path, HistoryOptions options = {});
    ~HistoryReader();

    // The values of query.field for query.unit in the time range, from the finest tier that
    // holds the whole range (finestCovering), but from the minute rows rather than the raw
    // answers where they hold it and a point spans a minute or more. At most query.maxPoints points: with more rows
    // than that, the range from the first to the last row is cut into equal buckets, each giving
    // one point: the mean of the rows' means weighted by their answers, the least minimum, the
    // greatest maximum, at the average of the rows' times. Where no answer came for longer than
    // the gap threshold (three periods of the tier, at least options.offlineMs, at least one
    // bucket), a null point stands between the points on either side. std::invalid_argument for
    // an unknown field or maxPoints below 1; StoreError when the database cannot be read.
    HistorySeries history(const HistoryQuery& query);

private:
    struct Buffers;

    HistoryOptions options_;
    std::mutex mutex_;
    std::unique_ptr<Buffers> buffers_; // under mutex_
    std::unique_ptr<sqlite::Connection> db_;
};

} // namespace zelk::packlog
