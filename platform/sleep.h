#pragma once
#include <cstdint>
#include <functional>

namespace zelk::platform {

// Blocks the calling thread for the given number of milliseconds. Code that pauses takes one of
// these so that tests can count the pauses instead of waiting through them.
using SleepMs = std::function<void(std::uint32_t milliseconds)>;

// The real pause.
void systemSleepMs(std::uint32_t milliseconds);

} // namespace zelk::platform
