// packlog: polls the battery bank on one port, keeps every checked answer and serves what it
// knows over HTTP. Exit status 0 after Ctrl-C or SIGTERM, 2 for a bad command line or a
// database or address that cannot be used, 1 for anything unforeseen.

#include "packlog/http/server.h"
#include "packlog/mqtt/mqtt_publisher.h"
#include "packlog/mqtt/mqtt_settings.h"
#include "packlog/poller/poller.h"
#include "packlog/poller/unit_list.h"
#include "packlog/readings/time_text.h"
#include "packlog/store/answer_store.h"
#include "packlog/store/csv_export.h"
#include "packlog/store/history.h"
#include "packlog/web/web_routes.h"
#include "platform/serial_device.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#endif

namespace zelk::packlog {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

struct RunOptions {
    std::string port;
    std::string units = "1-16";
    std::uint32_t timeoutMs = 100;
    int detailEvery = 10;
    double staleSeconds = 10;
    HttpOptions http;
    std::string db = "packlog.sqlite";
    std::optional<int> keepDays;
    bool measurementsOnly = false;
    MqttOptions mqtt;
};

struct ExportOptions {
    std::string db;
    std::optional<int> unit;
    std::string from;
    std::string to;
    std::string csv;
};

// Every message is one line on stderr, so a service manager's log keeps them whole.
void say(const std::string& line)
{
    std::fprintf(stderr, "packlog: %s\n", line.c_str());
    std::fflush(stderr);
}

// Turns Ctrl-C and SIGTERM into a call of the stop action on an ordinary thread, so that nothing
// but the operating system's own bookkeeping happens at the moment the signal arrives. A signal
// that comes before the action is set is kept and acted on when it is.
class StopSignals {
public:
    // Sets what a stop signal does; runs it at once if one has come already.
    void onStop(std::function<void()> action)
    {
        std::unique_lock lock(mutex_);
        action_ = std::move(action);
        if (signalled_) {
            lock.unlock();
            action_();
        }
    }

private:
    void stop()
    {
        std::unique_lock lock(mutex_);
        signalled_ = true;
        if (action_) {
            lock.unlock();
            action_();
        }
    }

    std::mutex mutex_;
    std::function<void()> action_;
    bool signalled_ = false;

#ifdef _WIN32
public:
    StopSignals()
    {
        instance() = this;
        SetConsoleCtrlHandler(&StopSignals::console, TRUE);
    }
    ~StopSignals() { SetConsoleCtrlHandler(&StopSignals::console, FALSE); }

private:
    static StopSignals*& instance()
    {
        static StopSignals* current = nullptr;
        return current;
    }
    // Runs on a thread the console starts for the event, not in an interrupted one.
    static BOOL WINAPI console(DWORD)
    {
        instance()->stop();
        return TRUE;
    }
#else
public:
    // Must be made before any other thread starts, so that every thread blocks the signals and
    // only this one takes them.
    StopSignals()
    {
        // A browser or broker that drops its connection mid-write must cost that write an
        // error, not end the logger.
        signal(SIGPIPE, SIG_IGN);
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this] {
            const timespec slice {0, 200'000'000};
            while (!done_) {
                if (sigtimedwait(&signals_, nullptr, &slice) > 0)
                    stop();
            }
        });
    }
    ~StopSignals()
    {
        done_ = true;
        thread_.join();
    }

private:
    sigset_t signals_ {};
    std::atomic<bool> done_ {false};
    std::thread thread_;
#endif
};

std::string versionText()
{
    return std::string("packlog ") + PACKLOG_VERSION;
}

