/*
 * Runs serial operations through kernel32, with ports_ linking each handle number to a Windows
 * handle and the device path used in messages. find() looks the number up and fail() turns the
 * thread's last Windows error into lastError_; both leave the caller with nothing to do but return
 * false. The control block is copied field by field to and from a DCB, its bit fields as one word.
 * The handles are synchronous, so a write, flush or event wait holds its thread until Windows is
 * done, while open() sets time-outs that keep reads from waiting.
 */
#include "platform/serial_device_win32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

namespace zelk::platform {
namespace {

// System texts end in a line break, which is cut off so that the message fits into a sentence.
// IGNORE_INSERTS is needed because no arguments are passed for placeholders in the text. If
// Windows has no text for a code, say 1234, the result is "error 1234".
std::string systemMessage(DWORD code)
{
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// The flags word of our record and the bit fields of the Win32 record share their layout.
DWORD flagsOf(const DCB& dcb)
{
    DWORD flags = 0;
    // Bit fields have no address, so the word is reached by stepping over BaudRate, the member
    // just before it. The step is sizeof(DWORD), and this stops the build if BaudRate had another
    // size.
    static_assert(sizeof(DCB::BaudRate) == sizeof(DWORD));
    std::memcpy(&flags, reinterpret_cast<const char*>(&dcb.BaudRate) + sizeof(DWORD), sizeof flags);
    return flags;
}

// The reverse of flagsOf(): replaces all 32 bits at once.
void setFlags(DCB& dcb, DWORD flags)
{
    std::memcpy(reinterpret_cast<char*>(&dcb.BaudRate) + sizeof(DWORD), &flags, sizeof flags);
}

} // namespace

Win32SerialDevice::~Win32SerialDevice()
{
    for (auto& [handle, port] : ports_)
        CloseHandle(port.osHandle);
}

// A map does not move its elements, so the pointer holds until close() erases this port.
Win32SerialDevice::OpenPort* Win32SerialDevice::find(Handle handle)
{
    const auto it = ports_.find(handle);
    if (it == ports_.end()) {
        lastError_ = "handle " + std::to_string(handle) + ": " + systemMessage(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// Reads the thread's last error, so it must run straight after the call that failed, before
// another Windows call can replace the code.
bool Win32SerialDevice::fail(const OpenPort& port)
{
    lastError_ = port.devicePath + ": " + systemMessage(GetLastError());
    return false;
}

Handle Win32SerialDevice::open(const std::string& devicePath)
{
    // Share mode 0 makes the open exclusive. Leaving out FILE_FLAG_OVERLAPPED makes the handle
    // synchronous, which the null overlapped arguments further down depend on.
    HANDLE os = CreateFileA(devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (os == INVALID_HANDLE_VALUE) {
        // A temporary record, made only to give fail() the path; it is not stored.
        fail(OpenPort {nullptr, devicePath});
        return kInvalidHandle;
    }
    // With the driver's default time-outs (all zero) a read waits until it has every byte it
    // asked for, for ever if the line is gone. These make a read return at once with what is
    // waiting, which is what every caller of read() expects.
    COMMTIMEOUTS timeouts {};
    // MAXDWORD means "return at once" only while both total read time-outs stay 0. The write
    // time-outs are 0 as well, which sets no limit on a write.
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(os, &timeouts)) {
        // The message comes before CloseHandle(), which could replace the error code.
        fail(OpenPort {os, devicePath});
        CloseHandle(os);
        return kInvalidHandle;
    }
    const Handle handle = nextHandle_++;
    ports_.emplace(handle, OpenPort {os, devicePath});
    return handle;
}

bool Win32SerialDevice::setupQueues(Handle handle, std::uint32_t inQueue, std::uint32_t outQueue)
{
    OpenPort* port = find(handle);
    // fail() runs only when SetupComm() refuses, and its false becomes the result.
    return port != nullptr && (SetupComm(port->osHandle, inQueue, outQueue) || fail(*port));
}

bool Win32SerialDevice::getState(Handle handle, DeviceControlBlock& dcb)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    DCB os {};
    // Windows expects the record's size to be filled in before the call.
    os.DCBlength = sizeof os;
    if (!GetCommState(port->osHandle, &os))
        return fail(*port);
    // The caller's length describes our record, not the DCB, so it is put back after the reset.
    const std::uint32_t length = dcb.DCBlength;
    dcb = DeviceControlBlock {};
    dcb.DCBlength = length;
    dcb.BaudRate = os.BaudRate;
    dcb.Flags = flagsOf(os);
    dcb.wReserved = os.wReserved;
    dcb.XonLim = os.XonLim;
    dcb.XoffLim = os.XoffLim;
    dcb.ByteSize = os.ByteSize;
    dcb.Parity = os.Parity;
    dcb.StopBits = os.StopBits;
    dcb.XonChar = os.XonChar;
    dcb.XoffChar = os.XoffChar;
    dcb.ErrorChar = os.ErrorChar;
    dcb.EofChar = os.EofChar;
    dcb.EvtChar = os.EvtChar;
    dcb.wReserved1 = os.wReserved1;
    return true;
}

bool Win32SerialDevice::setState(Handle handle, const DeviceControlBlock& dcb)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // Every setting is taken from the block, zeros included. To change one setting, fill the block
    // with getState() first and alter that field.
    DCB os {};
    os.DCBlength = sizeof os;
    os.BaudRate = dcb.BaudRate;
    setFlags(os, dcb.Flags);
    os.wReserved = dcb.wReserved;
    os.XonLim = dcb.XonLim;
    os.XoffLim = dcb.XoffLim;
    os.ByteSize = dcb.ByteSize;
    os.Parity = dcb.Parity;
    os.StopBits = dcb.StopBits;
    os.XonChar = dcb.XonChar;
    os.XoffChar = dcb.XoffChar;
    os.ErrorChar = dcb.ErrorChar;
    os.EofChar = dcb.EofChar;
    os.EvtChar = dcb.EvtChar;
    os.wReserved1 = dcb.wReserved1;
    return SetCommState(port->osHandle, &os) || fail(*port);
}

bool Win32SerialDevice::getEventMask(Handle handle, std::uint32_t& mask)
{
    OpenPort* port = find(handle);
    DWORD value = 0;
    // Two failures share this branch: for an unknown handle find() has already written the
    // message, so fail() is called only when there is a port.
    if (port == nullptr || !GetCommMask(port->osHandle, &value))
        return port != nullptr && fail(*port);
    mask = value;
    return true;
}

bool Win32SerialDevice::setEventMask(Handle handle, std::uint32_t mask)
{
    OpenPort* port = find(handle);
    return port != nullptr && (SetCommMask(port->osHandle, mask) || fail(*port));
}

bool Win32SerialDevice::clearError(Handle handle, std::uint32_t& errors, CommStatus& status)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    DWORD lineErrors = 0;
    COMSTAT os {};
    // The call clears the line's error flags as it reports them, so the same error is not seen
    // again by the next caller.
    if (!ClearCommError(port->osHandle, &lineErrors, &os))
        return fail(*port);
    errors = lineErrors;
    status.Flags = 0;
    status.cbInQue = os.cbInQue;
    status.cbOutQue = os.cbOutQue;
    return true;
}

bool Win32SerialDevice::write(Handle handle, const std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t& written)
{
    written = 0;
    OpenPort* port = find(handle);
    DWORD done = 0;
    if (port == nullptr || !WriteFile(port->osHandle, bytes, count, &done, nullptr))
        return port != nullptr && fail(*port);
    written = done;
    // Fewer bytes than asked for count as failure even when Windows reports none; written tells
    // how many went out.
    return done == count;
}

bool Win32SerialDevice::waitEvent(Handle handle, std::uint32_t& event)
{
    OpenPort* port = find(handle);
    DWORD value = 0;
    // Blocks with no time limit until one of the events chosen with setEventMask() occurs.
    if (port == nullptr || !WaitCommEvent(port->osHandle, &value, nullptr))
        return port != nullptr && fail(*port);
    event = value;
    return true;
}

bool Win32SerialDevice::flush(Handle handle)
{
    OpenPort* port = find(handle);
    return port != nullptr && (FlushFileBuffers(port->osHandle) || fail(*port));
}

bool Win32SerialDevice::read(Handle handle, std::uint8_t* bytes, std::uint32_t count,
                             std::uint32_t& delivered)
{
    delivered = 0;
    OpenPort* port = find(handle);
    DWORD done = 0;
    if (port == nullptr || !ReadFile(port->osHandle, bytes, count, &done, nullptr))
        return port != nullptr && fail(*port);
    // 0 bytes with a true result means that nothing was waiting, a consequence of the time-outs
    // set in open().
    delivered = done;
    return true;
}

// The handle is synchronous and has no overlapped wait, so the queue is looked at every
// millisecond: cheap next to a byte's 0.52 ms at the bus's speed.
bool Win32SerialDevice::waitForInput(Handle handle, std::uint32_t timeoutMs)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // The 64-bit tick count does not wrap in practice, so a plain comparison with the deadline is
    // enough.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        DWORD lineErrors = 0;
        COMSTAT os {};
        if (!ClearCommError(port->osHandle, &lineErrors, &os))
            return fail(*port);
        // The queue is looked at before the time, so a time-out of 0 still checks once. True
        // covers both input and an expired wait; only a read tells them apart.
        if (os.cbInQue > 0 || GetTickCount64() >= deadline)
            return true;
        Sleep(1);
    }
}

bool Win32SerialDevice::close(Handle handle)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // fail() needs the path, so it runs before the erase. The entry goes even if CloseHandle()
    // failed, and the number is unknown from then on.
    const bool closed = CloseHandle(port->osHandle) || fail(*port);
    ports_.erase(handle);
    return closed;
}

std::string Win32SerialDevice::lastError() const
{
    return lastError_;
}

std::unique_ptr<SerialDevice> makeSystemSerialDevice()
{
    return std::make_unique<Win32SerialDevice>();
}

} // namespace zelk::platform
