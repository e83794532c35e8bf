#include "packlog/poller/bus_port.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

constexpr std::size_t kChunkBytes = 4096;

} // namespace

BusPort::BusPort(platform::SerialDevice& device) : device_(device), port_(device), chunk_(kChunkBytes)
{
}

BusPort::~BusPort()
{
    close();
}

bool BusPort::open(const std::string& portName)
{
    close();
    const bool opened = port_.COM_OPEN(portName);
    const bool gotHandle = port_.HCOMMDEV() != platform::kInvalidHandle;
    if (opened) {
        open_ = true;
        return true;
    }
    error_ = device_.lastError();
    if (error_.empty())
        error_ = portName + ": cannot be opened";
    // The flush that ends an open failed: the handle is there but the line is not usable.
    if (gotHandle)
        port_.closePort();
    return false;
}

void BusPort::close()
{
    if (!open_)
        return;
    open_ = false;
    port_.closePort();
}

bool BusPort::failed()
{
    error_ = device_.lastError();
    close();
    return false;
}

bool BusPort::takeWaiting(std::vector<std::uint8_t>& bytes)
{
    // A read that fills the chunk may have left more behind; one that does not took it all.
    for (;;) {
        std::uint32_t errors = 0;
        platform::CommStatus status;
        if (!device_.clearError(port_.HCOMMDEV(), errors, status))
            return failed();
        if (status.cbInQue == 0)
            return true;
        std::uint32_t delivered = 0;
        const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(status.cbInQue, chunk_.size()));
        if (!device_.read(port_.HCOMMDEV(), chunk_.data(), wanted, delivered))
            return failed();
        bytes.insert(bytes.end(), chunk_.begin(), chunk_.begin() + delivered);
        if (delivered < chunk_.size())
            return true;
    }
}

bool BusPort::discardInput()
{
    std::vector<std::uint8_t> stale;
    return open_ && takeWaiting(stale);
}

bool BusPort::send(const std::vector<std::uint8_t>& frame)
{
    if (!open_)
        return false;
    std::uint32_t written = 0;
    if (!device_.write(port_.HCOMMDEV(), frame.data(), static_cast<std::uint32_t>(frame.size()), written)
        || written != frame.size() || !device_.flush(port_.HCOMMDEV()))
        return failed();
    return true;
}

bool BusPort::receive(std::uint32_t timeoutMs, std::vector<std::uint8_t>& bytes)
{
    if (!open_)
        return false;
    // Nothing to wait for: the queue is read as it is, and a line that went away shows in the
    // next wait.
    if (timeoutMs > 0 && !device_.waitForInput(port_.HCOMMDEV(), timeoutMs))
        return failed();
    return takeWaiting(bytes);
}

} // namespace zelk::packlog
