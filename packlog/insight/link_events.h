#pragma once
// Which changes of a unit's link an owner is told of, as events: a unit going offline and
// coming back, never a missed answer or two (stale), and never a flood. A unit that keeps going
// offline and back gives at most one event per window (--offline-s): the first change is
// recorded as it is, the changes after it within the window are held and counted, and once the
// window has passed they become one event: a single held change as itself, at its own time; more
// as one "unstable" event with their count and the state the unit ended in. Plain C++: no I/O.

#include "packlog/insight/transitions.h"

#include <map>
#include <vector>

namespace zelk::packlog {

// The change of an "unstable" event: "unstable".
inline constexpr const char* kUnstable = "unstable";

// "unstable: 5 changes, now online": the change text of a window's held changes.
std::string unstableChange(int changes, UnitState now);

class LinkWatcher {
public:
    // windowMs: the window of held changes, and how long after an event the next one waits.
    explicit LinkWatcher(TimeMs windowMs);

    // A unit's link state changed at `at`: the event to record now, if any. Online and stale
    // are one state here (the values are current either way); a unit's first answer is an
    // "online" event.
    std::vector<Event> changed(TimeMs at, int unit, UnitState from, UnitState to);

    // The events of the windows that have ended by now, one per unit that changed meanwhile.
    std::vector<Event> due(TimeMs now);

private:
    struct Unit {
        TimeMs lastEvent = 0;  // when the unit's latest event was recorded
        int held = 0;          // changes since then, not yet recorded
        TimeMs heldAt = 0;     // the latest held change's time and state
        UnitState state = UnitState::NotPresent;
    };

    TimeMs windowMs_;
    std::map<int, Unit> units_;
};

} // namespace zelk::packlog
