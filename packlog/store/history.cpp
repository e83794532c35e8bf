#include "packlog/store/history.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <stdexcept>

namespace zelk::packlog {
namespace {

constexpr double kMsPerSecond = 1000.0;

// The rows of one column of one unit in a time range; parameters ?1 unit, ?2 command, ?3 since
// and, when until is set, ?4 until. Only a name from the schema's table enters the text.
std::string rowsOf(const fields::Field& column, bool until)
{
    return std::string(" FROM answer WHERE unit = ?1 AND command = ?2 AND time_ms >= ?3") +
           (until ? " AND time_ms <= ?4" : "") + " AND " + std::string(column.name) + " IS NOT NULL";
}

void bindRange(sqlite::Statement& s, const fields::Field& column, const HistoryQuery& q)
{
    s.bind(1, std::int64_t {q.unit});
    s.bind(2, std::int64_t {schema::commandOf(column)});
    s.bind(3, std::int64_t {q.since});
    if (q.until)
        s.bind(4, std::int64_t {*q.until});
}

} // namespace

bool isHistoryField(std::string_view field)
{
    return fields::storedNamed(field) != nullptr;
}

std::string historyFieldList()
{
    std::string list;
    for (const fields::Field* column : fields::stored())
        list += (list.empty() ? "" : ", ") + std::string(column->name);
    return list;
}

HistoryReader::HistoryReader(std::string path)
    : db_(std::make_unique<sqlite::Connection>(std::move(path), sqlite::Connection::Mode::ReadOnly))
{
}

HistoryReader::~HistoryReader() = default;

HistorySeries HistoryReader::history(const HistoryQuery& query)
{
    const fields::Field* column = fields::storedNamed(query.field);
    if (!column)
        throw std::invalid_argument("unknown field \"" + query.field + "\"; known fields: " +
                                    historyFieldList());
    if (query.maxPoints < 1)
        throw std::invalid_argument("max_points must be at least 1");

    std::lock_guard lock(mutex_);
    // One read transaction: the count and the rows come from the same state of the file.
    db_->execute("BEGIN", "read");
    struct EndRead {
        sqlite::Connection& db;
        ~EndRead() { sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr); }
    } endRead {*db_};

    const std::string from = rowsOf(*column, query.until.has_value());
    sqlite::Statement extent(*db_, "SELECT count(*), min(time_ms), max(time_ms)" + from);
    bindRange(extent, *column, query);
    extent.step();
    const std::int64_t rows = extent.integer(0);
    const std::int64_t first = extent.integer(1);
    const std::int64_t last = extent.integer(2);

    const std::string value = "round(" + std::string(column->name) + ", 6)";
    const bool bucketed = rows > query.maxPoints;
    // Bucket k holds first + k*width <= time < first + (k+1)*width; the width is rounded up so
    // that the last row falls into bucket maxPoints - 1 at the latest.
    const std::int64_t width = (last - first) / query.maxPoints + 1;
    const std::string sql =
        bucketed ? "SELECT avg(time_ms), round(avg(" + std::string(column->name) + "), 6)" + from +
                       " GROUP BY (time_ms - ?5) / ?6 ORDER BY 1"
                 : "SELECT time_ms, " + value + from + " ORDER BY time_ms";
    sqlite::Statement points(*db_, sql);
    bindRange(points, *column, query);
    if (bucketed) {
        points.bind(5, first);
        points.bind(6, width);
    }

    HistorySeries series;
    series.t.reserve(static_cast<std::size_t>(std::min<std::int64_t>(rows, query.maxPoints)));
    series.v.reserve(series.t.capacity());
    while (points.step()) {
        series.t.push_back(points.real(0) / kMsPerSecond);
        series.v.push_back(points.real(1));
    }
    return series;
}

} // namespace zelk::packlog
