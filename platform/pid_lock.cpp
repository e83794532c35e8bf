/*
 * Takes an exclusive flock in the constructor without waiting, and writes the process id into the
 * file so that a refused process can name the holder. The open descriptor carries the lock, so
 * closing it, in abandon or the destructor, lets go. Construction ends with either fd_ or refusal_
 * set.
 */
#include "platform/pid_lock.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

// The process id the holder wrote, when the file holds one.
std::optional<pid_t> writtenPid(int fd)
{
    char text[32] {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    if (length <= 0)
        return std::nullopt;
    pid_t pid = 0;
    // Parsing stops at the newline, so "4321\n" gives 4321; a file still empty, as between the
    // holder's flock and its write, gives nothing.
    const auto [end, error] = std::from_chars(text, text + length, pid);
    if (error != std::errc() || pid <= 0)
        return std::nullopt;
    return pid;
}

bool writePid(int fd)
{
    const std::string text = std::to_string(::getpid()) + "\n";
    // Emptied first, so a longer old id leaves no bytes behind; a short write counts as failure.
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

} // namespace

PidLock::PidLock(std::string fileName) : fileName_(std::move(fileName))
{
    const auto refuse = [this](std::optional<pid_t> holder, const std::string& why) {
        refusal_ = PidLockRefusal {holder, "lock file \"" + fileName_ + "\": " + why};
    };
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(fileName_.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    created_ = fd >= 0;
    // O_CREAT again, in case the file vanished since the first try; created_ then stays false and
    // abandon leaves the file.
    if (fd < 0 && errno == EEXIST)
        fd = ::open(fileName_.c_str(), kFlags | O_CREAT, 0644);
    if (fd < 0) {
        refuse(std::nullopt, std::strerror(errno));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept because the calls below may change errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const auto holder = writtenPid(fd);
            refuse(holder, holder ? "held by process " + std::to_string(*holder) : "held by another process");
        } else {
            refuse(std::nullopt, std::strerror(error));
        }
        ::close(fd);
        return;
    }
    if (!writePid(fd)) {
        refuse(std::nullopt, std::string("cannot write this process's id: ") + std::strerror(errno));
        ::close(fd);
        return;
    }
    fd_ = fd;
}

void PidLock::abandon()
{
    if (fd_ < 0)
        return;
    // Removed while still held, so no other process can have taken a lock on this file.
    if (created_)
        ::unlink(fileName_.c_str());
    ::close(fd_);
    fd_ = -1;
}

PidLock::~PidLock()
{
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace zelk::platform
