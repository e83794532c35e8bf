#include "platform/stop_signals.h"

#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <thread>

namespace zelk::platform {
namespace {

// Every signal whose default action ends the process without a core dump being its point, and
// that a program may catch: each of them ends the program as SIGTERM does, with its data
// written (SIGHUP only while no reload action is set). Faults (SIGSEGV, SIGBUS, ...), SIGQUIT
// and SIGABRT keep their core dumps; SIGPIPE is ignored instead.
constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,
#ifdef SIGSTKFLT
                                SIGSTKFLT,
#endif
};

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : kStopSignals)
        sigaddset(&set, number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        sigaddset(&set, number);
    return set;
}

std::string signalName(int number)
{
    if (number >= SIGRTMIN && number <= SIGRTMAX)
        return "SIGRTMIN+" + std::to_string(number - SIGRTMIN);
    if (const char* name = ::sigabbrev_np(number))
        return std::string("SIG") + name;
    return "signal " + std::to_string(number);
}

// How often the waiting thread looks whether the program is ending.
constexpr timespec kWaitSlice {0, 200'000'000};

} // namespace

struct StopSignals::System {
    sigset_t signals = stopSignalSet();
    std::atomic<bool> done {false};
    std::thread waiter;
};

StopSignals::StopSignals() : system_(std::make_unique<System>())
{
    ::signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &system_->signals, nullptr);
    system_->waiter = std::thread([this] {
        while (!system_->done) {
            const int number = sigtimedwait(&system_->signals, nullptr, &kWaitSlice);
            if (number == SIGHUP)
                reloadOrStop(signalName(number));
            else if (number > 0)
                stop(signalName(number));
        }
    });
}

StopSignals::~StopSignals()
{
    system_->done = true;
    system_->waiter.join();
}

} // namespace zelk::platform
