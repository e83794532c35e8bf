// packlog: polls the battery bank on one port, keeps every checked answer and serves what it
// knows over HTTP; SIGHUP reads the --web-config file again. Exit status 0 after a stop signal
// (Ctrl-C, SIGTERM, SIGUSR1, ...), 2 for a bad command line or a database, lock or address that
// cannot be used, 1 when the database is lost while running, when a stop signal ends an export before its end, and for anything unforeseen.

#include "packlog/http/server.h"
#include "packlog/insight/transitions.h"
#include "packlog/mqtt/mqtt_publisher.h"
#include "packlog/mqtt/mqtt_settings.h"
#include "packlog/poller/poller.h"
#include "packlog/poller/unit_list.h"
#include "packlog/present/exposition.h"
#include "packlog/readings/time_text.h"
#include "packlog/store/answer_store.h"
#include "packlog/store/bank_journal.h"
#include "packlog/store/csv_export.h"
#include "packlog/store/history.h"
#include "packlog/web/web_routes.h"
#include "platform/pid_lock.h"
#include "platform/port_names.h"
#include "platform/printable_text.h"
#include "platform/serial_device.h"
#include "platform/stop_signals.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace zelk::packlog {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// Energy totals go to the database just after each commit of the answers (once a minute at the
// defaults; the disk then writes both together), at least this often while the answers are not
// committed, and at the stop: a killed packlog loses at most a commit period of them.
constexpr auto kEnergySaveLongest = std::chrono::minutes(2);

constexpr const char* kHelpHint = " (packlog --help lists the options)";
constexpr const char* kExportHelpHint = " (packlog export --help lists its options)";

// How the answers are stored: how often, how often committed, how long each tier is kept.
struct StoreTiming {
    double storeEverySeconds = 10;
    double commitEverySeconds = 60;
    int keepRawDays = 7;
    int keepMinuteDays = 90;
    std::optional<int> keepDays;
};

struct RunOptions {
    std::string port;
    std::string units = "1-16";
    std::uint32_t timeoutMs = 100;
    int detailEvery = 10;
    double offlineSeconds = 30;
    std::optional<double> staleSeconds; // the name --offline-s had before
    HttpOptions http;
    std::string db = "packlog.sqlite";
    StoreTiming store;
    bool measurementsOnly = false;
    MqttOptions mqtt;
};

struct ExportOptions {
    std::string db;
    std::optional<int> unit;
    std::string from;
    std::string to;
    std::string csv;
    std::string resolution;
};

// A start that cannot go on, found by main's own checks: the message says what to fix; the exit
// status is 2. The libraries' refusals at start are std::runtime_errors too, so one catch takes
// every failed start.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every message is one line on stderr, so a service manager's log keeps them whole; whatever it
// quotes from the command line or a file is escaped, so it can never drive the terminal.
void say(const std::string& line)
{
    std::fprintf(stderr, "packlog: %s\n", platform::printableText(line).c_str());
    std::fflush(stderr);
}

std::string versionText()
{
    return std::string("packlog ") + PACKLOG_VERSION;
}


// A number from low to high, as the option's text: "not a number" for words, "not a whole
// number" where only whole ones make sense, the range as the user would write it.
CLI::Validator numberFrom(double low, double high, bool whole)
{
    const std::string range = numberText(low) + " to " + numberText(high);
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (error == std::errc::result_out_of_range)
                return "'" + text + "' is not in range " + range;
            if (error != std::errc() || stop != end || !std::isfinite(value))
                return "'" + text + "' is not a number";
            // Digits alone for a whole number: "2.5" and "1e3" would not be read as one.
            if (whole && text.find_first_not_of("-0123456789") != std::string::npos)
                return "'" + text + "' is not a whole number";
            if (value < low || value > high)
                return "'" + text + "' is not in range " + range;
            return {};
        },
        range);
}

