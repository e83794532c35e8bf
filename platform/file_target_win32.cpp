/*
 * Refuses to save over an existing name that is neither a regular file nor a folder. Because
 * replaceForbidden always answers no, a caller that asks it first never reaches overwriteInPlace,
 * which only throws.
 */
#include "platform/file_target.h"

#include "platform/errors.h"

#include <filesystem>
#include <system_error>

namespace zelk::platform {

void refuseSpecialFile(const std::string& fileName)
{
    std::error_code error;
    // The u8string makes the path read the name's bytes as UTF-8, not in the system's narrow
    // encoding.
    const auto status = std::filesystem::status(
        std::filesystem::path(std::u8string(fileName.begin(), fileName.end())), error);
    if (error || !std::filesystem::exists(status))
        return;
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status))
        throw FileError(fileName, "not a regular file; it was left as it was");
}

// The temporary file's replace needs no more than a writable file here.
bool replaceForbidden(const std::string&)
{
    return false;
}

void overwriteInPlace(const std::string& fileName, const std::string&)
{
    throw FileError(fileName, "cannot be overwritten in place");
}

} // namespace zelk::platform
