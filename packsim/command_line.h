#pragma once
// The packsim program's command line.

#include "packsim/scenario.h"

#include <string>
#include <vector>

namespace zelk::packsim {

struct CommandLine {
    BusSetup setup;
    bool help = false;
};

// Reads the program's arguments (without the program's own name). A scenario file is read first
// and the options' bus settings win over it; --units replaces the file's units, and the other
// modules from options join the file's. Without any
// module from either, the bus has four numbered modules. SetupError naming the option or the
// scenario line that cannot be used.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The --help text.
std::string usageText();

} // namespace zelk::packsim
