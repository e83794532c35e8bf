/*
 * Turns the program's arguments into a bus setup ready to serve, and builds the help text.
 * readOptions looks each argument up in the kOptions table and runs that row's apply function,
 * which notes the wish in a Requested without touching the setup. parseCommandLine then loads the
 * scenario file, lays the noted wishes over it, completes the module list and only then deals out
 * sleep and faults, since both need that list. The same table prints the option part of the help,
 * so a new row is parsed and listed at once. What cannot be used leaves as a SetupError.
 */
#include "packsim/command_line.h"

#include "packsim/answers.h"
#include "packsim/parse.h"

#include <algorithm>
#include <optional>

namespace zelk::packsim {
namespace {

// Used only when neither the scenario file nor an option gives a module. The help of --units
// states this number in words, so the two change together.
constexpr std::int64_t kDefaultUnits = 4;

// What the options asked for, before it is laid over the scenario file's bus.
struct Requested {
    // An optional left empty means the option was not given, so the file's value or the default
    // stands. That keeps --units 0, a real request for no numbered units, apart from no --units at
    // all.
    std::optional<std::string> scenario;
    std::optional<std::string> port;
    std::optional<double> latencyMs;
    std::optional<std::uint64_t> seed;
    std::optional<double> speed;
    std::optional<std::int64_t> units;
    std::optional<std::string> truthFile;
    std::vector<Module> modules;
    std::vector<WrittenFault> faults;
    // A false here only means not given: these options can switch something on, but cannot switch
    // off what the file switched on.
    bool asleep = false;
    bool log = false;
    bool echo = false;
    bool help = false;
    bool version = false;
};

struct Option {
    std::string_view name;
    std::string_view value; // empty: the option takes no value
    // A plain function pointer, so the table's lambdas cannot capture anything and reach their
    // target only through the Requested they are handed. An option without a value gets an empty
    // view.
    void (*apply)(Requested&, std::string_view);
    std::string_view help;
};

// Reads "1002:2" as identifier 1002 at unit 2. Plain "1002", like "1002:0", gives a module that is
// not numbered.
void addModule(Requested& r, std::string_view text)
{
    const auto parts = splitOn(text, ':');
    if (parts.size() > 2)
        throw SetupError("'" + std::string(text) + "' is not ID or ID:UNIT");
    Module module = unnumberedModule(parseIdentifier(parts[0]));
    if (parts.size() == 2)
        module.unit = static_cast<std::uint8_t>(parseWhole(parts[1], 0, kHighestUnit, "unit number"));
    r.modules.push_back(std::move(module));
}

// Rows appear in the help in this order. A line break inside a help text starts a continuation
// line, which usageText indents, so the texts carry no indentation of their own.
const Option kOptions[] = {
    {"--port", "NAME", [](Requested& r, std::string_view v) { r.port = parsePortName(v); },
     "port name to link, COM1 to COM99 (default COM1)"},
    {"--units", "N", [](Requested& r, std::string_view v) { r.units = parseWhole(v, 0, kHighestUnit, "unit count"); },
     "N numbered modules: units 1 to N, identifiers 1001 to 1000+N\n"
     "(default 4 when no module is given any other way)"},
    {"--module", "ID[:UNIT]", addModule,
     "a module with battery identifier ID (decimal or 0x hexadecimal),\n"
     "numbered UNIT (0 to 127; default 0: not numbered); may be repeated"},
    {"--unnumbered", "ID,...", [](Requested& r, std::string_view v) {
         // "1001,1002" adds two modules to the list that --module also fills, so modules keep the
         // order in which the arguments named them.
         for (std::string_view id : splitOn(v, ','))
             r.modules.push_back(unnumberedModule(parseIdentifier(id)));
     }, "modules not yet numbered, with these identifiers"},
    {"--asleep", "", [](Requested& r, std::string_view) { r.asleep = true; },
     "every module starts asleep: it answers nothing until an identity\n"
     "request (80 01, or 01 to its own address) wakes it; that request\n"
     "itself stays unanswered"},
    {"--scenario", "FILE", [](Requested& r, std::string_view v) {
         // Other single values may be repeated and the last one wins; a second scenario file is
         // refused instead.
         if (r.scenario)
             throw SetupError("only one scenario file can be given");
         r.scenario = std::string(v);
     }, "modules and settings from FILE (format below)"},
    {"--latency", "MS", [](Requested& r, std::string_view v) { r.latencyMs = parseDecimal(v, 0.0, 60000.0, "latency"); },
     "time from a request's last byte to the answer's first (default 5)"},
    {"--fault", "FAULT", [](Requested& r, std::string_view v) { r.faults.push_back(parseFault(v)); },
     "a fault (below); may be repeated"},
    {"--seed", "N", [](Requested& r, std::string_view v) {
         // The lower limit of 0 means the cast to unsigned cannot change the value.
         r.seed = static_cast<std::uint64_t>(parseWhole(v, 0, INT64_MAX, "seed"));
     }, "seed of the faults' chances (default 1): the same seed and\n"
        "requests give the same faults"},
    {"--speed", "X", [](Requested& r, std::string_view v) { r.speed = parseDecimal(v, 0.0, 100000.0, "speed"); },
     "live values move X times faster than real time (default 1)"},
    {"--echo", "", [](Requested& r, std::string_view) { r.echo = true; },
     "every byte the program writes comes straight back to it, ahead of\n"
     "the answers, as on an RS-485 adapter that hears its own transmission"},
    {"--truth", "FILE", [](Requested& r, std::string_view v) {
         // An empty value can get this far, from "--truth=" or an empty argument, because
         // readOptions checks only that a value is there.
         if (v.empty())
             throw SetupError("the truth file needs a name");
         r.truthFile = std::string(v);
     }, "keep the bank's truth in FILE as JSON, rewritten every few seconds:\n"
        "each module's and cell's resistance, capacity (as set and as faded)\n"
        "and charge, the bus voltage and the bank current"},
    {"--log", "", [](Requested& r, std::string_view) { r.log = true; },
     "print every request, answer and line event with its time"},
    {"--help", "", [](Requested& r, std::string_view) { r.help = true; }, "show this text and exit"},
    {"--version", "", [](Requested& r, std::string_view) { r.version = true; }, "show the version and exit"},
};

// Matches the whole name, so abbreviations are refused. The reference points into the static table
// and stays valid.
const Option& optionNamed(std::string_view name)
{
    for (const Option& option : kOptions) {
        if (option.name == name)
            return option;
    }
    throw SetupError("unknown option '" + std::string(name) + "'");
}

Requested readOptions(const std::vector<std::string>& arguments)
{
    Requested requested;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument.substr(0, 2) != "--")
            throw SetupError("unexpected argument '" + std::string(argument) + "' (options start with --)");
        // Only the first equals sign splits: "--fault=drop:p=0.1" gives the name "--fault" and the
        // value "drop:p=0.1". Without one, find returns npos and substr takes the whole argument
        // as the name.
        const std::size_t equals = argument.find('=');
        const Option& option = optionNamed(argument.substr(0, equals));
        std::string_view value;
        if (option.value.empty()) {
            if (equals != std::string_view::npos)
                throw SetupError("option " + std::string(option.name) + " takes no value");
        } else if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken as it stands, even if it starts with --. Moving i on
            // keeps the loop from reading it again as an option.
            value = arguments[++i];
        } else {
            throw SetupError("option " + std::string(option.name) + " needs a value ("
                             + std::string(option.value) + ")");
        }
        try {
            option.apply(requested, value);
        } catch (const SetupError& error) {
            // The parsers know only the value, so the option's name is put in front here.
            throw SetupError("option " + std::string(option.name) + ": " + error.what());
        }
    }
    return requested;
}

} // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    Requested requested = readOptions(arguments);
    CommandLine line;
    line.help = requested.help;
    line.version = requested.version;
    // Leaves before the scenario file is opened, so a broken file cannot keep the help from
    // showing. The options have all been read by then, so a bad one still fails even beside
    // --help.
    if (line.help || line.version)
        return line;

    BusSetup& setup = line.setup;
    // Has to come before the settings below, which overwrite what the file set.
    if (requested.scenario)
        loadScenario(setup, *requested.scenario);
    if (requested.port)
        setup.portName = *requested.port;
    if (requested.latencyMs)
        setup.settings.latencyMs = *requested.latencyMs;
    if (requested.seed)
        setup.settings.seed = *requested.seed;
    if (requested.speed)
        setup.settings.timeScale = *requested.speed;
    if (requested.truthFile)
        setup.truthFile = *requested.truthFile;
    setup.log = setup.log || requested.log;
    setup.echo = setup.echo || requested.echo;

    // Units given on the command line replace the file's, as a second "units" line would.
    if (requested.units)
        setNumberedUnits(setup, *requested.units);
    else if (!setup.modulesGiven && requested.modules.empty())
        setNumberedUnits(setup, kDefaultUnits);
    // The options' modules join after the numbered units are made and before settleUnits, which
    // has to see both to settle two modules at one unit. With "--module 1002:2" alone no default
    // units are made, and the bus has just that module.
    setup.modules.insert(setup.modules.end(), requested.modules.begin(), requested.modules.end());
    line.notes = settleUnits(setup);
    // Waits for the full list, so modules from the file, from --units and the default ones sleep
    // too.
    if (requested.asleep) {
        for (Module& module : setup.modules)
            module.asleep = true;
    }
    // A fault with a module key is set aside until it can be matched with the finished list, as it
    // may name a module from the file; the others go to the whole bus. Moving is fine because
    // requested is not read again.
    for (WrittenFault& written : requested.faults) {
        if (written.module)
            setup.moduleFaults.push_back(std::move(written));
        else
            setup.busFaults.push_back(written.rule);
    }
    try {
        attachModuleFaults(setup);
    } catch (const SetupError& error) {
        // This runs after readOptions has returned, so the option's name has to be added here.
        throw SetupError(std::string("option --fault: ") + error.what());
    }
    return line;
}

