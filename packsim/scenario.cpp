/*
 * Builds a bus setup from scenario text, one setting a line, and makes the modules that are asked
 * for by number. applyScenario cuts the text into lines and words, and applyLine looks the first
 * word up in the bus table or the module table, depending on the section the line is in. The
 * module list keeps one order that several functions count on: the first numberedUnits entries are
 * generated, and modules from 'module' lines follow. Faults written for one module wait until the
 * modules are known. settleUnits belongs after the last change of the unit count, because it may
 * take generated modules out of the middle.
 */
#include "packsim/scenario.h"

#include "packsim/answers.h"
#include "packsim/parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::packsim {
namespace {

using Values = std::vector<std::string_view>;

// The range of a signed 16-bit count of tenths: -32768 / 10 and 32767 / 10.
constexpr double kLowestTenths = -3276.8;
constexpr double kHighestTenths = 3276.7;
// The top of an unsigned 16-bit count of hundredths: 65535 / 100.
constexpr double kHighestHundredths = 655.35;

// parseWhole has refused whatever does not fit 16 bits, so the cast loses nothing.
std::uint16_t word(std::string_view text, std::string_view what)
{
    return static_cast<std::uint16_t>(parseWhole(text, 0, 0xFFFF, what));
}

double signedTenths(std::string_view text, std::string_view what)
{
    return parseDecimal(text, kLowestTenths, kHighestTenths, what);
}

// Reads the same notation as a bus fault, but refuses module=, since the section the line is in
// already says which module is meant.
FaultRule moduleFault(std::string_view text)
{
    WrittenFault written = parseFault(text);
    if (written.module)
        throw SetupError("module= does not belong in a module's own fault; the fault is this module's already");
    return written.rule;
}

// The cells a cell setting is for: "all", or one cell numbered 1 to 7; [first, last).
std::pair<std::size_t, std::size_t> cellsNamed(std::string_view text)
{
    if (text == "all")
        return {0, kCellCount};
    const auto cell = static_cast<std::size_t>(parseWhole(text, 1, kCellCount, "cell number (or all)"));
    // People count cells from 1, the arrays from 0: "3" gives the range [2, 3), which holds just
    // index 2.
    return {cell - 1, cell};
}

// Sets one value of the named cells from a cell setting's two values: the cell(s), the value.
void setCells(std::array<double, kCellCount>& values, const Values& v, double min, double max, std::string_view what)
{
    // Both values are read before the array is touched, so a bad cell number or value leaves the
    // cells as they were.
    const auto [first, last] = cellsNamed(v[0]);
    const double value = parseDecimal(v[1], min, max, what);
    std::fill(values.begin() + static_cast<std::ptrdiff_t>(first), values.begin() + static_cast<std::ptrdiff_t>(last), value);
}

// A module given a load of its own keeps to it: it runs its own cycle, outside the bank.
void ownLoad(Module& m)
{
    // Lines take effect in the order written, so a 'bank yes' after such a setting puts the module
    // back into the bank, and one before it is overruled.
    m.load.inBank = false;
}

// One row of the module settings. The same row drives the reading of a line and its entry in the
// help text, so the two cannot drift apart.
struct ModuleKey {
    std::string_view name;
    std::string_view values; // how the help text writes the values
    std::size_t count;
    // May index its values up to count without checking: applyLine compares the number given with
    // count before the call. The values are views into the scenario text, so whatever is kept has
    // to be converted or copied.
    void (*apply)(Module&, const Values&);
    std::string_view meaning;
};

// Names have to be unique within this table, since findKey takes the first match. A name may also
// stand in kBusKeys, as "latency" and "fault" do; the section then decides which row applies.
const ModuleKey kModuleKeys[] = {
    {"unit", "N", 1, [](Module& m, const Values& v) {
         m.unit = static_cast<std::uint8_t>(parseWhole(v[0], 0, kHighestUnit, "unit number"));
     }, "unit number, 0 (not numbered) to 127"},
    {"asleep", "yes|no", 1, [](Module& m, const Values& v) { m.asleep = parseSwitch(v[0], "asleep"); },
     "answers nothing until an identity request wakes it"},
    {"live", "yes|no", 1, [](Module& m, const Values& v) { m.load.live = parseSwitch(v[0], "live"); },
     "values move with the load (yes, default) or stay exactly as set (no)"},
    {"latency", "MS", 1, [](Module& m, const Values& v) { m.latencyMs = parseDecimal(v[0], 0.0, 60000.0, "latency"); },
     "time from a request to this module's answer"},
    {"extra-words", "N", 1, [](Module& m, const Values& v) {
         m.extraWords = static_cast<std::uint16_t>(parseWhole(v[0], 0, 1000, "extra words"));
     }, "zero words appended to every answer (longer answers)"},
    {"cell-type", "N", 1, [](Module& m, const Values& v) { m.identity.cellType = word(v[0], "cell type"); },
     "battery type code"},
    {"pcb-version", "N", 1, [](Module& m, const Values& v) { m.identity.pcbVersion = word(v[0], "PCB version"); },
     "circuit-board version"},
    {"software-version", "N", 1, [](Module& m, const Values& v) {
         m.identity.softwareVersion = word(v[0], "software version");
     }, "software version"},
    {"hours", "N", 1, [](Module& m, const Values& v) { m.identity.hoursInUse = word(v[0], "hours in use"); },
     "hours in use"},
    {"cells", "MV x7", kCellCount, [](Module& m, const Values& v) {
         // Indexing v up to kCellCount is sound because the row's count is kCellCount too; the two
         // have to change together.
         for (std::size_t i = 0; i < kCellCount; ++i)
             m.telemetry.cellMillivolts[i] = word(v[i], "cell voltage (mV)");
     }, "the seven cell voltages in mV; the module voltage is their sum"},
    {"voltage", "V", 1, [](Module& m, const Values& v) {
         setModuleVoltage(m.telemetry, parseDecimal(v[0], 0.0, 400.0, "module voltage"));
     }, "module voltage, spread evenly over the cells"},
    {"current", "A", 1, [](Module& m, const Values& v) { setCurrent(m, signedTenths(v[0], "current")); },
     "current, negative while discharging; a live module keeps to it, on its own cycle"},
    {"discharge-current", "A", 1, [](Module& m, const Values& v) {
         m.load.dischargeCurrent = parseDecimal(v[0], 0.0, kHighestTenths, "discharge current");
         ownLoad(m);
     }, "current a live module draws while discharging, on its own cycle"},
    {"charge-current", "A", 1, [](Module& m, const Values& v) {
         m.load.chargeCurrent = parseDecimal(v[0], 0.0, kHighestTenths, "charging current");
         ownLoad(m);
     }, "current a live module takes while charging, on its own cycle"},
    {"phase-seconds", "S", 1, [](Module& m, const Values& v) {
         m.load.phaseSeconds = parseDecimal(v[0], 1.0, 1e7, "phase length");
         ownLoad(m);
     }, "longest discharge or charge phase of a live module on its own cycle"},
    {"ambient", "C", 1, [](Module& m, const Values& v) { m.load.ambient = signedTenths(v[0], "ambient temperature"); },
     "temperature a live module settles to without load"},
    {"cell-temp", "C", 1, [](Module& m, const Values& v) {
         setCellTemperature(m.telemetry, signedTenths(v[0], "cell temperature"));
     }, "both cell sensors"},
    {"pcb-temp", "C", 1, [](Module& m, const Values& v) {
         setPcbTemperature(m.telemetry, signedTenths(v[0], "PCB temperature"));
     }, "both circuit-board sensors"},
    {"ntc", "C C C C", 4, [](Module& m, const Values& v) {
         m.telemetry.cellNtc = {signedTenths(v[0], "cell NTC 1"), signedTenths(v[1], "cell NTC 2")};
         m.telemetry.pcbNtc = {signedTenths(v[2], "PCB NTC 1"), signedTenths(v[3], "PCB NTC 2")};
     }, "cell sensors 1 and 2, board sensors 1 and 2"},
    {"max-capacity", "AH", 1, [](Module& m, const Values& v) {
         // Sets the maximum alone and leaves the present capacity as it is. A 'soc' line meant as
         // a share of this maximum therefore has to come after it.
         m.telemetry.maxCapacity = parseDecimal(v[0], 0.0, kHighestHundredths, "maximum capacity");
     }, "maximum capacity"},
    {"capacity", "AH", 1, [](Module& m, const Values& v) {
         m.telemetry.capacity = parseDecimal(v[0], 0.0, kHighestHundredths, "capacity");
     }, "present capacity (the state of charge follows from it)"},
    {"soc", "%", 1, [](Module& m, const Values& v) {
         setStateOfCharge(m.telemetry, parseDecimal(v[0], 0.0, 100.0, "state of charge"));
     }, "state of charge: sets the capacity to this share of the maximum"},
    {"status", "N", 1, [](Module& m, const Values& v) { m.telemetry.statusFlags = word(v[0], "status flags"); },
     "status flags (0x0003: both channels active)"},
    {"warnings", "N", 1, [](Module& m, const Values& v) { m.telemetry.warningFlags = word(v[0], "warning flags"); },
     "warning flags"},
    {"errors", "N", 1, [](Module& m, const Values& v) { m.telemetry.errorFlags = word(v[0], "error flags"); },
     "error flags"},
    {"water", "N", 1, [](Module& m, const Values& v) {
         m.telemetry.waterDetectorLevel = word(v[0], "water detector level");
     }, "water detector level"},
    {"counters", "N x15", kEventCounterCount, [](Module& m, const Values& v) {
         // As with the cells, the loop relies on the row's count being the same constant. A bad
         // value partway throws after the earlier counters have been stored.
         for (std::size_t i = 0; i < kEventCounterCount; ++i)
             m.telemetry.eventCounters[i] = word(v[i], "event counter");
     }, "the fifteen event counters, in the order of the event counter answer"},
    {"charge-cycles", "STARTED COMPLETED", 2, [](Module& m, const Values& v) {
         m.telemetry.startedChargeCycles = word(v[0], "started charge cycles");
         m.telemetry.completedChargeCycles = word(v[1], "completed charge cycles");
     }, "charge statistics"},
    {"dod", "%", 1, [](Module& m, const Values& v) {
         m.telemetry.averageDepthOfDischarge = static_cast<std::uint16_t>(parseWhole(v[0], 0, 100, "depth of discharge"));
     }, "average depth of discharge"},
    {"fault", "FAULT", 1, [](Module& m, const Values& v) { m.faults.push_back(moduleFault(v[0])); },
     "a fault of this module (as --fault, without module=)"},
    {"bank", "yes|no", 1, [](Module& m, const Values& v) { m.load.inBank = parseSwitch(v[0], "bank"); },
     "a live module shares the bank's load (yes, default) or runs its own cycle (no)"},
    {"cell-resistance", "CELL|all MOHM", 2, [](Module& m, const Values& v) {
         setCells(m.cells.resistanceMilliohm, v, 0.01, 1000.0, "cell resistance (milliohm)");
     }, "DC resistance of cell 1 to 7, or of all (default 2.5)"},
    {"cell-capacity", "CELL|all %", 2, [](Module& m, const Values& v) {
         setCells(m.cells.capacityPercent, v, 1.0, 200.0, "cell capacity (% of the rating)");
     }, "capacity of a cell in % of the module's maximum capacity (default 100)"},
    {"cell-fade", "CELL|all %", 2, [](Module& m, const Values& v) {
         setCells(m.cells.fadePercentPerCycle, v, 0.0, 100.0, "cell fade (% per cycle)");
     }, "capacity a cell loses per full cycle, in % (default 0)"},
};

BankKind bankKind(std::string_view text)
{
    static constexpr std::pair<std::string_view, BankKind> kKinds[] = {
        {"house", BankKind::House}, {"independent", BankKind::Independent}};
    for (const auto& [name, kind] : kKinds) {
        if (name == text)
            return kind;
    }
    // Matching is exact, so "House" with a capital is refused as well.
    throw SetupError("bank profile '" + std::string(text) + "' is neither house nor independent");
}

// The first "bank-load" line replaces the default loads; later ones add to it.
void addSwitchedLoad(BankProfile& bank, const Values& v)
{
    // All three values are read before the list is touched, so a line with a bad value does not
    // throw away the default loads.
    const SwitchedLoad load {parseDecimal(v[0], 0.0, kHighestTenths, "switched load"),
                             parseDecimal(v[1], 0.0, 1e7, "switched load's seconds on"),
                             parseDecimal(v[2], 0.0, 1e7, "switched load's seconds off")};
    // An unset list stands for the default loads, and an empty one would mean none. The list is
    // created at the first line, so two 'bank-load' lines leave exactly two loads.
    if (!bank.switchedLoads)
        bank.switchedLoads.emplace();
    bank.switchedLoads->push_back(load);
}

void setBankLimits(BankProfile& bank, const Values& v)
{
    const double low = parseDecimal(v[0], 0.0, 100.0, "bank low state of charge");
    const double high = parseDecimal(v[1], 0.0, 100.0, "bank high state of charge");
    // Equal limits are refused too, as they would leave no span to discharge or charge through.
    // Neither limit is stored until both have passed, so a refused line leaves the old pair whole.
    if (low >= high)
        throw SetupError("bank limits: the low state of charge must lie below the high one");
    bank.lowStateOfCharge = low;
    bank.highStateOfCharge = high;
}

struct BusKey {
    std::string_view name;
    std::string_view values;
    std::size_t count;
    // Null for "fault", whose text may name a module and is therefore handled in applyLine. Code
    // that calls through a row has to deal with that key first.
    void (*apply)(BusSetup&, const Values&);
    std::string_view meaning;
};

const BusKey kBusKeys[] = {
    {"port", "NAME", 1, [](BusSetup& s, const Values& v) { s.portName = parsePortName(v[0]); },
     "port name to link (COM1 to COM99)"},
    {"units", "N", 1, [](BusSetup& s, const Values& v) {
         // The upper limit keeps the unit numbers within what a module can carry, and the lower
         // one keeps the count from being negative, which setNumberedUnits relies on when it
         // converts to an unsigned size.
         setNumberedUnits(s, parseWhole(v[0], 0, kHighestUnit, "unit count"));
     }, "N numbered modules as --units gives them"},
    {"latency", "MS", 1, [](BusSetup& s, const Values& v) {
         s.settings.latencyMs = parseDecimal(v[0], 0.0, 60000.0, "latency");
     }, "time from a request to the answers"},
    {"seed", "N", 1, [](BusSetup& s, const Values& v) {
         // parseWhole works in signed 64 bits, so seeds reach up to INT64_MAX, the lower half of
         // what the field can hold.
         s.settings.seed = static_cast<std::uint64_t>(parseWhole(v[0], 0, INT64_MAX, "seed"));
     }, "seed of the faults' chances"},
    {"speed", "X", 1, [](BusSetup& s, const Values& v) {
         s.settings.timeScale = parseDecimal(v[0], 0.0, 100000.0, "speed");
     }, "live values move X times faster than real time"},
    {"log", "yes|no", 1, [](BusSetup& s, const Values& v) { s.log = parseSwitch(v[0], "log"); },
     "print every request and answer"},
    {"echo", "yes|no", 1, [](BusSetup& s, const Values& v) { s.echo = parseSwitch(v[0], "echo"); },
     "the program's own bytes come back to it, as --echo"},
    {"fault", "FAULT", 1, nullptr, "a fault of the whole bus, or of one module with module=ID"},
    {"bank-profile", "house|independent", 1, [](BusSetup& s, const Values& v) { s.settings.bank.kind = bankKind(v[0]); },
     "live modules share one house load (default) or each runs its own cycle"},
    {"bank-base-load", "A", 1, [](BusSetup& s, const Values& v) {
         s.settings.bank.baseLoad = parseDecimal(v[0], 0.0, kHighestTenths, "bank base load");
     }, "current the house draws all through a discharge (default 3 A a module)"},
    {"bank-load", "A ON-S OFF-S", 3, [](BusSetup& s, const Values& v) { addSwitchedLoad(s.settings.bank, v); },
     "a load switched on and off in turn while discharging; repeatable"},
    {"bank-charge-current", "A", 1, [](BusSetup& s, const Values& v) {
         s.settings.bank.chargeCurrent = parseDecimal(v[0], 0.0, kHighestTenths, "bank charging current");
     }, "current of the charger (default 15 A a module)"},
    {"bank-rest", "S", 1, [](BusSetup& s, const Values& v) {
         s.settings.bank.restSeconds = parseDecimal(v[0], 0.0, 1e7, "bank rest");
     }, "rest after each discharge and each charge (default 1800)"},
    {"bank-limits", "LOW% HIGH%", 2, [](BusSetup& s, const Values& v) { setBankLimits(s.settings.bank, v); },
     "a module at LOW ends a discharge, at HIGH a charge (default 15 95)"},
    {"bank-cable", "MOHM", 1, [](BusSetup& s, const Values& v) {
         s.settings.bank.cableMilliohm = parseDecimal(v[0], 0.0, 1000.0, "bank cable resistance (milliohm)");
     }, "resistance from the bus to each module (default 1)"},
    {"cell-noise", "MV", 1, [](BusSetup& s, const Values& v) {
         s.settings.bank.noiseMillivolts = parseDecimal(v[0], 0.0, 100.0, "cell noise (mV)");
     }, "largest noise of a bank cell's reading (default 1; 0: none)"},
};

// Taking the table by reference lets the compiler supply its length N, so one search serves both
// row types. Null means the name is not in that table, which applyLine uses to tell a misplaced
// key from an unknown one.
template <typename Key, std::size_t N>
const Key* findKey(const Key (&keys)[N], std::string_view name)
{
    for (const Key& key : keys) {
        if (key.name == name)
            return &key;
    }
    return nullptr;
}

// The rows' functions index their values unchecked, so this has to run before apply. It also
// guards 'bus', which takes no values.
void checkCount(std::string_view key, std::size_t wanted, std::size_t given)
{
    if (wanted != given) {
        throw SetupError("'" + std::string(key) + "' takes " + std::to_string(wanted)
                         + (wanted == 1 ? " value" : " values") + ", not " + std::to_string(given));
    }
}

// The section of the scenario a line is in: the bus, or the index of a module.
constexpr std::size_t kBusSection = SIZE_MAX;

// Applies one line of a scenario; section is the bus or the module whose lines these are. A
// bus fault written for one module is returned, to be attached once every module is known.
std::optional<WrittenFault> applyLine(BusSetup& setup, const Values& words, std::size_t& section)
{
    // Needs at least one word; applyScenario skips blank and comment lines before it calls.
    const std::string_view key = words.front();
    const Values values(words.begin() + 1, words.end());
    if (key == "module") {
        if (values.empty() || values.size() > 2)
            throw SetupError("'module' takes an identifier and an optional unit number");
        // The module is finished before it joins the list, so a bad unit number leaves no
        // half-made module behind.
        Module module = unnumberedModule(parseIdentifier(values[0]));
        if (values.size() == 2)
            module.unit = static_cast<std::uint8_t>(parseWhole(values[1], 0, kHighestUnit, "unit number"));
        setup.modules.push_back(std::move(module));
        setup.modulesGiven = true;
        // The index stays right while the section lasts. 'units' is the setting that inserts or
        // erases modules further forward, and it is accepted in the bus section alone; after it, a
        // new 'module' line is needed to enter a module section again.
        section = setup.modules.size() - 1;
        return std::nullopt;
    }
    if (key == "bus") {
        checkCount(key, 0, values.size());
        section = kBusSection;
        return std::nullopt;
    }
    // Both tables are searched whatever the section is, so that a key in the wrong place gets an
    // error saying where it belongs.
    const ModuleKey* moduleKey = findKey(kModuleKeys, key);
    const BusKey* busKey = findKey(kBusKeys, key);
    const bool inModule = section != kBusSection;
    if (inModule && moduleKey) {
        checkCount(key, moduleKey->count, values.size());
        moduleKey->apply(setup.modules[section], values);
    } else if (!inModule && busKey) {
        checkCount(key, busKey->count, values.size());
        // The bus table holds no function for "fault", so it must not reach apply.
        if (key != "fault") {
            busKey->apply(setup, values);
            return std::nullopt;
        }
        WrittenFault written = parseFault(values[0]);
        // The module named may stand further down in the scenario, so the fault goes back to the
        // caller instead of being attached here.
        if (written.module)
            return written;
        setup.busFaults.push_back(written.rule);
    } else if (busKey) {
        // A key found in both tables has been taken by one of the branches above. Whatever arrives
        // here belongs to the other section, so the advice in the message fits.
        throw SetupError("'" + std::string(key) + "' is a bus setting: put it before the first "
                         "'module' line or after a 'bus' line");
    } else if (moduleKey) {
        throw SetupError("'" + std::string(key) + "' is a module setting: put it after a 'module' line");
    } else {
        throw SetupError("unknown key '" + std::string(key) + "'");
    }
    return std::nullopt;
}

// Requires written.module to be set. Identifiers need not be unique: the loop runs on after a
// match, and every module with that identifier gets a copy of the fault. No match at all is an
// error, so that a mistyped identifier does not pass silently.
void attachFault(std::vector<Module>& modules, const WrittenFault& written)
{
    bool found = false;
    for (Module& module : modules) {
        if (module.identifier == *written.module) {
            module.faults.push_back(written.rule);
            found = true;
        }
    }
    if (!found)
        throw SetupError("fault for module " + identifierText(*written.module) + ": no module has that identifier");
}

std::string keyLine(std::string_view name, std::string_view values, std::string_view meaning)
{
    constexpr std::size_t kMeaningColumn = 30;
    // "unit N" makes a head of 10 characters, followed by 20 blanks. A head of 28 still fits with
    // two blanks; "cell-resistance CELL|all MOHM" comes to 33, so its meaning moves to the next
    // line.
    const std::string head = "    " + std::string(name) + " " + std::string(values);
    // A head that reaches the meaning's column puts the meaning on a line of its own, so that the
    // columns stay apart by two blanks at least (help2man reads them for the man page).
    const std::string gap = head.size() + 2 > kMeaningColumn ? "\n" + std::string(kMeaningColumn, ' ')
                                                             : std::string(kMeaningColumn - head.size(), ' ');
    return head + gap + std::string(meaning) + "\n";
}

} // namespace

