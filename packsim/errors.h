#pragma once
// The two ways the simulator refuses: a setting that cannot be used, and a system resource it
// cannot get (a pseudo-terminal, a port name that is taken). Both carry the message to show.

#include <stdexcept>

namespace zelk::packsim {

// A command-line option, scenario line or fault that cannot be used, with the reason in words
// the user can act on.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A line or port name the simulator cannot get; the message names the file or device and the
// system's reason.
class SimulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zelk::packsim
