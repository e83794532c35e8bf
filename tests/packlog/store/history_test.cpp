/*
 * Exercises the history reader against temporary SQLite databases that each test fills with chosen
 * rows, so every expected point can be worked out by hand. Rows go in through TierDatabase; a
 * HistoryReader opened on the same path then answers a query with parallel arrays of times, means,
 * minima and maxima. The tests follow a query through its stages: choosing the tier, merging rows
 * into at most maxPoints buckets, marking long silences with null points, and refusing bad
 * arguments. Times are stored in milliseconds but come back in seconds.
 */
#include "packlog/store/history.h"

#include "tests/packlog/store/tier_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;

// The moment the simulated databases below end.
constexpr TimeMs kNow = kT0;

CheckedAnswer currentAt(TimeMs time, int unit, double current)
{
    return measurementAt(time, unit, {.current = current});
}

// A time in ms as /api/history gives it: seconds.
double seconds(TimeMs ms)
{
    return static_cast<double>(ms) / 1000.0;
}

// Drops the null points that stand for silences, so sparse rows can be checked by value alone.
std::vector<double> present(const std::vector<std::optional<double>>& values)
{
    std::vector<double> result;
    for (const auto& value : values)
        if (value)
            result.push_back(*value);
    return result;
}

std::size_t nulls(const HistorySeries& series)
{
    return static_cast<std::size_t>(std::count(series.v.begin(), series.v.end(), std::nullopt));
}

// Unit 3's tiers reach back 7, 90 and 365 days. The cases below probe these edges, so changing a
// span here moves the expected tiers.
class HistoryTierTest : public ::testing::Test {
protected:
    // Unit 3 holds each tier over the span its defaults keep, each tier with a current of its
    // own (raw 1 A, 1-minute 2 A, 15-minute 3 A), so a point tells which tier it came from.
    // Unit 4 began two days ago: its tiers all start then. Rows are sparse: only the choice is
    // looked at here.
    void SetUp() override
    {
        TierDatabase tiers(db);
        // One transaction for several thousand inserts; outside one, SQLite would commit each
        // statement by itself.
        tiers.execute("BEGIN");
        for (TimeMs t = kNow - 7 * kDayMs; t <= kNow; t += 10 * kMinuteMs)
            tiers.add(currentAt(t, 3, 1.0));
        // The 6 is the number of answers behind the row: one every 10 s for a minute. A quarter
        // hour has 90 by the same count.
        for (TimeMs t = kNow - 90 * kDayMs; t <= kNow; t += 30 * kMinuteMs)
            tiers.add(Resolution::Minute, 3, t, 6, {{"current_a", 2, 2, 2}});
        for (TimeMs t = kNow - 365 * kDayMs; t <= kNow; t += 6 * kHourMs)
            tiers.add(Resolution::QuarterHour, 3, t, 90, {{"current_a", 3, 3, 3}});
        for (TimeMs t = kNow - 2 * kDayMs; t <= kNow; t += kHourMs) {
            tiers.add(currentAt(t, 4, 1.0));
            tiers.add(Resolution::Minute, 4, t, 6, {{"current_a", 2, 2, 2}});
            tiers.add(Resolution::QuarterHour, 4, t, 90, {{"current_a", 3, 3, 3}});
        }
        tiers.execute("COMMIT");
    }

    // Must stay declared before db, whose initializer asks the folder for a path.
    TempFolder folder;
    std::string db = folder.file("tiers.sqlite");
};