// Everything that varies is worked out from the unit number, so the same unit gives the same
// module on each run. The remainders spread the values, and the different divisors keep them from
// repeating in step.
Module numberedModule(std::uint8_t unit)
{
    // Near each other, as modules put in parallel in one bank are, yet apart on the monitor.
    static constexpr double kStatesOfCharge[] = {66, 63, 68, 64, 67, 62, 65, 69};
    // Unit 1 gets identifier 1001, shown as 0x03E9.
    Module module = unnumberedModule(static_cast<std::uint16_t>(1000 + unit));
    module.unit = unit;
    // Adding 7 is the same as subtracting 1 modulo 8, without going below zero for unit 0. Unit 1
    // takes the first entry, 66, unit 8 the last, 69, and unit 9 starts over.
    setStateOfCharge(module.telemetry, kStatesOfCharge[(unit + 7u) % 8u]);
    // Cells of one make differ a little in resistance and capacity, each module's in its own way.
    for (std::size_t cell = 0; cell < kCellCount; ++cell) {
        // Gives 2.3 to 2.8. For unit 1 the first cell has remainder 7 % 6 = 1, so 2.4, and the
        // second 10 % 6 = 4, so 2.7.
        module.cells.resistanceMilliohm[cell] = 2.3 + 0.1 * static_cast<double>((unit * 7u + cell * 3u) % 6u);
        // Gives 96 to 102. As 11 and 7 share no factor, seven neighbouring cells get seven
        // different values: unit 1 begins with 101, then 98.
        module.cells.capacityPercent[cell] = 96.0 + static_cast<double>((unit * 5u + cell * 11u) % 7u);
    }
    // Steps of 2.5 from 6 to 21: unit 1 draws 13.5, unit 2 draws 21. The pattern repeats after
    // seven units.
    module.load.dischargeCurrent = 6.0 + 2.5 * ((unit * 3) % 7);
    module.load.chargeCurrent = 5.0 + 1.5 * (unit % 5);
    // A different start for each unit, so that modules on their own cycles do not all change phase
    // together.
    module.loadState.phaseElapsed = 11.0 * unit;
    module.identity.hoursInUse = static_cast<std::uint16_t>(120 + 37 * unit);
    module.telemetry.startedChargeCycles = static_cast<std::uint16_t>(40 + 3 * unit);
    // Stays two below the started cycles for any unit, so completed cycles do not overtake started
    // ones.
    module.telemetry.completedChargeCycles = static_cast<std::uint16_t>(38 + 3 * unit);
    // Runs from 35 to 54 and then repeats; unit 20 is back at 35.
    module.telemetry.averageDepthOfDischarge = static_cast<std::uint16_t>(35 + unit % 20);
    return module;
}

