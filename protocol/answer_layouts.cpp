#include "protocol/answer_layouts.h"

namespace zelk::protocol {
namespace {

// Each field in exactly one layout, each word read once per layout, and every command with a
// layout: the lookups by field and by command rely on it.
constexpr bool layoutsAreConsistent()
{
    std::array<int, kFieldCount> uses {};
    for (const AnswerLayout& layout : kAnswerLayouts) {
        for (std::size_t i = 0; i < layout.words.size(); ++i) {
            ++uses[static_cast<std::size_t>(layout.words[i].field)];
            for (std::size_t j = i + 1; j < layout.words.size(); ++j)
                if (layout.words[i].word == layout.words[j].word)
                    return false;
        }
    }
    for (int count : uses)
        if (count != 1)
            return false;
    for (Command command : kCommands)
        if (answerLayout(command).command != command)
            return false;
    return true;
}
static_assert(layoutsAreConsistent());

} // namespace

std::optional<std::span<const std::uint8_t>> answerData(std::span<const std::uint8_t> telegram,
                                                        Command command)
{
    if (telegram.size() < kAnswerHeaderBytes + answerDataBytes(command) || telegram[1] != code(command))
        return std::nullopt;
    return telegram.subspan(kAnswerHeaderBytes);
}

} // namespace zelk::protocol
