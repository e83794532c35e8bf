#pragma once
// The monitor's decoder: takes the data words of an answer text by position and stores them,
// converted, in the telemetry store under the unit number being polled.

#include "packview/telemetry/poll_state.h"
#include "packview/telemetry/telemetry_store.h"

#include <cstdint>
#include <string_view>

namespace zelk::packview {

// Stored values of the signed measurement fields above this one stand for negative readings.
// It lies halfway between what words 0x7FFF and 0x8000 store, so the rounding of 32767 x 0.1
// (3276.7000000000003) cannot make the largest positive reading negative.
inline constexpr double kLargestPositiveReading = 3276.75;
// What a negative reading's stored value is lowered by: 65536 x 0.1.
inline constexpr double kSignedReadingSpan = 6553.6;

// Decodes the answer text DANE with the layout of poll step poll.CO_ROBIC (1 identity,
// 2 measurement, 3 cell voltages, 4 event counters, 5 charge statistics, 6 temperature sensors)
// into the store's slots of poll.NUMER_ZELK; any other step stores nothing.
// RangeCheckError ("Range check error") when the text ends before a character the layout reads,
// or when NUMER_ZELK is above 20: the words taken before it stay stored, that word and the later
// ones are not, and the measurement's signed step is skipped. ConversionError when a character
// read is not a hexadecimal digit (the frame reader never builds such a text).
void TELEGRAM(std::string_view DANE, const PollState& poll, TelemetryStore& store);

} // namespace zelk::packview
