#pragma once
#include "serial/com_port.h"
#include "telegram/link_hooks.h"

#include <string_view>

namespace zelk::telegram {

// Sends telegrams on the port, one byte per write, each write waiting until the byte has left.
class FrameWriter {
public:
    FrameWriter(serial::ComPort& port, Program program, const LinkHooks& hooks);

    // Sends the frame of the telegram text LINIA. Reports nothing: a closed port makes every
    // write fail silently. A pair that is not hexadecimal raises ConversionError after the bytes
    // before it were sent (the Tx lamp then stays red).
    void WYSLIJ_LINIE(std::string_view LINIA);

private:
    void sendByte(std::uint8_t b);
    void setTxLamp(LampColour colour);

    serial::ComPort& port_;
    Program program_;
    const LinkHooks& hooks_;
};

} // namespace zelk::telegram