TEST_F(HistoryTierTest, theFinestTierHoldingTheWholeRangeAnswers)
{
    struct Case {
        const char* name;
        int unit;
        TimeMs since;
        TimeMs until;
        Resolution expected;
        int maxPoints = kDefaultHistoryPoints;
    };
    // Reach is not the only thing that decides. A week at the default point count goes to the
    // minute rows although raw also reaches back seven days; asking for 100'000 points, about 6 s
    // each, brings raw back. A month still comes from the minute rows, though its points are over
    // 20 minutes wide. When no tier reaches since, the one reaching furthest answers, and a tie
    // goes to the finer tier, as for unit 4.
    const Case cases[] = {
        {"last hour", 3, kNow - kHourMs, kNow, Resolution::Raw},
        {"a day: points of 43 s, finer than the minute rows", 3, kNow - kDayMs, kNow, Resolution::Raw},
        {"a week: points of 5 minutes, from the minute rows", 3, kNow - 7 * kDayMs, kNow, Resolution::Minute},
        {"exactly the raw answers' span, in points of 6 s", 3, kNow - 7 * kDayMs, kNow, Resolution::Raw, 100'000},
        {"an hour more than raw holds", 3, kNow - 7 * kDayMs - kHourMs, kNow, Resolution::Minute, 100'000},
        {"a month", 3, kNow - 30 * kDayMs, kNow, Resolution::Minute},
        // The oldest minute row's period ends a minute after since: less than one point's width.
        {"the minute rows' span", 3, kNow - 90 * kDayMs, kNow, Resolution::Minute},
        {"a day more than the minute rows hold", 3, kNow - 91 * kDayMs, kNow, Resolution::QuarterHour},
        {"a year", 3, kNow - 365 * kDayMs, kNow, Resolution::QuarterHour},
        {"before anything stored: the tier reaching furthest", 3, kNow - 800 * kDayMs, kNow,
         Resolution::QuarterHour},
        {"a past day the minute rows hold", 3, kNow - 60 * kDayMs, kNow - 59 * kDayMs, Resolution::Minute},
        {"a young unit: its raw answers reach as far as any tier", 4, kNow - 365 * kDayMs, kNow, Resolution::Raw},
        {"a unit never heard", 9, kNow - kHourMs, kNow, Resolution::Raw},
    };
    // Indexed by the numeric value of Resolution, so the order has to be raw, minute, quarter
    // hour.
    const double tierCurrent[] = {1.0, 2.0, 3.0};
    HistoryReader reader(db);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HistorySeries s =
            reader.history({.unit = c.unit, .field = "current_a", .since = c.since, .until = c.until, .maxPoints = c.maxPoints});
        EXPECT_EQ(s.resolution, c.expected);
        const std::vector<double> values = present(s.v);
        // With no rows there is no front or back to look at, so the case ends here.
        if (c.unit == 9) {
            EXPECT_TRUE(s.t.empty());
            continue;
        }
        ASSERT_FALSE(values.empty());
        for (double v : values)
            EXPECT_EQ(v, tierCurrent[static_cast<int>(c.expected)]);
        EXPECT_GE(s.t.front(), seconds(c.since - kHourMs));
        // A period's point stands at its middle, so a quarter-hour row starting right at until
        // would lie 7.5 minutes past it.
        EXPECT_LE(s.t.back(), seconds(c.until + 15 * kMinuteMs));
    }
}

TEST(TierChoice, namesReadBackAndAnEmptyDatabaseIsRaw)
{
    for (const Tier& tier : tiers()) {
        SCOPED_TRACE(tier.name);
        EXPECT_EQ(resolutionNamed(tier.name), tier.resolution);
    }
    EXPECT_EQ(resolutionNamed("1h"), std::nullopt);
    // With no oldest time for any tier, the choice falls to raw.
    EXPECT_EQ(finestCovering({}, kNow), Resolution::Raw);
    // Equal reach: the finer tier.
    EXPECT_EQ(finestCovering({kNow, std::nullopt, kNow}, kNow - kDayMs), Resolution::Raw);
}

// Each test starts with an empty database. The members depend on their order: db needs folder,
// tiers needs db, and tiers is destroyed before the folder is.
class HistoryBucketTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::string db = folder.file("buckets.sqlite");
    TierDatabase tiers {db};
};

TEST_F(HistoryBucketTest, aggregateRowsMergeIntoWeightedMeansAndTheirExtremes)
{
    // Eight minutes of unit 1; into two points of four rows each. The last three are among the
    // recent rows, not yet folded into the tier, as the store leaves the newest hour.
    const double means[] = {10, 20, 30, 40, 50, 60, 70, 80};
    const int answers[] = {1, 3, 1, 3, 2, 2, 2, 2};
    // The split after row 4 falls inside the second point: 50 comes from the folded rows and 60,
    // 70 and 80 from the recent ones, so that point is right only if both places are read and
    // joined.
    for (int i = 0; i < 8; ++i) {
        const double min = i == 1 ? -5 : means[i] - 1;
        const double max = i == 2 ? 99 : means[i] + 1; // a spike that only the maximum kept
        tiers.add(Resolution::Minute, 1, kNow - kHourMs + i * kMinuteMs, answers[i], {{"voltage_v", min, means[i], max}},
                  i < 5 ? TierDatabase::Place::Folded : TierDatabase::Place::Recent);
    }
    HistoryReader reader(db);
    // The range is a whole day while the rows cover eight minutes. Two points of four rows each
    // therefore show that buckets follow the stored rows, not equal slices of the range.
    const HistoryQuery query {.unit = 1, .field = "voltage_v", .since = kNow - kDayMs, .until = kNow};

    HistoryQuery two = query;
    two.maxPoints = 2;
    const HistorySeries s = reader.history(two);
    EXPECT_EQ(s.resolution, Resolution::Minute);
    ASSERT_EQ(s.v.size(), 2u);
    // 220 / 8 = 27.5. Only the value is weighted; the time checked below is the plain average of
    // the four middles, 2 minutes after the first row's start, where weighting would give 2.25.
    EXPECT_EQ(s.v[0], (10 * 1 + 20 * 3 + 30 * 1 + 40 * 3) / 8.0) << "weighted by answers, not 25";
    EXPECT_EQ(s.min[0], -5);
    EXPECT_EQ(s.max[0], 99);
    EXPECT_EQ(s.v[1], 65);
    EXPECT_EQ(s.min[1], 49);
    EXPECT_EQ(s.max[1], 81);
    // A period's point stands at its middle; a bucket's at the average of its rows'.
    EXPECT_DOUBLE_EQ(s.t[0], seconds(kNow - kHourMs + 2 * kMinuteMs));

    // Eight rows fit the default point count, so each comes back unmerged with its own extremes.
    const HistorySeries rows = reader.history(query);
    ASSERT_EQ(rows.v.size(), 8u);
    EXPECT_EQ(rows.v[2], 30);
    EXPECT_EQ(rows.max[2], 99);
    EXPECT_DOUBLE_EQ(rows.t[0], seconds(kNow - kHourMs + kMinuteMs / 2));

    HistoryQuery one = query;
    one.maxPoints = 1;
    const HistorySeries all = reader.history(one);
    ASSERT_EQ(all.v.size(), 1u);
    // 740 / 16 = 46.25, against a plain mean of 45.
    EXPECT_EQ(all.v[0], (10 + 60 + 30 + 120 + 100 + 120 + 140 + 160) / 16.0);
    EXPECT_EQ(all.min[0], -5);
    EXPECT_EQ(all.max[0], 99);
}

