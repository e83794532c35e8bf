#pragma once
// Everything a simulated bus starts with, and the scenario file that describes it.
//
// A scenario file is plain text, one setting per line: a key, then its values, separated by
// blanks; '#' starts a comment. Lines before the first "module" line set the bus; a line
// "module ID [UNIT]" starts a module, and the lines after it set that module until the next
// "module" line, or a line "bus" that returns to the bus's settings. The keys are listed by
// scenarioKeysHelp() (and by packsim --help).

#include "packsim/bus.h"
#include "packsim/faults.h"
#include "packsim/module.h"

#include <string>
#include <string_view>
#include <vector>

namespace zelk::packsim {

struct BusSetup {
    std::string portName = "COM1";
    BusSettings settings;
    std::vector<Module> modules;
    std::vector<FaultRule> busFaults;
    // Faults written for one module by its identifier, attached by attachModuleFaults().
    std::vector<WrittenFault> moduleFaults;
    bool log = false;
    bool echo = false; // every byte the program writes comes back to it
    bool modulesGiven = false; // some option or file line said which modules there are
};

// Module n of "--units": unit n, identifier 1000 + n, with its own state of charge and load so
// that the units can be told apart on the monitor.
Module numberedModule(std::uint8_t unit);

// A module not yet numbered, with the given identifier and the default values.
Module unnumberedModule(std::uint16_t identifier);

// Applies the scenario text to setup. SetupError "NAME:LINE: reason" for the first line that
// cannot be used; fileName only names the file in that message.
void applyScenario(BusSetup& setup, std::string_view text, const std::string& fileName);

// Reads and applies a scenario file; SetupError when it cannot be read or used.
void loadScenario(BusSetup& setup, const std::string& fileName);

// Gives every module fault of setup.moduleFaults to the modules with that identifier.
// SetupError when no module has it.
void attachModuleFaults(BusSetup& setup);

// The scenario keys with their values and meaning, one per line, for the help text.
std::string scenarioKeysHelp();

} // namespace zelk::packsim
