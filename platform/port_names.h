#pragma once
// How a port name from the windows' lists ("COM1" to "COM99") becomes a device on Linux and
// macOS: first a link of that name in the user's private port directory (where the simulator and
// the user put their lines), then a fixed table of the usual serial devices.

#include "platform/serial_device.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// The number n of a name "COMn" with n from 1 to 99 written without leading zeros; nothing for
// any other name.
std::optional<int> comPortNumber(std::string_view portName);

// The device of the fixed table for port number n: COM1-32 /dev/ttyS0-31, COM33-64
// /dev/ttyUSB0-31, COM65-96 /dev/ttyACM0-31; nothing for 97 to 99.
std::optional<std::string> fixedTableDevice(int number);

// $XDG_RUNTIME_DIR/zelk/ports, or /tmp/zelk-<uid>/ports where XDG_RUNTIME_DIR is not set.
std::filesystem::path portDirectory();

// True when dir and its parent are real directories (not links) owned by this user that no one
// else can write to. Only such a directory is trusted to say where a port is.
bool portDirectoryIsPrivate(const std::filesystem::path& dir);

// Creates the port directory and its parent with mode 0700 where missing. Returns the directory,
// or nothing with the reason in error when it cannot be made private.
std::optional<std::filesystem::path> ensurePortDirectory(std::string& error);

// The path to open for a port name: the port directory's entry when there is one and the
// directory is private, else the fixed table's device; nothing for names that are not ports.
std::optional<std::string> resolvePortName(std::string_view portName);

} // namespace zelk::platform
