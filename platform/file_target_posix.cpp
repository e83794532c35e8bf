#include "platform/file_target.h"

#include "platform/errors.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

struct FileKind {
    mode_t type;
    const char* name;
};

const FileKind kSpecialKinds[] {
    {S_IFCHR, "a character device"},
    {S_IFBLK, "a block device"},
    {S_IFIFO, "a named pipe (FIFO)"},
    {S_IFSOCK, "a socket"},
};

[[noreturn]] void failWith(const std::string& fileName, const std::string& reason)
{
    throw FileError(fileName, reason);
}

[[noreturn]] void failWithErrno(const std::string& fileName, int error)
{
    failWith(fileName, std::strerror(error));
}

[[noreturn]] void refuseKind(const std::string& fileName, mode_t mode)
{
    for (const FileKind& kind : kSpecialKinds)
        if ((mode & S_IFMT) == kind.type)
            failWith(fileName, std::string("not a regular file but ") + kind.name + "; it was left as it was");
    failWith(fileName, "not a regular file; it was left as it was");
}

// The absolute name with every link resolved; empty when some part does not exist.
std::string resolvedName(const std::string& fileName)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(fileName.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string folderOf(const std::string& absoluteName)
{
    const auto slash = absoluteName.find_last_of('/');
    return slash == 0 ? std::string("/") : absoluteName.substr(0, slash);
}

// Closes the descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen; the system's error number, or 0.
    int close()
    {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

} // namespace

void refuseSpecialFile(const std::string& fileName)
{
    struct stat status {};
    // A name that cannot be looked at is left to the writing, which reports why.
    if (::stat(fileName.c_str(), &status) != 0)
        return;
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode))
        return;
    refuseKind(fileName, status.st_mode);
}

bool replaceForbidden(const std::string& fileName)
{
    // The temporary file goes beside the file a link points to.
    const std::string resolved = resolvedName(fileName);
    if (resolved.empty())
        return false;
    struct stat file {};
    if (::stat(resolved.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    const std::string folder = folderOf(resolved);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno == EACCES;
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0)
        return false;
    // In a sticky folder only the owner of a name (or of the folder, or root) may replace it.
    const uid_t user = ::geteuid();
    return (folderStatus.st_mode & S_ISVTX) != 0 && user != 0 && folderStatus.st_uid != user && file.st_uid != user;
}

void overwriteInPlace(const std::string& fileName, const std::string& bytes)
{
    // Not truncated on opening: only once it has proved to be a regular file. Non-blocking, so
    // that a pipe put in its place cannot hang the program.
    Descriptor file(::open(fileName.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        failWithErrno(fileName, errno);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        failWithErrno(fileName, errno);
    if (!S_ISREG(status.st_mode))
        refuseKind(fileName, status.st_mode);
    if (::ftruncate(file.get(), 0) != 0)
        failWithErrno(fileName, errno);

    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(file.get(), next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            failWithErrno(fileName, errno);
        // A short write is followed by one that fails with the reason; one that writes nothing
        // has none to give.
        if (written == 0)
            failWith(fileName, "the system accepted no more bytes");
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(file.get()) != 0)
        failWithErrno(fileName, errno);
    if (const int error = file.close())
        failWithErrno(fileName, error);
}

} // namespace zelk::platform
