/*
 * Turns the warning and error words of successive answers into events by comparing them with the
 * words the unit showed last. A name's place in its flag list is its bit number: take() goes from
 * bit to name, restore() from name back to bit, both on the same words per unit. restore() has to
 * run before the first take(), or bits already set are raised again.
 */
#include "packlog/insight/transitions.h"

#include "packlog/fields/module_flags.h"

#include <algorithm>
#include <span>

namespace zelk::packlog {
namespace {

struct KindName {
    EventKind kind;
    const char* name;
};

// Rows keep the order of EventKind's values, since eventKindName() indexes by them.
constexpr KindName kKindNames[] = {
    {EventKind::Warning, "warning"},
    {EventKind::Error, "error"},
    {EventKind::State, "state"},
};

// The flag words a watcher follows, in the order it reports them: the kind and its bit names.
struct FlagWord {
    EventKind kind;
    std::span<const fields::FlagName> (*names)();
};

// A row's index is also the word's place in words_ and in take()'s array.
constexpr FlagWord kFlagWords[] = {
    {EventKind::Warning, fields::warningFlags},
    {EventKind::Error, fields::errorFlags},
};

} // namespace

const char* eventKindName(EventKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)].name;
}

std::optional<EventKind> eventKindNamed(std::string_view name)
{
    for (const KindName& entry : kKindNames) {
        if (name == entry.name)
            return entry.kind;
    }
    return std::nullopt;
}

Event stateEvent(TimeMs time, int unit, UnitState state)
{
    return {time, unit, EventKind::State, kLinkName, unitStateName(state)};
}

std::string eventLine(const Event& event)
{
    return "unit " + std::to_string(event.unit) + ": " + eventKindName(event.kind) + " " + event.name + " "
         + event.change;
}

void FlagWatcher::restore(const std::vector<Event>& latest)
{
    for (const Event& event : latest) {
        for (std::size_t word = 0; word < std::size(kFlagWords); ++word) {
            if (event.kind != kFlagWords[word].kind)
                continue;
            const auto names = kFlagWords[word].names();
            const auto found = std::find_if(names.begin(), names.end(),
                                            [&](const fields::FlagName& flag) { return flag.name == event.name; });
            if (found == names.end())
                continue;
            // The third name in the list gives 1 << 2 = 4.
            const auto bit = std::uint32_t {1} << (found - names.begin());
            std::uint32_t& value = words_[event.unit][word];
            value = event.change == kRaised ? value | bit : value & ~bit;
        }
    }
}

std::vector<Event> FlagWatcher::take(TimeMs time, int unit, std::uint32_t warningWord, std::uint32_t errorWord)
{
    const std::array<std::uint32_t, 2> now {warningWord, errorWord};
    // A unit not seen before gets two zero words here.
    std::array<std::uint32_t, 2>& before = words_[unit];
    std::vector<Event> events;
    for (std::size_t word = 0; word < std::size(kFlagWords); ++word) {
        const auto names = kFlagWords[word].names();
        // Before 0101 and now 0110 give 0011: bit 0 was cleared, bit 1 raised.
        const std::uint32_t changed = before[word] ^ now[word];
        for (std::size_t bit = 0; bit < names.size(); ++bit) {
            const auto mask = std::uint32_t {1} << bit;
            if ((changed & mask) != 0)
                events.push_back({time, unit, kFlagWords[word].kind, std::string(names[bit].name),
                                  (now[word] & mask) != 0 ? kRaised : kCleared});
        }
    }
    // Writes through the reference into words_; bits without a name are kept too, but give no
    // event.
    before = now;
    return events;
}

} // namespace zelk::packlog
