#include "packlog/poller/unit_health.h"

namespace zelk::packlog {

void UnitHealth::answered(TimeMs now)
{
    lastSeen_ = now;
    missedSweeps_ = 0;
    answeredThisSweep_ = true;
}

void UnitHealth::endSweep()
{
    if (!answeredThisSweep_ && missedSweeps_ < kOfflineAfterMissedSweeps)
        ++missedSweeps_;
    answeredThisSweep_ = false;
}

UnitState UnitHealth::state(TimeMs now, TimeMs staleMs) const
{
    if (!lastSeen_ || offline())
        return UnitState::Offline;
    return now - *lastSeen_ > staleMs ? UnitState::Stale : UnitState::Online;
}

} // namespace zelk::packlog
