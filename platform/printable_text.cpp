#include "platform/printable_text.h"

#include <cstdint>
#include <cstdio>

namespace zelk::platform {
namespace {

// The length of the valid UTF-8 sequence at the start of text that encodes a character from
// U+00A0 up (no C1 control, no surrogate, no overlong form); 0 when there is none.
std::size_t printableSequence(std::string_view text)
{
    const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || length > text.size() || (length == 3 && lead > 0xEF))
        return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    static constexpr std::uint32_t kLowest[] = {0, 0, 0xA0, 0x800, 0x10000};
    if (code < kLowest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

std::string printableText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            shown += text[i++];
        } else if (b == '\t') {
            shown += "\\t";
            ++i;
        } else if (const std::size_t length = b >= 0x80 ? printableSequence(text.substr(i)) : 0) {
            shown.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            shown += escaped;
            ++i;
        }
    }
    return shown;
}

} // namespace zelk::platform
