#pragma once
// The operating system's serial functions, as the port layer uses them: a handful of calls on a
// handle, each reporting success or failure. The port layer never sees a file descriptor, termios
// or a Win32 record; it sees these operations and the two plain records below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelk::platform {

// Every device path starts with this, on every system, as Windows spells its device namespace.
inline constexpr std::string_view kDevicePathPrefix = "\\\\.\\";

// A handle names one open of a port. Handles are never reused within a process, so a stale
// handle kept by a caller after a close can never reach some other file that happens to be open.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// The device control block of a port. The flags word holds the same bits, in the same order, as
// the Win32 record's bit fields (binary, parity check, CTS/DSR output flow, DTR control, ...).
struct DeviceControlBlock {
    std::uint32_t DCBlength = 0;
    std::uint32_t BaudRate = 0;
    std::uint32_t Flags = 0;
    std::uint16_t wReserved = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 0;
    std::uint8_t Parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t StopBits = 0; // 0 one, 1 one and a half, 2 two
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
    std::uint16_t wReserved1 = 0;
};

// What a clear-error call reports of the port's queues.
struct CommStatus {
    std::uint32_t Flags = 0;
    std::uint32_t cbInQue = 0;  // bytes waiting to be read
    std::uint32_t cbOutQue = 0; // bytes not yet sent
};

// Event mask bit: the transmit queue has emptied.
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;

// One implementation per operating system, plus an in-memory fake for tests. Every call on a
// handle that is not open fails at once; no call waits for incoming data.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Opens the device path exclusively ("\\.\COM3"); returns the new handle, or kInvalidHandle
    // when the port is missing, in use, refused or not a serial line (lastError() says which).
    virtual Handle open(const std::string& devicePath) = 0;
    // Asks the driver for queues of these sizes; false if it refused.
    virtual bool setupQueues(Handle handle, std::uint32_t inQueue, std::uint32_t outQueue) = 0;
    // Reads the line settings into dcb; false if they could not be read.
    virtual bool getState(Handle handle, DeviceControlBlock& dcb) = 0;
    // Applies the settings of dcb; false if the driver refused any of them.
    virtual bool setState(Handle handle, const DeviceControlBlock& dcb) = 0;
    // Reads the event mask; false on failure.
    virtual bool getEventMask(Handle handle, std::uint32_t& mask) = 0;
    // Sets the event mask; false on failure.
    virtual bool setEventMask(Handle handle, std::uint32_t mask) = 0;
    // Clears line errors into errors and fills status; false when the handle is not usable,
    // in which case neither is touched.
    virtual bool clearError(Handle handle, std::uint32_t& errors, CommStatus& status) = 0;
    // Hands count bytes to the driver; false if they could not all be written.
    virtual bool write(Handle handle, const std::uint8_t* bytes, std::uint32_t count,
                       std::uint32_t& written) = 0;
    // Returns once the transmit queue is empty (also when it already was), with the event in
    // event; false when the line is gone.
    virtual bool waitEvent(Handle handle, std::uint32_t& event) = 0;
    // Returns once everything written has been sent; false when the line is gone.
    virtual bool flush(Handle handle) = 0;
    // Takes up to count bytes that are already waiting, never waiting for more; false when the
    // line is gone or the handle is not open (then nothing is delivered).
    virtual bool read(Handle handle, std::uint8_t* bytes, std::uint32_t count,
                      std::uint32_t& delivered) = 0;
    // Releases the port; false if the handle was not open.
    virtual bool close(Handle handle) = 0;
    // Returns once input is waiting or timeoutMs has passed, whichever comes first (a signal may
    // end the wait early); false when the line is gone or the handle is not open.
    virtual bool waitForInput(Handle handle, std::uint32_t timeoutMs) = 0;

    // The last failure in words: the port name, the device and the system's own message.
    virtual std::string lastError() const = 0;
};

// The serial device of the system the program runs on.
std::unique_ptr<SerialDevice> makeSystemSerialDevice();

} // namespace zelk::platform
