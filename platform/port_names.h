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

// Whether a port directory may say where ports are, found by walking its path from / one
// directory handle at a time.
enum class PortDirectoryTrust {
    missing,   // some step of the path does not exist: the fixed table applies
    trusted,   // every folder above belongs to root or this user and only they can write to it
               // (or it is sticky, as /tmp), and the directory itself is this user's and closed
               // to others' writes
    untrusted, // it exists but fails that; reason names the folder and why
};
PortDirectoryTrust checkPortDirectory(const std::filesystem::path& dir, std::string& reason);

// Creates the port directory and its parent with mode 0700 where missing. Returns the directory,
// or nothing with the reason in error when it is not trusted afterwards.
std::optional<std::filesystem::path> ensurePortDirectory(std::string& error);

// The line a simulator's lock file carries while the simulator has its line closed (hung up): the
// link then still names the closed terminal, whose number another program may get.
inline constexpr std::string_view kClosedLineMark = "line closed";

// The outcome of opening the device a port name stands for.
struct PortOpening {
    int fd = -1;        // the open device, or -1
    std::string device; // what was opened or tried, for messages ("…/ports/COM5 -> /dev/pts/3")
    std::string reason; // why not, in words, when fd is -1
};

// Opens the device for a port name with the open flags given: the port directory's entry when
// the directory is trusted and has one (a link the simulator made only while the simulator still
// holds the lock file beside it), else the fixed table's device. The directory is walked and the
// entry opened through directory handles, so nothing can be swapped in between. An untrusted
// directory refuses every name rather than fall back to the table.
PortOpening openPortName(std::string_view portName, int flags);

} // namespace zelk::platform
