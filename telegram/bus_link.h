#pragma once
// Everything a program needs to talk on the bus: the port with its state, the frame writer and
// the frame reader, wired together by the program's own policy.

#include "serial/com_port.h"
#include "telegram/frame_reader.h"
#include "telegram/frame_writer.h"
#include "telegram/link_policy.h"

#include <functional>

namespace zelk::telegram {

// The receive text is the reader's, but every open that obtains a handle starts it afresh.
class BusLink {
public:
    // TELEGRAM receives every finished text (empty: nothing is handed over); resetStep runs at the
    // start of every open, whether or not the port then opens (empty: nothing runs).
    BusLink(platform::SerialDevice& device, LinkPolicy policy, TelegramHandler TELEGRAM = {},
            std::function<void()> resetStep = {});
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    // See ComPort::COM_OPEN.
    bool COM_OPEN(const std::string& ID) { return port_.COM_OPEN(ID); }
    // See FrameWriter::WYSLIJ_LINIE.
    void WYSLIJ_LINIE(std::string_view LINIA) { writer_.WYSLIJ_LINIE(LINIA); }
    // See FrameReader::READ_COMM.
    bool READ_COMM(platform::Handle HCOMMDEV, std::uint32_t BUF_SIZE)
    {
        return reader_.READ_COMM(HCOMMDEV, BUF_SIZE);
    }

    // The text being reassembled, which the address tool reads the identifier from.
    const std::string& BUFFER_I_OK() const { return reader_.assembler().BUFFER_I_OK(); }
    // 1 after an escape byte until it is resolved.
    std::int32_t JEST_ZMIANA_ZNAKU() const { return reader_.assembler().JEST_ZMIANA_ZNAKU(); }

    serial::ComPort& port() { return port_; }
    const serial::ComPort& port() const { return port_; }

private:
    LinkPolicy policy_;
    serial::ComPort port_;
    FrameWriter writer_;
    FrameReader reader_;
};

// Every caller asks the reader for at most this many bytes, the size of the input buffer.
inline constexpr std::uint32_t kReadLimit = serial::BUFFER_SIZE + 1;

} // namespace zelk::telegram
