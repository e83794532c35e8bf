#pragma once
// Writing a text file so that a failure never costs the user what was there before.

#include <QString>

#include <string>

namespace zelk::packview {

// Replaces fileName's content with bytes, or creates the file. The bytes go to a temporary file
// beside it that takes the name only once everything is written, so a failed write leaves no
// half-written file and an existing file as it was. FileError naming the file and the system's
// reason when it cannot be written.
void saveTextFile(const QString& fileName, const std::string& bytes);

} // namespace zelk::packview
