#pragma once
#include "serial/com_port.h"
#include "telegram/link_policy.h"

#include <string_view>

namespace zelk::telegram {

// Sends telegrams on the port, one byte per write, each write waiting until the byte has left.
class FrameWriter {
public:
    // policy must outlive the writer.
    FrameWriter(serial::ComPort& port, const LinkPolicy& policy);

    // Sends the frame of the telegram text LINIA between the policy's two frame hooks. Reports
    // nothing: a closed port makes every write fail silently. A pair that is not hexadecimal
    // raises ConversionError after the bytes before it were sent; afterFrameSent does not run.
    void WYSLIJ_LINIE(std::string_view LINIA);

private:
    serial::ComPort& port_;
    const LinkPolicy& policy_;
};

} // namespace zelk::telegram
