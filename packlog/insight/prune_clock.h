#pragma once
// The time packlog's pruning counts back from, proof against a wall clock that jumps. A board
// without a clock of its own, a bad NTP or GPS answer, a hand set wrongly: the wall clock can
// move by a year in a moment, and pruning by it would delete history that is not old at all.
// The monotonic clock never jumps, so pruning goes by it:
//   - At start, the prune time is the newest time the database holds, or the wall clock if that
//     is earlier (a clock set back prunes less, never more); after that it moves on with the
//     monotonic clock only. A wall clock far ahead of the stored history (a year's jump, or a
//     long stop of packlog: the two look alike) is not believed until a later start finds
//     history stamped by it: the jump is confirmed then.
//   - While running, the wall clock is compared with the monotonic one at every look; a jump of
//     more than a minute either way is told once and counted, and nothing is pruned until the
//     wall clock has kept step with the monotonic one for an hour after it.
// The prune time is never later than the wall clock, so answers stamped while the clock ran
// ahead (which are kept, in the future) are pruned only once the clock has really passed them.
// Plain C++, no I/O: both clocks are given. Safe from any thread.

#include "packlog/readings/readings.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zelk::packlog {

class PruneClock {
public:
    // A difference between the two clocks' steps beyond this is a jump.
    static constexpr TimeMs kJumpMs = 60'000;
    // How long the wall clock must keep step after a jump before anything is pruned.
    static constexpr TimeMs kSettleMs = 60LL * 60 * 1000;
    // A start whose wall clock is this far past the newest stored time says so.
    static constexpr TimeMs kStartGapToldMs = 24LL * 60 * 60 * 1000;

    struct Clocks {
        std::function<TimeMs()> wall;                 // milliseconds since 1970, UTC
        std::function<std::int64_t()> monotonicMs;    // any origin; never jumps
    };
    // The system's clocks.
    static Clocks systemClocks();

    // tell hears each jump once, in a line that says what it means for pruning.
    PruneClock(Clocks clocks, std::function<void(const std::string&)> tell);

    // Sets the start of the prune time from the newest time the database holds (nothing for an
    // empty one); a wall clock behind it is a jump back, told and counted.
    void anchor(std::optional<TimeMs> newestStored);
    // Compares the two clocks' steps since the last look; a jump is told and counted.
    void look();
    // The time pruning may count back from now, after a look; nothing while the wall clock has
    // not kept step for kSettleMs since its latest jump.
    std::optional<TimeMs> pruneTime();
    // The jumps seen so far.
    std::uint64_t jumps() const;

private:
    void lookLocked(TimeMs wall, std::int64_t monotonic);
    void jumped(TimeMs by, TimeMs from, TimeMs to, std::int64_t monotonic);

    Clocks clocks_;
    std::function<void(const std::string&)> tell_;
    mutable std::mutex mutex_;
    TimeMs startTime_ = 0;             // the prune time at anchoring
    std::int64_t startMonotonic_ = 0;  // the monotonic clock then
    TimeMs lastWall_ = 0;              // both clocks at the latest look
    std::int64_t lastMonotonic_ = 0;
    std::optional<std::int64_t> lastJumpMonotonic_;
    std::uint64_t jumps_ = 0;
};

} // namespace zelk::packlog
