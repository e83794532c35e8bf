#pragma once
// The address tool's side of the bus link: it counts any frame mark as an answer, keeps the
// received text for the procedures to read the identifier from, lights its Tx lamp while a frame
// goes out and its Rx lamp at every frame start, and pauses so that both lamps are seen.

#include "platform/sleep.h"
#include "telegram/link_policy.h"

#include <functional>

namespace zelk::packaddr {

enum class LampColour { White, Red };

// The window's lamps, its event pump and the pause; the link and the procedures share them.
struct ToolHooks {
    std::function<void(LampColour)> setTxLamp;
    std::function<void(LampColour)> setRxLamp;
    std::function<void()> pumpEvents;
    platform::SleepMs sleepMs;
};

// Pauses after every frame sent, around the moment the Tx lamp goes out.
inline constexpr std::uint32_t kPauseBeforeTxLampOffMs = 35;
inline constexpr std::uint32_t kPauseAfterTxLampOffMs = 15;
// Pause at every frame start received, so the Rx lamp is seen lit.
inline constexpr std::uint32_t kStartBytePauseMs = 50;

// The address tool's link policy over hooks (every member set).
telegram::LinkPolicy addressToolLinkPolicy(const ToolHooks& hooks);

} // namespace zelk::packaddr
