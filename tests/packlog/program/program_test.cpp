// The packlog program end to end: started as a user starts it, against the simulated bus on a
// real pseudo-terminal, read over HTTP; its refusals and its exit.
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using packsim::Module;
using testing::Finished;
using testing::PacklogProcess;
using testing::runToEnd;

// The simulated bus is built with this name and packlog is started with it, so both ends must use
// the same constant.
constexpr const char* kPort = "COM8";
// The longest a polling loop waits. The loops stop as soon as their condition holds, so a passing
// test spends only the time it needs.
constexpr auto kPatience = 20s;

Module moduleFor(std::uint8_t unit)
{
    Module module = packsim::fixedModule(static_cast<std::uint16_t>(2000 + unit), unit);
    module.telemetry.current = unit == 1 ? -12.3 : 4.6;
    module.telemetry.cellNtc = {18.4 + unit, 17.0};
    module.telemetry.pcbNtc = {22.5, 21.1 + unit};
    return module;
}

// Gives each test its own folder, bus and HTTP port number. A test that needs modules calls
// startBus first, then startPacklog, which fills in port, and only then get or unitsWhen, which
// connect to that port. A process held in a local variable of the test is destroyed before
// TearDown stops the bus, so packlog never outlives the bus it polls.
class Program : public ::testing::Test {
protected:
    void TearDown() override { bus.stop(); }

    void startBus(const std::vector<Module>& modules)
    {
        // All modules are on the bus before it starts, so packlog meets the complete set from its
        // first poll.
        for (const Module& module : modules)
            bus.addModule(module);
        bus.start();
    }

