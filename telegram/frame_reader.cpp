#include "telegram/frame_reader.h"

#include <algorithm>

namespace zelk::telegram {
namespace {

// The address tool's pause at every frame start, so the Rx lamp is seen lit.
constexpr std::uint32_t kStartBytePauseMs = 50;

} // namespace

FrameReader::FrameReader(serial::ComPort& port, Program program, const LinkHooks& hooks)
    : port_(port), program_(program), hooks_(hooks)
{
}

bool FrameReader::READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE)
{
    const bool monitor = program_ == Program::Monitor;
    bool result = false;
    // A failed clear-error leaves STAT as it was: its count is stale and must not be read.
    // That is a failed read, which delivers nothing.
    const bool statusRead = port_.device.clearError(HCOMMDEV, port_.ERRORS, port_.STAT);
    if (!statusRead)
        port_.NUMBER_BYTES_READ = 0;
    if (!statusRead || port_.STAT.cbInQue == 0) {
        setRxLamp(LampColour::White);
        return false;
    }

    const auto capacity = static_cast<std::uint32_t>(port_.BUFFER_I.size());
    const std::uint32_t NNUMBEROFBYTESTOREAD = std::min({BUF_SIZE, port_.STAT.cbInQue, capacity});
    const bool readOk = port_.device.read(HCOMMDEV, port_.BUFFER_I.data(), NNUMBEROFBYTESTOREAD,
                                          port_.NUMBER_BYTES_READ);
    if (monitor)
        result = readOk;

    // Handlers that run during the address tool's event pumps may read again and change the
    // count; the bytes of this read are the ones counted now.
    const std::uint32_t count = std::min(port_.NUMBER_BYTES_READ, capacity);
    for (std::uint32_t KK = 0; KK < count; ++KK) {
        const std::uint8_t b = port_.BUFFER_I[KK];
        if (monitor)
            result = false;
        if (b == kStartByte && !monitor) {
            hooks_.setRxLamp(LampColour::Red);
            hooks_.pumpEvents();
            hooks_.sleepMs(kStartBytePauseMs);
        }
        const ByteKind kind = assembler.take(b);
        if (kind == ByteKind::Start && !monitor)
            result = true;
        if (kind == ByteKind::End) {
            if (TELEGRAM)
                TELEGRAM(assembler.BUFFER_I_OK);
            if (monitor)
                assembler.BUFFER_I_OK.clear();
            result = true;
        }
    }
    setRxLamp(LampColour::White);
    return result;
}

void FrameReader::setRxLamp(LampColour colour)
{
    if (program_ != Program::AddressTool)
        return;
    hooks_.setRxLamp(colour);
    hooks_.pumpEvents();
}

} // namespace zelk::telegram
