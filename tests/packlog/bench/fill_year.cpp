// Fills a database with a simulated year of a bank through packlog's own AnswerStore, on a
// simulated clock and without a serial line, for scripts/bench-year.sh. Not a test.
//
// The answers are what modules on a solar-charged bank would say (a day's charge and a night's
// discharge, cells and temperatures following), encoded by the simulator's encoder with the
// protocol's layouts. Every unit gives a measurement and a cell answer at each step. The store
// builds its tiers from them as it does from a live bus: the newest answer of each store period
// in the raw tier, minimum, mean and maximum of every answer per minute and per quarter hour,
// pruned every simulated hour. What differs from a live bus, so that the fill stays quick:
//   - fewer answers: a step of 15 minutes while only quarter-hour rows remain (before 90 days),
//     of a minute while minute rows are kept, of the store period (10 s) in the last 7 days;
//     each aggregate row holds fewer answers, and every row a year at the defaults leaves is
//     there;
//   - before the last 7 days, whose raw answers the store prunes anyway, the store keeps one
//     raw answer an hour (a store period of an hour); the last 7 days go through a store opened
//     again with the defaults, as after a restart of packlog.

// Usage: packlog_fill_year DATABASE [days (365)] [units (16)]
// The year ends when the fill starts. Progress goes to stderr; the last line on stdout is
// "filled: N answers in S s".

#include "packlog/readings/time_text.h"
#include "packlog/store/answer_store.h"
#include "packsim/answers.h"
#include "packsim/module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace zelk::packlog;
namespace packsim = zelk::packsim;
using SteadyClock = std::chrono::steady_clock;

constexpr TimeMs kMinuteMs = 60'000;
constexpr TimeMs kHourMs = 60 * kMinuteMs;
// The store's defaults, which the steps follow.
constexpr TimeMs kStoreEveryMs = 10'000;
constexpr int kKeepRawDays = 7;
constexpr int kKeepMinuteDays = 90;
constexpr TimeMs kQuarterMs = 15 * kMinuteMs;
// The store period before the last raw days: their raw answers are pruned by the end.
constexpr TimeMs kEarlyStoreEveryMs = kHourMs;

// The step between answers at a given age: as fine as the tier that keeps that age needs.
TimeMs stepAt(TimeMs age)
{
    if (age < kKeepRawDays * kMsPerDay)
        return kStoreEveryMs;
    if (age < kKeepMinuteDays * kMsPerDay)
        return kMinuteMs;
    return kQuarterMs;
}

// How much simulated time the fill runs ahead of the writer at most: at the finest steps about
// 280,000 answers, well within what the store holds in memory.
constexpr TimeMs kFlushEveryMs = 24 * kHourMs;
constexpr double kPi = 3.14159265358979323846;