    std::unique_ptr<PacklogProcess> startPacklog(std::vector<std::string> extra = {})
    {
        // HTTP port 0 lets the kernel choose a free one, so tests running side by side do not
        // collide. The extra arguments follow these, and the test's folder is the working folder,
        // so a relative name such as bank.sqlite lands there.
        std::vector<std::string> arguments {"--port", kPort, "--http", "127.0.0.1:0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto process = std::make_unique<PacklogProcess>(arguments, folder.string());
        // Waits for the "serving" line, which names the port that was really chosen. Zero means
        // the line never came. This is an EXPECT because an ASSERT cannot be used in a function
        // that returns a value.
        port = process->httpPort();
        EXPECT_NE(port, 0) << process->errors();
        return process;
    }

    std::optional<std::string> get(const std::string& path)
    {
        // A new client for each request, so a connection that broke earlier cannot affect this
        // one. No answer, an answer slower than five seconds and a status other than 200 all give
        // nothing, which callers treat as "not yet" or as a failure.
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(5, 0);
        const auto response = client.Get(path.c_str());
        if (!response || response->status != 200)
            return std::nullopt;
        return response->body;
    }

    // Reads /api/units until the condition holds; the last array read, or nothing on time-out.
    std::optional<json> unitsWhen(const std::function<bool(const json&)>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            // A failed request is not an error here: the loop pauses and asks again until the
            // deadline. A body that is not JSON does end the test, because parse throws.
            if (const auto body = get("/api/units")) {
                const json units = json::parse(*body);
                if (condition(units))
                    return units;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    ::zelk::testing::PrivatePortDirectory ports;
    // Taken from ports, so it must be declared after it: members are initialised in the order of
    // their declaration. Two levels above the port directory lies the folder the tests use for
    // databases, exports and packlog's working folder.
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
    int port = 0;
};

// Each case is a separate run of the program that must refuse its arguments with one line on
// stderr and exit status 2. The bus is never started here, so no refusal may depend on a module
// answering. To add a case, give the arguments and a piece of the message that names the mistake.
TEST_F(Program, badCommandLinesAreNamedAndTheExitIsTwo)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--port", kPort, "--frobnicate"}, "--frobnicate"},
        {{"--units", "1-4"}, "--port is required"},
        {{"--port", kPort, "--units", "0-3"}, "--units: '0-3' is not a unit from 1 to 16"},
        {{"--port", kPort, "--units", "3,3"}, "--units: unit 3 is named twice"},
        {{"--port", kPort, "--timeout-ms", "0"}, "--timeout-ms"},
        {{"--port", kPort, "--timeout-ms", "soon"}, "--timeout-ms"},
        {{"--port", kPort, "--detail-every", "0"}, "--detail-every"},
        {{"--port", kPort, "--stale-s", "-1"}, "--stale-s"},
        {{"--port", kPort, "--http", "8485"}, "--http '8485': expected ADDRESS:PORT"},
        {{"--port", kPort, "--http", "127.0.0.1:99999"}, "--http '127.0.0.1:99999'"},
        {{"--port", kPort, "--http", "192.0.2.1:8485"}, "cannot listen on 192.0.2.1:8485: Cannot assign requested address"},
        {{"--port", kPort, "--http", "nosuchhost.invalid:1"}, "the name nosuchhost.invalid could not be resolved"},
        {{"--port", kPort, "--http-host", "bank lan"}, "--http-host 'bank lan': expected a host name"},
        {{"--port", kPort, "--web-config", "missing.yml"}, "--web-config missing.yml: cannot be read: No such file"},
        {{"--port", kPort, "--keep-days", "0"}, "--keep-days"},
        {{"--port", kPort, "--commit-every", "61"}, "--commit-every: '61' is not in range 0.1 to 60"},
        {{"--port", kPort, "--store-every", "-1"}, "--store-every: '-1' is not in range 0 to 3600"},
        {{"--port", kPort, "--keep-raw-days", "0"}, "--keep-raw-days"},
        {{"--port", kPort, "--keep-minute-days", "0"}, "--keep-minute-days"},
        {{"--port", kPort, "--db", "."}, "it is a folder"},
        {{"--port", kPort, "--http", "127.0.0.1:0", "--db", "not-a-folder/x.sqlite"}, "not-a-folder/x.sqlite\": cannot open"},
        {{"--port", kPort, "--http", "127.0.0.1:0", "--db", "not-a-database.txt"}, "not-a-database.txt\": cannot read: file is not a database"},
        {{"export", "--db", "missing.sqlite", "--csv", "-"}, "missing.sqlite\": cannot open"},
        {{"export", "--db", "missing.sqlite"}, "--csv is required"},
        {{"export", "--db", "x.sqlite", "--from", "yesterday", "--csv", "-"}, "--from 'yesterday': expected ISO 8601"},
        {{"export", "--db", "x.sqlite", "--unit", "17", "--csv", "-"}, "--unit"},
        {{"export", "--db", "x.sqlite", "--resolution", "1h", "--csv", "-"}, "--resolution: 1h not in {raw,1m,15m}"},
        // Numbers: words are no number, and a range reads as the user would write it.
        {{"--port", kPort, "--stale-s", "nan"}, "--stale-s: 'nan' is not a number"},
        {{"--port", kPort, "--stale-s", "inf"}, "--stale-s: 'inf' is not a number"},
        {{"--port", kPort, "--stale-s", "0"}, "--stale-s: '0' is not in range 0.1 to 86400"},
        {{"--port", kPort, "--offline-s", "0"}, "--offline-s: '0' is not in range 0.1 to 86400"},
        {{"--port", kPort, "--offline-s", "soon"}, "--offline-s: 'soon' is not a number"},
        {{"--port", kPort, "--stale-s", "5", "--offline-s", "5"}, "--stale-s and --offline-s name the same setting"},
        {{"--port", kPort, "--timeout-ms", "abc"}, "--timeout-ms: 'abc' is not a number"},
        {{"--port", kPort, "--timeout-ms", "2.5"}, "--timeout-ms: '2.5' is not a whole number"},
        {{"--port", kPort, "--keep-days", "1e9"}, "--keep-days: '1e9' is not a whole number"},
        {{"--port", kPort, "--keep-days", "100001"}, "--keep-days: '100001' is not in range 1 to 100000"},
        // Only the names the windows offer.
        {{"--port", "COM0"}, "--port 'COM0': not a port name the programs offer (COM1 to COM99)"},
        {{"--port", "COM100"}, "--port 'COM100': not a port name"},
        {{"--port", "com1"}, "--port 'com1': not a port name"},
        {{"--port", "../COM1"}, "--port '../COM1': not a port name"},
        {{"--port", "COM1\x1b[2J"}, "--port 'COM1\\x1B[2J': not a port name"},
        {{"--port", kPort, "--db", ""}, "Database name is empty"},
        {{"--port", kPort, "--mqtt", ""}, "--mqtt '': the broker's address is empty"},
        {{"export", "--db", "", "--csv", "-"}, "Database name is empty"},
        // Export's own mistakes point to its own help.
        {{"export", "--db", "missing.sqlite"}, "(packlog export --help lists its options)"},
        {{"export", "--db", "x.sqlite", "--from", "2026-12-18T00:00:00Z", "--to", "2026-12-17T00:00:00Z", "--csv", "-"},
         "--from '2026-12-18T00:00:00Z' is later than --to '2026-12-17T00:00:00Z' (packlog export --help"},
    };
    // Both files must exist before the loop, because cases above name them. A plain file called
    // not-a-folder makes the path not-a-folder/x.sqlite impossible to open. Each temporary stream
    // is closed at the end of its statement, so the text is on disk before any child starts.
    std::ofstream(folder / "not-a-folder") << "a plain file";
    std::ofstream(folder / "not-a-database.txt") << "words, not a database, more than a hundred bytes of them, so "
                                                    "that SQLite reads a header and finds it is not its own";
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        const Finished finished = runToEnd(arguments, folder.string());
        // exitCode is an optional, so a run that was killed or timed out holds nothing and fails
        // here as well, rather than passing for some status.
        EXPECT_EQ(finished.exitCode, 2);
        EXPECT_NE(finished.err.find(message), std::string::npos) << finished.err;
        // The first newline must also be the last character: for a message of 40 characters in
        // all, it has to be at index 39. A second line would put the first newline earlier, and a
        // missing one would give npos.
        EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << "one line: " << finished.err;
    }
}

