#pragma once
#include "serial/com_port.h"
#include "telegram/frame.h"
#include "telegram/link_hooks.h"

#include <functional>
#include <string>

namespace zelk::telegram {

// Takes what is waiting on the port and reassembles it into telegram texts, handing each
// finished text to TELEGRAM. Never waits for data.
class FrameReader {
public:
    FrameReader(serial::ComPort& port, Program program, const LinkHooks& hooks);

    // Reads at most BUF_SIZE waiting bytes. The monitor's result is true exactly when the last
    // byte handled was an end byte (or, when nothing came, the read call's success); the
    // address tool's is true when any start or end byte came. An error raised by TELEGRAM
    // leaves at once; the rest of this read is lost.
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE);

    // Receives every finished text, while BUFFER_I_OK still holds it.
    std::function<bool(const std::string& DANE)> TELEGRAM;

    FrameAssembler assembler; // BUFFER_I_OK and JEST_ZMIANA_ZNAKU

private:
    void setRxLamp(LampColour colour);

    serial::ComPort& port_;
    Program program_;
    const LinkHooks& hooks_;
};

} // namespace zelk::telegram