// Cheap, repeatable noise in [-1, 1].
double noise(std::uint64_t& state)
{
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

// One module of a solar-charged bank: charging by day (more in summer), a load by night.
struct SimulatedModule {
    packsim::Module module;
    std::uint64_t state;
    double soc = 60.0;

    explicit SimulatedModule(int unit) : state(static_cast<std::uint64_t>(unit) * 0x9E3779B97F4A7C15ULL)
    {
        module.identifier = static_cast<std::uint16_t>(4000 + unit);
        module.unit = static_cast<std::uint8_t>(unit);
        module.load.live = false;
    }

    void moveTo(TimeMs time, double stepSeconds)
    {
        const double dayShare = static_cast<double>(time % kMsPerDay) / static_cast<double>(kMsPerDay);
        const double yearShare = static_cast<double>(time % (365 * kMsPerDay)) / static_cast<double>(365 * kMsPerDay);
        const double sun = std::max(0.0, std::sin((dayShare - 0.25) * 2 * kPi)) * (0.6 + 0.4 * std::cos(yearShare * 2 * kPi));
        double current = sun * 30.0 - 8.0 + 2.0 * noise(state);
        if (soc >= 99.0 && current > 0)
            current = 0.3 * noise(state);
        if (soc <= 10.0 && current < 0)
            current = 0.0;
        packsim::Telemetry& t = module.telemetry;
        soc = std::clamp(soc + current * stepSeconds / 3600.0 / t.maxCapacity * 100.0, 5.0, 100.0);
        t.current = std::round(current * 10) / 10;
        packsim::setStateOfCharge(t, soc);
        const double cell = 3200.0 + 4.5 * soc + 8.0 * current;
        for (std::size_t i = 0; i < t.cellMillivolts.size(); ++i)
            t.cellMillivolts[i] = static_cast<std::uint16_t>(cell + 6.0 * noise(state));
        const double ambient = 15.0 + 10.0 * std::cos((yearShare - 0.55) * 2 * kPi) + 4.0 * std::sin((dayShare - 0.3) * 2 * kPi);
        packsim::setCellTemperature(t, std::round((ambient + std::abs(current) * 0.15) * 10) / 10);
        packsim::setPcbTemperature(t, std::round((ambient + 5.0 + std::abs(current) * 0.3) * 10) / 10);
    }

    CheckedAnswer answer(TimeMs time, Command command) const
    {
        const auto code = static_cast<std::uint8_t>(command);
        return *decodedAnswer(time, module.unit, command,
                              packsim::answerTelegram(module, code, *packsim::answerWords(code, module)));
    }
};

int fill(const std::string& path, int days, int units)
{
    const TimeMs end = nowMs();
    const TimeMs start = end - days * kMsPerDay;
    std::atomic<TimeMs> simulatedNow {start};
    StoreOptions options;
    options.clock = [&simulatedNow] { return simulatedNow.load(); };
    options.onError = [](const std::string& message) { std::fprintf(stderr, "fill: %s\n", message.c_str()); };
    options.onProgress = options.onError;

    std::vector<SimulatedModule> modules;
    for (int unit = 1; unit <= units; ++unit)
        modules.emplace_back(unit);

    const auto began = SteadyClock::now();
    auto shown = began;
    std::uint64_t answers = 0;
    // Answers from..to (exclusive) through a store opened with the given store period.
    const auto run = [&](TimeMs from, TimeMs to, TimeMs storeEveryMs) {
        StoreOptions runOptions = options;
        runOptions.storeEvery = std::chrono::milliseconds(storeEveryMs);
        AnswerStore store(path, runOptions);
        TimeMs nextFlush = from + kFlushEveryMs;
        for (TimeMs time = from; time < to;) {
            const TimeMs step = stepAt(end - time);
            for (SimulatedModule& module : modules) {
                module.moveTo(time, static_cast<double>(step) / 1000.0);
                // The units answer one after the other, as a sweep has them.
                const TimeMs at = time + module.module.unit * 40;
                store.append(module.answer(at, Command::Measurement));
                store.append(module.answer(at + 20, Command::CellVoltages));
                answers += 2;
            }
            time += step;
            simulatedNow = time;
            // The writer commits what ended (and prunes on its hourly schedule) as it goes;
            // waiting for it now and then keeps the fill from running ahead of the disk.
            if (time >= nextFlush) {
                store.flush();
                nextFlush += kFlushEveryMs;
                const auto now = SteadyClock::now();
                if (now - shown >= std::chrono::seconds(2)) {
                    shown = now;
                    std::fprintf(stderr, "fill: %s, %3.0f %% of %d days, %llu answers, %.0f s\n",
                                 isoTime(time).substr(0, 10).c_str(),
                                 100.0 * static_cast<double>(time - start) / static_cast<double>(end - start), days,
                                 static_cast<unsigned long long>(answers),
                                 std::chrono::duration<double>(now - began).count());
                }
            }
        }
        simulatedNow = to;
        store.flush();
        store.prune(to);
    };
    const TimeMs rawFrom = std::max(start, end - kKeepRawDays * kMsPerDay);
    if (rawFrom > start)
        run(start, rawFrom, kEarlyStoreEveryMs);
    run(rawFrom, end + 1, kStoreEveryMs);
    std::printf("filled: %llu answers in %.1f s\n", static_cast<unsigned long long>(answers),
                std::chrono::duration<double>(SteadyClock::now() - began).count());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: packlog_fill_year DATABASE [days (365)] [units (16)]\n");
        return 2;
    }
    try {
        return fill(argv[1], argc > 2 ? std::atoi(argv[2]) : 365, argc > 3 ? std::atoi(argv[3]) : 16);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fill: %s\n", error.what());
        return 1;
    }
}
