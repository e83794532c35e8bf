#pragma once
// The poller's side of the serial port: opened by name exactly as the windows open it, one whole
// frame out at a time, and what comes back, waiting on the device rather than spinning.

#include "platform/serial_device.h"
#include "serial/com_port.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::packlog {

class BusPort {
public:
    explicit BusPort(platform::SerialDevice& device);
    ~BusPort();
    BusPort(const BusPort&) = delete;
    BusPort& operator=(const BusPort&) = delete;

    // Opens and configures the port named portName ("COM1"); false with the reason in error().
    bool open(const std::string& portName);
    void close();
    bool isOpen() const { return port_.isOpen(); }

    // Writes the whole frame and waits until it has left; false when the port failed.
    bool send(const std::vector<std::uint8_t>& frame);
    // Waits up to timeoutMs for input, then appends what is waiting to bytes (possibly nothing);
    // false when the port failed.
    bool receive(std::uint32_t timeoutMs, std::vector<std::uint8_t>& bytes);

    // The last failure: the port, the device and the system's message.
    const std::string& error() const { return error_; }

private:
    bool failed();

    serial::ComPort port_;
    std::string error_;
};

} // namespace zelk::packlog
