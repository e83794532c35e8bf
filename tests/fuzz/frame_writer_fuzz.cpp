// Any text handed to the frame writer: either a conversion error naming a pair that is not
// hexadecimal, or a frame that reassembles into the same bytes with a matching CRC and carries
// no bare start or end byte inside.
#include "platform/errors.h"
#include "telegram/frame.h"
#include "telegram/hex.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zelk::telegram;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> frame;
    try {
        frame = frameOf(text);
    } catch (const zelk::ConversionError&) {
        return 0;
    }
    require(frame.size() >= 3 && frame.front() == kStartByte && frame.back() == kEndByte);
    for (std::size_t i = 1; i + 1 < frame.size(); ++i)
        require(frame[i] != kStartByte && frame[i] != kEndByte);

    FrameAssembler assembler;
    ByteKind last = ByteKind::Data;
    for (std::uint8_t b : frame)
        last = assembler.take(b);
    require(last == ByteKind::End);
    const auto telegram = parseReceivedText(assembler.BUFFER_I_OK());
    require(telegram.has_value() && telegram->crcMatches);
    require(telegram->bytes == fromHexText(text));
    return 0;
}