int runLogger(const RunOptions& options)
{
    PollerSettings settings;
    settings.portName = options.port;
    try {
        settings.units = parseUnitList(options.units);
    } catch (const UnitListError& error) {
        say(std::string("--units: ") + error.what());
        return kExitUsage;
    }
    settings.timeoutMs = options.timeoutMs;
    settings.staleMs = static_cast<std::uint32_t>(options.staleSeconds * 1000.0);
    settings.schedule.detailEvery = options.detailEvery;
    settings.schedule.measurementsOnly = options.measurementsOnly;

    HttpSettings http;
    try {
        http = httpSettingsFrom(options.http);
    } catch (const HttpError& error) {
        say(error.what());
        return kExitUsage;
    }

    std::optional<MqttSettings> mqttSettings;
    try {
        mqttSettings = mqttSettingsFrom(options.mqtt, [](std::string_view line) { say(std::string(line)); });
    } catch (const MqttSetupError& error) {
        say(error.what());
        return kExitUsage;
    }

    StopSignals signals; // before the store's and the server's threads start
    // The database first: a path that cannot be used is the user's to fix before anything runs.
    std::unique_ptr<AnswerStore> store;
    std::unique_ptr<HistoryReader> history;
    try {
        StoreOptions storeOptions;
        storeOptions.keepDays = options.keepDays;
        storeOptions.onError = say;
        store = std::make_unique<AnswerStore>(options.db, storeOptions);
        history = std::make_unique<HistoryReader>(options.db);
    } catch (const StoreError& error) {
        say(error.what());
        return kExitUsage;
    }

    const auto device = platform::makeSystemSerialDevice();
    std::unique_ptr<MqttPublisher> mqtt; // made once the poller is, ended before it
    PollerHooks hooks;
    hooks.message = say;
    hooks.answer = [&store](const CheckedAnswer& answer) { store->append(answer); };
    hooks.sweepDone = [&mqtt](const BankSnapshot& bank) {
        if (mqtt)
            mqtt->publishSweep(bank);
    };
    Poller poller(*device, settings, hooks);
    signals.onStop([&poller] { poller.stop(); });

    HttpServer server({[&poller] { return poller.snapshot(); },
                       [&history](const HistoryQuery& query) { return history->history(query); }, {}, say},
                      http);
    addWebRoutes(server.routes());
    try {
        const ListenAddress& address = http.address;
        const int port = server.listen(address);
        say(std::string(http.tls ? "serving https://" : "serving http://") + (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host)
            + ":" + std::to_string(port) + "/");
    } catch (const HttpError& error) {
        say(error.what());
        return kExitUsage;
    }
    if (mqttSettings) {
        try {
            mqtt = std::make_unique<MqttPublisher>(*mqttSettings, [](std::string_view line) { say(std::string(line)); },
                                                   [&poller] { return poller.snapshot(); });
        } catch (const MqttSetupError& error) {
            say(error.what());
            return kExitUsage;
        }
    }
    say("polling units " + options.units + " on " + options.port);
    poller.run();
    mqtt.reset();
    server.stop();
    try {
        store->flush();
    } catch (const StoreError& error) {
        say(std::string("answers not written: ") + error.what());
        return kExitFailure;
    }
    say("stopped");
    return 0;
}

// A moment named on the command line; false (and the option named) when it is none.
bool readMoment(const char* option, const std::string& text, std::optional<TimeMs>& moment)
{
    if (text.empty())
        return true;
    moment = parseTimeText(text);
    if (!moment)
        say(std::string(option) + " '" + text
            + "': expected ISO 8601 UTC (2026-12-17T06:00:00Z) or seconds since the epoch");
    return moment.has_value();
}

int runExport(const ExportOptions& options)
{
    ExportFilter filter;
    filter.unit = options.unit;
    if (!readMoment("--from", options.from, filter.from) || !readMoment("--to", options.to, filter.to))
        return kExitUsage;
    try {
        exportCsvFile(options.db, filter, options.csv, &std::cerr);
    } catch (const StoreError& error) {
        say(error.what());
        return kExitUsage;
    }
    return 0;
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
        ->check(CLI::Range(1, 10'000))
        ->option_text("MS");
    app.add_option("--detail-every", options.detailEvery,
                   "Counters, charge statistics and sensors every N sweeps (default 10)")
        ->check(CLI::Range(1, 1'000'000))
        ->option_text("N");
    app.add_option("--stale-s", options.staleSeconds,
                   "A unit without an answer for this long is stale (default 10)")
        ->check(CLI::Range(0.1, 86'400.0))
        ->option_text("S");
    addHttpOptions(app, options.http);
    app.add_option("--db", options.db, "The SQLite database the answers go to (default packlog.sqlite)")
        ->option_text("FILE");
    app.add_option("--keep-days", options.keepDays, "Delete answers older than N days (default: keep all)")
        ->check(CLI::Range(1, 100'000))
        ->option_text("N");
    app.add_flag("--measurements-only", options.measurementsOnly,
                 "Ask only for measurements (\"04\") after the identity: for timing the sweep");
    addMqttOptions(app, options.mqtt);

    ExportOptions exportOptions;
    CLI::App* exporter = app.add_subcommand("export", "Writes the stored measurements as CSV");
    exporter->add_option("--db", exportOptions.db, "The database packlog wrote")->required()->option_text("FILE");
    exporter->add_option("--unit", exportOptions.unit, "Only this unit")->check(CLI::Range(1, 16))->option_text("N");
    exporter->add_option("--from", exportOptions.from, "From this moment on (ISO 8601 UTC or epoch seconds)")
        ->option_text("T");
    exporter->add_option("--to", exportOptions.to, "Up to this moment")->option_text("T");
    exporter->add_option("--csv", exportOptions.csv, "The CSV file to write, - for standard output")
        ->required()
        ->option_text("OUT");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        say(std::string(error.what()) + " (packlog --help lists the options)");
        return kExitUsage;
    }
    if (exporter->parsed())
        return runExport(exportOptions);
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