// Rows of a CSV file, split at commas, the header first.
std::vector<std::vector<std::string>> csvRows(const std::filesystem::path& file)
{
    // Splits at every comma and knows no quoting, which is enough for the names and numbers the
    // export test compares. Empty fields are kept, so column positions stay fixed: "a,,b" gives
    // "a", "" and "b".
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed. Without this, the last field of a line ended by CR
        // LF would keep the carriage return and compare unequal.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t comma = line.find(','); ; comma = line.find(',', start)) {
            // After the last comma, find gives npos and comma - start is a huge length, which
            // substr cuts to the end of the line. For "1,25" the first pass takes "1" and sets
            // start to 2, and the second takes "25" and leaves the loop.
            fields.push_back(line.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
        rows.push_back(fields);
    }
    return rows;
}

// Runs the whole path from wire to file: faulty answers on the bus, packlog storing what it
// accepts, a clean stop, then a second run that exports the database. Any damaged answer that was
// stored, or stored under another unit, shows as a row that differs from its unit's fixed values.
TEST_F(Program, theExportHoldsWhatTheModulesSaidUnderTheirOwnUnitsEvenWithFaultsOnTheWire)
{
    Module first = moduleFor(1);
    first.faults = {{packsim::FaultKind::Corrupt, 1.0, 3}, {packsim::FaultKind::Duplicate, 1.0, 4}};
    startBus({first, moduleFor(2)});
    // Every answer stored, so that the short run has rows enough.
    auto packlog = startPacklog({"--units", "1-3", "--db", "bank.sqlite", "--store-every", "0"});
    // Waits on counters rather than for a fixed time. Twenty answers from each unit leave rows
    // enough for the checks below, and crc_error shows that corrupted answers really arrived
    // before the run is stopped.
    ASSERT_TRUE(unitsWhen([](const json& all) {
        return all[0]["answered"] >= 20 && all[1]["answered"] >= 20 && all[0]["crc_error"] >= 2;
    })) << packlog->errors();
    // The export is a process of its own, so it is started only after wait has seen this one end
    // with status 0.
    packlog->signal(SIGINT);
    ASSERT_EQ(packlog->wait(), 0) << packlog->errors();

    const Finished exported = runToEnd({"export", "--db", "bank.sqlite", "--csv", "bank.csv"}, folder.string());
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto rows = csvRows(folder / "bank.csv");
    // The header and at least five rows. This also protects the access to rows[0] below.
    ASSERT_GE(rows.size(), 6u);
    EXPECT_EQ(rows[0], (std::vector<std::string> {"time", "unit", "voltage_v", "current_a", "power_w", "soc_pct",
                                                  "capacity_ah", "max_capacity_ah", "cell_temp_c", "pcb_temp_c",
                                                  "cell1_mv", "cell2_mv", "cell3_mv", "cell4_mv", "cell5_mv",
                                                  "cell6_mv", "cell7_mv"}));
    // Columns 2 to 9 of each unit's rows, as the module's words give them (power: 25.928 V
    // times the current, in whole watts, signed like the current).
    const std::map<std::string, std::vector<std::string>> values {
        {"1", {"25.9", "-12.3", "-319", "50", "50", "100", "19.4", "22.5"}},
        {"2", {"25.9", "4.6", "119", "50", "50", "100", "20.4", "23.1"}},
    };
    std::map<std::string, int> rowsPerUnit;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Both checks are ASSERTs because the lines below rely on them: the slices need all 17
        // columns, and at throws for a unit that is not in the map. Unit 3 is polled but has no
        // module, so a row for it fails here.
        ASSERT_EQ(row.size(), 17u);
        ASSERT_EQ(values.count(row[1]), 1u) << "a row for unit " << row[1];
        ++rowsPerUnit[row[1]];
        // Columns 2 up to, but not including, 10. For unit 1, 25.928 V times 12.3 A is 318.9, so
        // -319 W; for unit 2, 25.928 times 4.6 is 119.3, so 119 W. The last two values are the
        // higher cell and board sensors: 19.4 and 22.5 for unit 1, 20.4 and 23.1 for unit 2.
        EXPECT_EQ(std::vector<std::string>(row.begin() + 2, row.begin() + 10), values.at(row[1])) << "row " << i;
        // The cells come after the first measurement of a sweep, so the first row may lack them.
        if (!row[10].empty()) {
            EXPECT_EQ(std::vector<std::string>(row.begin() + 10, row.end()),
                      (std::vector<std::string> {"3701", "3702", "3703", "3704", "3705", "3706", "3707"}));
        }
    }
    // Counted for each unit, because the total alone would also be reached if one unit supplied
    // nearly all the rows.
    EXPECT_GE(rowsPerUnit["1"], 5);
    EXPECT_GE(rowsPerUnit["2"], 5);
}

