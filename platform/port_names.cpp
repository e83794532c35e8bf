#include "platform/port_names.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace zelk::platform {
namespace {

struct FixedRange {
    int first;
    int last;
    const char* devicePrefix;
};

constexpr std::array<FixedRange, 3> kFixedTable{{
    {1, 32, "/dev/ttyS"},
    {33, 64, "/dev/ttyUSB"},
    {65, 96, "/dev/ttyACM"},
}};

// Enough for any sane chain of links on the way to the directory; more means a loop.
constexpr int kMaxLinksOnTheWay = 16;

// One open descriptor, closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

int openAtRetrying(int dirFd, const char* name, int flags)
{
    int fd;
    do {
        fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string octalMode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a folder on the way to the port directory cannot be trusted, or "" when it can. Above the
// directory a folder must be root's or ours, and writable by no one else unless it is sticky
// (others may then add entries but not rename or remove ours). The directory itself must be
// ours and closed to others' writes.
std::string distrustOf(const struct stat& info, const std::filesystem::path& at, bool isPortDirectory)
{
    const uid_t me = ::geteuid();
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (isPortDirectory) {
        if (info.st_uid != me)
            return at.string() + " belongs to user " + std::to_string(info.st_uid) + ", not to you";
        if (othersWrite)
            return at.string() + " can be written by others (mode " + octalMode(info.st_mode)
                   + "); it must be 0700";
        return {};
    }
    if (info.st_uid != me && info.st_uid != 0)
        return at.string() + " belongs to user " + std::to_string(info.st_uid)
               + ", neither to you nor to root";
    if (othersWrite && (info.st_mode & S_ISVTX) == 0)
        return at.string() + " can be written by others and is not sticky (mode "
               + octalMode(info.st_mode) + ")";
    return {};
}

struct DirectoryWalk {
    PortDirectoryTrust trust = PortDirectoryTrust::missing;
    Descriptor fd; // the port directory, when trusted
    std::string reason;
};

DirectoryWalk untrusted(std::string reason)
{
    DirectoryWalk walk;
    walk.trust = PortDirectoryTrust::untrusted;
    walk.reason = std::move(reason);
    return walk;
}

// Walks dir from / holding each folder open while the next is opened relative to it, so the
// folders checked are the folders used. Links on the way are followed only where they are root's
// or ours; their targets are walked the same way. A path that does not exist to its end is
// missing even below a folder that fails the checks: only a directory that is there can be
// mistaken for ours.
DirectoryWalk walkPortDirectory(const std::filesystem::path& dir)
{
    std::deque<std::string> steps;
    for (const auto& part : dir.lexically_normal().relative_path())
        steps.push_back(part.string());
    Descriptor current(openAtRetrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::path at = "/";
    int linksFollowed = 0;
    std::string distrust; // the first folder on the way that fails, and why
    while (true) {
        struct stat info {};
        if (current.get() < 0 || ::fstat(current.get(), &info) != 0)
            return untrusted(at.string() + ": " + std::strerror(errno));
        if (distrust.empty())
            distrust = distrustOf(info, at, steps.empty());
        if (steps.empty())
            break;
        const std::string name = steps.front();
        steps.pop_front();
        if (name.empty() || name == ".")
            continue;
        Descriptor next(openAtRetrying(current.get(), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() >= 0) {
            current = std::move(next);
            at /= name;
            continue;
        }
        const int error = errno;
        const std::filesystem::path step = at / name;
        if (error == ENOENT)
            return {};
        struct stat entry {};
        if ((error != ELOOP && error != ENOTDIR)
            || ::fstatat(current.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return untrusted(step.string() + ": " + std::strerror(error));
        if (!S_ISLNK(entry.st_mode))
            return untrusted(step.string() + " is not a folder");
        if (entry.st_uid != ::geteuid() && entry.st_uid != 0)
            return untrusted(step.string() + " is a link of user " + std::to_string(entry.st_uid)
                             + ", neither yours nor root's");
        if (++linksFollowed > kMaxLinksOnTheWay)
            return untrusted(step.string() + ": " + std::strerror(ELOOP));
        std::string target(static_cast<std::size_t>(entry.st_size) + 1, '\0');
        const ssize_t length = ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size())
            return untrusted(step.string() + ": the link changed while it was read");
        target.resize(static_cast<std::size_t>(length));
        const std::filesystem::path targetPath = std::filesystem::path(target).lexically_normal();
        std::vector<std::string> targetSteps;
        for (const auto& part : targetPath.relative_path())
            targetSteps.push_back(part.string());
        steps.insert(steps.begin(), targetSteps.begin(), targetSteps.end());
        if (targetPath.is_absolute()) {
            current = Descriptor(openAtRetrying(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            at = "/";
        }
    }
    if (!distrust.empty())
        return untrusted(std::move(distrust));
    DirectoryWalk walk;
    walk.trust = PortDirectoryTrust::trusted;
    walk.fd = std::move(current);
    return walk;
}

PortOpening refusal(std::string device, std::string reason)
{
    PortOpening opening;
    opening.device = std::move(device);
    opening.reason = std::move(reason);
    return opening;
}

// Opens name relative to dirFd (or the working folder) and says what was opened.
PortOpening openShownAs(std::string device, int dirFd, const char* name, int flags)
{
    PortOpening opening;
    opening.fd = openAtRetrying(dirFd, name, flags);
    if (opening.fd < 0)
        opening.reason = std::strerror(errno);
    opening.device = std::move(device);
    return opening;
}

// True when the lock file's record has a line saying the simulator's line is closed.
bool recordsClosedLine(int lockFd)
{
    char text[512];
    const ssize_t length = ::pread(lockFd, text, sizeof text, 0);
    if (length <= 0)
        return false;
    const std::string_view record(text, static_cast<std::size_t>(length));
    const std::string line = "\n" + std::string(kClosedLineMark) + "\n";
    return record.find(line) != std::string_view::npos;
}

// A link the simulator made has its lock file beside it, locked for as long as the simulator
// lives. Once the simulator is gone, or while it has its line closed, the terminal number may go
// to some other program, so the link is worth nothing. Returns why the entry must not be opened,
// or "".
std::string staleLinkReason(int dirFd, const std::string& name, const std::filesystem::path& dir)
{
    const std::string lockName = name + ".lock";
    const std::filesystem::path lockPath = dir / lockName;
    Descriptor lock(openAtRetrying(dirFd, lockName.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock.get() < 0)
        return errno == ENOENT ? std::string() : lockPath.string() + ": " + std::strerror(errno);
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return lockPath.string() + " is not a lock file";
    // A shared lock: two programs checking at once do not take each other for the simulator.
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0)
        return "the simulator that made this link is gone (nobody holds " + lockPath.string()
               + "); start it again, or remove the link and its lock file";
    if (errno != EWOULDBLOCK)
        return lockPath.string() + ": " + std::strerror(errno);
    if (recordsClosedLine(lock.get()))
        return "the simulator that made this link has its line closed (hung up); the name opens "
               "again when the simulator brings the line back";
    return {};
}

// Opens the entry name of the trusted directory dirFd. The entry may be a link: only the device
// at its end is reached through it.
PortOpening openDirectoryEntry(int dirFd, const std::filesystem::path& dir, const std::string& name,
                               const struct stat& entry, int flags)
{
    std::string shown = (dir / name).string();
    if (S_ISLNK(entry.st_mode)) {
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (length > 0)
            shown += " -> " + target.substr(0, static_cast<std::size_t>(length));
    }
    if (std::string reason = staleLinkReason(dirFd, name, dir); !reason.empty())
        return refusal(shown, reason);
    return openShownAs(shown, dirFd, name.c_str(), flags);
}

} // namespace

std::optional<int> comPortNumber(std::string_view portName)
{
    constexpr std::string_view prefix = "COM";
    if (portName.size() < 4 || portName.size() > 5 || portName.substr(0, 3) != prefix)
        return std::nullopt;
    std::string_view digits = portName.substr(3);
    if (digits.front() == '0')
        return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<std::string> fixedTableDevice(int number)
{
    for (const FixedRange& range : kFixedTable) {
        if (number >= range.first && number <= range.last)
            return range.devicePrefix + std::to_string(number - range.first);
    }
    return std::nullopt;
}

std::filesystem::path portDirectory()
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return std::filesystem::path(runtimeDir) / "zelk" / "ports";
    return std::filesystem::path("/tmp") / ("zelk-" + std::to_string(::geteuid())) / "ports";
}

PortDirectoryTrust checkPortDirectory(const std::filesystem::path& dir, std::string& reason)
{
    DirectoryWalk walk = walkPortDirectory(dir);
    reason = walk.reason;
    return walk.trust;
}

std::optional<std::filesystem::path> ensurePortDirectory(std::string& error)
{
    const std::filesystem::path dir = portDirectory();
    for (const std::filesystem::path& step : {dir.parent_path(), dir}) {
        if (::mkdir(step.c_str(), 0700) != 0 && errno != EEXIST) {
            error = step.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    if (checkPortDirectory(dir, error) != PortDirectoryTrust::trusted) {
        if (error.empty())
            error = dir.string() + ": " + std::strerror(ENOENT);
        return std::nullopt;
    }
    return dir;
}

PortOpening openPortName(std::string_view portName, int flags)
{
    const std::string name(portName);
    const std::optional<int> number = comPortNumber(portName);
    if (!number)
        return refusal(name, "not a serial port name (COM1 to COM99)");
    const std::filesystem::path dir = portDirectory();
    const DirectoryWalk walk = walkPortDirectory(dir);
    if (walk.trust == PortDirectoryTrust::untrusted)
        return refusal((dir / name).string(),
                       "the port directory is not trusted: " + walk.reason);
    if (walk.trust == PortDirectoryTrust::trusted) {
        struct stat entry {};
        if (::fstatat(walk.fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
            return openDirectoryEntry(walk.fd.get(), dir, name, entry, flags);
        if (errno != ENOENT)
            return refusal((dir / name).string(), std::strerror(errno));
    }
    const std::optional<std::string> device = fixedTableDevice(*number);
    if (!device)
        return refusal((dir / name).string(), std::strerror(ENOENT));
    return openShownAs(*device, AT_FDCWD, device->c_str(), flags);
}

} // namespace zelk::platform
