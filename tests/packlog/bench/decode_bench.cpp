// Measurement and cell answers decoded per second the way packlog decodes them: once, from the
// telegram's bytes with the protocol's answer layouts; against the way it used to, through the
// monitor's text decoder (the bytes turned back into hexadecimal text, a poll state faked, a
// whole telemetry store per answer, the fields copied out), which it did twice for these two
// answers: in the poller and again in the store. Both ways must give the same numbers, bit for
// bit; a difference is reported and fails the run.
// Usage: packlog_decode_bench [answers (default 1000000)]

#include "packlog/readings/readings.h"
#include "packsim/answers.h"
#include "packsim/module.h"
#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telegram_decoder.h"
#include "packview/telemetry/telemetry_store.h"
#include "platform/errors.h"
#include "telegram/hex.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace zelk;
using namespace zelk::packlog;
using Clock = std::chrono::steady_clock;

namespace {

// Distinct answers the run cycles through: enough that the values vary, few enough to stay in
// the cache as a real poller's one answer at a time does.
constexpr std::size_t kDistinctAnswers = 4096;

struct Answer {
    Command command;
    std::vector<std::uint8_t> telegram;
};

std::vector<Answer> answers()
{
    std::vector<Answer> result;
    for (std::size_t i = 0; result.size() < kDistinctAnswers; ++i) {
        packsim::Module module;
        module.unit = static_cast<std::uint8_t>(i % 16 + 1);
        module.load.live = false;
        module.telemetry.current = -60.0 + static_cast<double>(i % 1200) * 0.1;
        packsim::setCellTemperature(module.telemetry, -20.0 + static_cast<double>(i % 700) * 0.1);
        module.telemetry.cellMillivolts.fill(static_cast<std::uint16_t>(3000 + i % 700));
        for (Command command : {Command::Measurement, Command::CellVoltages}) {
            const auto code = static_cast<std::uint8_t>(command);
            result.push_back({command, packsim::answerTelegram(module, code, *packsim::answerWords(code, module))});
        }
    }
    return result;
}

// The old way, kept here only to measure it: the monitor's decoder reads the answer as the
// monitor's reader would hand it over, into slot 1 of a store of its own.
std::unique_ptr<packview::TelemetryStore> throughTelegram(const Answer& answer)
{
    constexpr std::int32_t kMeasurementStep = 2;
    constexpr std::int32_t kCellStep = 3;
    const std::string text = "AC" + telegram::toHexText(answer.telegram);
    packview::PollState poll;
    poll.CO_ROBIC = answer.command == Command::Measurement ? kMeasurementStep : kCellStep;
    poll.NUMER_ZELK = 1;
    auto store = std::make_unique<packview::TelemetryStore>();
    try {
        packview::TELEGRAM(text, poll, *store);
    } catch (const RangeCheckError&) {
        return nullptr;
    }
    return store;
}

AnswerValues oldDecode(const Answer& answer)
{
    const auto s = throughTelegram(answer);
    if (!s)
        return {};
    if (answer.command == Command::CellVoltages)
        return CellVoltages {{s->CELL_01[1], s->CELL_02[1], s->CELL_03[1], s->CELL_04[1], s->CELL_05[1],
                              s->CELL_06[1], s->CELL_07[1]}};
    Measurement m;
    m.voltage_v = s->VOLTAGE[1];
    m.current_a = s->CURRENT[1];
    // packlog signs the power like the current; the monitor shows the word as it is.
    m.power_w = s->CURRENT[1] < 0 && s->POWER[1] != 0 ? -s->POWER[1] : s->POWER[1];
    m.soc_pct = s->SOC[1];
    m.capacity_ah = s->CAPACITY[1];
    m.max_capacity_ah = s->MAX_CAPACITY[1];
    m.cell_temp_c = s->TEMP_CELLS[1];
    m.pcb_temp_c = s->TEMP_PCB[1];
    m.status_flag = s->STATUS_FLAG[1];
    m.warning_flag = s->WARNING_FLAG[1];
    m.error_flag = s->ERROR_FLAG[1];
    m.minutes_to_empty = s->RUNNING_TIME[1];
    m.water_detector_level = s->WATER_DETECTOR_LEVEL[1];
    return m;
}

AnswerValues newDecode(const Answer& answer)
{
    auto values = decodeAnswer(answer.command, answer.telegram);
    return values ? *values : AnswerValues {};
}

// Bit for bit: a reading one rounding step apart is a difference.
bool sameBits(const AnswerValues& a, const AnswerValues& b)
{
    if (a.index() != b.index())
        return false;
    if (const auto* m = std::get_if<Measurement>(&a)) {
        const auto readings = [](const Measurement& v) {
            return std::array {v.voltage_v, v.current_a, v.power_w, v.soc_pct, v.capacity_ah,
                               v.max_capacity_ah, v.cell_temp_c, v.pcb_temp_c};
        };
        const auto integers = [](const Measurement& v) {
            return std::array {v.status_flag, v.warning_flag, v.error_flag, v.minutes_to_empty,
                               v.water_detector_level};
        };
        const auto& n = std::get<Measurement>(b);
        const auto x = readings(*m);
        const auto y = readings(n);
        return std::memcmp(x.data(), y.data(), sizeof x) == 0 && integers(*m) == integers(n);
    }
    if (const auto* c = std::get_if<CellVoltages>(&a))
        return c->cells_mv == std::get<CellVoltages>(b).cells_mv;
    return true;
}

// Answers decoded per second, decodesPerAnswer times each; what the decodes gave is summed into
// sink so that none can be left out by the optimiser.
template <typename Decode>
double answersPerSecond(const std::vector<Answer>& pool, std::size_t count, int decodesPerAnswer,
                        Decode decode, std::size_t& sink)
{
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
        for (int d = 0; d < decodesPerAnswer; ++d)
            sink += decode(pool[i % pool.size()]).index();
    return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - begin).count();
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const auto pool = answers();

    std::size_t differences = 0;
    for (const Answer& answer : pool)
        differences += !sameBits(oldDecode(answer), newDecode(answer));

    std::size_t sink = 0;
    const double before = answersPerSecond(pool, count, 2, oldDecode, sink);
    const double after = answersPerSecond(pool, count, 1, newDecode, sink);
    std::printf("%zu measurement and cell answers (%zu distinct), decoded as packlog does:\n"
                "  before: through the monitor's text decoder, twice %12.0f answers/s\n"
                "  after:  from the bytes with the answer layouts, once %9.0f answers/s\n"
                "  ratio after / before %.1f\n"
                "  answers decoded differently: %zu of %zu (checksum %zu)\n",
                count, pool.size(), before, after, after / before, differences, pool.size(), sink);
    return differences == 0 ? 0 : 1;
}
