#pragma once
// The monitor's decoder: takes the data words of an answer text by position and stores them,
// converted, in the telemetry store under the unit number being polled.

#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telemetry_store.h"

#include <cstdint>
#include <string_view>

namespace zelk::packview {

// Decodes the answer text DANE with the layout of poll step poll.CO_ROBIC (1 identity,
// 2 measurement, 3 cell voltages, 4 event counters, 5 charge statistics, 6 temperature sensors)
// into the store's slots of poll.NUMER_ZELK; any other step stores nothing.
// RangeCheckError ("Range check error") when the text ends before a character the layout reads,
// or when NUMER_ZELK is above 20: the words taken before it stay stored, that word and the later
// ones are not, and the measurement's signed step is skipped. ConversionError when a character
// read is not a hexadecimal digit (the frame reader never builds such a text).
void TELEGRAM(std::string_view DANE, const PollState& poll, TelemetryStore& store);

} // namespace zelk::packview