// Sets the identifier and leaves everything else at the Module type's defaults. It is the base for
// generated modules and for 'module' lines alike.
Module unnumberedModule(std::uint16_t identifier)
{
    Module module;
    module.identifier = identifier;
    return module;
}

// The count is a total, not an addition, so a later call replaces an earlier one. Modules that
// exist already are kept with any changes made to them. The caller has to keep the count from 0 to
// the highest unit, since it is converted to unsigned and its numbers to 8 bits.
void setNumberedUnits(BusSetup& setup, std::int64_t count)
{
    const auto wanted = static_cast<std::size_t>(count);
    const auto first = setup.modules.begin();
    if (wanted < setup.numberedUnits) {
        // Going from 5 to 2 erases indexes 2 to 4, which are units 3 to 5. Modules from 'module'
        // lines lie behind that range and stay.
        setup.modules.erase(first + static_cast<std::ptrdiff_t>(wanted),
                            first + static_cast<std::ptrdiff_t>(setup.numberedUnits));
    } else {
        std::vector<Module> added;
        // Going from 2 to 4 makes units 3 and 4 and puts them in at index 2, ahead of the named
        // modules. This counts on the generated units still being 1 to numberedUnits without gaps,
        // which no longer holds once settleUnits has dropped one.
        for (std::size_t n = setup.numberedUnits + 1; n <= wanted; ++n)
            added.push_back(numberedModule(static_cast<std::uint8_t>(n)));
        setup.modules.insert(first + static_cast<std::ptrdiff_t>(setup.numberedUnits), added.begin(), added.end());
    }
    setup.numberedUnits = wanted;
    setup.modulesGiven = true;
}

