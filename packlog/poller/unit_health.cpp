#include "packlog/poller/unit_health.h"

namespace zelk::packlog {

void UnitHealth::measured(TimeMs now)
{
    lastSeen_ = now;
    missedSweeps_ = 0;
    measuredThisSweep_ = true;
}

void UnitHealth::endSweep()
{
    if (!measuredThisSweep_ && missedSweeps_ < kOfflineAfterMissedSweeps)
        ++missedSweeps_;
    measuredThisSweep_ = false;
}

UnitState UnitHealth::state(TimeMs now, TimeMs staleMs) const
{
    if (!lastSeen_ || offline())
        return UnitState::Offline;
    return now - *lastSeen_ > staleMs ? UnitState::Stale : UnitState::Online;
}

} // namespace zelk::packlog