// The poller's settings from the options; SetupError naming the option that cannot be used.
PollerSettings pollerSettingsFrom(const RunOptions& options)
{
    if (!platform::comPortNumber(options.port))
        throw SetupError("--port '" + options.port + "': not a port name the programs offer (COM1 to COM99)");
    PollerSettings settings;
    settings.portName = options.port;
    try {
        settings.units = parseUnitList(options.units);
    } catch (const UnitListError& error) {
        throw SetupError(std::string("--units: ") + error.what());
    }
    settings.timeoutMs = options.timeoutMs;
    settings.offlineMs = static_cast<std::uint32_t>(std::lround(options.offlineSeconds * 1000.0));
    settings.schedule.detailEvery = options.detailEvery;
    settings.schedule.measurementsOnly = options.measurementsOnly;
    return settings;
}

// The database, its reader and its journal, once open; read by the server's threads from the
// start, so they are published only when whole.
class OpenDatabase {
public:
    void open(std::unique_ptr<AnswerStore> store, std::unique_ptr<HistoryReader> history,
              std::unique_ptr<BankJournal> journal)
    {
        store_ = std::move(store);
        history_ = std::move(history);
        journal_ = std::move(journal);
        ready_ = true;
    }
    // Whether open() has been called; the server answers 503 for the database's routes until then.
    bool isOpen() const { return ready_; }
    AnswerStore* store() const { return ready_ ? store_.get() : nullptr; }
    BankJournal* journal() const { return ready_ ? journal_.get() : nullptr; }
    std::vector<Event> events(const EventQuery& query) const
    {
        if (!ready_)
            throw StoreError("the database is not open yet");
        return journal_->events(query);
    }
    HistorySeries history(const HistoryQuery& query) const
    {
        if (!ready_)
            throw StoreError("the database is not open yet");
        return history_->history(query);
    }
    AnswerStore::Counts counts() const
    {
        AnswerStore::Counts counts;
        counts.up = false;
        return ready_ ? store_->counts() : counts;
    }

private:
    std::unique_ptr<AnswerStore> store_;
    std::unique_ptr<HistoryReader> history_;
    std::unique_ptr<BankJournal> journal_;
    std::atomic<bool> ready_ {false};
};

std::string shownAddress(const HttpSettings& http, int port)
{
    const ListenAddress& address = http.address;
    const bool v6 = address.host.find(':') != std::string::npos;
    return std::string(http.tls ? "https://" : "http://") + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port) + "/";
}

// The running logger, its parts made in the order a start must take: every option checked,
// then the HTTP address (the one thing another program may hold that costs nothing to give
// back), the lock, the database and MQTT. A start refused before the database leaves nothing
// behind; one refused at the database or MQTT removes the lock file it made.
class Logger {
public:
    // Any std::runtime_error here is a start that cannot go on; its message says why.
    explicit Logger(const RunOptions& options)
        : options_(options),
          settings_(pollerSettingsFrom(options)),
          http_(httpSettingsFrom(options.http)),
          mqttSettings_(mqttSettingsFrom(options.mqtt, [](std::string_view line) { say(std::string(line)); })),
          dbPath_(checkedDatabasePath(options.db)),
          device_(platform::makeSystemSerialDevice()),
          poller_(*device_, settings_, pollerHooks()),
          server_({[this] { return poller_.snapshot(); },
                   [this](const HistoryQuery& query) { return database_.history(query); },
                   {},
                   [this] { return database_.counts(); },
                   [this] { return mqttSettings_ ? mqttMetricsText(mqttStatistics_) : std::string(); },
                   say,
                   [this](const EventQuery& query) { return database_.events(query); },
                   [this] { return database_.isOpen(); }},
                  http_)
    {
        signals_.onStop([this](const std::string& signal) {
            say("stopping on " + signal);
            poller_.stop();
        });
        for (const std::string& warning : http_.warnings)
            say(warning);
        addWebRoutes(server_.routes());
        const int port = server_.listen(http_.address);
        lock_.emplace(dbPath_ + ".lock");
        if (const auto& refusal = lock_->refusal()) {
            if (refusal->holder)
                throw SetupError("Database \"" + dbPath_ + "\" is in use by another packlog, process " +
                                 std::to_string(*refusal->holder) + " (" + refusal->reason + ")");
            throw SetupError("Database \"" + dbPath_ + "\": cannot open: " + refusal->reason);
        }
        try {
            auto store = std::make_unique<AnswerStore>(dbPath_, storeOptions()); // creates the file the reader opens
            auto journal = std::make_unique<BankJournal>(dbPath_, journalOptions()); // beside the store's layout
            const JournalStart& start = journal->start();
            poller_.restore(start.members, start.energy);
            flags_.restore(start.latestFlagEvents);
            const HistoryOptions history {.storeEveryMs = std::llround(options_.store.storeEverySeconds * 1000),
                                          .offlineMs = std::llround(options_.offlineSeconds * 1000)};
            database_.open(std::move(store), std::make_unique<HistoryReader>(dbPath_, history), std::move(journal));
            if (mqttSettings_) {
                mqttSettings_->softwareVersion = PACKLOG_VERSION;
                mqttSettings_->pageUrl = pageUrlFor(http_.address.host, port, http_.tls.has_value(), http_.hostNames);
                mqtt_ = std::make_unique<MqttPublisher>(*mqttSettings_,
                                                        [](std::string_view line) { say(std::string(line)); },
                                                        [this] { return poller_.snapshot(); }, &mqttStatistics_);
            }
        } catch (...) {
            lock_->abandon();
            throw;
        }
        // Set once nothing here can throw (the destructor takes it back), before "serving" is said.
        signals_.onReload([this] { readWebConfigAgain(); });
        say("serving " + shownAddress(http_, port));
    }

