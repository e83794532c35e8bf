/*
 * Carries out serial operations phrased in Win32 terms, such as control blocks and event masks, on
 * POSIX terminals through termios, ioctl and poll. open() turns a port name into a descriptor,
 * checks and locks it, and files it in ports_ under a number; each operation given a handle starts
 * by looking that number up with find(). A failure leaves its text in lastError_, which a later
 * success does not clear. setState() and getState() translate between the control block and
 * termios with the small helpers at the top.
 */
#include "platform/serial_device_posix.h"

#include "platform/port_names.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk::platform {
namespace {

// Bits of the device control block's flags word that a POSIX line can honour.
constexpr std::uint32_t kFlagParityCheck = 1u << 1;
constexpr std::uint32_t kFlagCtsFlow = 1u << 2;
constexpr std::uint32_t kFlagOutX = 1u << 8;
constexpr std::uint32_t kFlagInX = 1u << 9;
constexpr unsigned kDtrControlShift = 4;
constexpr unsigned kRtsControlShift = 12;
constexpr std::uint32_t kLineControlEnable = 1;

// How long one byte may wait for room in the driver before the write counts as failed: far
// longer than any healthy line needs, short enough that a stalled one cannot freeze a window.
constexpr int kWriteStallMs = 100;

// The termios codes need not equal the rates they stand for, so both directions of the translation
// go through this table. A rate missing here is refused by setState(), and adding a row means
// raising the 16.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 16> kBaudRates{{
    {50, B50},       {75, B75},       {110, B110},     {134, B134},
    {150, B150},     {200, B200},     {300, B300},     {600, B600},
    {1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
}};

// A speed outside the table gives 0 instead of an error. getState() then still succeeds with
// BaudRate 0, a value setState() would refuse.
std::uint32_t baudOf(speed_t speed)
{
    for (const auto& [baud, code] : kBaudRates) {
        if (code == speed)
            return baud;
    }
    return 0;
}

// Leaves speed untouched when the rate is unknown, so the result must be looked at first.
bool speedOf(std::uint32_t baud, speed_t& speed)
{
    for (const auto& [rate, code] : kBaudRates) {
        if (rate == baud) {
            speed = code;
            return true;
        }
    }
    return false;
}

