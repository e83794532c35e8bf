#include "platform/port_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool isPrivateDirectory(const std::filesystem::path& dir)
{
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

bool makePrivateDirectory(const std::filesystem::path& dir, std::string& error)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!isPrivateDirectory(dir)) {
        error = dir.string() + ": not a directory of this user closed to others";
        return false;
    }
    return true;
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

bool portDirectoryIsPrivate(const std::filesystem::path& dir)
{
    return isPrivateDirectory(dir.parent_path()) && isPrivateDirectory(dir);
}

std::optional<std::filesystem::path> ensurePortDirectory(std::string& error)
{
    const std::filesystem::path dir = portDirectory();
    if (!makePrivateDirectory(dir.parent_path(), error) || !makePrivateDirectory(dir, error))
        return std::nullopt;
    return dir;
}

std::optional<std::string> resolvePortName(std::string_view portName)
{
    const std::optional<int> number = comPortNumber(portName);
    if (!number)
        return std::nullopt;
    const std::filesystem::path dir = portDirectory();
    const std::filesystem::path entry = dir / std::string(portName);
    struct stat info {};
    if (::lstat(entry.c_str(), &info) == 0 && portDirectoryIsPrivate(dir))
        return entry.string();
    return fixedTableDevice(*number);
}

} // namespace zelk::platform