    ~Logger() { signals_.onReload({}); } // waits for a reload under way

    // Polls until a stop signal or the database's loss; the exit status.
    int run()
    {
        say("polling units " + options_.units + " on " + options_.port);
        poller_.run();
        mqtt_.reset();
        server_.stop();
        saveEnergy(poller_.snapshot());
        try {
            database_.journal()->flush();
        } catch (const StoreError& error) {
            say(std::string("events and energy totals not written: ") + error.what());
            return kExitFailure;
        }
        try {
            database_.store()->flush();
        } catch (const StoreError& error) {
            say(std::string("answers not written: ") + error.what());
            return kExitFailure;
        }
        if (databaseLost_)
            return kExitFailure;
        say("stopped");
        return 0;
    }

private:
    // SIGHUP: the web configuration file read again, off the signal handler; a file that cannot
    // be used leaves the settings as they were.
    void readWebConfigAgain()
    {
        if (options_.http.webConfig.empty()) {
            say("SIGHUP: there is no --web-config to read again");
            return;
        }
        try {
            const HttpSettings fresh = httpSettingsFrom(options_.http);
            for (const std::string& warning : fresh.warnings)
                say(warning);
            server_.reconfigure(fresh);
        } catch (const HttpError& error) {
            say(std::string(error.what()) + "; the previous web configuration stays");
        }
    }

    static std::string checkedDatabasePath(const std::string& path)
    {
        AnswerStore::checkPath(path);
        return path;
    }

    PollerHooks pollerHooks()
    {
        PollerHooks hooks;
        hooks.message = say;
        hooks.answer = [this](const CheckedAnswer& answer) {
            database_.store()->append(answer);
            if (const auto* measurement = std::get_if<Measurement>(&answer.values))
                record(flags_.take(answer.time, answer.unit, static_cast<std::uint32_t>(measurement->warning_flag),
                                   static_cast<std::uint32_t>(measurement->error_flag)));
        };
        hooks.stateChanged = [this](int unit, UnitState from, UnitState to, TimeMs at) {
            if (from == UnitState::NotPresent)
                database_.journal()->addMember(unit);
            record({stateEvent(at, unit, to)});
        };
        hooks.sweepDone = [this](const BankSnapshot& bank) {
            if (mqtt_)
                mqtt_->publishSweep(bank);
            if (energySaveDue_.exchange(false) || std::chrono::steady_clock::now() - energySavedAt_ >= kEnergySaveLongest)
                saveEnergy(bank);
        };
        return hooks;
    }

