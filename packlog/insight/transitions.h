#pragma once
// The transitions packlog records: each warning or error bit of a unit that was raised or
// cleared, and each change of a unit's link state. Names are those of packlog/fields'
// module_flags, so the events read like the metrics labels and the JSON keys. Plain C++: no I/O.

#include "packlog/readings/readings.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

enum class EventKind { Warning, Error, State };
// "warning", "error", "state".
const char* eventKindName(EventKind kind);
// The kind a name stands for; nothing for any other text.
std::optional<EventKind> eventKindNamed(std::string_view name);

// One transition. name: the bit's name, or "link" for a state; change: "raised" or "cleared"
// for a bit, the state's name ("online", "stale", "offline") for a state.
struct Event {
    TimeMs time = 0;
    int unit = 0;
    EventKind kind = EventKind::State;
    std::string name;
    std::string change;

    bool operator==(const Event&) const = default;
};

inline constexpr const char* kRaised = "raised";
inline constexpr const char* kCleared = "cleared";
inline constexpr const char* kLinkName = "link";

// The event of a unit whose link state became state at time.
Event stateEvent(TimeMs time, int unit, UnitState state);

// The line for people that a raised or cleared bit gets: "unit 3: warning cells_unbalanced raised".
std::string eventLine(const Event& event);

// Turns each unit's warning and error words, answer after answer, into raised and cleared
// events. A unit starts with no bit set, so the bits set in its first answer are raised, unless
// restore() said they already were.
class FlagWatcher {
public:
    // Takes the latest raised or cleared event of each unit's bits, as stored before a restart:
    // a bit still set is not raised again, and one cleared meanwhile is cleared at the next answer.
    // Events of unknown names or other kinds are passed over.
    void restore(const std::vector<Event>& latest);

    // The events between the words the unit showed last and these, in bit order, warnings first;
    // remembers these.
    std::vector<Event> take(TimeMs time, int unit, std::uint32_t warningWord, std::uint32_t errorWord);

private:
    // Per unit, the warning word and the error word last seen.
    std::map<int, std::array<std::uint32_t, 2>> words_;
};

} // namespace zelk::packlog
