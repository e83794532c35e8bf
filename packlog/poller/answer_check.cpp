#include "packlog/poller/answer_check.h"

#include "telegram/frame.h"
#include "telegram/hex.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

constexpr std::uint8_t kAddressBit = 0x80;
constexpr std::size_t kHeaderBytes = 2; // address and command

struct AnswerLayout {
    Command command;
    std::size_t words; // data words the decoder reads
};

// Highest data word each layout reads, plus one.
constexpr AnswerLayout kAnswerLayouts[] {
    {Command::Identity, 5},       {Command::Measurement, 13},   {Command::CellVoltages, 7},
    {Command::EventCounters, 15}, {Command::ChargeStatistics, 4}, {Command::TemperatureSensors, 7},
};

} // namespace

std::array<std::uint8_t, 2> requestTelegram(const Request& request)
{
    return {static_cast<std::uint8_t>(kAddressBit + request.unit),
            static_cast<std::uint8_t>(request.command)};
}

std::string requestText(const Request& request)
{
    const auto bytes = requestTelegram(request);
    return telegram::toHexText(bytes);
}

std::size_t answerDataBytes(Command command)
{
    const auto* layout = std::find_if(std::begin(kAnswerLayouts), std::end(kAnswerLayouts),
                                      [command](const AnswerLayout& l) { return l.command == command; });
    return layout == std::end(kAnswerLayouts) ? 0 : 2 * layout->words;
}

FrameVerdict judgeFrame(std::string_view text, const Request& request,
                        std::vector<std::uint8_t>& telegram)
{
    auto received = telegram::parseReceivedText(text);
    if (!received || !received->crcMatches)
        return FrameVerdict::CrcError;
    const auto expected = requestTelegram(request);
    const std::vector<std::uint8_t>& bytes = received->bytes;
    if (std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()))
        return FrameVerdict::Echo;
    if (bytes.size() < kHeaderBytes + answerDataBytes(request.command) || bytes[0] != expected[0]
        || bytes[1] != expected[1])
        return FrameVerdict::Mismatch;
    telegram = std::move(received->bytes);
    return FrameVerdict::Answer;
}

} // namespace zelk::packlog
