/*
 * Judges one received text against the request it should answer, testing in order the checksum, an
 * echo of the request, then address and layout. Only the verdict Answer fills `telegram`; the
 * others leave it as it was.
 */
#include "packlog/poller/answer_check.h"

#include "protocol/answer_layouts.h"
#include "telegram/frame.h"

#include <algorithm>

namespace zelk::packlog {

std::array<std::uint8_t, 2> requestTelegram(const Request& request)
{
    // The unit must be one that has an address, as the result is dereferenced unchecked.
    return protocol::requestTelegram(*protocol::addressOf(static_cast<unsigned>(request.unit)), request.command);
}

std::string requestText(const Request& request)
{
    return *protocol::unitRequestText(static_cast<unsigned>(request.unit), request.command);
}

FrameVerdict judgeFrame(std::string_view text, const Request& request,
                        std::vector<std::uint8_t>& telegram)
{
    auto received = telegram::parseReceivedText(text);
    if (!received || !received->crcMatches)
        return FrameVerdict::CrcError;
    const auto expected = requestTelegram(request);
    const std::vector<std::uint8_t>& bytes = received->bytes;
    // Tested first because an echo begins with the same address byte as an answer.
    if (std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()))
        return FrameVerdict::Echo;
    if (bytes.empty() || bytes[0] != expected[0] || !protocol::answerData(bytes, request.command))
        return FrameVerdict::Mismatch;
    telegram = std::move(received->bytes);
    return FrameVerdict::Answer;
}

} // namespace zelk::packlog
