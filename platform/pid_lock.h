#pragma once
// A lock file that says which process holds it: an advisory flock on the file, with the holder's
// process id written inside for the next one to name. The system lets the lock go when the
// holder ends in any way, so a crash never leaves a stale lock. POSIX only.

#include <optional>
#include <string>
#include <sys/types.h>

namespace zelk::platform {

// What happened when a lock was asked for.
struct PidLockRefusal {
    std::optional<pid_t> holder; // the process holding it, when its file says
    std::string reason;          // the whole message: the file, and who holds it or the system's reason
};

class PidLock {
public:
    // Takes the lock on fileName, creating the file (mode 0644) where missing, and writes this
    // process's id into it. Holds nothing when another process has it or the file cannot be
    // made: refusal() says why.
    explicit PidLock(std::string fileName);
    // Lets the lock go; the file stays, so no other process's lock is ever on a removed name.
    ~PidLock();
    PidLock(const PidLock&) = delete;
    PidLock& operator=(const PidLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Lets the lock go at once, removing the file when this lock made it: for a start that
    // failed after taking it, so that it leaves nothing behind.
    void abandon();
    const std::optional<PidLockRefusal>& refusal() const { return refusal_; }

private:
    std::string fileName_;
    int fd_ = -1;
    bool created_ = false; // the file did not exist before this lock
    std::optional<PidLockRefusal> refusal_;
};

} // namespace zelk::platform
