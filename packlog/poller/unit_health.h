#pragma once
// The link health of one unit: when it last answered, how many sweeps in a row it has missed,
// and what that makes it (online, stale, offline).

#include "packlog/readings/readings.h"

namespace zelk::packlog {

// Sweeps in a row without one good answer after which a unit counts as offline.
inline constexpr int kOfflineAfterMissedSweeps = 3;

class UnitHealth {
public:
    // A good answer arrived at now.
    void answered(TimeMs now);
    // The sweep ended: one more missed sweep unless the unit answered during it.
    void endSweep();
    // The port is gone: nothing can answer, so the unit is offline at once.
    void portLost() { missedSweeps_ = kOfflineAfterMissedSweeps; answeredThisSweep_ = false; }

    // Offline until the first good answer and after kOfflineAfterMissedSweeps missed sweeps;
    // stale when the last answer is more than staleMs old; online otherwise.
    UnitState state(TimeMs now, TimeMs staleMs) const;
    bool offline() const { return missedSweeps_ >= kOfflineAfterMissedSweeps; }
    std::optional<TimeMs> lastSeen() const { return lastSeen_; }

private:
    std::optional<TimeMs> lastSeen_;
    int missedSweeps_ = kOfflineAfterMissedSweeps;
    bool answeredThisSweep_ = false;
};

} // namespace zelk::packlog
