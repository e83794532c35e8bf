// Waiting in tests for something another thread or process brings about: the condition is
// checked at once, then every `step` until it holds or the patience runs out, and once more at
// the end, so a slow machine costs time, never a wrong verdict. Waiting for a condition, never
// a fixed sleep, is how a test synchronises with what it watches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelk::testing {

// True as soon as `condition` holds; false when it still does not after `patience`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    const auto giveUpAt = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUpAt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

} // namespace zelk::testing
