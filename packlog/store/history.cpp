#include "packlog/store/history.h"

#include "packlog/fields/fields.h"
#include "packlog/readings/time_text.h"
#include "packlog/store/raw_tier.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zelk::packlog {
namespace {

constexpr double kMsPerSecond = 1000.0;
// A silence of this many of the tier's periods is a gap, when longer than the offline time.
constexpr TimeMs kGapPeriods = 3;
// Tries with one bucket fewer each, before halving, when gaps push the points over the limit.
constexpr int kNarrowingTries = 4;
// A tier may miss at most this share of a range at its start, however few the points.
constexpr TimeMs kLeastPointsForSlack = 100;
constexpr std::int64_t kMostMappedBytes = 1LL << 31;

// One stored row, or one bucket of them: the answers of first..last (ms), summed.
struct Sample {
    TimeMs first = 0;
    TimeMs last = 0;
    double timeSum = 0; // the rows' own times (raw: the answer's; aggregate: the period's middle)
    double rows = 0;
    double answers = 0;
    double meanSum = 0; // each row's mean times its answers
    double min = 0;
    double max = 0;

    void add(const Sample& other)
    {
        last = other.last;
        timeSum += other.timeSum;
        rows += other.rows;
        answers += other.answers;
        meanSum += other.meanSum;
        min = std::min(min, other.min);
        max = std::max(max, other.max);
    }
};

struct Range {
    TimeMs since;
    TimeMs until;
};

// Every stored answer to the column's command in the range, decoded from its telegram as the
// poller decoded it when it came.
void rawSamples(sqlite::Connection& db, const fields::Field& column, int unit, Range range, std::vector<Sample>& samples)
{
    const std::string sql =
        overRawTables(rawTablesBetween(db, range.since, range.until),
                      [](std::string_view table) { return schema::answersOfCommandSql(table); },
                      schema::kUnitAnswersByKey);
    if (sql.empty())
        return;
    sqlite::Statement rows(db, sql);
    rows.bind(1, std::int64_t {unit});
    rows.bind(2, std::int64_t {schema::commandOf(column)});
    rows.bind(3, schema::firstKeyAt(range.since));
    rows.bind(4, schema::lastKeyAt(range.until));
    UnitSnapshot decoded;
    while (rows.step()) {
        const auto values = decodeAnswer(column.answer, rows.blob(1));
        if (!values)
            continue;
        keepValues(decoded, *values);
        const auto value = fields::valueOf(column, decoded);
        if (!value)
            continue;
        const TimeMs time = rows.integer(0);
        samples.push_back({time, time, double(time), 1, 1, *value, *value, *value});
    }
}

// The tier's rows of the column whose period meets the range. Only names from the field table
// and the tier list enter the text.
void aggregateSamples(sqlite::Connection& db, const Tier& tier, const fields::Field& column, int unit, Range range,
                      std::vector<Sample>& samples)
{
    sqlite::Statement rows(db, schema::fieldAggregatesSql(*aggregateTierOf(tier), column));
    rows.bind(1, std::int64_t {unit});
    rows.bind(2, range.since - tier.periodMs);
    rows.bind(3, range.until);
    while (rows.step()) {
        const TimeMs start = rows.integer(0);
        const double answers = std::max<double>(1, double(rows.integer(1)));
        samples.push_back({start, start + tier.periodMs, static_cast<double>(start) + static_cast<double>(tier.periodMs) / 2, 1, answers,
                           rows.real(3) * answers, rows.real(2), rows.real(4)});
    }
}

// samples in count buckets of equal width over their whole span; empty buckets give nothing.
// Returns the width.
TimeMs bucket(const std::vector<Sample>& samples, std::int64_t count, std::vector<Sample>& buckets)
{
    buckets.clear();
    const TimeMs first = samples.front().first;
    // Rounded up, so that the last row falls into bucket count - 1 at the latest.
    const TimeMs width = (samples.back().first - first) / count + 1;
    std::int64_t current = -1;
    for (const Sample& sample : samples) {
        const std::int64_t index = (sample.first - first) / width;
        if (index != current) {
            buckets.push_back(sample);
            current = index;
        } else {
            buckets.back().add(sample);
        }
    }
    return width;
}

std::size_t gapCount(const std::vector<Sample>& points, TimeMs threshold)
{
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < points.size(); ++i)
        gaps += points[i].first - points[i - 1].last > threshold;
    return gaps;
}

void appendPoint(HistorySeries& series, double timeMs, std::optional<double> mean, std::optional<double> min,
                 std::optional<double> max)
{
    series.t.push_back(timeMs / kMsPerSecond);
    series.v.push_back(mean);
    series.min.push_back(min);
    series.max.push_back(max);
}