    // Stores the events at once; a raised or cleared warning or error is told on stderr too
    // (the link states have the poller's own lines).
    void record(const std::vector<Event>& events)
    {
        for (const Event& event : events) {
            if (event.kind != EventKind::State)
                say(eventLine(event));
        }
        database_.journal()->record(events);
    }

    // Queues the energy totals that changed since they were last saved; on the poller's thread.
    void saveEnergy(const BankSnapshot& bank)
    {
        energySavedAt_ = std::chrono::steady_clock::now();
        std::map<int, EnergyTotals> changed;
        for (const UnitSnapshot& unit : bank.units) {
            const EnergyTotals totals {unit.energy_charged_j, unit.energy_discharged_j};
            EnergyTotals& saved = energySaved_[unit.unit];
            if (totals.charged_j != saved.charged_j || totals.discharged_j != saved.discharged_j)
                changed[unit.unit] = saved = totals;
        }
        if (!changed.empty())
            database_.journal()->saveEnergy(changed, bank.taken);
    }

    JournalOptions journalOptions()
    {
        JournalOptions journal;
        journal.keepDays = options_.store.keepDays;
        journal.onError = say;
        journal.pruneClock = &pruneClock_;
        return journal;
    }

    StoreOptions storeOptions()
    {
        StoreOptions store;
        const auto milliseconds = [](double seconds) { return std::chrono::milliseconds(std::llround(seconds * 1000)); };
        store.storeEvery = milliseconds(options_.store.storeEverySeconds);
        store.commitPeriod = milliseconds(options_.store.commitEverySeconds);
        store.keepRawDays = options_.store.keepRawDays;
        store.keepMinuteDays = options_.store.keepMinuteDays;
        store.keepDays = options_.store.keepDays;
        store.onProgress = say;
        store.onError = say;
        store.pruneClock = &pruneClock_;
        store.onCommitted = [this] { energySaveDue_ = true; };
        store.onFileLost = [this](const std::string& message) {
            say(message + "; packlog ends so that it can be started on a fresh file");
            databaseLost_ = true;
            poller_.stop();
        };
        return store;
    }

    const RunOptions& options_;
    PollerSettings settings_;
    HttpSettings http_;
    std::optional<MqttSettings> mqttSettings_;
    std::string dbPath_;
    platform::StopSignals signals_; // before any thread of the parts below starts
    // Set by the store's writer thread, so made before the store and ended after it.
    std::atomic<bool> databaseLost_ {false};
    std::atomic<bool> energySaveDue_ {false}; // a commit of the answers just ended
    PruneClock pruneClock_ {PruneClock::systemClocks(), say}; // the store's and the journal's
    OpenDatabase database_;
    std::unique_ptr<platform::SerialDevice> device_;
    Poller poller_;
    MqttStatistics mqttStatistics_; // read by /metrics, so it outlives the publisher
    HttpServer server_;
    std::optional<platform::PidLock> lock_;
    std::unique_ptr<MqttPublisher> mqtt_; // made once the store is, ended before the poller
    // The poller thread's own: the flag words last seen, and the energy totals last saved.
    FlagWatcher flags_;
    std::map<int, EnergyTotals> energySaved_;
    std::chrono::steady_clock::time_point energySavedAt_ = std::chrono::steady_clock::now();
};

int runLogger(const RunOptions& options)
{
    std::unique_ptr<Logger> logger;
    try {
        logger = std::make_unique<Logger>(options);
    } catch (const std::runtime_error& error) {
        say(error.what());
        return kExitUsage;
    }
    return logger->run();
}

// A moment named on the command line; SetupError naming the option when it is none.
std::optional<TimeMs> readMoment(const char* option, const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    const auto moment = parseTimeText(text);
    if (!moment)
        throw SetupError(std::string(option) + " '" + text +
                         "': expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch");
    return moment;
}

