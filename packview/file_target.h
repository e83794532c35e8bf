#pragma once
// What the report's saving needs to know of the system's files, in Qt's names: platform/file_target.h
// decides.

#include <QString>

#include <string>

namespace zelk::packview::file_target {

// FileError naming fileName and its kind when it exists but is neither a regular file (nor a link
// to one) nor a folder: saving must not replace a device, a pipe or a socket. Opens nothing.
void refuseSpecialFile(const QString& fileName);

// True when fileName is an existing regular file that a temporary file beside it could not
// replace: its folder refuses new names to this user, or is sticky and belongs, as the file
// does, to someone else.
bool replaceForbidden(const QString& fileName);

// Overwrites the existing regular file fileName with bytes in place and flushes it to the disk,
// as a plain overwrite does: owner, mode and hard links stay. FileError naming the file and the
// system's reason when any step fails, including a write that stops short.
void overwriteInPlace(const QString& fileName, const std::string& bytes);

} // namespace zelk::packview::file_target
