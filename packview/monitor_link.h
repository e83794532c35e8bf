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

// Installs the decoder as link's TELEGRAM and monitorResetStep as its port's reset step. The
// store, the poll state and the link must outlive each other's use (the window owns all three).
void attachMonitor(telegram::BusLink& link, TelemetryStore& store, PollState& poll,
                   std::function<void(std::int32_t NUMER)> AKUALIZUJ);

// Poll hooks that send with link's WYSLIJ_LINIE, read with its READ_COMM (the port's handle,
// 65536 bytes at most) and pause with sleepMs; the window's side comes from window.
PollHooks pollHooksOver(telegram::BusLink& link, platform::SleepMs sleepMs, WindowHooks window);

} // namespace zelk::packview
