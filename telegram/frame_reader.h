#pragma once
#include "serial/com_port.h"
#include "telegram/frame.h"
#include "telegram/link_policy.h"

#include <functional>
#include <string>

namespace zelk::telegram {

// Receives every finished text, while BUFFER_I_OK still holds it.
using TelegramHandler = std::function<void(const std::string& DANE)>;

// Takes what is waiting on the port and reassembles it into telegram texts, handing each
// finished text to TELEGRAM. Never waits for data.
class FrameReader {
public:
    // policy must outlive the reader; an empty TELEGRAM receives nothing.
    FrameReader(serial::ComPort& port, const LinkPolicy& policy, TelegramHandler TELEGRAM);

    // Reads at most BUF_SIZE waiting bytes; the result follows the policy's rule. An error
    // raised by TELEGRAM leaves at once; the rest of this read is lost.
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE);

    // BUFFER_I_OK and JEST_ZMIANA_ZNAKU.
    const FrameAssembler& assembler() const { return assembler_; }
    // Empties the text being reassembled (a pending escape stays).
    void dropText() { assembler_.dropText(); }

private:
    FrameAssembler assembler_;
    serial::ComPort& port_;
    const LinkPolicy& policy_;
    TelegramHandler TELEGRAM_;
};

} // namespace zelk::telegram
