#include "packlog/poller/unit_health.h"

#include <algorithm>

namespace zelk::packlog {

void UnitHealth::measured(TimeMs now)
{
    lastSeen_ = now;
    missedSweeps_ = 0;
    measuredThisSweep_ = true;
    member_ = true;
}

void UnitHealth::endSweep()
{
    // Counting stops where it no longer changes anything, so it never overflows.
    if (!measuredThisSweep_)
        missedSweeps_ = std::min(missedSweeps_ + 1, kAskIdentityAfterMissedSweeps);
    measuredThisSweep_ = false;
}

void UnitHealth::portLost()
{
    // Asked who it is once the port is back: another module may have been put in meanwhile.
    missedSweeps_ = kAskIdentityAfterMissedSweeps;
    measuredThisSweep_ = false;
}

UnitState UnitHealth::state(TimeMs now, TimeMs offlineMs) const
{
    if (!member_)
        return UnitState::NotPresent;
    if (!lastSeen_ || now - *lastSeen_ > offlineMs)
        return UnitState::Offline;
    return missedSweeps_ > 0 ? UnitState::Stale : UnitState::Online;
}

} // namespace zelk::packlog
