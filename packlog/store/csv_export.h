#pragma once
// `packlog export`: the stored history as CSV for spreadsheets and scripts, from one tier.
//
// RFC 4180 with CRLF line ends and a header row. The raw tier's columns, in this order:
//   time,unit,voltage_v,current_a,power_w,soc_pct,capacity_ah,max_capacity_ah,cell_temp_c,
//   pcb_temp_c,cell1_mv,...,cell7_mv
// The columns are the field table's stored values (fields::stored()). One row per stored
// measurement answer, oldest first, decoded from its telegram; each value comes from the answer
// the field table names for it: the row's own, or the latest answer of that kind of the same
// unit at or before the row's time (the cells, today). An aggregate tier's
// (1m, 15m) columns:
//   time,unit,answers,voltage_v_min,voltage_v_mean,voltage_v_max,...,cell7_mv_max
// One row per unit and period, oldest first: time is the period's start, answers how many
// answers went into it, then the minimum, mean and maximum of every value, as the tier holds
// them. Empty fields where a value is unknown. Times are ISO 8601 UTC with milliseconds; numbers
// use '.' whatever the locale of the program. No field can hold a comma, a quote or a line
// break, so none is ever quoted.
//
// The moments for from and to are read with parseTimeText (packlog/readings/time_text.h), the
// same reader /api/history uses for its since parameter.

#include "packlog/readings/readings.h"
#include "packlog/readings/time_text.h"
#include "packlog/store/store_error.h"
#include "packlog/store/tier_choice.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace zelk::packlog {

struct ExportFilter {
    std::optional<int> unit {};    // every unit when unset
    std::optional<TimeMs> from {}; // inclusive
    std::optional<TimeMs> to {};   // inclusive
    // The tier; when unset, the raw answers, or the finest tier that holds the range when they
    // begin after it (finestCovering).
    std::optional<Resolution> resolution {};
};

// The path that means standard output.
inline constexpr const char* kStandardOutput = "-";

// Writes the CSV of the database at dbPath to out; returns the number of data rows. Progress
// lines go to progress, when given, about once a second on long exports, and a line saying
// which tier is exported when it is not the raw answers by default, or when the tier asked for
// begins after the range while another holds more of it. StoreError naming the
// database and the reason when it cannot be read (it is opened read-only, never created), when
// it holds objects that are not packlog's (requireOwnSchema), when one of its statements runs
// longer than sqlite::kLongestStep without a row, or when stop, if given, becomes true while
// SQLite works ("stopped on request"); or naming "the output" and the reason when out fails.
std::int64_t exportCsv(const std::string& dbPath, const ExportFilter& filter, std::ostream& out,
                       std::ostream* progress = nullptr, const std::atomic<bool>* stop = nullptr);

// The same into the file outPath, or to standard output for "-" and "/dev/stdout". Nothing but
// a regular file is ever replaced: the database itself, its -wal, -shm and lock files (by device
// and inode, whatever the name) and a device, pipe or socket are refused and left as they were;
// a link is followed and the file it names is written. The file appears only whole where it
// can: the CSV goes to a temporary file beside it, with an existing file's mode and owner, which
// is synced and renamed over it at the end and removed on any failure, a stop included; where
// the folder takes no new name or the owner cannot be given, the existing file is written in
// place. StoreError (FileError for a special file) naming the file and the reason. A last line
// on progress, when given, says how many rows went where.
std::int64_t exportCsvFile(const std::string& dbPath, const ExportFilter& filter,
                           const std::string& outPath, std::ostream* progress = nullptr,
                           const std::atomic<bool>* stop = nullptr);

} // namespace zelk::packlog
