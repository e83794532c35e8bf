// Not a test: how closely the simulator's answer bytes keep to 19200 baud on a real
// pseudo-terminal, measured where a program reads. A long answer (over 600 bytes) is asked for
// again and again; the time from its first byte waiting in the port to its last is set against
// the wire time of the bytes after the first. The schedule itself (one byte time apart) is
// checked exactly by packsim's tests; this shows what the machine makes of it.
// Usage: packsim_pacing_bench [runs (default 10)]
#include "packsim/bus.h"
#include "packsim/simulated_bus.h"
#include "platform/serial_device_posix.h"
#include "telegram/bus_link.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

// First to last byte of one answer in milliseconds; nothing when it did not come whole in 3 s.
std::optional<double> pacedAnswerMs(platform::PosixSerialDevice& device, telegram::BusLink& link, std::size_t length)
{
    link.WYSLIJ_LINIE("8104");
    std::optional<Clock::time_point> first;
    const auto giveUpAt = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < giveUpAt) {
        std::uint32_t errors = 0;
        platform::CommStatus status;
        if (!device.clearError(link.port().HCOMMDEV(), errors, status))
            return std::nullopt;
        const auto now = Clock::now();
        if (status.cbInQue > 0 && !first)
            first = now;
        if (status.cbInQue >= length) {
            std::vector<std::uint8_t> drain(status.cbInQue);
            std::uint32_t got = 0;
            device.read(link.port().HCOMMDEV(), drain.data(), status.cbInQue, got);
            return std::chrono::duration<double, std::milli>(now - *first).count();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    testing::PrivatePortDirectory directory;
    packsim::Module module = packsim::fixedModule(0x1234, 1);
    module.extraWords = 300;
    packsim::SimulatedBus bus({"COM7", {}, {}});
    bus.addModule(module);
    bus.start();
    platform::PosixSerialDevice device;
    telegram::BusLink link {device, {}, {}};
    if (!link.COM_OPEN("COM7")) {
        std::fprintf(stderr, "packsim_pacing_bench: cannot open COM7: %s\n", device.lastError().c_str());
        return 1;
    }
    const std::size_t length = packsim::frameFor(module, 0x04).size();
    const double wireMs = static_cast<double>(length - 1) * packsim::kByteMs;

    std::vector<double> ratios;
    for (int run = 1; run <= runs; ++run) {
        const std::optional<double> measuredMs = pacedAnswerMs(device, link, length);
        if (!measuredMs) {
            std::printf("run %d: the answer did not arrive whole\n", run);
            continue;
        }
        ratios.push_back(*measuredMs / wireMs);
        std::printf("run %d: %zu bytes, first to last %.1f ms, wire time at 19200 baud %.1f ms, ratio %.3f\n", run,
                    length, *measuredMs, wireMs, ratios.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ratios.empty())
        return 1;
    std::sort(ratios.begin(), ratios.end());
    std::printf("pacing: median ratio %.3f of %zu runs (min %.3f, max %.3f); goal within 10 %%: %s\n",
                ratios[ratios.size() / 2], ratios.size(), ratios.front(), ratios.back(),
                ratios[ratios.size() / 2] > 0.9 && ratios[ratios.size() / 2] < 1.1 ? "met" : "NOT met");
    bus.stop();
    return 0;
}
