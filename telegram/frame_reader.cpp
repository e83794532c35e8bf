#include "telegram/frame_reader.h"

#include <algorithm>
#include <utility>

namespace zelk::telegram {
namespace {

void run(const std::function<void()>& hook)
{
    if (hook)
        hook();
}

} // namespace

FrameReader::FrameReader(serial::ComPort& port, const LinkPolicy& policy, TelegramHandler TELEGRAM)
    : port_(port), policy_(policy), TELEGRAM_(std::move(TELEGRAM))
{
}

bool FrameReader::READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE)
{
    const bool lastByteDecides = policy_.readResult == ReadResultRule::EndsOnEndByte;
    bool result = false;
    // A failed clear-error leaves the queue count stale, so it must not be read: that is a
    // failed read, which delivers nothing.
    if (!port_.clearError(HCOMMDEV) || port_.STAT().cbInQue == 0) {
        run(policy_.afterRead);
        return false;
    }

    const std::uint32_t NNUMBEROFBYTESTOREAD = std::min(BUF_SIZE, port_.STAT().cbInQue);
    const bool readOk = port_.readWaiting(HCOMMDEV, NNUMBEROFBYTESTOREAD);
    if (lastByteDecides)
        result = readOk;

    // Hooks that let the window handle events may read again and change the count; the bytes
    // of this read are the ones counted now.
    const std::vector<std::uint8_t>& BUFFER_I = port_.BUFFER_I();
    const std::uint32_t count = std::min(port_.NUMBER_BYTES_READ(), static_cast<std::uint32_t>(BUFFER_I.size()));
    for (std::uint32_t KK = 0; KK < count; ++KK) {
        const std::uint8_t b = BUFFER_I[KK];
        if (lastByteDecides)
            result = false;
        if (b == kStartByte)
            run(policy_.atFrameStart);
        const ByteKind kind = assembler_.take(b);
        if (kind == ByteKind::Start && !lastByteDecides)
            result = true;
        if (kind == ByteKind::End) {
            if (TELEGRAM_)
                TELEGRAM_(assembler_.BUFFER_I_OK());
            if (!policy_.keepTextAfterHandOver)
                assembler_.dropText();
            result = true;
        }
    }
    run(policy_.afterRead);
    return result;
}

} // namespace zelk::telegram