tcflag_t sizeBits(std::uint8_t byteSize)
{
    switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// CSIZE covers a field of several bits, not one flag, so the masked value is compared as a whole.
std::uint8_t byteSizeOf(tcflag_t cflag)
{
    switch (cflag & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
    }
}

// Repeats a call that a signal cut short. The call must return -1 and set errno on failure; errno
// still holds the last attempt's value when this returns.
template <typename Call>
int retryOnInterrupt(Call call)
{
    int result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Sets or clears one modem line according to its control field (0 off, 1 on); handshake modes
// are left to the driver.
bool applyModemLine(const ModemLineCall& call, int fd, std::uint32_t control, int lineBit)
{
    // The field is two bits wide, so 2 and 3 can arrive here. They count as success without any
    // call.
    if (control > kLineControlEnable)
        return true;
    // TIOCMBIS and TIOCMBIC touch only the bits named in the word, so changing DTR leaves RTS as
    // it was, and the reverse.
    const unsigned long request = control == kLineControlEnable ? TIOCMBIS : TIOCMBIC;
    return call(fd, request, &lineBit) == 0;
}

} // namespace

// Has no destructor that closes fd: whoever drops a record must close the descriptor first, as
// open() does on a refusal, and close() and the device's destructor do. The two names are kept for
// the error messages.
struct PosixSerialDevice::OpenPort {
    int fd = -1;
    std::string portName;
    std::string devicePath;
    std::uint32_t eventMask = 0;
};

int systemModemLineCall(int fd, unsigned long request, int* lines)
{
    return ::ioctl(fd, request, lines);
}

PosixSerialDevice::PosixSerialDevice(ModemLineCall modemLineCall)
    : modemLineCall_(std::move(modemLineCall))
{
}

PosixSerialDevice::~PosixSerialDevice()
{
    // Releases what close() was never called for. The exclusive mark goes first because clearing
    // it needs a descriptor that is still open.
    for (auto& [handle, port] : ports_) {
        ::ioctl(port->fd, TIOCNXCL);
        ::close(port->fd);
    }
}

// The pointer stays good while other ports are opened or closed, since the map owns each record
// through a unique_ptr; it dies when close() erases this one. On an unknown handle the message is
// already set, so callers just return false.
PosixSerialDevice::OpenPort* PosixSerialDevice::find(Handle handle)
{
    const auto it = ports_.find(handle);
    if (it == ports_.end()) {
        lastError_ = "handle " + std::to_string(handle) + ": " + std::strerror(EBADF);
        return nullptr;
    }
    return it->second.get();
}

// Returns false every time, so that a caller can record the error and leave in one statement. The
// error number is taken as an argument, before building the text can change errno.
bool PosixSerialDevice::fail(const OpenPort& port, int errorNumber)
{
    lastError_ = port.portName + " (" + port.devicePath + "): " + std::strerror(errorNumber);
    return false;
}

Handle PosixSerialDevice::open(const std::string& devicePath)
{
    const std::string_view path(devicePath);
    // substr() stops at the end of a short name, so a name shorter than the prefix is refused here
    // too.
    if (path.substr(0, kDevicePathPrefix.size()) != kDevicePathPrefix) {
        lastError_ = "\"" + devicePath + "\": not a serial port name";
        return kInvalidHandle;
    }
    OpenPort port;
    port.portName = std::string(path.substr(kDevicePathPrefix.size()));
    // O_NONBLOCK is what makes a full output queue show up as EAGAIN in write() instead of
    // blocking there. O_NOCTTY keeps the line from becoming the process's controlling terminal,
    // and O_CLOEXEC keeps it out of programs started later.
    PortOpening opening = openPortName(port.portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    port.devicePath = opening.device;
    port.fd = opening.fd;
    if (port.fd < 0) {
        lastError_ = port.portName + " (" + port.devicePath + "): " + opening.reason;
        return kInvalidHandle;
    }
    struct stat info {};
    int refusal = 0;
    // Only a character device that is a terminal gets as far as the lock. LOCK_NB makes a port in
    // use fail at once, and its EWOULDBLOCK is reported as EBUSY, which reads as a busy device.
    if (::fstat(port.fd, &info) != 0 || !S_ISCHR(info.st_mode) || !::isatty(port.fd))
        refusal = ENOTTY;
    else if (::flock(port.fd, LOCK_EX | LOCK_NB) != 0)
        refusal = errno == EWOULDBLOCK ? EBUSY : errno;
    // The port is not in ports_ yet, so nothing else would close the descriptor. The reason was
    // saved beforehand, as close() may change errno.
    if (refusal != 0) {
        ::close(port.fd);
        fail(port, refusal);
        return kInvalidHandle;
    }
    ::ioctl(port.fd, TIOCEXCL);
    // Numbers count up and close() does not hand them back, so a stale handle is reported as
    // unknown and does not reach a port opened later.
    const Handle handle = nextHandle_++;
    ports_.emplace(handle, std::make_unique<OpenPort>(std::move(port)));
    return handle;
}

bool PosixSerialDevice::setupQueues(Handle handle, std::uint32_t, std::uint32_t)
{
    // The kernel sizes its tty queues itself; there is nothing to ask for.
    return find(handle) != nullptr;
}

bool PosixSerialDevice::getState(Handle handle, DeviceControlBlock& dcb)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    termios tio {};
    if (::tcgetattr(port->fd, &tio) != 0)
        return fail(*port, errno);
    // The length is the caller's own and survives the reset; fields with no termios counterpart
    // are left at their defaults.
    const std::uint32_t length = dcb.DCBlength;
    dcb = DeviceControlBlock {};
    dcb.DCBlength = length;
    dcb.BaudRate = baudOf(::cfgetospeed(&tio));
    dcb.ByteSize = byteSizeOf(tio.c_cflag);
    // 0 is none, 1 odd, 2 even: PARENB with PARODD gives 1, PARENB alone gives 2.
    dcb.Parity = (tio.c_cflag & PARENB) == 0 ? 0 : ((tio.c_cflag & PARODD) != 0 ? 1 : 2);
    dcb.StopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
    dcb.Flags = 1; // a POSIX line is always binary
    if ((tio.c_iflag & INPCK) != 0)
        dcb.Flags |= kFlagParityCheck;
    if ((tio.c_cflag & CRTSCTS) != 0)
        dcb.Flags |= kFlagCtsFlow;
    if ((tio.c_iflag & IXON) != 0)
        dcb.Flags |= kFlagOutX;
    if ((tio.c_iflag & IXOFF) != 0)
        dcb.Flags |= kFlagInX;
    int lines = 0;
    // A terminal that refuses this call does not fail getState(); both lines are then reported as
    // off. With both on and no other flag set, Flags is 1 + (1 << 4) + (1 << 12) = 0x1011.
    if (modemLineCall_(port->fd, TIOCMGET, &lines) == 0) {
        if ((lines & TIOCM_DTR) != 0)
            dcb.Flags |= kLineControlEnable << kDtrControlShift;
        if ((lines & TIOCM_RTS) != 0)
            dcb.Flags |= kLineControlEnable << kRtsControlShift;
    }
    dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    dcb.EofChar = static_cast<char>(tio.c_cc[VEOF]);
    return true;
}

bool PosixSerialDevice::setState(Handle handle, const DeviceControlBlock& dcb)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // Starting from the current settings keeps every termios bit that the block says nothing
    // about.
    termios tio {};
    if (::tcgetattr(port->fd, &tio) != 0)
        return fail(*port, errno);
    speed_t speed {};
    // Checked before anything is applied, so a refused block leaves the line as it was. StopBits 1
    // means one and a half, which termios cannot express.
    if (!speedOf(dcb.BaudRate, speed) || dcb.Parity > 2 || dcb.StopBits == 1)
        return fail(*port, EINVAL);
    // Bytes must arrive unaltered: ICRNL would turn 0x0D into 0x0A and ISTRIP would drop the top
    // bit. IXON, IXOFF and INPCK are cleared only to be set again from Flags below.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL
                                          | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With ICANON left on, input would be held back until a line end; with ISIG, a byte such as
    // 0x03 could become a signal.
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The size field has to be emptied before a new size is or-ed in: CS6 over a leftover CS7
    // would read as CS8.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the carrier line, so a cable without modem signals works; CREAD turns the
    // receiver on.
    tio.c_cflag |= CLOCAL | CREAD | sizeBits(dcb.ByteSize);
    if (dcb.Parity != 0)
        tio.c_cflag |= PARENB | (dcb.Parity == 1 ? PARODD : 0);
    if (dcb.StopBits == 2)
        tio.c_cflag |= CSTOPB;
    if ((dcb.Flags & kFlagParityCheck) != 0)
        tio.c_iflag |= INPCK;
    if ((dcb.Flags & kFlagCtsFlow) != 0)
        tio.c_cflag |= CRTSCTS;
    if ((dcb.Flags & kFlagOutX) != 0)
        tio.c_iflag |= IXON;
    if ((dcb.Flags & kFlagInX) != 0)
        tio.c_iflag |= IXOFF;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    // TCSANOW does not wait for queued output. Bytes that must leave under the old settings need a
    // flush() first.
    if (::tcsetattr(port->fd, TCSANOW, &tio) != 0)
        return fail(*port, errno);
    // The modem lines are not part of termios, so they follow in calls of their own, with the new
    // settings already in force. The mask cuts out two bits: 0x1011 >> 4 is 0x101, and & 3 leaves
    // 1, where the unmasked value would pass for a handshake mode.
    const bool dtr =
        applyModemLine(modemLineCall_, port->fd, (dcb.Flags >> kDtrControlShift) & 3u, TIOCM_DTR);
    const bool rts =
        applyModemLine(modemLineCall_, port->fd, (dcb.Flags >> kRtsControlShift) & 3u, TIOCM_RTS);
    return (dtr && rts) || fail(*port, errno);
}

