#include "telegram/frame.h"

#include "telegram/crc8.h"
#include "telegram/hex.h"

namespace zelk::telegram {
namespace {

// The substitute that follows the escape byte for a framing byte value, or 0 for other values.
std::uint8_t substituteFor(std::uint8_t value)
{
    switch (value) {
    case kStartByte: return 0x2C;
    case kEndByte: return 0x2D;
    case kEscapeByte: return 0x2E;
    default: return 0;
    }
}

// The text an escaped substitute stands for, or nothing for a byte that is no substitute.
const char* textOfSubstitute(std::uint8_t substitute)
{
    switch (substitute) {
    case 0x2C: return "AC";
    case 0x2D: return "AD";
    case 0x2E: return "AE";
    default: return "";
    }
}

void sendEscaped(std::uint8_t value, const std::function<void(std::uint8_t)>& send)
{
    const std::uint8_t substitute = substituteFor(value);
    if (substitute != 0) {
        send(kEscapeByte);
        send(substitute);
    } else {
        send(value);
    }
}

} // namespace

void encodeFrame(std::string_view LINIA, const std::function<void(std::uint8_t)>& send)
{
    std::uint8_t SUMA_CRC = 0;
    send(kStartByte);
    for (std::size_t XXXX = 0; XXXX + 1 < LINIA.size(); XXXX += 2) {
        const std::uint8_t ZNAK = parseHexPair(LINIA.substr(XXXX, 2));
        sendEscaped(ZNAK, send);
        SUMA_CRC = CRC(SUMA_CRC, ZNAK);
    }
    sendEscaped(SUMA_CRC, send);
    send(kEndByte);
}

std::vector<std::uint8_t> frameOf(std::string_view LINIA)
{
    std::vector<std::uint8_t> frame;
    encodeFrame(LINIA, [&frame](std::uint8_t b) { frame.push_back(b); });
    return frame;
}

ByteKind FrameAssembler::take(std::uint8_t b)
{
    switch (b) {
    case kStartByte:
        startText();
        JEST_ZMIANA_ZNAKU_ = 0;
        return ByteKind::Start;
    case kEscapeByte:
        JEST_ZMIANA_ZNAKU_ = 1;
        return ByteKind::Escape;
    case kEndByte:
        // An escape still pending stays pending: only a start byte or a data byte ends it.
        append("AD");
        return ByteKind::End;
    default:
        if (JEST_ZMIANA_ZNAKU_ == 0) {
            append(hexByte(b));
        } else {
            append(textOfSubstitute(b));
            JEST_ZMIANA_ZNAKU_ = 0;
        }
        return ByteKind::Data;
    }
}

void FrameAssembler::startText()
{
    // The memory a long run of noise took is given back once a frame starts; the few hundred
    // bytes of real answers are kept, so steady polling does not allocate.
    constexpr std::size_t kKeptCapacity = 4096;
    if (BUFFER_I_OK_.capacity() > kKeptCapacity)
        std::string("AC").swap(BUFFER_I_OK_);
    else
        BUFFER_I_OK_ = "AC";
}

void FrameAssembler::append(std::string_view text)
{
    if (BUFFER_I_OK_.size() + text.size() > kMaxTextLength)
        std::string().swap(BUFFER_I_OK_);
    BUFFER_I_OK_ += text;
}

std::optional<ReceivedTelegram> parseReceivedText(std::string_view text)
{
    constexpr std::size_t kMarks = 4; // "AC" and "AD"
    if (text.size() < kMarks + 2 || text.size() % 2 != 0 || text.substr(0, 2) != "AC"
        || text.substr(text.size() - 2) != "AD")
        return std::nullopt;
    for (char c : text) {
        if (hexDigitValue(c) < 0)
            return std::nullopt;
    }
    std::vector<std::uint8_t> bytes = fromHexText(text.substr(2, text.size() - kMarks));
    const std::uint8_t received = bytes.back();
    bytes.pop_back();
    ReceivedTelegram telegram;
    telegram.crcMatches = crc8(bytes) == received;
    telegram.bytes = std::move(bytes);
    return telegram;
}

} // namespace zelk::telegram
