#pragma once
// The link health of one unit, which follows its measurement answers alone: when it last
// measured, how many sweeps in a row it has missed doing so, whether it has ever answered, and
// what that makes it (online, stale, offline, not present). Its other answers say nothing about
// whether its values are current.

#include "packlog/readings/readings.h"

#include <optional>

namespace zelk::packlog {

// Sweeps in a row without a good measurement answer after which a unit is first asked who it
// is, and its other requests are skipped while it says nothing: a silent unit then costs one
// time-out a sweep.
inline constexpr int kAskIdentityAfterMissedSweeps = 3;

class UnitHealth {
public:
    // member: the unit has answered before (since the database began), so it is part of the
    // bank even before it answers now.
    explicit UnitHealth(bool member = false) : member_(member) {}

    // A good measurement answer arrived at now; the unit is a member from now on.
    void measured(TimeMs now);
    // Its measurement request in this sweep failed: the sweep is missed, counted once. Told at
    // once rather than at the sweep's end, so that a long sweep does not hide it.
    void missSweep();
    // The sweep ended: a missed one unless the unit measured during it.
    void endSweep();
    // The port is gone: nothing can answer, so the unit has missed its sweeps at once.
    void portLost();
    // The unit answered before this run: it is a member.
    void makeMember() { member_ = true; }

    // Not present until a member; offline while it has not measured in this run or did so last
    // more than offlineMs ago; stale from its first missed sweep on; online otherwise.
    UnitState state(TimeMs now, TimeMs offlineMs) const;
    // Whether the next sweep asks it who it is first: not measured yet, or silent for a while.
    bool askIdentityFirst() const { return !lastSeen_ || missedSweeps_ >= kAskIdentityAfterMissedSweeps; }
    // When the last good measurement answer arrived.
    std::optional<TimeMs> lastSeen() const { return lastSeen_; }

private:
    std::optional<TimeMs> lastSeen_;
    int missedSweeps_ = 0;
    bool measuredThisSweep_ = false;
    bool missedThisSweep_ = false;
    bool member_ = false;
};

} // namespace zelk::packlog
