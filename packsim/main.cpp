// packsim: a simulated bus of ZELK 1.0 battery modules on a pseudo-terminal, for running and
// testing the monitor and the address tool without hardware.

#include "packsim/command_line.h"
#include "packsim/parse.h"
#include "packsim/simulated_bus.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitBadSetup = 2;
// How often the truth file is rewritten, in real seconds.
constexpr std::time_t kTruthEverySeconds = 5;

// One line about a module for the start-up listing: identifier, unit number and anything unusual.
std::string describe(const zelk::packsim::Module& module)
{
    std::string text = "  " + zelk::packsim::identifierText(module.identifier) + " ("
                       + std::to_string(module.identifier) + ")";
    text += module.unit == 0 ? ", not numbered" : ", unit " + std::to_string(module.unit);
    if (module.asleep)
        text += ", asleep";
    if (!module.load.live)
        text += ", values fixed";
    if (!module.faults.empty())
        text += ", " + std::to_string(module.faults.size()) + " fault(s)";
    return text;
}

// Replaces the truth file with text: written beside it, then renamed over it, so a reader never
// sees half a file. The error, naming the file and the system's reason; empty when written.
std::string writeTruth(const std::string& fileName, const std::string& text)
{
    const std::string partial = fileName + ".part";
    std::FILE* file = std::fopen(partial.c_str(), "w");
    if (!file)
        return "cannot write the truth file " + fileName + ": " + std::strerror(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !written) {
        std::remove(partial.c_str());
        return "cannot write the truth file " + fileName + ": " + std::strerror(written ? errno : writeErrno);
    }
    if (std::rename(partial.c_str(), fileName.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::remove(partial.c_str());
        return "cannot replace the truth file " + fileName + ": " + reason;
    }
    return {};
}

// Waits for a stop signal; with a truth file, rewrites it every few seconds meanwhile and once
// more at the end. A failed rewrite is told once, until one succeeds again.
void serveUntilStopped(const sigset_t& stopSignals, const zelk::packsim::SimulatedBus& bus,
                       const std::string& truthFile)
{
    if (truthFile.empty()) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        return;
    }
    std::string lastError;
    const timespec every {kTruthEverySeconds, 0};
    for (;;) {
        const bool stopping = sigtimedwait(&stopSignals, nullptr, &every) >= 0;
        const std::string error = writeTruth(truthFile, bus.bankTruth());
        if (!error.empty() && error != lastError)
            std::fprintf(stderr, "packsim: %s\n", zelk::packsim::printableText(error).c_str());
        lastError = error;
        if (stopping)
            return;
    }
}

// Blocks the stop signals in this thread before any other thread exists, so that every thread
// inherits the mask and the signals wait for sigwait() below instead of interrupting anyone.
sigset_t blockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Parses the command line and serves until a stop signal; the exit status.
int run(int argc, char* argv[])
{
    using namespace zelk::packsim;
    CommandLine commandLine;
    try {
        commandLine = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const SetupError& error) {
        std::cerr << "packsim: " << error.what() << "\nTry 'packsim --help'.\n";
        return kExitBadSetup;
    }
    if (commandLine.help) {
        std::cout << usageText();
        return 0;
    }
    if (commandLine.version) {
        std::cout << "packsim " << PACKSIM_VERSION << "\n";
        return 0;
    }

    for (const std::string& note : commandLine.notes)
        std::cerr << "packsim: " << note << "\n";
    const BusSetup& setup = commandLine.setup;
    const sigset_t stopSignals = blockStopSignals();
    // A log piped into a program that quits must not end the simulator before it unlinks.
    ::signal(SIGPIPE, SIG_IGN);
    BusOptions options;
    options.portName = setup.portName;
    options.settings = setup.settings;
    options.echo = setup.echo;
    if (setup.log) {
        options.log = [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    SimulatedBus bus(options);
    for (const Module& module : setup.modules)
        bus.addModule(module);
    bus.setBusFaults(setup.busFaults);
    try {
        bus.start();
    } catch (const SimulatorError& error) {
        std::cerr << "packsim: " << zelk::packsim::printableText(error.what()) << "\n";
        return kExitRefused;
    }

    std::printf("packsim: %s -> %s (%s)\n", setup.portName.c_str(), bus.devicePath().c_str(),
                bus.linkPath().c_str());
    std::printf("%zu module(s)%s\n", setup.modules.size(),
                setup.modules.empty() ? ": nothing will answer" : ":");
    for (const Module& module : setup.modules)
        std::printf("%s\n", describe(module).c_str());
    if (!setup.busFaults.empty())
        std::printf("%zu bus fault(s)\n", setup.busFaults.size());
    if (setup.echo)
        std::printf("Echo on: every byte written to the port comes back.\n");
    if (setup.settings.bank.kind == BankKind::House)
        std::printf("Live modules share one house load as a bank on one bus.\n");
    if (!setup.truthFile.empty()) {
        const std::string error = writeTruth(setup.truthFile, bus.bankTruth());
        if (!error.empty()) {
            std::cerr << "packsim: " << printableText(error) << "\n";
            bus.stop();
            return kExitRefused;
        }
        std::printf("The bank's truth is kept in %s.\n", setup.truthFile.c_str());
    }
    std::printf("Serving until Ctrl-C.\n");
    std::fflush(stdout);

    serveUntilStopped(stopSignals, bus, setup.truthFile);
    bus.stop();
    std::printf("packsim: stopped, %s unlinked.\n", setup.portName.c_str());
    return 0;
}
} // namespace

int main(int argc, char* argv[])
{
    // Whatever escapes the run ends the program with a message, never with an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "packsim: " << zelk::packsim::printableText(error.what()) << "\n";
    } catch (...) {
        std::cerr << "packsim: stopped by an unknown error\n";
    }
    return kExitRefused;
}
