#pragma once
// The port layer both programs share: one serial port, opened by name for the battery bus
// (19200 baud, 8 data bits, no parity, one stop bit, binary, no flow control, DTR and RTS off),
// and the one-byte write the frame writer is built on.

#include "platform/serial_device.h"

#include <cstdint>
#include <functional>
#include <span>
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

// What the port's owner runs around an open. Either may be empty.
struct OpenHooks {
    // Run at the start of every open, whether or not the port then opens (the monitor resets its
    // telemetry and poll state here).
    std::function<void()> resetStep;
    // Run whenever an open obtained a handle (the frame reader drops its partial text here).
    std::function<void()> handleObtained;
};

// The port state of one program, and the routines that open the port, write to it and take
// what is waiting. The state changes only through these routines; the rest read it.
class ComPort {
public:
    explicit ComPort(platform::SerialDevice& device, OpenHooks hooks = {});

    // Closes the port if it is open, then opens and configures the port named name ("COM1" to
    // "COM99"). True when the port opened and the flush that ends the open succeeded; when only
    // the flush failed the result is false but the port is open. Shows no message.
    bool open(const std::string& name);
    // True while the port is open.
    bool isOpen() const { return COM_OTWIERANIE_ == 1; }
    // Closes the port if it is open.
    void close();
    // Writes every byte on the open port and waits until they have left; false when the port
    // failed or took fewer bytes.
    bool write(std::span<const std::uint8_t> bytes);
    // Waits up to timeoutMs for input on the open port; false when the port failed.
    bool waitForInput(std::uint32_t timeoutMs);
    // Appends every byte waiting now to bytes, without waiting for more; false when the port
    // failed.
    bool read(std::vector<std::uint8_t>& bytes);
    // The device's message for the last failed call.
    std::string lastError() const { return device_.lastError(); }

    // The windows' name for open().
    bool COM_OPEN(const std::string& ID) { return open(ID); }

    // Writes the first NNUMBEROFBYTESTOWRITE bytes of BUFFER_O, then waits until the
    // transmitter is empty. True when every byte was handed to the driver and the wait succeeded.
    bool WRITE_COMM(platform::Handle handle, std::uint32_t NNUMBEROFBYTESTOWRITE);

    // Puts b first in BUFFER_O, writes it on the port's handle with WRITE_COMM and waits until
    // everything written has been sent. False when either failed.
    bool sendByte(std::uint8_t b);

    // The clear-error call on handle: the queue counts go to STAT (line errors are cleared and
    // not kept: nothing acts on them). False when the handle is not usable; then STAT keeps
    // what it held.
    bool clearError(platform::Handle handle);

    // Takes up to count waiting bytes on handle (never more than BUFFER_I holds) into the start
    // of BUFFER_I; NUMBER_BYTES_READ then says how many came. False when the line is gone.
    bool readWaiting(platform::Handle handle, std::uint32_t count);

    // What every closer does: clear the open flag first, then release the handle.
    void closePort();

    platform::SerialDevice& device() const { return device_; }

    platform::Handle HCOMMDEV() const { return HCOMMDEV_; }              // last handle an open returned; 0 before the first open
    std::int32_t COM_OTWIERANIE() const { return COM_OTWIERANIE_; }      // 1 while the port is open
    const std::string& LPFILENAME() const { return LPFILENAME_; }        // "\\.\" + the port name of the last open
    const platform::DeviceControlBlock& DCB() const { return DCB_; }     // the settings read and applied at open
    const platform::CommStatus& STAT() const { return STAT_; }           // queue counts from the last clear-error call
    const std::vector<std::uint8_t>& BUFFER_I() const { return BUFFER_I_; }
    std::uint32_t NUMBER_BYTES_READ() const { return NUMBER_BYTES_READ_; } // bytes the last read took

private:
    platform::SerialDevice& device_;
    OpenHooks hooks_;

    platform::Handle HCOMMDEV_ = 0;
    std::int32_t COM_OTWIERANIE_ = 0;
    std::string LPFILENAME_;
    platform::DeviceControlBlock DCB_;
    platform::CommStatus STAT_;
    std::vector<std::uint8_t> BUFFER_O_;
    std::vector<std::uint8_t> BUFFER_I_;
    std::uint32_t NUMBER_BYTES_READ_ = 0;
};

} // namespace zelk::serial
