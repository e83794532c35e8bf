#pragma once
// A real pseudo-terminal linked into a private port directory under a port name, for tests that
// need the operating system's own serial behaviour. The test plays the far end on the master.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk::testing {

// Points XDG_RUNTIME_DIR at a fresh private folder for the life of the object, so port names
// resolve only to links the test makes.
class PrivatePortDirectory {
public:
    PrivatePortDirectory();
    ~PrivatePortDirectory();
    PrivatePortDirectory(const PrivatePortDirectory&) = delete;
    PrivatePortDirectory& operator=(const PrivatePortDirectory&) = delete;

    const std::filesystem::path& ports() const { return ports_; }

private:
    std::filesystem::path root_;
    std::filesystem::path ports_;
    std::string savedRuntimeDir_;
    bool hadRuntimeDir_ = false;
};

// How a line is set before the program opens it: raw, as the tests of traffic want it, or
// cooked the way a fresh terminal is (echo, canonical input, output processing, signals, XON/XOFF)
// plus hardware flow control, two stop bits and 9600 baud, so a test can see what the open changes.
enum class LineStart { raw, cooked };

class PtyLine {
public:
    // Opens a pseudo-terminal and links its device as portName in the port directory.
    PtyLine(const PrivatePortDirectory& directory, const std::string& portName,
            LineStart start = LineStart::raw);
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    const std::string& devicePath() const { return devicePath_; }
    int master() const { return master_; }

    // Writes bytes to the program's side.
    void send(const std::vector<std::uint8_t>& bytes);
    // Everything the program has written so far, waiting up to timeoutMs for at least minBytes.
    std::vector<std::uint8_t> receive(std::size_t minBytes = 0, int timeoutMs = 200);
    // Closes the far end: the program's side is hung up.
    void hangUp();

private:
    int master_ = -1;
    std::string devicePath_;
    std::filesystem::path link_;
};

// Opens pseudo-terminals until one gets devicePath (the kernel hands out the lowest free number,
// so a terminal just freed soon comes back), at most a few dozen: what another program starting
// now would do. Returns their masters, for the caller to close.
std::vector<int> takePseudoTerminalsUntil(const std::string& devicePath);

} // namespace zelk::testing
