#pragma once
// The simulator's end of a serial line: a pseudo-terminal whose other end the programs open as
// their port.

#include <string>

namespace zelk::packsim {

class PseudoTerminal {
public:
    // Opens a pseudo-terminal in raw mode (no echo, no line editing, no signals), its master
    // end non-blocking. SimulatorError with the system's reason when none can be had.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // The simulator's end: what the program writes is read here, and the reverse.
    int master() const { return master_; }
    // Readable when someone closed the program's end; -1 where the system gives no notice.
    int closeNotices() const { return closeNotices_; }
    // The device the program opens ("/dev/pts/3").
    const std::string& devicePath() const { return devicePath_; }

    // Takes the waiting close notices and clears the exclusive-use mark that a program sets on
    // its open (see the .cpp for why).
    void takeCloseNotices();

private:
    int master_ = -1;
    int farEnd_ = -1;
    int closeNotices_ = -1;
    std::string devicePath_;
};

} // namespace zelk::packsim
