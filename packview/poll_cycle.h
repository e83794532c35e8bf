#pragma once
// The monitor's poll cycle: every tick of the window's timer asks one unit number for the
// current step's answer, reads what came back and refreshes the display. A sweep walks the
// numbers 1 to 16 with one request; the step table says which sweep follows.

#include "packview/telemetry/poll_state.h"
#include "protocol/commands.h"
#include "platform/sleep.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packview {

// How long a tick waits for the answer before it reads.
inline constexpr std::uint32_t kAnswerWindowMs = 100;
// How far apart the window's timer starts the ticks.
inline constexpr std::uint32_t kTickIntervalMs = 500;

// What the tick needs from the window.
struct WindowHooks {
    std::function<void(std::int32_t NUMER)> AKUALIZUJ; // refresh the display for unit NUMER
    std::function<std::int32_t()> selectorIndex;       // the selector's index, 0 = OFF
    std::function<bool()> toggleDown;                  // "Detailed raport" is down
    std::function<void()> pumpEvents;                  // let the window handle pending events
};

// Everything the tick calls outside itself: the bus, the pause and the window.
struct PollHooks {
    std::function<void(const std::string& LINIA)> WYSLIJ_LINIE; // send a request text
    platform::SleepMs sleepMs;
    std::function<bool()> READ_COMM; // read what is waiting; true when it ended on an end byte
    WindowHooks window;
};

// One poll step and the step that follows its sweep, which for the measurement step depends on
// whether "Detailed raport" is down. The command each step sends is stepCommand(CO_ROBIC).
struct PollStep {
    std::int32_t CO_ROBIC;
    std::int32_t next;
    std::int32_t nextWhenToggleDown;
};

// Identity once after an opening, then measurements over and over; with the toggle down at the
// end of a measurement sweep, the detailed sequence and one silent sweep that writes the report.
inline constexpr std::array<PollStep, 7> kPollSteps {{
    {1, 2, 2},
    {2, 2, 3},
    {3, 4, 4},
    {4, 5, 5},
    {5, 6, 6},
    {6, 7, 7},
    {7, 2, 2},
}};

// The step CO_ROBIC stands for; RangeCheckError outside 1 to 7.
const PollStep& pollStep(std::int32_t CO_ROBIC);

// The step after a sweep of step CO_ROBIC; RangeCheckError outside 1 to 7.
std::int32_t stepAfterSweep(std::int32_t CO_ROBIC, bool toggleDown);

// The text of command's request for unit number NUMER_ZELK ("8104"). RangeCheckError when the
// unit's address byte would not fit in a byte.
std::string requestText(std::uint8_t NUMER_ZELK, protocol::Command command);

// One tick of the window's timer. Does nothing with the selector at OFF. Otherwise, in steps 1 to
// 6, sends the request for NUMER_ZELK, waits, and reads; an answered request moves on to the next
// number and refreshes the display for the selector's unit. An unanswered request, an answer the
// decoder refused, and every tick of step 7 move on to the next number, refresh the display for
// KTORY_WYBRANY and, past number 16, let the window handle events and start the next sweep, unless
// a port opening handled there restarted polling (poll.restarts changed). An error raised while reading (the
// decoder's RangeCheckError) is raised again once the tick has moved on, so that one unit's bad
// answers cannot hold up the bus. RangeCheckError rather than a wrapped unit number.
void Timer1Timer(PollState& poll, const PollHooks& hooks);

// Runs count ticks the way the window's timer does: each starts kTickIntervalMs after the one
// before (the rest of the interval is slept with hooks.sleepMs) and ends at a handler boundary.
// Returns the messages of the errors the ticks raised, in order.
std::vector<std::string> runTicks(PollState& poll, const PollHooks& hooks, int count);

} // namespace zelk::packview