// Lets a named module take the place of a generated one with the same unit. With three generated
// units and a named module at unit 2, units 1 and 3 remain, followed by the named module, and
// numberedUnits becomes 2. The notes returned are for the user; a clash between named modules is
// reported there but not refused.
std::vector<std::string> settleUnits(BusSetup& setup)
{
    const auto generatedEnd = setup.modules.begin() + static_cast<std::ptrdiff_t>(setup.numberedUnits);
    // Copied out because the list is put together anew below. The copy also keeps the order in
    // which the modules were named.
    const std::vector<Module> named(generatedEnd, setup.modules.end());
    std::vector<Module> generated;
    std::vector<std::string> notes;
    for (auto module = setup.modules.begin(); module != generatedEnd; ++module) {
        // Generated units start at 1, so an unnumbered module at unit 0 replaces none of them.
        const auto taker = std::find_if(named.begin(), named.end(), [&](const Module& m) { return m.unit == module->unit; });
        if (taker == named.end()) {
            generated.push_back(*module);
            continue;
        }
        notes.push_back("unit " + std::to_string(module->unit) + ": module " + identifierText(taker->identifier)
                        + " replaces the module 'units' made there (" + identifierText(module->identifier) + ")");
    }
    // Unnumbered modules share unit 0 as a matter of course; numbered ones would answer together.
    std::map<std::uint8_t, std::vector<std::uint16_t>> namedAtUnit;
    for (const Module& module : named) {
        if (module.unit != 0)
            namedAtUnit[module.unit].push_back(module.identifier);
    }
    // The map is sorted by unit, so the warnings come in rising order whatever the order of the
    // scenario's lines.
    for (const auto& [unit, identifiers] : namedAtUnit) {
        if (identifiers.size() < 2)
            continue;
        std::string list;
        for (std::uint16_t identifier : identifiers)
            list += (list.empty() ? "" : ", ") + identifierText(identifier);
        notes.push_back("warning: unit " + std::to_string(unit) + " is given to " + std::to_string(identifiers.size())
                        + " modules (" + list + "): their answers will collide on the wire");
    }
    // Has to be taken before the named modules are appended, or they would count as generated
    // ones.
    setup.numberedUnits = generated.size();
    generated.insert(generated.end(), named.begin(), named.end());
    setup.modules = std::move(generated);
    return notes;
}

