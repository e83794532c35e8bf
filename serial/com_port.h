#pragma once
// The port layer both programs share: one serial port, opened by name for the battery bus
// (19200 baud, 8 data bits, no parity, one stop bit, binary, no flow control, DTR and RTS off),
// and the one-byte write the frame writer is built on.

#include "platform/serial_device.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::serial {

// Highest index of the input and output buffers; each holds BUFFER_SIZE + 1 bytes.
inline constexpr std::uint32_t BUFFER_SIZE = 65535;
// Queue sizes asked of the driver at every open.
inline constexpr std::uint32_t CBINQUEUE = 65535;
inline constexpr std::uint32_t CBOUTQUEUE = 65535;

// Bits of the device control block's flags word. An open sets the word to DCB_FBINARY alone,
// which clears every kind of flow control and leaves DTR and RTS off.
inline constexpr std::uint32_t DCB_FBINARY = 1;
inline constexpr std::uint32_t DCB_FPARITY = 2;
inline constexpr std::uint32_t DCB_FOUTXCTSFLOW = 4;
inline constexpr std::uint32_t DCB_FOUTXDSRFLOW = 8;
inline constexpr std::uint32_t DTR_CONTROL_ENABLE = 16;
inline constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 32;
inline constexpr std::uint32_t DCB_FDSRSENSITIVITY = 64;
inline constexpr std::uint32_t DCB_FTXCONTINUEONXOFF = 128;
inline constexpr std::uint32_t DCB_FOUTX = 256;
inline constexpr std::uint32_t DCB_FINX = 512;
inline constexpr std::uint32_t DCB_FERRORCHAR = 1024;
inline constexpr std::uint32_t DCB_FNULL = 2048;
inline constexpr std::uint32_t RTS_CONTROL_ENABLE = 4096;
inline constexpr std::uint32_t RTS_CONTROL_HANDSHAKE = 8192;
inline constexpr std::uint32_t RTS_CONTROL_TOGGLE = 12288;
inline constexpr std::uint32_t DCB_FABORTONERROR = 16384;

inline constexpr std::uint32_t kBusBaudRate = 19200;

// The port state of one program, and the routines that open the port and write to it. The frame
// writer and reader work on the same state.
class ComPort {
public:
    explicit ComPort(platform::SerialDevice& device);

    // Closes the port if it is open, then opens and configures the port named ID ("COM1" to
    // "COM99"). True when the port opened and the flush that ends the open succeeded; when only
    // the flush failed the result is false but COM_OTWIERANIE is 1. Shows no message.
    bool COM_OPEN(const std::string& ID);

    // Writes the first NNUMBEROFBYTESTOWRITE bytes of BUFFER_O, then waits until the
    // transmitter is empty. The result is the success of that wait.
    bool WRITE_COMM(platform::Handle handle, std::uint32_t NNUMBEROFBYTESTOWRITE);

    // What every closer does: clear the open flag first, then release the handle.
    void closePort();

    // Run at the start of every open, whether or not the port then opens (the monitor resets its
    // telemetry and poll state here).
    std::function<void()> resetStep;
    // Run whenever an open obtained a handle (the frame reader drops its partial text here).
    std::function<void()> handleObtained;

    platform::SerialDevice& device;

    platform::Handle HCOMMDEV = 0;    // last handle an open returned; 0 before the first open
    std::int32_t COM_OTWIERANIE = 0;  // 1 while the port is open
    std::string LPFILENAME;           // "\\.\" + the port name of the last open
    platform::DeviceControlBlock DCB; // the settings read and applied at open
    std::uint32_t FDWEVTMASK = 0;     // the mask found at open, then each wait's event
    platform::CommStatus STAT;        // queue counts from the last clear-error call
    std::uint32_t ERRORS = 0;         // line errors collected and never acted on
    std::vector<std::uint8_t> BUFFER_O;
    std::vector<std::uint8_t> BUFFER_I;
    std::uint32_t NUMBER_BYTES_READ = 0;
};

} // namespace zelk::serial
