/*
 * Plays serial ports in memory, so the port layer can be tested without hardware or an operating
 * system's terminal. Lines are kept by port name and open handles point to them, so settings,
 * queued bytes and fault switches belong to the line and outlive a close. A test adds a port first
 * and then works on its Line directly, while the code under test comes in through the handle
 * calls. Those calls look their handle up through usable, which makes a closed handle or a hung-up
 * line fail alike; close alone does its own lookup, so a dead line can still be released.
 */
#include "tests/support/fake_serial_device.h"

#include <algorithm>
#include <stdexcept>

namespace zelk::platform {

void FakeSerialDevice::Line::queue(const std::vector<std::uint8_t>& bytes)
{
    toProgram.insert(toProgram.end(), bytes.begin(), bytes.end());
}

FakeSerialDevice::FakeSerialDevice() = default;

// The Line is held by pointer, so the returned reference stays good while other ports are added.
// Add each name once: a second call with the same name destroys the first Line and with it
// whatever still refers to it.
FakeSerialDevice::Line& FakeSerialDevice::addPort(const std::string& portName)
{
    auto line = std::make_unique<Line>();
    // These settings differ on purpose from 19200 8N1 without flow control, so a test can tell
    // that an open really applied its own.
    line->dcb.BaudRate = 9600;
    line->dcb.ByteSize = 7;
    line->dcb.Parity = 2;
    line->dcb.StopBits = 2;
    line->dcb.Flags = 0x3315; // binary, CTS flow, DTR and RTS on, XON/XOFF both ways
    line->dcb.XonLim = 2048;
    line->dcb.XoffLim = 512;
    line->dcb.XonChar = 0x11;
    line->dcb.XoffChar = 0x13;
    Line& result = *line;
    lines_[portName] = std::move(line);
    return result;
}

// An unknown name throws here, because it is a mistake in the test, whereas open reports it as an
// ordinary failure.
FakeSerialDevice::Line& FakeSerialDevice::line(const std::string& portName)
{
    const auto it = lines_.find(portName);
    if (it == lines_.end())
        throw std::out_of_range("no fake port " + portName);
    return *it->second;
}

// Null means the call must fail, and lastError_ then already holds the reason. The handle is
// looked up first, so a closed handle on a hung-up line reports "not open".
FakeSerialDevice::OpenPort* FakeSerialDevice::usable(Handle handle)
{
    const auto it = opens_.find(handle);
    if (it == opens_.end()) {
        lastError_ = "handle " + std::to_string(handle) + ": not open";
        return nullptr;
    }
    if (it->second.line->hungUp) {
        lastError_ = "handle " + std::to_string(handle) + ": line hung up";
        return nullptr;
    }
    return &it->second;
}

Handle FakeSerialDevice::open(const std::string& devicePath)
{
    const std::string_view path(devicePath);
    // Only the text behind the prefix is looked up, and a path without the prefix counts as an
    // unknown port. Since substr cuts at the end of the string, a path shorter than the prefix
    // simply fails to match.
    const auto it = path.substr(0, kDevicePathPrefix.size()) == kDevicePathPrefix
                        ? lines_.find(std::string(path.substr(kDevicePathPrefix.size())))
                        : lines_.end();
    if (it == lines_.end() || it->second->hungUp) {
        lastError_ = devicePath + ": no such port";
        return kInvalidHandle;
    }
    // A line takes one handle at a time, like a real port opened exclusively. This is what exposes
    // a reopen that forgot to close.
    if (it->second->opens > 0) {
        lastError_ = devicePath + ": in use";
        return kInvalidHandle;
    }
    ++it->second->opens;
    ++it->second->openCount;
    // Numbers are not reused, so a handle kept after its close cannot reach a port opened later.
    const Handle handle = nextHandle_++;
    opens_.emplace(handle, OpenPort {it->second.get()});
    return handle;
}

// The queue sizes are ignored, as the fake's queues grow as needed.
bool FakeSerialDevice::setupQueues(Handle handle, std::uint32_t, std::uint32_t)
{
    return usable(handle) != nullptr;
}

bool FakeSerialDevice::getState(Handle handle, DeviceControlBlock& dcb)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    // The length field belongs to the caller, so it is saved across the copy. Otherwise the line's
    // value would hide a caller that never set it.
    const std::uint32_t length = dcb.DCBlength;
    dcb = port->line->dcb;
    dcb.DCBlength = length;
    return true;
}

