/*
 * Works out a time that pruning may count from without trusting the wall clock alone. Each look
 * compares how far the wall clock and the monotonic clock have moved since the previous one, and a
 * difference beyond kJumpMs is a jump. A jump holds pruning back for kSettleMs, and the time given
 * never runs ahead of the anchor plus the time run since. The public methods take mutex_ and leave
 * the work to lookLocked and jumped, which expect it held.
 */
#include "packlog/insight/prune_clock.h"

#include "packlog/readings/time_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace zelk::packlog {
namespace {

// "3 min", "2.5 h", "365 days": how far a clock moved, for a person.
std::string spanText(TimeMs span)
{
    struct Unit {
        TimeMs ms;
        const char* name;
    };
    static constexpr Unit units[] = {{86'400'000, " days"}, {3'600'000, " h"}, {60'000, " min"}, {1'000, " s"}};
    const TimeMs size = std::llabs(span);
    for (const Unit& unit : units) {
        // Largest unit first; seconds accept whatever is left, even 0. 9,000,000 ms gives 2.5 h,
        // and 180,000 ms gives "3 min" as a zero tenth is dropped.
        if (size >= unit.ms || unit.ms == 1'000) {
            const double count = static_cast<double>(size) / static_cast<double>(unit.ms);
            const long tenths = std::lround(count * 10);
            const std::string number =
                std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
            return number + (number == "1" && unit.ms == 86'400'000 ? " day" : unit.name);
        }
    }
    return {};
}

} // namespace

PruneClock::Clocks PruneClock::systemClocks()
{
    // The steady clock is not moved when the system time is set, which makes it the yardstick for
    // the wall clock.
    return {nowMs, [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                    .count();
            }};
}

PruneClock::PruneClock(Clocks clocks, std::function<void(const std::string&)> tell)
    : clocks_(std::move(clocks)), tell_(std::move(tell))
{
    // Reads through the member, as the parameter has been moved from.
    lastWall_ = startTime_ = clocks_.wall();
    lastMonotonic_ = startMonotonic_ = clocks_.monotonicMs();
}

void PruneClock::anchor(std::optional<TimeMs> newestStored)
{
    std::lock_guard lock(mutex_);
    lastWall_ = clocks_.wall();
    lastMonotonic_ = startMonotonic_ = clocks_.monotonicMs();
    // The earlier of the two, so a clock that is ahead at the start cannot make stored answers
    // look older than they are.
    startTime_ = newestStored ? std::min(lastWall_, *newestStored) : lastWall_;
    if (!newestStored)
        return;
    const TimeMs ahead = lastWall_ - *newestStored;
    // A clock behind the newest stored answer is treated as a jump back and delays pruning; one
    // ahead is merely reported, since a long stop looks the same.
    if (ahead < -kJumpMs) {
        jumped(ahead, *newestStored, lastWall_, lastMonotonic_);
    } else if (ahead > kStartGapToldMs && tell_) {
        tell_("the clock says " + isoTime(lastWall_) + ", " + spanText(ahead) + " past the newest stored answer (" +
              isoTime(*newestStored) + "): packlog was stopped that long, or the clock is wrong. Pruning counts "
              "from the stored time and the time packlog runs, and takes the clock as it is from the next start on");
    }
}

void PruneClock::look()
{
    std::lock_guard lock(mutex_);
    lookLocked(clocks_.wall(), clocks_.monotonicMs());
}

std::optional<TimeMs> PruneClock::pruneTime()
{
    std::lock_guard lock(mutex_);
    const TimeMs wall = clocks_.wall();
    const std::int64_t monotonic = clocks_.monotonicMs();
    // Looking first lets a jump since the last look block this very call.
    lookLocked(wall, monotonic);
    if (lastJumpMonotonic_ && monotonic - *lastJumpMonotonic_ < kSettleMs)
        return std::nullopt;
    // After two hours of running this is at most startTime_ plus two hours, even if the wall clock
    // stands a year ahead.
    return std::min(wall, startTime_ + (monotonic - startMonotonic_));
}

std::uint64_t PruneClock::jumps() const
{
    std::lock_guard lock(mutex_);
    return jumps_;
}

void PruneClock::lookLocked(TimeMs wall, std::int64_t monotonic)
{
    // If the wall clock moved 3,660,000 ms while 60,000 ms passed, by is 3,600,000; a negative
    // value means it went back.
    const TimeMs by = (wall - lastWall_) - (monotonic - lastMonotonic_);
    if (by > kJumpMs || by < -kJumpMs)
        jumped(by, lastWall_ + (monotonic - lastMonotonic_), wall, monotonic);
    // Both readings are replaced after every look, so slow drift does not add up to a jump.
    lastWall_ = wall;
    lastMonotonic_ = monotonic;
}

void PruneClock::jumped(TimeMs by, TimeMs from, TimeMs to, std::int64_t monotonic)
{
    ++jumps_;
    // A further jump starts the settling time again.
    lastJumpMonotonic_ = monotonic;
    // tell_ runs with mutex_ held, so it must not call back into this clock.
    if (tell_)
        tell_("the clock jumped " + std::string(by > 0 ? "forward" : "back") + " by " + spanText(by) + ", from " +
              isoTime(from) + " to " + isoTime(to) + ": answers keep the time the clock gives, and nothing is "
              "pruned until the clock has kept step for an hour");
}

} // namespace zelk::packlog
