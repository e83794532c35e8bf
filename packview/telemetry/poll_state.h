#pragma once
// The monitor's poll state. The poll cycle moves it on; the decoder reads which answer layout to
// expect and which unit's slots to fill; the window owns the one instance.

#include "protocol/commands.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::packview {

// The command each of poll steps 1 to 6 sends; step 7 sends nothing.
inline constexpr std::array<protocol::Command, 6> kStepCommands {
    protocol::Command::Identity,      protocol::Command::Measurement,
    protocol::Command::CellVoltages,  protocol::Command::EventCounters,
    protocol::Command::ChargeStatistics, protocol::Command::TemperatureSensors,
};

// The command poll step CO_ROBIC sends; nothing for the silent step 7 and any other number.
constexpr std::optional<protocol::Command> stepCommand(std::int32_t CO_ROBIC)
{
    if (CO_ROBIC < 1 || CO_ROBIC > static_cast<std::int32_t>(kStepCommands.size()))
        return std::nullopt;
    return kStepCommands[static_cast<std::size_t>(CO_ROBIC - 1)];
}

struct PollState {
    // Unit number the next tick asks: 1 to 16, and one more for a tick after the last one
    // answered (17 after unit 16).
    std::uint8_t NUMER_ZELK = 1;
    std::int32_t CO_ROBIC = 1;      // poll step 1 to 7: which request a sweep sends
    std::int32_t KTORY_WYBRANY = 0; // unit number shown, the selector's index (0 = OFF)
    std::string CNCS;               // the request text last built
    // How often an opening restarted polling. A tick that lets the window handle events compares
    // it before and after, so that a reopen handled there is not undone by the rest of the tick.
    std::uint32_t restarts = 0;
};

} // namespace zelk::packview
