#pragma once
// The two ways the simulator refuses: a setting that cannot be used, and a system resource it
// cannot get (a pseudo-terminal, a port name that is taken). Both carry the message to show.

#include "platform/printable_text.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::packsim {

using platform::printableText;

// A command-line option, scenario line or fault that cannot be used, with the reason in words
// the user can act on. Whatever the message quotes from a file or an argument is escaped, so
// printing it can never drive the terminal.
class SetupError : public std::runtime_error {
public:
    explicit SetupError(const std::string& message) : std::runtime_error(printableText(message)) {}
};

// A line or port name the simulator cannot get; the message names the file or device and the
// system's reason.
class SimulatorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zelk::packsim
