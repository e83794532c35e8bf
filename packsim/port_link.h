#pragma once
// A port name in the port directory that the simulator claims for its line: a link named like
// the port ("COM1") to the pseudo-terminal, and a lock file beside it that says the name is in
// use by a live simulator.

#include <filesystem>
#include <string>

namespace zelk::packsim {

class PortLink {
public:
    // Claims portName ("COM1" to "COM99") and links it to devicePath. Refuses with a
    // SimulatorError saying why when the name is no port name, another live simulator holds it,
    // or it already stands for something else: a link to a serial device, a link to something
    // missing that no simulator made (an unplugged adapter), or a file that is no link. A link
    // left behind by a simulator that is gone is replaced.
    PortLink(const std::string& portName, const std::string& devicePath);
    // Removes the link if it still points at this simulator's line, and the lock file.
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // Points the link at another device, replacing it in one step; the line counts as open.
    void pointTo(const std::string& devicePath);
    // Marks the line closed until the next pointTo: the link keeps the closed terminal's path,
    // whose number another program may get meanwhile, so programs must refuse the name. False
    // when the lock file could not say so.
    bool lineClosed() noexcept;

    const std::filesystem::path& path() const { return link_; }

private:
    // Writes who holds the name and its device into the lock file, and whether the line is closed.
    void writeRecord(bool lineIsClosed);

    std::string portName_;
    std::filesystem::path link_;
    std::filesystem::path lockPath_;
    std::string device_;
    int lockFd_ = -1;
};

} // namespace zelk::packsim
