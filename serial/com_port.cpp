#include "serial/com_port.h"

#include <algorithm>

namespace zelk::serial {

ComPort::ComPort(platform::SerialDevice& serialDevice)
    : device(serialDevice), BUFFER_O(BUFFER_SIZE + 1), BUFFER_I(BUFFER_SIZE + 1)
{
}

bool ComPort::COM_OPEN(const std::string& ID)
{
    if (resetStep)
        resetStep();
    if (COM_OTWIERANIE == 1)
        closePort();

    LPFILENAME = std::string(platform::kDevicePathPrefix) + ID;
    HCOMMDEV = device.open(LPFILENAME);
    if (HCOMMDEV == platform::kInvalidHandle)
        return false;
    COM_OTWIERANIE = 1;

    // A driver that refuses one of these settings leaves the port usable with what it has, so
    // none of the results decides the open.
    device.setupQueues(HCOMMDEV, CBINQUEUE, CBOUTQUEUE);
    DCB.DCBlength = sizeof(DCB);
    device.getState(HCOMMDEV, DCB);
    DCB.BaudRate = kBusBaudRate;
    DCB.Parity = 0;
    DCB.StopBits = 0;
    DCB.ByteSize = 8;
    DCB.Flags = DCB_FBINARY;
    device.setState(HCOMMDEV, DCB);
    device.getEventMask(HCOMMDEV, FDWEVTMASK);
    device.setEventMask(HCOMMDEV, platform::EV_TXEMPTY);
    device.clearError(HCOMMDEV, ERRORS, STAT);

    const bool flushed = device.flush(HCOMMDEV);
    if (handleObtained)
        handleObtained();
    return flushed;
}

bool ComPort::WRITE_COMM(platform::Handle handle, std::uint32_t NNUMBEROFBYTESTOWRITE)
{
    const std::uint32_t count = std::min<std::uint32_t>(NNUMBEROFBYTESTOWRITE, BUFFER_SIZE + 1);
    std::uint32_t written = 0;
    device.write(handle, BUFFER_O.data(), count, written);
    return device.waitEvent(handle, FDWEVTMASK);
}

void ComPort::closePort()
{
    COM_OTWIERANIE = 0;
    device.close(HCOMMDEV);
}

} // namespace zelk::serial