// The names export's --resolution takes: the tiers'.
std::vector<std::string> resolutionNames()
{
    std::vector<std::string> names;
    for (const Tier& tier : tiers())
        names.emplace_back(tier.name);
    return names;
}

// A stop request that came during an export: which signal, once one came.
class ExportStop {
public:
    void request(const std::string& signalName)
    {
        std::lock_guard lock(mutex_);
        signalName_ = signalName;
        requested_ = true;
    }
    const std::atomic<bool>& requested() const { return requested_; }
    std::string signalName() const
    {
        std::lock_guard lock(mutex_);
        return signalName_;
    }

private:
    std::atomic<bool> requested_ {false};
    mutable std::mutex mutex_;
    std::string signalName_;
};

// What an export stopped by signalName left: the file named by --csv as it was, or part of the
// CSV on standard output.
std::string stoppedExportText(const std::string& signalName, const std::string& csv)
{
    const bool standardOutput = csv == kStandardOutput || csv == "/dev/stdout";
    return "export stopped on " + signalName + ": " +
           (standardOutput ? std::string("standard output got only part of the CSV")
                           : "\"" + csv + "\" was not written (an existing file was left as it was)");
}

int runExport(const ExportOptions& options)
{
    // Ctrl-C and SIGTERM end the export at SQLite's next check rather than at once, so that the
    // half-written part file is removed on the way out.
    ExportStop stop;
    platform::StopSignals signals;
    signals.onStop([&stop](const std::string& signalName) { stop.request(signalName); });
#ifdef SIGPIPE
    // A reader of standard output that goes away (`| head`) ends the export quietly, as it would
    // any other filter, rather than with an error about a broken pipe.
    std::signal(SIGPIPE, SIG_DFL);
#endif
    try {
        ExportFilter filter;
        filter.unit = options.unit;
        filter.from = readMoment("--from", options.from);
        filter.to = readMoment("--to", options.to);
        if (!options.resolution.empty())
            filter.resolution = resolutionNamed(options.resolution);
        if (filter.from && filter.to && *filter.from > *filter.to)
            throw SetupError("--from '" + options.from + "' is later than --to '" + options.to + "'");
        exportCsvFile(options.db, filter, options.csv, &std::cerr, &stop.requested());
    } catch (const SetupError& error) {
        say(error.what() + std::string(kExportHelpHint));
        return kExitUsage;
    } catch (const RunTimeError& error) {
        if (stop.requested()) {
            say(stoppedExportText(stop.signalName(), options.csv));
            return kExitFailure;
        }
        say(error.what());
        return kExitUsage;
    }
    return 0;
}

