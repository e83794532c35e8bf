#include "packlog/poller/bus_port.h"

namespace zelk::packlog {

BusPort::BusPort(platform::SerialDevice& device) : port_(device)
{
}

BusPort::~BusPort()
{
    close();
}

bool BusPort::open(const std::string& portName)
{
    close();
    if (port_.open(portName))
        return true;
    error_ = port_.lastError();
    if (error_.empty())
        error_ = portName + ": cannot be opened";
    // The flush that ends an open may have failed with the port open: the line is not usable.
    port_.close();
    return false;
}

void BusPort::close()
{
    port_.close();
}

bool BusPort::failed()
{
    error_ = port_.lastError();
    close();
    return false;
}

bool BusPort::send(const std::vector<std::uint8_t>& frame)
{
    return isOpen() && (port_.write(frame) || failed());
}

bool BusPort::receive(std::uint32_t timeoutMs, std::vector<std::uint8_t>& bytes)
{
    if (!isOpen())
        return false;
    // Nothing to wait for: the queue is read as it is, and a line that went away shows in the
    // next wait.
    if (timeoutMs > 0 && !port_.waitForInput(timeoutMs))
        return failed();
    return port_.read(bytes) || failed();
}

} // namespace zelk::packlog
