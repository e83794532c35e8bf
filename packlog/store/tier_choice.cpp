#include "packlog/store/tier_choice.h"

#include "packlog/store/raw_tier.h"
#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"
#include "protocol/commands.h"

#include <algorithm>
#include <string>

namespace zelk::packlog {
namespace {

constexpr Tier kTiers[] = {
    {Resolution::Raw, "raw", schema::kRawView, 0},
    {Resolution::Minute, "1m", schema::kMinuteTier.table, schema::kMinuteTier.periodMs},
    {Resolution::QuarterHour, "15m", schema::kQuarterTier.table, schema::kQuarterTier.periodMs},
};
static_assert(std::size(kTiers) == kResolutionCount);

// The oldest row of one tier for one unit: a walk down the primary key, which leads with the
// unit in the aggregate tiers. The raw tier is clustered by time alone, where a unit's oldest row
// could take a scan of every unit's rows to find; it is pruned by age for every unit at once, so
// its oldest row of any unit is where it begins for each.
std::optional<TimeMs> oldestOfUnit(sqlite::Connection& db, const Tier& tier, int unit)
{
    const schema::AggregateTier* aggregate = aggregateTierOf(tier);
    if (!aggregate) {
        // The oldest day's table holds the oldest answer, unless it is empty.
        for (const std::int64_t day : rawDays(db)) {
            sqlite::Statement oldest(db, schema::oldestAnswerTimeSql(schema::rawTableName(day)));
            if (oldest.step() && !oldest.isNull(0))
                return oldest.integer(0);
        }
        return std::nullopt;
    }
    sqlite::Statement oldest(db, schema::oldestTierStartSql(*aggregate));
    oldest.bind(1, std::int64_t {unit});
    if (!oldest.step() || oldest.isNull(0))
        return std::nullopt;
    return oldest.integer(0) + tier.periodMs;
}

} // namespace

const schema::AggregateTier* aggregateTierOf(const Tier& tier)
{
    for (const schema::AggregateTier& aggregate : schema::kAggregateTiers)
        if (aggregate.periodMs == tier.periodMs)
            return &aggregate;
    return nullptr;
}

std::span<const Tier> tiers()
{
    return kTiers;
}

const Tier& tierOf(Resolution resolution)
{
    return kTiers[static_cast<std::size_t>(resolution)];
}

std::optional<Resolution> resolutionNamed(std::string_view name)
{
    for (const Tier& tier : kTiers)
        if (tier.name == name)
            return tier.resolution;
    return std::nullopt;
}

TierStarts tierStarts(sqlite::Connection& db, std::optional<int> unit)
{
    TierStarts starts;
    for (const Tier& tier : kTiers) {
        auto& start = starts[static_cast<std::size_t>(tier.resolution)];
        // Unit by unit, so that every look-up is one walk down an index.
        const int first = unit.value_or(protocol::kFirstPolledUnit);
        const int last = unit.value_or(protocol::kLastPolledUnit);
        for (int u = first; u <= last; ++u) {
            const auto oldest = oldestOfUnit(db, tier, u);
            if (oldest && (!start || *oldest < *start))
                start = oldest;
        }
    }
    return starts;
}

Resolution finestCovering(const TierStarts& starts, TimeMs since, TimeMs slack)
{
    std::optional<Resolution> furthest;
    for (const Tier& tier : kTiers) {
        const auto& start = starts[static_cast<std::size_t>(tier.resolution)];
        if (!start)
            continue;
        if (*start <= since + slack)
            return tier.resolution;
        if (!furthest || *start < *starts[static_cast<std::size_t>(*furthest)])
            furthest = tier.resolution;
    }
    return furthest.value_or(Resolution::Raw);
}

} // namespace zelk::packlog
