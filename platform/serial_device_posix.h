#pragma once
#include "platform/serial_device.h"

#include <functional>
#include <map>
#include <memory>

namespace zelk::platform {

// The system call that reads, sets and clears a line's modem control lines (DTR, RTS): ioctl
// with TIOCMGET, TIOCMBIS or TIOCMBIC and a word of TIOCM_ bits. Tests put a recorder in its
// place, since the pseudo-terminals they run on refuse these calls.
using ModemLineCall = std::function<int(int fd, unsigned long request, int* lines)>;
int systemModemLineCall(int fd, unsigned long request, int* lines);

// Serial lines on Linux and macOS, reached by port name through the port directory or the fixed
// table (port_names.h). The open is exclusive even for root: TIOCEXCL keeps other users out and
// an advisory lock keeps out every other open that asks for it, this program's own included.
class PosixSerialDevice final : public SerialDevice {
public:
    explicit PosixSerialDevice(ModemLineCall modemLineCall = systemModemLineCall);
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
    std::string lastError() const override;

private:
    struct OpenPort;
    OpenPort* find(Handle handle);
    bool fail(const OpenPort& port, int errorNumber);

    ModemLineCall modemLineCall_;
    std::map<Handle, std::unique_ptr<OpenPort>> ports_;
    Handle nextHandle_ = 1;
    std::string lastError_;
};

} // namespace zelk::platform
