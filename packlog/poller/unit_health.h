#pragma once
// The link health of one unit, which follows its measurement answers alone: when it last
// measured, how many sweeps in a row it has missed doing so, and what that makes it (online,
// stale, offline). Its other answers say nothing about whether its values are current.

#include "packlog/readings/readings.h"

namespace zelk::packlog {

// Sweeps in a row without a good measurement answer after which a unit counts as offline.
inline constexpr int kOfflineAfterMissedSweeps = 3;

class UnitHealth {
public:
    // A good measurement answer arrived at now.
    void measured(TimeMs now);
    // The sweep ended: one more missed sweep unless the unit measured during it.
    void endSweep();
    // The port is gone: nothing can answer, so the unit is offline at once.
    void portLost() { missedSweeps_ = kOfflineAfterMissedSweeps; measuredThisSweep_ = false; }

    // Offline until the first good measurement answer and after kOfflineAfterMissedSweeps missed
    // sweeps; stale when the last one is more than staleMs old; online otherwise.
    UnitState state(TimeMs now, TimeMs staleMs) const;
    bool offline() const { return missedSweeps_ >= kOfflineAfterMissedSweeps; }
    // When the last good measurement answer arrived.
    std::optional<TimeMs> lastSeen() const { return lastSeen_; }

private:
    std::optional<TimeMs> lastSeen_;
    int missedSweeps_ = kOfflineAfterMissedSweeps;
    bool measuredThisSweep_ = false;
};

} // namespace zelk::packlog
