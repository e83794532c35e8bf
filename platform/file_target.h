#pragma once
// What a program that writes a file the user named needs to know of it before it writes: whether
// the name stands for something that must not be replaced (a device, a pipe, a socket), whether
// a temporary file beside it could take its place, and how to overwrite it in place instead.
// One source file per system. Names are UTF-8 (bytes as they are on POSIX systems).

#include <string>

namespace zelk::platform {

// FileError naming fileName and its kind when it exists but is neither a regular file (nor a link
// to one) nor a folder: saving must not replace a device, a pipe or a socket. Opens nothing.
void refuseSpecialFile(const std::string& fileName);

// True when fileName is an existing regular file that a temporary file beside it could not
// replace: its folder refuses new names to this user, or is sticky and belongs, as the file
// does, to someone else.
bool replaceForbidden(const std::string& fileName);

// Overwrites the existing regular file fileName with bytes in place and flushes it to the disk,
// as a plain overwrite does: owner, mode and hard links stay. FileError naming the file and the
// system's reason when any step fails, including a write that stops short.
void overwriteInPlace(const std::string& fileName, const std::string& bytes);

} // namespace zelk::platform
