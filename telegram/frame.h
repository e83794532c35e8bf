#pragma once
// The wire frame, the same in both directions: start byte, the telegram's bytes, the CRC-8 of
// those bytes, end byte. A telegram or CRC byte equal to one of the three framing bytes travels
// as the escape byte followed by a substitute, so start and end bytes mark frames alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::telegram {

inline constexpr std::uint8_t kStartByte = 0xAC;
inline constexpr std::uint8_t kEndByte = 0xAD;
inline constexpr std::uint8_t kEscapeByte = 0xAE;

// Hands the frame of the telegram text LINIA to send, one byte at a time. Pairs are read from
// the first character; an unpaired last digit is ignored. A pair that is not hexadecimal raises
// ConversionError after the start byte and the bytes of the earlier pairs have been sent.
void encodeFrame(std::string_view LINIA, const std::function<void(std::uint8_t)>& send);

// The whole frame of a telegram text.
std::vector<std::uint8_t> frameOf(std::string_view LINIA);

// The longest text the reassembly keeps: that of 65,536 bytes, as many as one read takes, so a
// frame that arrives within one read is never cut. Real answers are a few dozen bytes.
inline constexpr std::size_t kMaxTextLength = 2 * 65536;

// What the reassembly made of one byte.
enum class ByteKind { Start, End, Escape, Data };

// Reassembles received bytes into telegram texts: "AC", two upper-case digits per telegram byte
// with escapes resolved, the CRC's two digits, "AD". The state lasts from one read to the next,
// so a frame may arrive spread over several reads. It keeps no notion of being inside a frame:
// bytes that come while none is open are collected like any others, up to kMaxTextLength: a
// text that would grow beyond it (a line carrying bytes but no frame marks) is dropped with its
// memory, and the text starts afresh.
class FrameAssembler {
public:
    // Takes one byte. After an End the finished text stands in BUFFER_I_OK.
    ByteKind take(std::uint8_t b);

    // The text being reassembled.
    const std::string& BUFFER_I_OK() const { return BUFFER_I_OK_; }
    // 1 after an escape byte until it is resolved.
    std::int32_t JEST_ZMIANA_ZNAKU() const { return JEST_ZMIANA_ZNAKU_; }

    // Empties the text; an escape still pending stays pending.
    void dropText() { BUFFER_I_OK_.clear(); }
    // The text, which is left empty.
    std::string takeText() { return std::exchange(BUFFER_I_OK_, {}); }

private:
    void startText();
    void append(std::string_view text);

    std::string BUFFER_I_OK_;
    std::int32_t JEST_ZMIANA_ZNAKU_ = 0;
};

// A telegram taken out of a received text, for peers that check what they receive.
struct ReceivedTelegram {
    std::vector<std::uint8_t> bytes; // the telegram's bytes, CRC excluded
    bool crcMatches = false;
};

// The telegram in a text made by FrameAssembler; nothing when the text does not begin with "AC",
// end with "AD" and carry at least the CRC between them.
std::optional<ReceivedTelegram> parseReceivedText(std::string_view text);

} // namespace zelk::telegram
