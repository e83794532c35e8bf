#pragma once
// What a frame received after a request is to that request. Nothing of a frame is kept until it
// has passed here: the bus is shared, so a frame may be a late or repeated answer to an earlier
// request, two modules talking at once, or the adapter hearing our own request.

#include "packlog/readings/readings.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {

// One request on the bus: which unit is asked for what.
struct Request {
    int unit = 0; // 1 to 16
    Command command = Command::Measurement;
};

// The request's telegram: the unit's address byte and the command byte.
std::array<std::uint8_t, 2> requestTelegram(const Request& request);
// The request's telegram text ("8104"), as the frame writer takes it.
std::string requestText(const Request& request);

enum class FrameVerdict {
    Answer,   // the request's own answer: CRC, address and command agree, long enough to decode
    Echo,     // the request itself, heard back by the adapter
    CrcError, // damaged: not a whole frame, or its CRC does not match
    Mismatch, // a sound frame that is not this request's answer
};

// Judges a text made by telegram::FrameAssembler against the request; for an Answer the
// telegram's bytes (CRC excluded) are left in telegram.
FrameVerdict judgeFrame(std::string_view text, const Request& request,
                        std::vector<std::uint8_t>& telegram);

} // namespace zelk::packlog
