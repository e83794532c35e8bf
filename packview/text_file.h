#pragma once
// Writing a text file so that a failure never costs the user what was there before.

#include <QString>

#include <string>

namespace zelk::packview {

// Replaces fileName's content with bytes, or creates the file. The bytes go to a temporary file
// beside it that takes the name only once everything is written, so a failed write leaves no
// half-written file and an existing file as it was. Where that is impossible (a folder the user
// may not write to, a sticky folder that protects another user's file), an existing file is
// overwritten in place, keeping its owner, mode and links. FileError naming the file and the
// reason when it cannot be written, and for a name that is not a regular file (a device, pipe or
// socket), which is left untouched.
void saveTextFile(const QString& fileName, const std::string& bytes);

} // namespace zelk::packview