// Changes the setup as it goes and does not undo anything: when a line is refused, the settings of
// the lines before it are already in place. A caller that wants all or nothing has to work on a
// copy.
void applyScenario(BusSetup& setup, std::string_view text, const std::string& fileName)
{
    std::size_t section = kBusSection;
    // Faults that name a module, each with its line number, so that an error found after the last
    // line can still point to where the fault was written.
    std::vector<std::pair<std::size_t, WrittenFault>> moduleFaults;
    const auto where = [&fileName](std::size_t line) { return fileName + ":" + std::to_string(line) + ": "; };
    std::size_t lineNumber = 0;
    for (std::string_view line : splitOn(text, '\n')) {
        ++lineNumber;
        // Without a # the search gives npos, and substr then keeps the whole line. The mark cuts
        // wherever it stands, even inside a word.
        const Values words = wordsOf(line.substr(0, line.find('#')));
        if (words.empty())
            continue;
        try {
            if (auto written = applyLine(setup, words, section))
                moduleFaults.emplace_back(lineNumber, std::move(*written));
        } catch (const SetupError& error) {
            throw SetupError(where(lineNumber) + error.what());
        }
    }
    // Runs after the last line, so a fault may name a module that is defined below it, or one that
    // was in the setup before this scenario.
    for (const auto& [line, written] : moduleFaults) {
        try {
            attachFault(setup.modules, written);
        } catch (const SetupError& error) {
            throw SetupError(where(line) + error.what());
        }
    }
}

