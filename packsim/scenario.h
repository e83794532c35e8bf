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

#include <cstddef>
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
    std::string truthFile; // where the program keeps the bank's truth as JSON; empty: nowhere
    bool modulesGiven = false; // some option or file line said which modules there are
    // How many modules at the front of modules are "units" 1 to N; units given again replaces them.
    std::size_t numberedUnits = 0;
};

// The longest scenario file read: far beyond any bus of 16 modules with every setting written out.
inline constexpr std::size_t kLongestScenario = 1024 * 1024;

// Module n of "--units": unit n, identifier 1000 + n, with its own state of charge and load so
// that the units can be told apart on the monitor.
Module numberedModule(std::uint8_t unit);

// A module not yet numbered, with the given identifier and the default values.
Module unnumberedModule(std::uint16_t identifier);

// Makes units 1 to count the numbered modules at the front of setup.modules, replacing those an
// earlier call made: units that stay keep their settings and faults, units beyond count go.
void setNumberedUnits(BusSetup& setup, std::int64_t count);

// Drops every module "units" made at a unit that a module given by name also takes, and finds
// the units that modules given by name share: what packsim says about them on stderr, one line
// each. The last step of a setup: after it the modules "units" made no longer fill units 1 to N.
std::vector<std::string> settleUnits(BusSetup& setup);

// Applies the scenario text to setup. SetupError "NAME:LINE: reason" for the first line that
// cannot be used; fileName only names the file in that message.
void applyScenario(BusSetup& setup, std::string_view text, const std::string& fileName);

// Reads and applies a scenario file; SetupError when it cannot be read or used.
void loadScenario(BusSetup& setup, const std::string& fileName);

// The text of a scenario file. SetupError naming the file and the reason when it cannot be
// opened or read, is no regular file (a folder, a device, a FIFO) or is longer than
// kLongestScenario.
std::string readScenarioFile(const std::string& fileName);

// Gives every module fault of setup.moduleFaults to the modules with that identifier.
// SetupError when no module has it.
void attachModuleFaults(BusSetup& setup);

// The scenario keys with their values and meaning, one per line, for the help text.
std::string scenarioKeysHelp();

} // namespace zelk::packsim
