#include "serial/com_port.h"

#include <algorithm>
#include <utility>

namespace zelk::serial {

ComPort::ComPort(platform::SerialDevice& device, OpenHooks hooks)
    : device_(device), hooks_(std::move(hooks)), BUFFER_O_(BUFFER_SIZE + 1), BUFFER_I_(BUFFER_SIZE + 1)
{
}

bool ComPort::open(const std::string& name)
{
    if (hooks_.resetStep)
        hooks_.resetStep();
    if (COM_OTWIERANIE_ == 1)
        closePort();

    LPFILENAME_ = std::string(platform::kDevicePathPrefix) + name;
    HCOMMDEV_ = device_.open(LPFILENAME_);
    if (HCOMMDEV_ == platform::kInvalidHandle)
        return false;
    COM_OTWIERANIE_ = 1;

    // A driver that refuses one of these settings leaves the port usable with what it has, so
    // none of the results decides the open.
    device_.setupQueues(HCOMMDEV_, CBINQUEUE, CBOUTQUEUE);
    DCB_.DCBlength = sizeof(DCB_);
    device_.getState(HCOMMDEV_, DCB_);
    DCB_.BaudRate = kBusBaudRate;
    DCB_.Parity = 0;
    DCB_.StopBits = 0;
    DCB_.ByteSize = 8;
    DCB_.Flags = DCB_FBINARY;
    device_.setState(HCOMMDEV_, DCB_);
    // The mask found and the line errors cleared are not kept: nothing reads them.
    std::uint32_t previousMask = 0;
    std::uint32_t lineErrors = 0;
    device_.getEventMask(HCOMMDEV_, previousMask);
    device_.setEventMask(HCOMMDEV_, platform::EV_TXEMPTY);
    device_.clearError(HCOMMDEV_, lineErrors, STAT_);

    const bool flushed = device_.flush(HCOMMDEV_);
    if (hooks_.handleObtained)
        hooks_.handleObtained();
    return flushed;
}

bool ComPort::WRITE_COMM(platform::Handle handle, std::uint32_t NNUMBEROFBYTESTOWRITE)
{
    const std::uint32_t count = std::min<std::uint32_t>(NNUMBEROFBYTESTOWRITE, BUFFER_SIZE + 1);
    std::uint32_t written = 0;
    const bool wrote = device_.write(handle, BUFFER_O_.data(), count, written) && written == count;
    // The wait comes even after a failed write, as it always has: the line sees the same calls.
    std::uint32_t event = 0;
    const bool sent = device_.waitEvent(handle, event);
    return wrote && sent;
}

bool ComPort::sendByte(std::uint8_t b)
{
    BUFFER_O_[0] = b;
    const bool written = WRITE_COMM(HCOMMDEV_, 1);
    const bool flushed = device_.flush(HCOMMDEV_);
    return written && flushed;
}

bool ComPort::clearError(platform::Handle handle)
{
    std::uint32_t lineErrors = 0;
    if (device_.clearError(handle, lineErrors, STAT_))
        return true;
    NUMBER_BYTES_READ_ = 0;
    return false;
}

bool ComPort::readWaiting(platform::Handle handle, std::uint32_t count)
{
    const auto capacity = static_cast<std::uint32_t>(BUFFER_I_.size());
    return device_.read(handle, BUFFER_I_.data(), std::min(count, capacity), NUMBER_BYTES_READ_);
}

void ComPort::close()
{
    if (isOpen())
        closePort();
}

bool ComPort::write(std::span<const std::uint8_t> bytes)
{
    std::uint32_t written = 0;
    return isOpen()
        && device_.write(HCOMMDEV_, bytes.data(), static_cast<std::uint32_t>(bytes.size()), written)
        && written == bytes.size() && device_.flush(HCOMMDEV_);
}

bool ComPort::waitForInput(std::uint32_t timeoutMs)
{
    return isOpen() && device_.waitForInput(HCOMMDEV_, timeoutMs);
}

bool ComPort::read(std::vector<std::uint8_t>& bytes)
{
    if (!isOpen())
        return false;
    // A read that fills the input buffer may have left more behind; one that does not took it
    // all.
    for (;;) {
        if (!clearError(HCOMMDEV_))
            return false;
        if (STAT_.cbInQue == 0)
            return true;
        if (!readWaiting(HCOMMDEV_, STAT_.cbInQue))
            return false;
        bytes.insert(bytes.end(), BUFFER_I_.begin(), BUFFER_I_.begin() + NUMBER_BYTES_READ_);
        if (NUMBER_BYTES_READ_ < BUFFER_I_.size())
            return true;
    }
}

void ComPort::closePort()
{
    COM_OTWIERANIE_ = 0;
    device_.close(HCOMMDEV_);
}

} // namespace zelk::serial