TEST_F(HistoryBucketTest, rawAnswersAreDecodedFromTheirTelegramsAndBucketed)
{
    for (int i = 0; i < 6; ++i)
        tiers.add(currentAt(kNow - kMinuteMs + i * 10'000, 2, 1.0 + i));
    // Another unit's, and another answer's rows, are not this value's.
    tiers.add(currentAt(kNow - 30'000, 1, -50));
    tiers.add(cellsAt(kNow - 30'000, 2, 3600));
    // The 77 lies inside the range and far above the other values, so decoding it by mistake would
    // show as an extra point or a wrong maximum.
    CheckedAnswer cut = currentAt(kNow - 25'000, 2, 77);
    cut.telegram.resize(cut.telegram.size() - 2); // too short to decode: left out
    tiers.add(cut);

    HistoryReader reader(db);
    const HistoryQuery query {.unit = 2, .field = "current_a", .since = kNow - kHourMs, .until = kNow};
    const HistorySeries rows = reader.history(query);
    EXPECT_EQ(rows.resolution, Resolution::Raw);
    EXPECT_EQ(rows.v, (std::vector<std::optional<double>> {1, 2, 3, 4, 5, 6}));
    // A single answer is its own minimum and maximum; they part only once answers are merged, as
    // 1, 2, 3 into mean 2 below.
    EXPECT_EQ(rows.min, rows.v);
    EXPECT_EQ(rows.max, rows.v);
    EXPECT_DOUBLE_EQ(rows.t[1], seconds(kNow - 50'000));

    HistoryQuery two = query;
    two.maxPoints = 2;
    const HistorySeries s = reader.history(two);
    EXPECT_EQ(s.v, (std::vector<std::optional<double>> {2, 5}));
    EXPECT_EQ(s.min, (std::vector<std::optional<double>> {1, 4}));
    EXPECT_EQ(s.max, (std::vector<std::optional<double>> {3, 6}));

    // The cells start at 3600 and rise by one, so the seventh holds 3606.
    const HistorySeries cells = reader.history({.unit = 2, .field = "cell7_mv", .since = kNow - kHourMs, .until = kNow});
    EXPECT_EQ(cells.v, (std::vector<std::optional<double>> {3606}));
}

TEST_F(HistoryBucketTest, aSilenceLongerThanTheThresholdIsANullPoint)
{
    // Answers every 10 s from kNow - 1 h, with one silence of the given length.
    struct Case {
        const char* name;
        TimeMs silence;
        TimeMs offline;
        bool gap;
    };
    // The cases fit a threshold of three store periods (30 s) or offlineMs, whichever is longer:
    // 25 s stays under the first, 50 s is a gap with an offline of 20 s but not of 60 s.
    const Case cases[] = {
        {"a missed answer or two", 25'000, 1000, false},
        {"three periods, shorter than offline", 50'000, 60'000, false},
        {"longer than both", 10 * kMinuteMs, 60'000, true},
        {"longer than both with a short offline", 50'000, 20'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A database per case, since rows left from another case could fill the silence.
        TempFolder own;
        TierDatabase data(own.file("gap.sqlite"));
        data.execute("BEGIN");
        const TimeMs start = kNow - kHourMs;
        const TimeMs silenceFrom = start + 5 * kMinuteMs;
        for (TimeMs t = start; t <= silenceFrom; t += 10'000)
            data.add(currentAt(t, 1, 5.0));
        for (TimeMs t = silenceFrom + c.silence; t <= silenceFrom + c.silence + 5 * kMinuteMs; t += 10'000)
            data.add(currentAt(t, 1, 6.0));
        data.execute("COMMIT");

        HistoryReader reader(own.file("gap.sqlite"), {.storeEveryMs = 10'000, .offlineMs = c.offline});
        const HistorySeries s = reader.history({.unit = 1, .field = "current_a", .since = start, .until = kNow});
        // The last answer comes at least 40 minutes before until, yet no null is expected for
        // that: only a silence between two answers counts. Stopping here on a mismatch also keeps
        // the lookups around the gap in bounds.
        ASSERT_EQ(nulls(s), c.gap ? 1u : 0u);
        if (!c.gap)
            continue;
        const auto at = static_cast<std::size_t>(std::find(s.v.begin(), s.v.end(), std::nullopt) - s.v.begin());
        EXPECT_EQ(s.v[at - 1], 5.0);
        EXPECT_EQ(s.v[at + 1], 6.0);
        EXPECT_EQ(s.min[at], std::nullopt);
        EXPECT_EQ(s.max[at], std::nullopt);
        EXPECT_DOUBLE_EQ(s.t[at], seconds(silenceFrom + c.silence / 2));
    }
}

TEST_F(HistoryBucketTest, gapsAndBucketsTogetherStayWithinMaxPoints)
{
    // Twenty bursts of ten 1-minute rows, an hour apart: 200 rows and 19 silences.
    tiers.execute("BEGIN");
    for (int burst = 0; burst < 20; ++burst)
        for (int m = 0; m < 10; ++m)
            tiers.add(Resolution::Minute, 1, kNow - 20 * kHourMs + burst * kHourMs + m * kMinuteMs, 6,
                      {{"soc_pct", 50, 50.0 + burst, 60}});
    tiers.execute("COMMIT");
    HistoryReader reader(db);
    // The limits sit around the turning points: 39 is one point per burst plus 19 gaps, 219 is
    // every row plus every gap. At 200 the rows alone would fit, but gaps count towards the limit
    // too, so some rows must merge.
    for (int most : {1, 2, 5, 25, 39, 40, 200, 219, 220}) {
        SCOPED_TRACE(most);
        const HistorySeries s =
            reader.history({.unit = 1, .field = "soc_pct", .since = kNow - kDayMs, .until = kNow, .maxPoints = most});
        EXPECT_LE(s.t.size(), std::size_t(most));
        ASSERT_FALSE(s.t.empty());
        EXPECT_TRUE(s.v.front() && s.v.back()) << "a series never starts or ends with a gap";
        for (std::size_t i = 1; i < s.t.size(); ++i) {
            // Strictly rising times also hold for gap points, which have to fall between their
            // neighbours.
            EXPECT_LT(s.t[i - 1], s.t[i]);
            EXPECT_FALSE(!s.v[i] && !s.v[i - 1]) << "two gaps in a row at " << i;
        }
        // Once the buckets are narrower than the silences, every silence shows.
        if (most >= 200) {
            EXPECT_EQ(nulls(s), 19u);
        }
    }
    EXPECT_EQ(reader.history({.unit = 1, .field = "soc_pct", .since = kNow - kDayMs, .until = kNow, .maxPoints = 220})
                  .t.size(),
              219u)
        << "every row and every gap";
}

TEST_F(HistoryBucketTest, unknownFieldsAndPointCountsAreRefused)
{
    HistoryReader reader(db);
    // The names are refused whole: a known field followed by SQL, or with a suffix, does not pass
    // as that field. Nothing is stored here, so the exceptions come from the arguments and not
    // from the data.
    for (const char* field : {"voltage", "current_a; DROP TABLE answer", "telegram", "time_ms", "current_a_min", ""}) {
        SCOPED_TRACE(field);
        EXPECT_FALSE(isHistoryField(field));
        EXPECT_THROW(reader.history({.unit = 2, .field = field, .since = kT0}), std::invalid_argument);
    }
    EXPECT_THROW(reader.history({.unit = 2, .field = "soc_pct", .since = kT0, .maxPoints = 0}), std::invalid_argument);
    EXPECT_TRUE(isHistoryField("cell1_mv"));
    EXPECT_THAT(historyFieldList(), ::testing::HasSubstr("voltage_v, current_a"));
}

} // namespace
} // namespace zelk::packlog