std::string usageText()
{
    std::string text =
        "Usage: packsim [OPTION]...\n"
        "Plays ZELK 1.0 battery modules on a simulated bus: a pseudo-terminal linked under a\n"
        "port name in the port directory ($XDG_RUNTIME_DIR/zelk/ports, or /tmp/zelk-UID/ports),\n"
        "so that packview and packaddr can open it like a serial port. Serves until Ctrl-C.\n"
        "\n"
        "Options:\n";
    for (const Option& option : kOptions) {
        std::string head = "  " + std::string(option.name);
        if (!option.value.empty())
            head += " " + std::string(option.value);
        // Pads to column 24, where the help texts start: "  --port NAME" has 13 characters and
        // gets 11 spaces. A head of 24 or more still gets one space.
        head.resize(std::max<std::size_t>(head.size() + 1, 24), ' ');
        std::string help(option.help);
        // Indents continuation lines to the same column, so this 24 and the one above change
        // together. The search goes on behind each line break, and the inserted spaces hold none,
        // so the loop ends.
        for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
            help.insert(at + 1, std::string(24, ' '));
        text += head + help + "\n";
    }
    // Unlike the options, the fault kinds, keys and defaults are written out by hand here and have
    // to be kept in step with what parseFault accepts.
    text +=
        "\n"
        "Faults: --fault KIND[:KEY=VALUE,...]\n"
        "  drop        no answer\n"
        "  corrupt     one byte of the frame changed: the CRC no longer matches\n"
        "  truncate    only the first half of the frame, no end byte\n"
        "  late        the answer starts ms=150 ms after the request (past the monitor's 100 ms)\n"
        "  duplicate   the frame twice, back to back\n"
        "  garbage     bytes=4 stray bytes (never frame bytes) after the frame\n"
        "  hangup      the line closes instead of answering and returns under the same name\n"
        "              after for=2000 ms (for=0: stays closed until packsim restarts)\n"
        "  Keys: p=P (probability, default 1), every=N (every Nth answer, default 1),\n"
        "  command=CC (only answers to that command, in hex: 04; default every command's),\n"
        "  module=ID (only that module's answers; default every module's).\n"
        "  Example: --fault drop:p=0.1 --fault late:every=5,module=1002\n"
        "           --fault drop:command=04,module=1002 (answers all but measurements)\n"
        "\n"
        "The modules: a numbered module answers commands 01, 04, 21, 22, 03 and 20 at address\n"
        "0x80 + its unit number. A module not yet numbered answers the identity request 80 01.\n"
        "Every module, numbered or not, answers the enumeration probe 80 80 HH 00 FF 00 NN when\n"
        "HH is the high byte of its identifier, and the number assignment 80 80 HH LL FF FF NN\n"
        "carrying its identifier, after which it is unit NN. Both answers are\n"
        "ADDRESS 80 ID-HIGH ID-LOW 00 UNIT. Requests with a wrong CRC are ignored. Modules\n"
        "answering together collide: their bytes combine as on a real bus (bitwise AND).\n"
        "Bytes leave at 19200 baud (0.52 ms each).\n"
        "\n"
        "Scenario file: one setting per line, KEY VALUE...; '#' starts a comment.\n";
    text += scenarioKeysHelp();
    text +=
        "  Example:\n"
        "    latency 5\n"
        "    fault garbage:every=10\n"
        "    module 0x0123        # not numbered yet\n"
        "    module 0x03E9 1\n"
        "    live no\n"
        "    current -12.3\n"
        "    cells 3701 3702 3703 3704 3705 3706 3707\n"
        "    fault drop:p=0.2\n"
        "    module 1002 2         # in the bank, with a weak cell or two\n"
        "    cell-resistance 3 7.5\n"
        "    cell-capacity 5 80\n"
        "    cell-fade all 0.02\n"
        "\n"
        "The bank: live modules share one bus and one house load (a base load with\n"
        "loads switched on and off, a rest, a charge, a rest), each module carrying\n"
        "the share its cells' open-circuit voltage and resistance give it. A module\n"
        "given a current, charging or discharging current or phase length of its\n"
        "own, or 'bank no', runs its own cycle; 'bank-profile independent' puts\n"
        "every module on its own cycle.\n"
        "\n"
        "Exit status: 0 after Ctrl-C, --help or --version; 1 when the line or the port name cannot be\n"
        "had; 2 for a bad option or scenario file.\n";
    return text;
}

} // namespace zelk::packsim
