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

void UnitHealth::missSweep()
{
    if (measuredThisSweep_ || missedThisSweep_)
        return;
    // Counting stops where it no longer changes anything, so it never overflows.
    missedSweeps_ = std::min(missedSweeps_ + 1, kAskIdentityAfterMissedSweeps);
    missedThisSweep_ = true;
}

void UnitHealth::endSweep()
{
    missSweep();
    measuredThisSweep_ = false;
    missedThisSweep_ = false;
}

void UnitHealth::portLost()
{
    // Asked who it is once the port is back: another module may have been put in meanwhile.
    missedSweeps_ = kAskIdentityAfterMissedSweeps;
    measuredThisSweep_ = false;
    missedThisSweep_ = true;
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