// The points of samples: bucketed where there are too many, a null point at every gap, never
// more than maxPoints in all.
void reduce(const std::vector<Sample>& samples, int maxPoints, TimeMs gapThreshold, std::vector<Sample>& buckets,
            HistorySeries& series)
{
    if (samples.empty())
        return;
    const std::vector<Sample>* points = &samples;
    TimeMs threshold = gapThreshold;
    std::int64_t count = maxPoints;
    for (int attempt = 0;; ++attempt) {
        if (std::int64_t(samples.size()) > count) {
            // A gap narrower than a point would not show at this scale.
            threshold = std::max(gapThreshold, bucket(samples, count, buckets));
            points = &buckets;
        }
        const std::size_t gaps = gapCount(*points, threshold);
        if (points->size() + gaps <= std::size_t(maxPoints))
            break;
        // Fewer buckets than before and than rows, room for the gaps; one bucket has none.
        count = std::min({attempt < kNarrowingTries ? count - 1 : count / 2, maxPoints - std::int64_t(gaps),
                          std::int64_t(samples.size()) - 1});
        count = std::max<std::int64_t>(1, count);
    }
    const Sample* previous = nullptr;
    for (const Sample& point : *points) {
        if (previous && point.first - previous->last > threshold)
            appendPoint(series, static_cast<double>(previous->last + point.first) / 2, {}, {}, {});
        appendPoint(series, point.timeSum / point.rows, fields::roundedReading(point.meanSum / point.answers),
                    fields::roundedReading(point.min), fields::roundedReading(point.max));
        previous = &point;
    }
}

} // namespace

// Kept from one request to the next: a month's rows need a few MB, which fresh memory would
// cost a page fault each for, and growing it a copy, on every request.
struct HistoryReader::Buffers {
    std::vector<Sample> samples;
    std::vector<Sample> buckets;
};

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

HistoryReader::HistoryReader(std::string path, HistoryOptions options)
    : options_(options),
      buffers_(std::make_unique<Buffers>()),
      db_(std::make_unique<sqlite::Connection>(std::move(path), sqlite::Connection::Mode::ReadOnly))
{
    // A month of minute rows is some 15 MB of pages spread over the file: read through a map of
    // the file they come from the system's cache without a copy per page and per request, and
    // cost no memory of packlog's own (SQLite keeps the map within its own limit).
    db_->execute("PRAGMA mmap_size = " + std::to_string(kMostMappedBytes), "open");
    db_->limitSteps({sqlite::kLongestStep});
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
    // One read transaction: the tiers' extents and the rows come from the same state of the file.
    db_->execute("BEGIN", "read");
    struct EndRead {
        sqlite::Connection& db;
        ~EndRead() { sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr); }
    } endRead {*db_};

    const Range range {query.since, query.until.value_or(std::numeric_limits<TimeMs>::max())};
    // A tier may miss less than one point's width at the start of the range (and never more than
    // a hundredth of it): the plot would not show it. Without an end, the range ends now.
    const TimeMs end = query.until.value_or(nowMs());
    const TimeMs slack = std::max<TimeMs>(0, end - query.since) / std::max<TimeMs>(query.maxPoints, kLeastPointsForSlack);

    HistorySeries series;
    const TierStarts starts = tierStarts(*db_, query.unit);
    series.resolution = finestCovering(starts, query.since, slack);
    // Where a point spans a minute or more, the minute rows give as many points as the raw
    // answers, with every answer's extremes in them (a spike between two stored answers too),
    // and they are one unit's run of rows where the raw answers of every unit lie interleaved
    // by time.
    const TimeMs pointWidth = std::max<TimeMs>(0, end - query.since) / query.maxPoints;
    const auto& minuteStart = starts[std::size_t(Resolution::Minute)];
    const auto& rawStart = starts[std::size_t(Resolution::Raw)];
    if (series.resolution == Resolution::Raw && pointWidth >= tierOf(Resolution::Minute).periodMs && minuteStart &&
        *minuteStart <= std::max(query.since + slack, rawStart.value_or(query.since)))
        series.resolution = Resolution::Minute;
    const Tier& tier = tierOf(series.resolution);
    std::vector<Sample>& samples = buffers_->samples;
    samples.clear();
    if (tier.periodMs == 0)
        rawSamples(*db_, *column, query.unit, range, samples);
    else
        aggregateSamples(*db_, tier, *column, query.unit, range, samples);
    const TimeMs period = tier.periodMs == 0 ? options_.storeEveryMs : tier.periodMs;
    reduce(samples, query.maxPoints, std::max(kGapPeriods * period, options_.offlineMs), buffers_->buckets, series);
    return series;
}

} // namespace zelk::packlog
