/*
 * Lists one unit's commands in sending order, Identity first because the poller drops the rest
 * when it meets silence.
 */
#include "packlog/poller/schedule.h"

namespace zelk::packlog {

std::vector<Command> unitCommands(std::uint64_t sweep, bool unitOffline, const ScheduleSettings& settings)
{
    std::vector<Command> commands;
    if (unitOffline)
        commands.push_back(Command::Identity);
    commands.push_back(Command::Measurement);
    if (settings.measurementsOnly)
        return commands;
    commands.push_back(Command::CellVoltages);
    // Zero would make the remainder below undefined, and a negative value would convert to a huge
    // divisor.
    const auto every = static_cast<std::uint64_t>(settings.detailEvery < 1 ? 1 : settings.detailEvery);
    // With detailEvery 10, sweeps 0, 10 and 20 qualify.
    if (sweep % every == 0) {
        for (Command detail : {Command::EventCounters, Command::ChargeStatistics,
                               Command::TemperatureSensors})
            commands.push_back(detail);
    }
    return commands;
}

} // namespace zelk::packlog
