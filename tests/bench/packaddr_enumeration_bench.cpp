// Not a test: times the automatic enumeration of a bus on which nothing answers, through the
// real window at real timing, against the simulator on a pseudo-terminal. The frame writer's
// pauses alone come to 256 x 50 ms = 12.8 s; the figure shows what the rest costs.
// Usage: packaddr_enumeration_bench [runs]
#include "packaddr/unit1.h"

#include "packsim/simulated_bus.h"
#include "platform/serial_device.h"
#include "tests/support/pty_line.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    constexpr double kFramePausesSeconds = 256 * 0.050;

    using namespace zelk;
    testing::PrivatePortDirectory directory;
    packsim::SimulatedBus bus({"COM1", {}, {}});
    bus.start();
    packaddr::TForm1 form(platform::makeSystemSerialDevice());
    form.show();

    double total = 0.0;
    for (int run = 1; run <= runs; ++run) {
        bus.clearRequests();
        const auto start = std::chrono::steady_clock::now();
        form.Button2Click();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds;
        const bool done = form.Label1->text() == QStringLiteral("\r\nDONE!!!");
        std::printf("run %d: %.3f s for %zu probes, %.4f x the 12.8 s of frame pauses, %.2f ms per probe "
                    "beyond its 50 ms%s\n",
                    run, seconds, bus.requests().size(), seconds / kFramePausesSeconds,
                    (seconds - kFramePausesSeconds) * 1000.0 / 256.0, done ? "" : " (result text not as expected)");
        std::fflush(stdout);
    }
    std::printf("mean of %d: %.3f s, ratio %.4f\n", runs, total / runs, total / runs / kFramePausesSeconds);
    bus.stop();
    return 0;
}