void loadScenario(BusSetup& setup, const std::string& fileName)
{
    // The text is a temporary that lives until applyScenario returns, long enough for the views it
    // makes. Nothing stored in the setup may still point into it.
    applyScenario(setup, readScenarioFile(fileName), fileName);
}

std::string readScenarioFile(const std::string& fileName)
{
    const auto refuse = [&fileName](const std::string& reason) {
        return SetupError("cannot read the scenario file " + fileName + ": " + reason);
    };
    // Not blocking: a FIFO with no writer would hold the start up for good; it is refused below.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw refuse(std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included. The pointer is just a
    // carrier for the deleter, and it is made after the check above so that a failed open is not
    // closed.
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* open) { ::close(*open); });
    struct stat status {};
    // Asks about the open descriptor, not the name, so the file that is checked is the one that is
    // read even if the name is given to another meanwhile.
    if (::fstat(fd, &status) != 0)
        throw refuse(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw refuse(S_ISDIR(status.st_mode) ? "it is a folder, not a file" : "it is not a regular file");
    // One byte more than allowed tells a file that is too long from one that just fits, whatever
    // its size said (a file may grow while it is read).
    std::string text(kLongestScenario + 1, '\0');
    std::size_t got = 0;
    // A read may return less than was asked for, so the loop goes on until the end of the file or
    // a full buffer. A read broken off by a signal is tried again.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n == 0)
            break;
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            throw refuse(std::strerror(errno));
    }
    if (got > kLongestScenario)
        throw refuse("it is larger than 1 MiB, far beyond any scenario");
    // Cuts off the zero bytes the buffer was filled with; an empty file gives an empty scenario,
    // which changes nothing.
    text.resize(got);
    return text;
}

// Call this once the module list is complete, since a fault whose module is absent is an error.
// The list is emptied at the end so that a second call does not attach the same faults again.
void attachModuleFaults(BusSetup& setup)
{
    for (const WrittenFault& written : setup.moduleFaults)
        attachFault(setup.modules, written);
    setup.moduleFaults.clear();
}

std::string scenarioKeysHelp()
{
    // The lines 'module' and 'bus' are handled in applyLine and have no table row, so the headings
    // have to explain them. Rows added to either table appear here by themselves.
    std::string help = "  Bus settings (before the first 'module' line, or after a line 'bus'):\n";
    for (const BusKey& key : kBusKeys)
        help += keyLine(key.name, key.values, key.meaning);
    help += "  A module: a line 'module ID [UNIT]', then its settings:\n";
    for (const ModuleKey& key : kModuleKeys)
        help += keyLine(key.name, key.values, key.meaning);
    return help;
}

} // namespace zelk::packsim
