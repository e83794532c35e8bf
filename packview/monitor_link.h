#pragma once
// How the monitor's pieces meet the bus link: the decoder receives every finished telegram, every
// port opening begins with the monitor's reset step, and the poll tick sends and reads over the
// link.

#include "packview/poll_cycle.h"
#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telemetry_store.h"
#include "telegram/bus_link.h"

#include <cstdint>
#include <functional>

namespace zelk::packview {

// What every port opening does first, whether or not the port then opens: clears units 1 to 16
// of the store, refreshes the display for unit 1, and restarts polling at unit 1, poll step 1.
void monitorResetStep(TelemetryStore& store, PollState& poll,
                      const std::function<void(std::int32_t NUMER)>& AKUALIZUJ);

// The monitor's link policy: a read counts as answered only when it ended on an end byte, each
// handed-over text is emptied, and nothing happens around frames.
telegram::LinkPolicy monitorLinkPolicy();

// The monitor's bus link over device: its policy, the decoder as its TELEGRAM and
// monitorResetStep at every open. The store and the poll state must outlive the link (the window
// owns all three).
telegram::BusLink monitorLink(platform::SerialDevice& device, TelemetryStore& store, PollState& poll,
                              std::function<void(std::int32_t NUMER)> AKUALIZUJ);

// Poll hooks that send with link's WYSLIJ_LINIE, read with its READ_COMM (the port's handle,
// 65536 bytes at most) and pause with sleepMs; the window's side comes from window.
PollHooks pollHooksOver(telegram::BusLink& link, platform::SleepMs sleepMs, WindowHooks window);

} // namespace zelk::packview
