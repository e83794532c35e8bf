#pragma once
// The packsim program's command line.

#include "packsim/scenario.h"

#include <string>
#include <vector>

namespace zelk::packsim {

struct CommandLine {
    BusSetup setup;
    bool help = false;
    bool version = false; // --version: print the version and exit
    std::vector<std::string> notes; // what to say on stderr before serving, one line each
};

// Reads the program's arguments (without the program's own name). A scenario file is read first
// and the options' bus settings win over it; --units replaces the file's units, and the other
// modules from options join the file's; a module given by name at a unit that --units or "units"
// fills replaces the module made there (a note says so). Without any module from either, the bus
// has four numbered modules. SetupError naming the option or the scenario line that cannot be
// used.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// The --help text.
std::string usageText();

} // namespace zelk::packsim
