/*
 * Pauses the calling thread for at least the given time.
 */
#include "platform/sleep.h"

#include <chrono>
#include <thread>

namespace zelk::platform {

void systemSleepMs(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace zelk::platform