void addStoreOptions(CLI::App& app, StoreTiming& store)
{
    app.add_option("--store-every", store.storeEverySeconds,
                   "Store each unit's newest answer of every S seconds; min, mean and max of all answers go to the "
                   "1-minute and 15-minute tiers (default 10; 0: every answer)")
        ->check(numberFrom(0, 3600, false))
        ->option_text("S");
    app.add_option("--commit-every", store.commitEverySeconds,
                   "Commit to the database every S seconds; a crash or power cut loses at most about that much "
                   "(default 60)")
        ->check(numberFrom(0.1, 60, false))
        ->option_text("S");
    app.add_option("--keep-raw-days", store.keepRawDays, "Keep the stored answers N days (default 7)")
        ->check(numberFrom(1, 100'000, true))
        ->option_text("N");
    app.add_option("--keep-minute-days", store.keepMinuteDays,
                   "Keep the 1-minute min/mean/max N days (default 90)")
        ->check(numberFrom(1, 100'000, true))
        ->option_text("N");
    app.add_option("--keep-days", store.keepDays,
                   "Keep the 15-minute min/mean/max N days, and nothing older in any tier (default: for ever)")
        ->check(numberFrom(1, 100'000, true))
        ->option_text("N");
}

int run(int argc, char** argv)
{
    CLI::App app {"Polls the ZELK 1.0 battery bank on one serial port, checks and keeps every answer, "
                  "and serves the bank's state over HTTP (/metrics, /api/units, /api/history).",
                  "packlog"};
    app.set_version_flag("--version", versionText());
    RunOptions options;
    app.add_option("--port", options.port, "Serial port: COM1 ... COM99, resolved as the windows do")
        ->option_text("NAME");
    app.add_option("--units", options.units, "Units to poll, as 1-16 or 1,3,5 (default 1-16)")
        ->option_text("LIST");
    app.add_option("--timeout-ms", options.timeoutMs,
                   "How long a request waits for its answer (default 100)")
        ->check(numberFrom(1, 10'000, true))
        ->option_text("MS");
    app.add_option("--detail-every", options.detailEvery,
                   "Counters, charge statistics and sensors every N sweeps (default 10)")
        ->check(numberFrom(1, 1'000'000, true))
        ->option_text("N");
    app.add_option("--offline-s", options.offlineSeconds,
                   "A unit without a good measurement answer for this long is offline; it is stale from "
                   "its first missed sweep (default 30)")
        ->check(numberFrom(0.1, 86'400.0, false))
        ->option_text("S");
    app.add_option("--stale-s", options.staleSeconds, "Replaced by --offline-s, read as it")
        ->check(numberFrom(0.1, 86'400.0, false))
        ->option_text("S");
    addHttpOptions(app, options.http);
    app.add_option("--db", options.db,
                   "The SQLite database the answers go to (default packlog.sqlite); held locked with FILE.lock")
        ->option_text("FILE");
    addStoreOptions(app, options.store);
    app.add_flag("--measurements-only", options.measurementsOnly,
                 "Ask only for measurements (\"04\") after the identity: for timing the sweep");
    addMqttOptions(app, options.mqtt);

    ExportOptions exportOptions;
    CLI::App* exporter = app.add_subcommand("export", "Writes the stored measurements as CSV (export --help: its options)");
    exporter->add_option("--db", exportOptions.db, "The database packlog wrote")->required()->option_text("FILE");
    exporter->add_option("--unit", exportOptions.unit, "Only this unit")->check(numberFrom(kFirstUnit, kLastUnit, true))->option_text("N");
    exporter->add_option("--from", exportOptions.from, "From this moment on (ISO 8601 UTC or epoch seconds)")
        ->option_text("T");
    exporter->add_option("--to", exportOptions.to, "Up to this moment")->option_text("T");
    exporter->add_option("--resolution", exportOptions.resolution,
                         "raw (every stored answer), 1m or 15m (minimum, mean and maximum of each value); "
                         "default raw, or the finest that holds the range")
        ->check(CLI::IsMember(resolutionNames()))
        ->option_text("TIER");
    exporter->add_option("--csv", exportOptions.csv,
                         "The CSV file to write, - or /dev/stdout for standard output; never the database, "
                         "a device or a pipe")
        ->required()
        ->option_text("OUT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        say(error.what() + std::string(exporter->parsed() ? kExportHelpHint : kHelpHint));
        return kExitUsage;
    }
    if (exporter->parsed())
        return runExport(exportOptions);
    if (options.staleSeconds) {
        if (app.count("--offline-s") > 0) {
            say("--stale-s and --offline-s name the same setting: give only --offline-s" + std::string(kHelpHint));
            return kExitUsage;
        }
        say("--stale-s is replaced by --offline-s: read as --offline-s " + numberText(*options.staleSeconds));
        options.offlineSeconds = *options.staleSeconds;
    }
    if (options.port.empty()) {
        say("--port is required: the serial port the bank is on, such as --port COM1");
        return kExitUsage;
    }
    return runLogger(options);
}

} // namespace
} // namespace zelk::packlog

int main(int argc, char** argv)
{
    try {
        return zelk::packlog::run(argc, argv);
    } catch (const std::exception& error) {
        zelk::packlog::say(std::string("unexpected error: ") + error.what());
    } catch (...) {
        zelk::packlog::say("unexpected error");
    }
    return zelk::packlog::kExitFailure;
}
