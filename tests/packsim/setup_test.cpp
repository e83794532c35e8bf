// Scenario files and the command line: what they set up, and how they refuse what they cannot use.
#include "packsim/command_line.h"
#include "packsim/scenario.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace zelk::packsim {
namespace {

// Passes when attempt throws a SetupError whose text contains message, so cases may give just the
// telling part. Another kind of exception is not caught here and fails the test through gtest.
void expectRefusal(const std::function<void()>& attempt, const std::string& message)
{
    try {
        attempt();
        // Reached when attempt returned without throwing.
        ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const SetupError& error) {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
}

TEST(Scenario, everyKindOfLineReachesTheBusOrItsModule)
{
    // A "module" line opens a section, and the lines after it belong to that module until the next
    // "module" or "bus" line. The indentation is for the reader; other cases in these tests do
    // without it. The fault for 0x0123 stands before its module, so such faults can be placed only
    // once the whole text is read.
    const char* text =
        "# a bus of two\n"
        "port COM7\n"
        "latency 8.5\n"
        "seed 42\n"
        "speed 60\n"
        "fault drop:p=0.1\n"
        "fault late:module=0x0123\n"
        "\n"
        "module 0x0123            # not numbered\n"
        "  asleep yes\n"
        "module 1001 3\n"
        "  live no\n"
        "  cells 3701 3702 3703 3704 3705 3706 3707\n"
        "  current -12.3\n"
        "  ntc -5 -5.5 30.1 29.9\n"
        "  max-capacity 120\n"
        "  soc 25\n"
        "  status 0x0013\n"
        "  counters 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
        "  charge-cycles 50 48\n"
        "  cell-type 2\n"
        "  extra-words 3\n"
        "  fault corrupt:every=4\n"
        "bus\n"
        "log yes\n"
        "echo yes\n";
    BusSetup setup;
    applyScenario(setup, text, "two.txt");

    EXPECT_EQ(setup.portName, "COM7");
    EXPECT_EQ(setup.settings.latencyMs, 8.5);
    EXPECT_EQ(setup.settings.seed, 42u);
    EXPECT_EQ(setup.settings.timeScale, 60.0);
    EXPECT_TRUE(setup.log);
    EXPECT_TRUE(setup.echo);
    // Two fault lines stand in the bus part, but the one with module= goes to its module, leaving
    // the drop fault here.
    ASSERT_EQ(setup.busFaults.size(), 1u);
    EXPECT_EQ(setup.busFaults[0].probability, 0.1);
    ASSERT_EQ(setup.modules.size(), 2u);

    const Module& first = setup.modules[0];
    EXPECT_EQ(first.identifier, 0x0123);
    // Unit 0 means that the module has no number.
    EXPECT_EQ(first.unit, 0);
    EXPECT_TRUE(first.asleep);
    ASSERT_EQ(first.faults.size(), 1u);
    EXPECT_EQ(first.faults[0].kind, FaultKind::Late);

    const Module& second = setup.modules[1];
    EXPECT_EQ(second.identifier, 1001);
    EXPECT_EQ(second.unit, 3);
    EXPECT_FALSE(second.load.live);
    // Index 6 is the last of the seven cells, so the whole list was taken in order.
    EXPECT_EQ(second.telemetry.cellMillivolts[6], 3707);
    EXPECT_EQ(second.telemetry.current, -12.3);
    // The first two ntc values are the cell sensors, -5 and -5.5. A maximum that started from zero
    // would give 0 here instead of -5.
    EXPECT_EQ(highestCellTemperature(second.telemetry), -5.0);
    EXPECT_EQ(second.telemetry.pcbNtc[1], 29.9);
    // The charge is given in percent and kept as an amount: 25 % of the max-capacity of 120 is 30.
    EXPECT_EQ(second.telemetry.capacity, 30.0);
    EXPECT_EQ(second.telemetry.statusFlags, 0x0013);
    EXPECT_EQ(second.telemetry.eventCounters[14], 15);
    // The second of the two numbers on the charge-cycles line, 50 48.
    EXPECT_EQ(second.telemetry.completedChargeCycles, 48);
    EXPECT_EQ(second.identity.cellType, 2);
    EXPECT_EQ(second.extraWords, 3);
    ASSERT_EQ(second.faults.size(), 1u);
    // A fault line inside a section needs no module=; it belongs to the module being described.
    EXPECT_EQ(second.faults[0].every, 4u);
}

TEST(Scenario, lineThatCannotBeUsedIsNamedWithFileAndLineNumber)
{
    const std::pair<std::string, const char*> cases[] = {
        {"latency 5\nvolume 11\n", "bad.txt:2: unknown key 'volume'"},
        {"module 0x0123\ncells 3700 3700\n", "bad.txt:2: 'cells' takes 7 values, not 2"},
        {"module 0x0123\nunit 200\n", "bad.txt:2: unit number '200' is not a whole number from 0 to 127"},
        {"module 0x1FFFF\n", "bad.txt:1: battery identifier '0x1FFFF'"},
        {"\n\ncurrent -3\n", "bad.txt:3: 'current' is a module setting"},
        {"module 7\nseed 3\n", "bad.txt:2: 'seed' is a bus setting"},
        {"module 7\ncurrent minus\n", "bad.txt:2: current 'minus' is not a number"},
        {"module 7\nlive maybe\n", "bad.txt:2: live 'maybe' is neither yes nor no"},
        {"fault drop:module=0x0999\nmodule 7\n", "bad.txt:1: fault for module 0x0999: no module"},
        {"module 7\nfault drop:module=7\n", "bad.txt:2: module= does not belong"},
        {"module\n", "bad.txt:1: 'module' takes an identifier"},
        {"port LPT1\n", "bad.txt:1: port name 'LPT1' is not one the programs offer"},
        {"fault drop:ms=5\n", "bad.txt:1: fault option 'ms' does not belong to 'drop' (it takes p, every, command, module)"},
        {"volume\x01\x1B[2J 3\n", "bad.txt:1: unknown key 'volume\\x01\\x1B[2J'"},
        {std::string("v\0lume 3\n", 10), "bad.txt:1: unknown key 'v\\x00lume'"},
    };
    for (const auto& [scenario, message] : cases) {
        // Some scenarios hold control bytes, which would otherwise reach the terminal through the
        // test's own failure message.
        SCOPED_TRACE(printableText(scenario));
        // A new setup for each case, so that nothing a refused scenario had already set carries
        // over.
        BusSetup setup;
        const std::string text = scenario;
        expectRefusal([&] { applyScenario(setup, text, "bad.txt"); }, message);
    }
}

// Whatever a message quotes is shown so that printing it cannot drive the terminal.
TEST(Scenario, messagesShowControlBytesAndBrokenTextEscaped)
{
    // A tab becomes \t, while other control bytes, newline included, become \x and two hex digits.
    // Valid UTF-8 passes unless it encodes a control character, as C2 9B does. In FF C3 ( E2 82
    // the bracket is no continuation byte, so C3 is escaped and the bracket stays. C0 AF is an
    // overlong slash and ED A0 80 the surrogate U+D800; both are escaped byte by byte. "\xC2\x9B"
    // and "31m" are separate literals because the hex escape would otherwise swallow the digits.
    const std::pair<std::string, std::string> cases[] = {
        {"plain 'text' 1.5", "plain 'text' 1.5"},
        {std::string("a\0b\x1B[2J\x7F", 8), "a\\x00b\\x1B[2J\\x7F"},
        {"tab\tand\nline", "tab\\tand\\x0Aline"},
        {"gr\xC3\xB6\xC3\x9F\xE2\x82\xAC", "gr\xC3\xB6\xC3\x9F\xE2\x82\xAC"}, // valid UTF-8 stays
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m"},                   // a C1 control written in UTF-8
        {"\xFF\xC3(\xE2\x82", "\\xFF\\xC3(\\xE2\\x82"},     // no UTF-8, cut short
        {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"}, // overlong, surrogate
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(printableText(text), shown);
        // Holds because a backslash is not itself escaped. Were it doubled, a message passing
        // through printableText twice would change.
        EXPECT_EQ(printableText(shown), shown) << "escaping twice changes nothing";
        // The exception escapes its own text, so code that throws it can quote input as it came.
        EXPECT_EQ(SetupError(text).what(), shown);
    }
}

// Only a regular file of a sensible size is read; anything else is refused with its name and the
// reason, before a byte of it is used.
TEST(Scenario, fileThatIsNoRegularFileOrTooLongIsRefusedWithItsNameAndTheReason)
{
    const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "packsim_scenario_files";
    // A fifo left by an earlier run would make mkfifo below fail.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "a folder");
    // A plain open of a fifo for reading blocks until somebody writes to it, so its kind has to be
    // found out without waiting for that.
    const std::string fifo = (folder / "a fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string tooLong = (folder / "too long.txt").string();
    // One byte over the limit: kLongestScenario characters and the newline.
    std::ofstream(tooLong) << std::string(kLongestScenario, '#') << "\n";
    const std::string justFits = (folder / "just fits.txt").string();
    // Exactly the limit: 8 bytes for "units 2" with its newline, kLongestScenario - 9 for the
    // comment and 1 for the last newline.
    std::ofstream(justFits) << "units 2\n" << std::string(kLongestScenario - 9, '#') << "\n";

    const std::pair<std::string, const char*> refused[] = {
        {(folder / "a folder").string(), "it is a folder, not a file"},
        {"/dev/zero", "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {tooLong, "it is larger than 1 MiB"},
        {(folder / "missing.txt").string(), "No such file or directory"},
    };
    for (const auto& [file, reason] : refused) {
        SCOPED_TRACE(file);
        BusSetup setup;
        // The message gives the path first and then the reason, so both are checked as one text.
        expectRefusal([&] { loadScenario(setup, file); }, "cannot read the scenario file " + file + ": " + reason);
    }
    BusSetup setup;
    ASSERT_NO_THROW(loadScenario(setup, justFits));
    // Two modules show that the file was really read and its long comment line skipped.
    EXPECT_EQ(setup.modules.size(), 2u);
    std::filesystem::remove_all(folder);
}

// Takes the list by value so that tests can pass it in braces.
CommandLine parse(std::vector<std::string> arguments)
{
    return parseCommandLine(arguments);
}

TEST(CommandLine, unitsGiveNumberedModulesWithDistinctIdentifiers)
{
    const CommandLine line = parse({"--port", "COM1", "--units", "4"});
    ASSERT_EQ(line.setup.modules.size(), 4u);
    std::set<std::uint16_t> identifiers;
    for (std::size_t i = 0; i < 4; ++i) {
        // Units count from 1, as 0 is kept for modules without a number.
        EXPECT_EQ(line.setup.modules[i].unit, i + 1);
        identifiers.insert(line.setup.modules[i].identifier);
    }
    // A set drops duplicates, so four entries mean four different identifiers.
    EXPECT_EQ(identifiers.size(), 4u);
    EXPECT_EQ(line.setup.portName, "COM1");
    EXPECT_FALSE(line.help);
}

TEST(CommandLine, modulesCanBeGivenEveryWay)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> modules; // identifier, unit
    };
    // Made modules get the identifier 1000 plus their unit. The default of four applies when no
    // modules are asked for at all; "--units 0" is a request and gives an empty bus. Identifiers
    // may be decimal or hex: 291 is 0x0123 (256 + 32 + 3). Modules given with --module come on top
    // of the units and follow them.
    const Case cases[] = {
        {"nothing gives four numbered modules", {}, {{1001, 1}, {1002, 2}, {1003, 3}, {1004, 4}}},
        {"no units at all", {"--units", "0"}, {}},
        {"unnumbered list", {"--unnumbered", "0x0102,0x01F0"}, {{0x0102, 0}, {0x01F0, 0}}},
        {"module with unit", {"--module", "0x0123:5"}, {{0x0123, 5}}},
        {"module without unit, value after =", {"--module=291"}, {{0x0123, 0}}},
        {"units and a module", {"--units", "1", "--module", "0x0123"}, {{1001, 1}, {0x0123, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = parse(c.arguments);
        // Must stop the case on a mismatch, since the loop below indexes both lists.
        ASSERT_EQ(line.setup.modules.size(), c.modules.size());
        for (std::size_t i = 0; i < c.modules.size(); ++i) {
            EXPECT_EQ(line.setup.modules[i].identifier, c.modules[i].first);
            EXPECT_EQ(line.setup.modules[i].unit, c.modules[i].second);
        }
    }
}

TEST(CommandLine, optionsWinOverTheScenarioFileAndFaultsFindTheirModule)
{
    const std::string file = ::testing::TempDir() + "packsim_options.txt";
    // The latency is also given as an option and the seed is not, so the test sees one value
    // replaced and one kept.
    std::ofstream(file) << "latency 9\nseed 5\nmodule 0x0123\n";

    // The two faults part ways: the one with module= must find a module that came from the file,
    // the other stays with the bus.
    const CommandLine line = parse({"--scenario", file, "--latency", "2", "--asleep",
                                    "--fault", "drop:module=0x0123", "--fault", "garbage", "--log", "--echo"});
    std::remove(file.c_str());

    EXPECT_EQ(line.setup.settings.latencyMs, 2.0);
    EXPECT_EQ(line.setup.settings.seed, 5u);
    EXPECT_TRUE(line.setup.log);
    EXPECT_TRUE(line.setup.echo);
    ASSERT_EQ(line.setup.modules.size(), 1u) << "the file's module stands; no default units";
    // --asleep also reaches a module that the scenario file defined.
    EXPECT_TRUE(line.setup.modules[0].asleep);
    ASSERT_EQ(line.setup.modules[0].faults.size(), 1u);
    EXPECT_EQ(line.setup.modules[0].faults[0].kind, FaultKind::Drop);
    ASSERT_EQ(line.setup.busFaults.size(), 1u);
    EXPECT_EQ(line.setup.busFaults[0].kind, FaultKind::Garbage);
}

// "units" says how many numbered modules there are: given again, in the file or on the command
// line, it replaces the count instead of adding modules with identifiers already in use.
TEST(CommandLine, unitsGivenAgainReplaceTheNumberedModules)
{
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> arguments;
        std::vector<std::uint16_t> identifiers;
    };
    // The last count wins, whether larger or smaller, and "--units 0" after a file with two leaves
    // none, not the default four. In the last case units 2 and 3 go, while the named 0x0123 stays
    // in its place after the numbered ones and the module 7 from the command line comes last.
    const Case cases[] = {
        {"twice in the file", "units 2\nunits 3\n", {}, {1001, 1002, 1003}},
        {"file, then more on the command line", "units 2\n", {"--units", "3"}, {1001, 1002, 1003}},
        {"file, then fewer on the command line", "units 3\n", {"--units", "1"}, {1001}},
        {"file, then none", "units 2\n", {"--units", "0"}, {}},
        {"twice on the command line", "", {"--units", "5", "--units", "2"}, {1001, 1002}},
        {"named modules stay", "units 3\nmodule 0x0123\n", {"--units", "1", "--module", "7"}, {1001, 0x0123, 7}},
    };
    const std::string file = ::testing::TempDir() + "packsim_units.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the stream again empties the file, so each case starts from its own text. The
        // temporary is closed at the end of the statement, before parse reads the file.
        std::ofstream(file) << c.file;
        std::vector<std::string> arguments {"--scenario", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CommandLine line = parse(arguments);
        std::vector<std::uint16_t> identifiers;
        for (const Module& module : line.setup.modules)
            identifiers.push_back(module.identifier);
        EXPECT_EQ(identifiers, c.identifiers);
    }

    // Going from four units to two must drop units 3 and 4 and leave 1 and 2 with what they have.
    // 1002 is unit 2, index 1.
    std::ofstream(file) << "units 4\nfault drop:module=1002\n";
    const CommandLine line = parse({"--scenario", file, "--units", "2"});
    ASSERT_EQ(line.setup.modules.size(), 2u);
    // One fault, so it was neither lost with the new count nor added twice.
    EXPECT_EQ(line.setup.modules[1].faults.size(), 1u) << "a unit that stays keeps the file's fault";
    std::remove(file.c_str());
}

// A module named at a unit that "units" fills takes that unit's place, and says so; two modules
// share a unit only when both are named, with a warning.
TEST(CommandLine, aNamedModuleReplacesTheUnitMadeThereAndNamedTwinsAreWarnedOf)
{
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> arguments;
        std::size_t modules;
        std::vector<std::uint16_t> atUnitSeven; // identifiers of the modules at unit 7
        std::vector<std::string> notes;         // a part of each line said, in order
    };
    // With 16 units, the module made at unit 7 is 1007 (0x03EF). Naming 2007 (0x07D7) there takes
    // one away and adds one, so 16 remain, in whichever order the two are given. A "unit" line can
    // number a module after its "module" line, so replacing cannot be settled at the latter.
    // Naming 1007 itself still counts as a replacement and is noted. Two named modules both stay:
    // 2 made plus 2 named is 4. Modules without a number share 0, which is no clash.
    const Case cases[] = {
        {"a module line after units", "units 16\nmodule 2007 7\n", {}, 16, {2007},
         {"unit 7: module 0x07D7 replaces the module 'units' made there (0x03EF)"}},
        {"the same identifier as the one made", "units 16\nmodule 1007 7\n", {}, 16, {1007},
         {"unit 7: module 0x03EF replaces"}},
        {"numbered by a unit line", "units 16\nmodule 2007\n  unit 7\n", {}, 16, {2007}, {"unit 7: module 0x07D7"}},
        {"units after the module", "module 2007 7\nbus\nunits 16\n", {}, 16, {2007}, {"unit 7: module 0x07D7"}},
        {"units on the command line", "module 2007 7\n", {"--units", "16"}, 16, {2007}, {"unit 7: module 0x07D7"}},
        {"a module on the command line", "units 16\n", {"--module", "2007:7"}, 16, {2007}, {"unit 7: module 0x07D7"}},
        {"a free unit", "units 4\nmodule 2007 7\n", {}, 5, {2007}, {}},
        {"two named at one unit", "units 2\nmodule 2007 7\nmodule 2008 7\n", {}, 4, {2007, 2008},
         {"warning: unit 7 is given to 2 modules (0x07D7, 0x07D8): their answers will collide"}},
        {"named in the file and on the command line", "module 2007 7\n", {"--module", "2008:7"}, 2, {2007, 2008},
         {"warning: unit 7 is given to 2 modules"}},
        {"unnumbered modules share no unit", "units 2\nmodule 2001\nmodule 2002\n", {}, 4, {}, {}},
    };
    const std::string file = ::testing::TempDir() + "packsim_twins.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file) << c.file;
        std::vector<std::string> arguments {"--scenario", file};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const CommandLine line = parse(arguments);
        EXPECT_EQ(line.setup.modules.size(), c.modules);
        std::vector<std::uint16_t> atUnitSeven;
        // Collects the units in use, so that a gap left by a replacement shows.
        std::set<int> units;
        for (const Module& module : line.setup.modules) {
            if (module.unit == 7)
                atUnitSeven.push_back(module.identifier);
            units.insert(module.unit);
        }
        EXPECT_EQ(atUnitSeven, c.atUnitSeven);
        // The second condition limits this to the cases with 16 modules, where units 1 to 16 must
        // each still be filled.
        for (int unit = 1; unit <= 16 && c.modules == 16; ++unit)
            EXPECT_EQ(units.count(unit), 1u) << "unit " << unit << " kept";
        // The exact count also proves silence: a free unit or unnumbered modules must bring no
        // note.
        ASSERT_EQ(line.notes.size(), c.notes.size());
        for (std::size_t i = 0; i < c.notes.size(); ++i)
            EXPECT_NE(line.notes[i].find(c.notes[i]), std::string::npos) << line.notes[i];
    }
    std::remove(file.c_str());
}

TEST(CommandLine, helpAsksForNothingElse)
{
    // Help alone is a complete command line: it parses without a port or modules.
    EXPECT_TRUE(parse({"--help"}).help);
    EXPECT_NE(usageText().find("--units N"), std::string::npos);
    EXPECT_NE(usageText().find("cells MV x7"), std::string::npos) << "the scenario keys are listed";
}

TEST(CommandLine, badOptionsAreNamedInTheError)
{
    // A refusal on the command line starts with the option at fault, where one from a file starts
    // with file and line; the reason after it reads the same, as with 'ms' for a drop fault in
    // both tests. "-1" is taken as the value of --latency and refused as such, not as an unknown
    // option. The module 0x0999 is not among the default units either, so its fault finds no
    // place.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--units"}, "option --units needs a value"},
        {{"--units", "200"}, "option --units: unit count '200'"},
        {{"--log=yes"}, "option --log takes no value"},
        {{"COM1"}, "unexpected argument 'COM1'"},
        {{"--module", "0x0123:1:2"}, "option --module: '0x0123:1:2' is not ID or ID:UNIT"},
        {{"--fault", "drop:module=0x0999"}, "option --fault: fault for module 0x0999"},
        {{"--latency", "-1"}, "option --latency: latency '-1'"},
        {{"--scenario", "/nonexistent/packsim.txt"}, "cannot read the scenario file /nonexistent/packsim.txt"},
        {{"--port", "COM0"}, "option --port: port name 'COM0' is not one the programs offer (COM1 to COM99)"},
        {{"--port", "/dev/ttyS0"}, "option --port: port name '/dev/ttyS0'"},
        {{"--fault", "drop:ms=5"}, "option --fault: fault option 'ms' does not belong to 'drop' (it takes p, every, command, module)"},
    };
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        const auto arguments = options;
        expectRefusal([&] { parse(arguments); }, message);
    }
}

} // namespace
} // namespace zelk::packsim
