#pragma once
// The database's tiers as its readers see them (history for plots, the CSV export): every stored
// answer for the last days, then 1-minute and 15-minute minimum, mean and maximum. Which tier
// serves a range is decided from what the file holds (the oldest row of each tier), never from
// the keep options alone: a database filled by another packlog, one whose options changed, or
// one that has not run long enough to prune holds what it holds, whatever the options say now.

#include "packlog/readings/readings.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk::packlog {

namespace sqlite {
class Connection;
}
namespace schema {
struct AggregateTier;
}

// Finest first: the order in which a reader prefers them.
enum class Resolution { Raw, Minute, QuarterHour };
inline constexpr std::size_t kResolutionCount = 3;

struct Tier {
    Resolution resolution;
    std::string_view name;  // "raw", "1m", "15m": in /api/history and export's --resolution
    std::string_view table; // the table holding it (an aggregate tier's folded rows)
    TimeMs periodMs;        // the length of one aggregate row; 0 for the raw answers
};

// The tables of an aggregate tier (their statements are schema.h's); none for the raw tier.
const schema::AggregateTier* aggregateTierOf(const Tier& tier);

// Every tier, finest first.
std::span<const Tier> tiers();
const Tier& tierOf(Resolution resolution);
// The tier named name ("raw", "1m", "15m"); nothing for any other text.
std::optional<Resolution> resolutionNamed(std::string_view name);

// Where each tier's data begins, indexed by Resolution: the oldest answer's time for the raw
// tier, the end of the oldest period for an aggregate tier (its first period may hold only its
// last seconds, so only its end is sure to be covered). Nothing for an empty tier.
using TierStarts = std::array<std::optional<TimeMs>, kResolutionCount>;

// What db holds, for one unit or for every unit when unit is unset (the raw tier: for every
// unit, since it is pruned by age for all of them at once).
TierStarts tierStarts(sqlite::Connection& db, std::optional<int> unit);

// The finest tier holding everything from since on, where a tier may miss up to slack at the
// start (a part too short to matter to the reader: less than one plotted point). When none does,
// the one reaching furthest back (the finer on a tie); Raw when every tier is empty.
Resolution finestCovering(const TierStarts& starts, TimeMs since, TimeMs slack = 0);

} // namespace zelk::packlog
