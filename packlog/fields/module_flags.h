#pragma once
// The names packlog gives to what each module reports about itself: the bits of its warning,
// error and status words and the words of its event counter answer. These names are the labels
// of /metrics, the keys of the JSON and MQTT, and the page's lookup for a readable text, so they
// never change once published. Plain C++: no I/O.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelk::packlog::fields {

// One bit of a flag word (or one counter word): its snake_case name and a text for people.
struct FlagName {
    std::string_view name;
    std::string_view text;
};

// Bit i of the measurement answer's warning word is warningFlags()[i]; bits beyond the list mean
// nothing and are never reported.
std::span<const FlagName> warningFlags();
// Bit i of the measurement answer's error word.
std::span<const FlagName> errorFlags();
// Bit i of the measurement answer's status word.
std::span<const FlagName> statusFlags();
// Word i of the event counter answer.
std::span<const FlagName> eventCounters();

// The names of the bits set in word, in bit order; bits without a name are left out.
std::vector<std::string_view> activeFlags(std::span<const FlagName> names, std::uint32_t word);

} // namespace zelk::packlog::fields
