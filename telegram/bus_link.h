#pragma once
// Everything a program needs to talk on the bus: the port with its state, the frame writer and
// the frame reader, wired together the way the given program needs them.

#include "serial/com_port.h"
#include "telegram/frame_reader.h"
#include "telegram/frame_writer.h"
#include "telegram/link_hooks.h"

namespace zelk::telegram {

// The receive text is the reader's, but every open that obtains a handle starts it afresh.
class BusLink {
public:
    BusLink(platform::SerialDevice& device, Program program, LinkHooks linkHooks = {});
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    // See ComPort::COM_OPEN.
    bool COM_OPEN(const std::string& ID) { return port.COM_OPEN(ID); }
    // See FrameWriter::WYSLIJ_LINIE.
    void WYSLIJ_LINIE(std::string_view LINIA) { writer.WYSLIJ_LINIE(LINIA); }
    // See FrameReader::READ_COMM.
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE)
    {
        return reader.READ_COMM(HCOMMDEV, BUF_SIZE);
    }

    // The text being reassembled, which the address tool reads the identifier from.
    std::string& BUFFER_I_OK() { return reader.assembler.BUFFER_I_OK; }

    LinkHooks hooks;
    serial::ComPort port;
    FrameWriter writer;
    FrameReader reader;
};

// Every caller asks the reader for at most this many bytes, the size of the input buffer.
inline constexpr std::uint32_t kReadLimit = serial::BUFFER_SIZE + 1;

} // namespace zelk::telegram