// What packlog prints on standard output for these arguments (stderr dropped), and its exit status.
std::pair<std::string, int> printedBy(const std::string& arguments)
{
    // The command goes through a shell, so arguments is split at spaces and anything special in it
    // would need quoting.
    const std::string command = std::string(PACKLOG_PROGRAM) + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    std::string text;
    char chunk[4096];
    // fread gives 0 only at the end of the output or on an error, so text is complete before
    // pclose waits for the child. Short reads are appended at their real length.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not an exit code. A program ended by a signal has no exit code
    // and gives -1, which matches none of the expected statuses.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Program, helpAndVersionExitZero)
{
    EXPECT_EQ(runToEnd({"--help"}).exitCode, 0);
    EXPECT_EQ(runToEnd({"--version"}).exitCode, 0);
}

// The man page is made from --version and --help-all (help2man), so they must say what a reader
// of the page needs: the version, where the page is, and every option, export's included.
TEST_F(Program, helpTextsCarryTheVersionThePageAndEveryOptionForTheManPage)
{
    // Compares the whole output, so a further line or a missing newline fails, not only a wrong
    // version.
    EXPECT_EQ(printedBy("--version"), std::make_pair(std::string("packlog ") + ZELK_PROJECT_VERSION + "\n", 0));
    const auto [help, helpStatus] = printedBy("--help");
    EXPECT_EQ(helpStatus, 0);
    EXPECT_NE(help.find("http://127.0.0.1:8485/"), std::string::npos) << help;
    const auto [all, allStatus] = printedBy("--help-all");
    EXPECT_EQ(allStatus, 0);
    for (const char* text : {"http://127.0.0.1:8485/", "--keep-minute-days", "--mqtt", "--offline-s", "--version",
                             "Exit status", "export", "--resolution", "--csv"})
        EXPECT_NE(all.find(text), std::string::npos) << text;
}

// Follows known values to both places where they are served, /api/units and /metrics, then checks
// that the store reports a commit and that SIGTERM ends the program in order.
TEST_F(Program, valuesServedAreWhatTheModulesSaidAndSigtermEndsWithZero)
{
    startBus({moduleFor(1), moduleFor(2)});
    // A long wait, so that a busy machine holding up the simulator makes no answer late.
    auto packlog = startPacklog({"--units", "1-3", "--detail-every", "2", "--timeout-ms", "500", "--commit-every", "0.5"});
    // Waits for a sensor value of both units, not just for their state: it stays null until the
    // answer that carries it has come. Unit 3 is asked for but has no module, so it is listed as a
    // third entry without being waited for.
    const auto units = unitsWhen([](const json& all) {
        return all.size() == 3 && !all[0]["ntc_cell_1"].is_null() && !all[1]["ntc_cell_1"].is_null();
    });
    ASSERT_TRUE(units) << packlog->errors();
    const json& first = (*units)[0];
    EXPECT_EQ(first["unit"], 1);
    EXPECT_EQ(first["state"], "online");
    EXPECT_EQ(first["battery_id"], "2001");
    // An exact comparison is right here: the text -12.3 parses to the same double as the literal,
    // so a value served with stray digits would fail.
    EXPECT_EQ(first["current_a"], -12.3);
    EXPECT_EQ(first["cell_temp_c"], 19.4);
    EXPECT_EQ(first["pcb_temp_c"], 22.5);
    EXPECT_EQ(first["voltage_v"], 25.9);
    EXPECT_EQ(first["soc_pct"], 50);
    EXPECT_EQ(first["cells_mv"], json({3701, 3702, 3703, 3704, 3705, 3706, 3707}));
    EXPECT_EQ(first["ntc_pcb_2"], 22.1);
    // No answer of unit 1 may have been counted as late, which is what the long time-out given
    // above is for.
    EXPECT_EQ(first["timeout"], 0);
    const json& second = (*units)[1];
    EXPECT_EQ(second["current_a"], 4.6);
    EXPECT_EQ(second["ntc_cell_1"], 20.4);
    // A polled unit that never answered is still listed, with its own state and null in place of
    // measurements, so readers cannot take it for a unit at zero volts.
    EXPECT_EQ((*units)[2]["state"], "not_present");
    EXPECT_TRUE((*units)[2]["voltage_v"].is_null());

    const auto metrics = get("/metrics");
    ASSERT_TRUE(metrics);
    // Each sample ends with its newline, so that 4.6 does not also match 4.65. The cell voltage is
    // given in volts here, 3.701 for the 3701 mV that /api/units shows.
    for (const char* sample : {"zelk_current_amperes{unit=\"1\"} -12.3\n", "zelk_current_amperes{unit=\"2\"} 4.6\n",
                               "zelk_temperature_celsius{unit=\"2\",sensor=\"ntc_pcb_2\"} 23.1\n",
                               "zelk_cell_voltage_volts{unit=\"2\",cell=\"1\"} 3.701\n"})
        EXPECT_NE(metrics->find(sample), std::string::npos) << sample;
    EXPECT_NE(metrics->find("zelk_sweep_duration_seconds "), std::string::npos);
    EXPECT_EQ(metrics->find("zelk_unit_up{unit=\"3\"}"), std::string::npos) << "a unit that never answered is no failure";
    // The database's health beside the bank's: up, and rows committed once the first commit
    // (every half second, as asked) is done.
    std::optional<std::string> committed = get("/metrics");
    // Asks again until the commit time appears, a request fails or the time runs out; the checks
    // after the loop tell these apart. The newline before the name ties the match to the start of
    // a line, so a comment line that mentions the metric does not count.
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         committed && committed->find("\nzelk_store_last_commit_timestamp_seconds ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline;
         committed = get("/metrics"))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(committed);
    EXPECT_NE(committed->find("\nzelk_store_last_commit_timestamp_seconds "), std::string::npos) << *committed;
    EXPECT_NE(committed->find("\nzelk_store_up 1\n"), std::string::npos) << *committed;
    EXPECT_EQ(committed->find("\nzelk_store_rows_written_total 0\n"), std::string::npos) << *committed;

    packlog->signal(SIGTERM);
    EXPECT_EQ(packlog->wait(), 0);
    // errorsAtEnd may be used only after wait has seen the end. The last line is printed just
    // before the exit, and errors could be read before it has arrived.
    EXPECT_NE(packlog->errorsAtEnd().find("packlog: stopped\n"), std::string::npos);
}

// The same process must live through losing its serial port and getting it back. The states are
// awaited one after the other, because each step only means something once the one before has been
// seen by packlog.
TEST_F(Program, aHangUpTakesEveryUnitOfflineAndTheReturnBringsThemBackWithoutARestart)
{
    startBus({moduleFor(1), moduleFor(2)});
    // One second without answers is enough to count as offline, which keeps the wait after the
    // hang-up short.
    auto packlog = startPacklog({"--units", "1-2", "--offline-s", "1"});
    const auto allIn = [](const char* state) {
        return [state](const json& all) {
            // The size is compared first, so the two entries are indexed only when they exist.
            return all.size() == 2 && all[0]["state"] == state && all[1]["state"] == state;
        };
    };
    ASSERT_TRUE(unitsWhen(allIn("online"))) << packlog->errors();
    bus.hangUp();
    ASSERT_TRUE(unitsWhen(allIn("offline"))) << packlog->errors();
    bus.restore();
    ASSERT_TRUE(unitsWhen(allIn("online"))) << packlog->errors();
    const std::string said = packlog->errors();
    const std::string lost = "packlog: port COM8 unusable (";
    ASSERT_NE(said.find(lost), std::string::npos) << said;
    // The second search starts one character after the first match, so npos means that the loss
    // was reported once, however many polls failed during the outage.
    EXPECT_EQ(said.find(lost, said.find(lost) + 1), std::string::npos) << "told once: " << said;
    EXPECT_NE(said.find("packlog: port COM8 is back: polling again\n"), std::string::npos) << said;
    packlog->signal(SIGINT);
    EXPECT_EQ(packlog->wait(), 0);
}

// The first program keeps its HTTP port until the end of the test, and the second is told to
// listen on that very port. It gets a different serial port, so that the HTTP address is the only
// thing the two compete for.
TEST_F(Program, anHttpPortInUseIsNamedAndTheExitIsTwo)
{
    startBus({moduleFor(1)});
    auto first = startPacklog({"--units", "1"});
    const Finished second = runToEnd({"--port", "COM9", "--http", "127.0.0.1:" + std::to_string(port)}, folder.string());
    EXPECT_EQ(second.exitCode, 2);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << second.err;
}

} // namespace
} // namespace zelk::packlog