bool PosixSerialDevice::getEventMask(Handle handle, std::uint32_t& mask)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    mask = port->eventMask;
    return true;
}

bool PosixSerialDevice::setEventMask(Handle handle, std::uint32_t mask)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // Nothing goes to the driver; the mask is only kept for waitEvent() and getEventMask().
    port->eventMask = mask;
    return true;
}

bool PosixSerialDevice::clearError(Handle handle, std::uint32_t& errors, CommStatus& status)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    int waiting = 0;
    int unsent = 0;
    if (::ioctl(port->fd, FIONREAD, &waiting) != 0 || ::ioctl(port->fd, TIOCOUTQ, &unsent) != 0)
        return fail(*port, errno);
    // Line errors are not collected here, so a successful call reports none. On failure both
    // outputs stay untouched.
    errors = 0;
    status.Flags = 0;
    status.cbInQue = static_cast<std::uint32_t>(waiting);
    status.cbOutQue = static_cast<std::uint32_t>(unsent);
    return true;
}

bool PosixSerialDevice::write(Handle handle, const std::uint8_t* bytes, std::uint32_t count,
                              std::uint32_t& written)
{
    written = 0;
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // The driver may take part of the bytes: of 10, if it takes 6, the next turn offers 4 from
    // bytes + 6. After a failure, written still tells how many were accepted.
    while (written < count) {
        const ssize_t n = ::write(port->fd, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return fail(*port, errno);
        // Reached when the driver has no room. The time limit applies to this wait, not to the
        // whole write, and starts afresh after any progress.
        pollfd wait {port->fd, POLLOUT, 0};
        const int ready = retryOnInterrupt([&] { return ::poll(&wait, 1, kWriteStallMs); });
        // poll() reports errors and hang-ups unasked, so a positive result alone does not mean
        // there is room. Only a result of 0 is a time-out.
        if (ready <= 0 || (wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return fail(*port, ready == 0 ? ETIMEDOUT : EIO);
    }
    return true;
}

bool PosixSerialDevice::waitEvent(Handle handle, std::uint32_t& event)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // Waits without a limit until all output has been sent, whatever the mask holds. Transmitter
    // empty is the one event this can report; if the mask lacks it, event is 0 and the call still
    // succeeds.
    if (retryOnInterrupt([&] { return ::tcdrain(port->fd); }) != 0)
        return fail(*port, errno);
    event = EV_TXEMPTY & port->eventMask;
    return true;
}

bool PosixSerialDevice::flush(Handle handle)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // Waits for the output to leave; it discards nothing.
    if (retryOnInterrupt([&] { return ::tcdrain(port->fd); }) != 0)
        return fail(*port, errno);
    return true;
}

bool PosixSerialDevice::read(Handle handle, std::uint8_t* bytes, std::uint32_t count,
                             std::uint32_t& delivered)
{
    delivered = 0;
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // A read of no bytes would return 0, which is taken for a hang-up further down.
    if (count == 0)
        return true;
    const ssize_t n = retryOnInterrupt([&] { return static_cast<int>(::read(port->fd, bytes, count)); });
    if (n > 0) {
        delivered = static_cast<std::uint32_t>(n);
        return true;
    }
    if (n < 0 && errno == EAGAIN)
        return true;
    // End of file on a terminal means the line has been hung up.
    return fail(*port, n == 0 ? EIO : errno);
}

bool PosixSerialDevice::close(Handle handle)
{
    OpenPort* port = find(handle);
    if (port == nullptr)
        return false;
    // The exclusive mark belongs to the terminal, not to this descriptor. A terminal that stays
    // alive after our close (a pseudo-terminal whose master is open) would keep it, and refuse
    // every later open but root's, this program's own next open included.
    ::ioctl(port->fd, TIOCNXCL);
    ::close(port->fd);
    // Destroys the record that port points to, so it comes after the last use of the descriptor.
    ports_.erase(handle);
    return true;
}

std::string PosixSerialDevice::lastError() const
{
    return lastError_;
}

// The Windows source defines the same function, so a program can be built with only one of the
// two.
std::unique_ptr<SerialDevice> makeSystemSerialDevice()
{
    return std::make_unique<PosixSerialDevice>();
}

} // namespace zelk::platform
