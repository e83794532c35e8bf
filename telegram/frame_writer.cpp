/*
 * Joins encodeFrame's output to the port byte by byte, so no frame is buffered here.
 */
#include "telegram/frame_writer.h"

#include "telegram/frame.h"

namespace zelk::telegram {

FrameWriter::FrameWriter(serial::ComPort& port, const LinkPolicy& policy) : port_(port), policy_(policy)
{
}

void FrameWriter::WYSLIJ_LINIE(std::string_view LINIA)
{
    // Calling an empty std::function would raise std::bad_function_call, hence the test.
    if (policy_.beforeFrameSent)
        policy_.beforeFrameSent();
    encodeFrame(LINIA, [this](std::uint8_t b) { port_.sendByte(b); });
    if (policy_.afterFrameSent)
        policy_.afterFrameSent();
}

} // namespace zelk::telegram
