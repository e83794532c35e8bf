#pragma once
// What the two programs do differently around the shared frame writer and reader.

#include "platform/sleep.h"

#include <functional>

namespace zelk::telegram {

// The monitor lets the reader's result follow the last byte and empties each handed-over text;
// the address tool counts any frame mark as an answer, keeps the text, lights its Tx and Rx
// lamps and pauses around every frame.
enum class Program { Monitor, AddressTool };

enum class LampColour { White, Red };

// The window's side of the link. Only the address tool's link calls them.
struct LinkHooks {
    std::function<void(LampColour)> setTxLamp;
    std::function<void(LampColour)> setRxLamp;
    std::function<void()> pumpEvents;
    platform::SleepMs sleepMs;
};

} // namespace zelk::telegram
