#pragma once
// Times as packlog writes and reads them: ISO 8601 UTC with milliseconds in its output (CSV,
// JSON), and ISO 8601 UTC or seconds since the epoch where a user names a moment (--from, --to,
// /api/history's since). Plain C++: no locale, no time zone database.

#include "packlog/readings/readings.h"

#include <optional>
#include <string>
#include <string_view>

namespace zelk::packlog {

// The system clock's time now.
TimeMs nowMs();

// "2026-12-17T06:39:48.123Z".
std::string isoTime(TimeMs time);

// The moment text names; nothing when it is neither form:
//   "2026-12-17T06:00:00Z", "2026-12-17T06:00:00.250Z", "2026-12-17 06:00:00", "2026-12-17"
//   (UTC: a trailing "Z" or "+00:00" is accepted, and a text without a zone is read as UTC);
//   "1797487200" or "1797487200.25" (seconds since the epoch).
// Fractions finer than a millisecond are cut off.
std::optional<TimeMs> parseTimeText(std::string_view text);

} // namespace zelk::packlog
