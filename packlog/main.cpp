// packlog: polls the battery bank on one port, keeps every checked answer and serves what it
// knows over HTTP. Exit status 0 after Ctrl-C or SIGTERM, 2 for a bad command line or a
// database or address that cannot be used, 1 for anything unforeseen.

#include "packlog/http/server.h"
#include "packlog/mqtt/mqtt_publisher.h"
#include "packlog/mqtt/mqtt_settings.h"
#include "packlog/poller/poller.h"
#include "packlog/poller/unit_list.h"
#include "packlog/web/web_routes.h"
#include "platform/serial_device.h"

#include <CLI/CLI.hpp>

#include <atomic>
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
    std::string http = "127.0.0.1:8485";
    bool measurementsOnly = false;
    MqttOptions mqtt;
};

// Every message is one line on stderr, so a service manager's log keeps them whole.
void say(const std::string& line)
{
    std::fprintf(stderr, "packlog: %s\n", line.c_str());
    std::fflush(stderr);
}

// Turns Ctrl-C and SIGTERM into a call of onStop on an ordinary thread, so that nothing but the
// operating system's own bookkeeping happens at the moment the signal arrives.
class StopSignals {
public:
#ifdef _WIN32
    explicit StopSignals(std::function<void()> onStop)
    {
        handler() = std::move(onStop);
        SetConsoleCtrlHandler(&StopSignals::console, TRUE);
    }
    ~StopSignals() { SetConsoleCtrlHandler(&StopSignals::console, FALSE); }

private:
    static std::function<void()>& handler()
    {
        static std::function<void()> onStop;
        return onStop;
    }
    // Runs on a thread the console starts for the event, not in an interrupted one.
    static BOOL WINAPI console(DWORD)
    {
        handler()();
        return TRUE;
    }
#else
    // Must be made before any other thread starts, so that every thread blocks the signals.
    explicit StopSignals(std::function<void()> onStop)
    {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this, onStop = std::move(onStop)] {
            const timespec slice {0, 200'000'000};
            while (!done_) {
                if (sigtimedwait(&signals_, nullptr, &slice) > 0) {
                    onStop();
                    return;
                }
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

    ListenAddress address;
    try {
        address = parseListenAddress(options.http);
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

    const auto device = platform::makeSystemSerialDevice();
    std::unique_ptr<MqttPublisher> mqtt; // made once the poller is, ended before it
    PollerHooks hooks;
    hooks.message = say;
    hooks.sweepDone = [&mqtt](const BankSnapshot& bank) {
        if (mqtt)
            mqtt->publishSweep(bank);
    };
    Poller poller(*device, settings, hooks);
    StopSignals signals([&poller] { poller.stop(); });

    HttpServer server({[&poller] { return poller.snapshot(); }, {}, {}});
    addWebRoutes(server.routes());
    try {
        const int port = server.listen(address);
        say("serving http://" + (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host)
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
    say("stopped");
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
    app.add_option("--http", options.http,
                   "Where to serve HTTP (default 127.0.0.1:8485, this machine only; port 0: any free)")
        ->option_text("ADDR:PORT");
    app.add_flag("--measurements-only", options.measurementsOnly,
                 "Ask only for measurements (\"04\") after the identity: for timing the sweep");
    addMqttOptions(app, options.mqtt);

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
