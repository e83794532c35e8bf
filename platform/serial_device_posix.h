#pragma once
#include "platform/serial_device.h"

#include <map>
#include <memory>

namespace zelk::platform {

// Serial lines on Linux and macOS, reached by port name through the port directory or the fixed
// table (port_names.h). The open is exclusive even for root: TIOCEXCL keeps other users out and
// an advisory lock keeps out every other open that asks for it, this program's own included.
class PosixSerialDevice final : public SerialDevice {
public:
    PosixSerialDevice();
    ~PosixSerialDevice() override;
    PosixSerialDevice(const PosixSerialDevice&) = delete;
    PosixSerialDevice& operator=(const PosixSerialDevice&) = delete;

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
    struct OpenPort;
    OpenPort* find(Handle handle);
    bool fail(const OpenPort& port, int errorNumber);

    std::map<Handle, std::unique_ptr<OpenPort>> ports_;
    Handle nextHandle_ = 1;
    std::string lastError_;
};

} // namespace zelk::platform
