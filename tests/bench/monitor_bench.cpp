// What one poll tick costs apart from its 100 ms answer window: decoding and storing a full
// measurement answer, the read that reassembles its frame and hands it to the decoder, and a
// whole tick with the pause taken out.

#include "packview/monitor_link.h"
#include "packview/poll_cycle.h"
#include "packview/telemetry/telegram_decoder.h"
#include "tests/support/fake_serial_device.h"
#include "telegram/bus_link.h"
#include "telegram/frame.h"
#include "telegram/hex.h"

#include <benchmark/benchmark.h>

#include <array>

namespace zelk::packview {
namespace {

// The telegram (without frame) of unit's measurement answer.
std::string measurementTelegram(std::uint8_t unit)
{
    return telegram::hexByte(static_cast<std::uint8_t>(0x80 + unit)) + "04"
           + "0003" "0000" "0000" "00FA" "FF9C" "0101" "FFF6" "00FE" "2710" "1388" "0032" "0078" "0000";
}

// The text as the frame reader hands it over.
std::string measurementAnswerText(std::uint8_t unit)
{
    const std::vector<std::uint8_t> frame = telegram::frameOf(measurementTelegram(unit));
    return "AC" + telegram::toHexText(std::span(frame).subspan(1, frame.size() - 2)) + "AD";
}

void decodeMeasurementAnswer(benchmark::State& state)
{
    const std::string text = measurementAnswerText(3);
    TelemetryStore store;
    PollState poll;
    poll.CO_ROBIC = 2;
    poll.NUMER_ZELK = 3;
    for (auto _ : state) {
        TELEGRAM(text, poll, store);
        benchmark::DoNotOptimize(store.CURRENT[3]);
    }
}
BENCHMARK(decodeMeasurementAnswer);

struct MonitorOnFakeLine {
    MonitorOnFakeLine()
    {
        link.COM_OPEN("COM1");
        poll.CO_ROBIC = 2;
        poll.NUMER_ZELK = 3;
    }
    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    TelemetryStore store;
    PollState poll;
    telegram::BusLink link = monitorLink(device, store, poll, [](std::int32_t) {});
};

// Includes putting the frame's bytes on the fake line, which a real driver does for free.
void readAndDecodeMeasurementFrame(benchmark::State& state)
{
    MonitorOnFakeLine monitor;
    const std::vector<std::uint8_t> frame = telegram::frameOf(measurementTelegram(3));
    for (auto _ : state) {
        monitor.line.queue(frame);
        benchmark::DoNotOptimize(monitor.link.READ_COMM(monitor.link.port().HCOMMDEV(), telegram::kReadLimit));
    }
    benchmark::DoNotOptimize(monitor.store.CURRENT[3]);
}
BENCHMARK(readAndDecodeMeasurementFrame);

// A measurement sweep over sixteen modules that answer at once; every tick sends its request,
// reads and decodes the answer and moves on. The pause does nothing.
void wholeTickWithoutTheWait(benchmark::State& state)
{
    MonitorOnFakeLine monitor;
    std::array<std::vector<std::uint8_t>, 17> answers;
    for (std::uint8_t unit = 1; unit <= 16; ++unit)
        answers[unit] = telegram::frameOf(measurementTelegram(unit));
    std::vector<std::uint8_t> request;
    monitor.line.onWrite = [&](std::uint8_t b) {
        request.push_back(b);
        if (b != telegram::kEndByte)
            return;
        const unsigned unit = request.size() > 1 ? request[1] - 0x80u : 0u;
        if (unit >= 1 && unit <= 16)
            monitor.line.queue(answers[unit]);
        request.clear();
    };
    const PollHooks hooks = pollHooksOver(monitor.link, [](std::uint32_t) {},
                                          WindowHooks {[](std::int32_t) {}, [] { return 1; },
                                                       [] { return false; }, [] {}});
    monitor.poll.NUMER_ZELK = 1;
    for (auto _ : state)
        Timer1Timer(monitor.poll, hooks);
    benchmark::DoNotOptimize(monitor.store.CURRENT[16]);
}
BENCHMARK(wholeTickWithoutTheWait);

} // namespace
} // namespace zelk::packview
