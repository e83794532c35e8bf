#pragma once
#include "platform/serial_device.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace zelk::platform {

// An in-memory serial device for tests. Each port added is a line whose far end the test
// plays: it sees every byte the program writes and queues the bytes the program will read.
class FakeSerialDevice final : public SerialDevice {
public:
    struct Line {
        std::deque<std::uint8_t> toProgram;   // waiting to be read by the program
        std::vector<std::uint8_t> fromProgram; // everything the program wrote, in order
        DeviceControlBlock dcb;                // the driver's current settings
        bool hungUp = false;                   // every call on an open handle fails
        bool flushFails = false;               // every flush fails (the one ending an open too)
        bool writeFails = false;               // writes take nothing; every other call works
        int opens = 0;                         // handles on this line now open
        int openCount = 0;                     // opens that succeeded so far
        int reads = 0;                         // read calls made on this line
        // Called with each byte the moment the program writes it.
        std::function<void(std::uint8_t)> onWrite;

        void queue(const std::vector<std::uint8_t>& bytes);
    };

    FakeSerialDevice();

    // Makes "\\.\<portName>" openable and returns its line. The driver starts at 9600 baud,
    // 7 data bits, even parity, two stop bits, with flow control and DTR/RTS on, so a test can
    // tell which settings the open changed.
    Line& addPort(const std::string& portName);
    // The line of a port added earlier.
    Line& line(const std::string& portName);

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
        Line* line;
        std::uint32_t eventMask = 0;
    };
    OpenPort* usable(Handle handle);

    std::map<std::string, std::unique_ptr<Line>> lines_;
    std::map<Handle, OpenPort> opens_;
    Handle nextHandle_ = 1;
    std::string lastError_;
};

} // namespace zelk::platform