bool FakeSerialDevice::setState(Handle handle, const DeviceControlBlock& dcb)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    port->line->dcb = dcb;
    return true;
}

bool FakeSerialDevice::getEventMask(Handle handle, std::uint32_t& mask)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    // The mask is kept with the open handle and not with the line, so it does not carry over to
    // the next open.
    mask = port->eventMask;
    return true;
}

bool FakeSerialDevice::setEventMask(Handle handle, std::uint32_t mask)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    port->eventMask = mask;
    return true;
}

bool FakeSerialDevice::clearError(Handle handle, std::uint32_t& errors, CommStatus& status)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    errors = 0;
    status = CommStatus {};
    // The count is taken afresh on each call and nothing is removed, so asking twice gives the
    // same number until a read.
    status.cbInQue = static_cast<std::uint32_t>(port->line->toProgram.size());
    return true;
}

bool FakeSerialDevice::write(Handle handle, const std::uint8_t* bytes, std::uint32_t count,
                             std::uint32_t& written)
{
    // The count is cleared before any check, so a failed call reports 0 and not the caller's old
    // value.
    written = 0;
    OpenPort* port = usable(handle);
    if (port == nullptr || port->line->writeFails)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        port->line->fromProgram.push_back(bytes[i]);
        ++written;
        // The hook runs after each byte is recorded, so it can look at everything written so far
        // and queue an answer before the write has returned.
        if (port->line->onWrite)
            port->line->onWrite(bytes[i]);
    }
    return true;
}

bool FakeSerialDevice::waitEvent(Handle handle, std::uint32_t& event)
{
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    // The wait ends at once, since written bytes leave immediately. The event is 0 when the
    // handle's mask does not include EV_TXEMPTY, and the call still succeeds.
    event = EV_TXEMPTY & port->eventMask;
    return true;
}

bool FakeSerialDevice::flush(Handle handle)
{
    OpenPort* port = usable(handle);
    return port != nullptr && !port->line->flushFails;
}

bool FakeSerialDevice::read(Handle handle, std::uint8_t* bytes, std::uint32_t count,
                            std::uint32_t& delivered)
{
    delivered = 0;
    OpenPort* port = usable(handle);
    if (port == nullptr)
        return false;
    // Reads that find nothing are counted too.
    ++port->line->reads;
    std::deque<std::uint8_t>& waiting = port->line->toProgram;
    // Asking for 16 with 5 waiting delivers 5, and an empty queue gives true with 0 delivered, so
    // a silent line is not an error.
    const std::size_t n = std::min<std::size_t>(count, waiting.size());
    std::copy_n(waiting.begin(), n, bytes);
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
    delivered = static_cast<std::uint32_t>(n);
    return true;
}

bool FakeSerialDevice::close(Handle handle)
{
    const auto it = opens_.find(handle);
    if (it == opens_.end()) {
        lastError_ = "handle " + std::to_string(handle) + ": not open";
        return false;
    }
    // The line's count goes down while the entry still exists, because erase ends the life of the
    // iterator used to reach it.
    --it->second.line->opens;
    opens_.erase(it);
    return true;
}

std::string FakeSerialDevice::lastError() const
{
    return lastError_;
}

// Nothing arrives while a test waits: what the far end queued is already there.
bool FakeSerialDevice::waitForInput(Handle handle, std::uint32_t)
{
    // True says only that the handle works. The queue may be empty, so the caller still has to
    // check what a read delivers.
    return usable(handle) != nullptr;
}

} // namespace zelk::platform
