/*
 * Keeps a table of open Windows serial ports and offers operations on them by number. Callers get
 * a number from open(), pass it to the other operations and give it up with close(); the
 * destructor closes what is left. After a failure, lastError() has the text.
 */
#pragma once
#include "platform/serial_device.h"

#include <map>

namespace zelk::platform {

// Serial lines on Windows: each operation is the kernel32 call of the same purpose, on a
// synchronous handle opened exclusively as "\\.\COMn".
class Win32SerialDevice final : public SerialDevice {
public:
    Win32SerialDevice() = default;
    ~Win32SerialDevice() override;
    // A copy would hold the same Windows handles and close them a second time.
    Win32SerialDevice(const Win32SerialDevice&) = delete;
    Win32SerialDevice& operator=(const Win32SerialDevice&) = delete;

    Handle open(const std::string& devicePath) override;
    bool setupQueues(Handle handle, std::uint32_t inQueue, std::uint32_t outQueue) override;
    bool getState(Handle handle, DeviceControlBlock& dcb) override;
    bool setState(Handle handle, const DeviceControlBlock& dcb) override;
    bool getEventMask(Handle handle, std::uint32_t& mask) override;
    bool setEventMask(Handle handle, std::uint32_t mask) override;
    bool clearError(Handle handle, std::uint32_t& errors, CommStatus& status) override;
    bool write(Handle handle, const std::uint8_t* bytes, std::uint32_t count,
               std::uint32_t& written) override;
    bool waitEvent(Handle handle, std::uint32_t& event) override;
    bool flush(Handle handle) override;
    bool read(Handle handle, std::uint8_t* bytes, std::uint32_t count,
              std::uint32_t& delivered) override;
    bool close(Handle handle) override;
    bool waitForInput(Handle handle, std::uint32_t timeoutMs) override;
    std::string lastError() const override;

private:
    struct OpenPort {
        // HANDLE is a void pointer, so this header can do without windows.h.
        void* osHandle;
        std::string devicePath;
    };
    OpenPort* find(Handle handle);
    bool fail(const OpenPort& port);

    std::map<Handle, OpenPort> ports_;
    // Only counts up, so a closed port's number is not given out again.
    Handle nextHandle_ = 1;
    std::string lastError_;
};

} // namespace zelk::platform
