#include "telegram/frame_writer.h"

#include "telegram/frame.h"

namespace zelk::telegram {
namespace {

// The address tool's pauses after every frame, around the moment the Tx lamp goes out.
constexpr std::uint32_t kPauseBeforeLampOffMs = 35;
constexpr std::uint32_t kPauseAfterLampOffMs = 15;

} // namespace

FrameWriter::FrameWriter(serial::ComPort& port, Program program, const LinkHooks& hooks)
    : port_(port), program_(program), hooks_(hooks)
{
}

void FrameWriter::WYSLIJ_LINIE(std::string_view LINIA)
{
    setTxLamp(LampColour::Red);
    encodeFrame(LINIA, [this](std::uint8_t b) { sendByte(b); });
    if (program_ == Program::AddressTool) {
        hooks_.sleepMs(kPauseBeforeLampOffMs);
        setTxLamp(LampColour::White);
        hooks_.sleepMs(kPauseAfterLampOffMs);
    }
}

void FrameWriter::sendByte(std::uint8_t b)
{
    port_.BUFFER_O[0] = b;
    port_.WRITE_COMM(port_.HCOMMDEV, 1);
    port_.device.flush(port_.HCOMMDEV);
}

void FrameWriter::setTxLamp(LampColour colour)
{
    if (program_ != Program::AddressTool)
        return;
    hooks_.setTxLamp(colour);
    hooks_.pumpEvents();
}

} // namespace zelk::telegram
