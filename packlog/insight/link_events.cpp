/*
 * Thins a unit's link changes into events. changed() either returns an event at once or holds the
 * change in the unit's record, and due() later turns what was held into one event, so it has to be
 * called regularly for held changes to come out.
 */
#include "packlog/insight/link_events.h"

namespace zelk::packlog {
namespace {

// Online and stale both mean the unit's values are current: as far as the link's events go,
// the unit is there.
bool isThere(UnitState state)
{
    return state == UnitState::Online || state == UnitState::Stale;
}

} // namespace

std::string unstableChange(int changes, UnitState now)
{
    return std::string(kUnstable) + ": " + std::to_string(changes) + (changes == 1 ? " change" : " changes") +
           ", now " + unitStateName(now == UnitState::Stale ? UnitState::Online : now);
}

LinkWatcher::LinkWatcher(TimeMs windowMs) : windowMs_(windowMs)
{
}

std::vector<Event> LinkWatcher::changed(TimeMs at, int unit, UnitState from, UnitState to)
{
    const bool cameBack = isThere(to) && !isThere(from);
    const bool wentOff = to == UnitState::Offline && from != UnitState::Offline;
    // Moves between online and stale end here and leave the record untouched.
    if (!cameBack && !wentOff)
        return {};
    Unit& record = units_[unit];
    const bool seenBefore = record.lastEvent != 0 || record.held != 0;
    // A time before the last event means the clock was set back; the window then no longer
    // applies, or changes could be held for as long as the clock was moved.
    if (seenBefore && at - record.lastEvent < windowMs_ && at >= record.lastEvent) {
        ++record.held;
        record.heldAt = at;
        record.state = to;
        return {};
    }
    record = {at, 0, at, to};
    return {stateEvent(at, unit, cameBack ? UnitState::Online : UnitState::Offline)};
}

std::vector<Event> LinkWatcher::due(TimeMs now)
{
    std::vector<Event> events;
    for (auto& [unit, record] : units_) {
        // With a 30 s window and an event at 100 s, three changes held by 115 s come out from 130
        // s on as "unstable: 3 changes".
        if (record.held == 0 || (now - record.lastEvent < windowMs_ && now >= record.lastEvent))
            continue;
        if (record.held == 1)
            events.push_back(stateEvent(record.heldAt, unit, isThere(record.state) ? UnitState::Online : record.state));
        else
            events.push_back({now, unit, EventKind::State, kLinkName, unstableChange(record.held, record.state)});
        // The summary counts as an event too, so it opens a new window.
        record = {now, 0, now, record.state};
    }
    return events;
}

} // namespace zelk::packlog
