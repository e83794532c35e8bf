#pragma once
// The monitor's poll state. The poll cycle moves it on; the decoder reads which answer layout to
// expect and which unit's slots to fill; the window owns the one instance.

#include <cstdint>
#include <string>

namespace zelk::packview {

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
