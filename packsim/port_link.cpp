#include "packsim/port_link.h"

#include "packsim/errors.h"
#include "platform/port_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zelk::packsim {
namespace {

constexpr std::string_view kPseudoTerminalDirectory = "/dev/pts/";
constexpr std::string_view kDeviceKey = "device ";
// A program checking the lock holds it for a moment; a simulator holds it for good.
constexpr int kLockAttempts = 20;
constexpr useconds_t kLockRetryMicroseconds = 10000;

std::string systemError(const std::filesystem::path& path, int error)
{
    return path.string() + ": " + std::strerror(error);
}

std::string fileText(int fd)
{
    std::string text;
    char chunk[256];
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// The value of "KEY value" on a line of the lock file's text, or "".
std::string recorded(const std::string& text, std::string_view key)
{
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size();
    return text.substr(from, text.find('\n', from) - from);
}

// Takes the lock on fd, waiting a moment for a program that only checks whether it is held.
int lockExclusively(int fd)
{
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK || attempt == kLockAttempts)
            return errno;
        ::usleep(kLockRetryMicroseconds);
    }
}

// Opens and locks the lock file, and holds it for the simulator's whole life: programs open the
// link only while someone holds it. The previous holder removes the file while it still holds the
// lock, so a lock taken on a file that is no longer at the path is worthless: try again.
int takeLock(const std::filesystem::path& lockPath, const std::string& portName)
{
    while (true) {
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw SimulatorError(systemError(lockPath, errno));
        if (const int error = lockExclusively(fd); error != 0) {
            const std::string holder = recorded(fileText(fd), "pid ");
            ::close(fd);
            if (error == EWOULDBLOCK)
                throw SimulatorError(portName + " is taken by another simulator"
                                     + (holder.empty() ? "" : " (process " + holder + ")")
                                     + "; stop it or choose another port name");
            throw SimulatorError(systemError(lockPath, error));
        }
        struct stat held {};
        struct stat atPath {};
        if (::fstat(fd, &held) == 0 && ::stat(lockPath.c_str(), &atPath) == 0
            && held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino)
            return fd;
        ::close(fd);
    }
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Refuses to take over what the name stands for unless it is nothing, or a line left behind by
// a simulator that is gone: the device it recorded, or a pseudo-terminal that has vanished.
void checkFreeToLink(const std::filesystem::path& link, const std::string& portName,
                     const std::string& leftBySimulator)
{
    struct stat entry {};
    if (::lstat(link.c_str(), &entry) != 0) {
        if (errno == ENOENT)
            return;
        throw SimulatorError(systemError(link, errno));
    }
    if (!S_ISLNK(entry.st_mode))
        throw SimulatorError(link.string() + " is not a link; the simulator leaves it alone");
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(link, error).string();
    if (error)
        throw SimulatorError(link.string() + ": " + error.message());
    struct stat device {};
    const bool present = ::stat(link.c_str(), &device) == 0;
    if (!leftBySimulator.empty() && target == leftBySimulator)
        return;
    if (!present && startsWith(target, kPseudoTerminalDirectory))
        return;
    if (!present)
        throw SimulatorError(portName + " links to " + target
                             + ", which is not there now (an unplugged adapter?); remove "
                             + link.string() + " to use the name for the simulator");
    if (S_ISCHR(device.st_mode))
        throw SimulatorError(portName + " already links to the device " + target
                             + "; choose another port name");
    throw SimulatorError(portName + " links to " + target + ", which is no serial device; remove "
                         + link.string() + " to use the name for the simulator");
}

} // namespace

PortLink::PortLink(const std::string& portName, const std::string& devicePath) : portName_(portName)
{
    if (!platform::comPortNumber(portName))
        throw SimulatorError("'" + portName + "' is not a port name the programs offer (COM1 to COM99)");
    std::string error;
    const auto directory = platform::ensurePortDirectory(error);
    if (!directory)
        throw SimulatorError("port directory " + error);
    link_ = *directory / portName;
    lockPath_ = *directory / (portName + ".lock");
    lockFd_ = takeLock(lockPath_, portName);
    try {
        checkFreeToLink(link_, portName, recorded(fileText(lockFd_), kDeviceKey));
        pointTo(devicePath);
    } catch (...) {
        ::unlink(lockPath_.c_str());
        ::close(lockFd_);
        throw;
    }
}

PortLink::~PortLink()
{
    std::error_code error;
    if (std::filesystem::read_symlink(link_, error) == device_ && !error)
        std::filesystem::remove(link_, error);
    ::unlink(lockPath_.c_str());
    ::close(lockFd_);
}

void PortLink::pointTo(const std::string& devicePath)
{
    const std::filesystem::path fresh = link_.parent_path() / ("." + portName_ + ".new");
    ::unlink(fresh.c_str());
    if (::symlink(devicePath.c_str(), fresh.c_str()) != 0)
        throw SimulatorError(systemError(fresh, errno));
    if (::rename(fresh.c_str(), link_.c_str()) != 0) {
        const int error = errno;
        ::unlink(fresh.c_str());
        throw SimulatorError(systemError(link_, error));
    }
    device_ = devicePath;
    writeRecord(false);
}

bool PortLink::lineClosed() noexcept
{
    try {
        writeRecord(true);
        return true;
    } catch (...) {
        return false;
    }
}

void PortLink::writeRecord(bool lineIsClosed)
{
    std::string record =
        "pid " + std::to_string(::getpid()) + "\n" + std::string(kDeviceKey) + device_ + "\n";
    if (lineIsClosed)
        record += std::string(platform::kClosedLineMark) + "\n";
    // Written over the old record before it is cut to length, so a program reading it meanwhile
    // never finds it empty.
    if (::pwrite(lockFd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())
        || ::ftruncate(lockFd_, static_cast<off_t>(record.size())) != 0)
        throw SimulatorError(systemError(lockPath_, errno));
}

} // namespace zelk::packsim
