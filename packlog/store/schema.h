#pragma once
// packlog's database layout, version 1 (PRAGMA user_version). The decoded value columns are the
// field table's stored values (packlog/fields): the CREATE statement, the insert, the history
// query and the CSV export all build their SQL from it. Only names from that table ever reach
// SQL text; every value is bound.
//
//   CREATE TABLE answer (
//       time_ms   INTEGER NOT NULL, -- when the answer arrived: UTC, milliseconds since 1970
//       unit      INTEGER NOT NULL, -- unit number, 1 to 16
//       command   INTEGER NOT NULL, -- command byte: 1, 4, 33 (0x21), 34 (0x22), 3, 32 (0x20)
//       telegram  BLOB    NOT NULL, -- the bytes as received: address, command, data words; no CRC
//       voltage_v REAL, current_a REAL, power_w REAL, soc_pct REAL, capacity_ah REAL,
//       max_capacity_ah REAL, cell_temp_c REAL, pcb_temp_c REAL,  -- measurement answers (4)
//       cell1_mv INTEGER, ..., cell7_mv INTEGER                   -- cell answers (0x21)
//   );
//   CREATE INDEX answer_by_unit ON answer (unit, command, time_ms);
//   CREATE INDEX answer_by_time ON answer (time_ms);
//
// One row per stored answer of any kind; the raw telegram keeps everything, the decoded columns
// are there so that plots and exports need no decoding; decoded readings are rounded to 6
// decimals (fields::reading). Decoded columns are NULL in rows of other
// commands and in an answer too short for its layout. answer_by_unit serves the history and the
// export's "latest cell answer of this unit" lookup, answer_by_time the export of all units and
// the pruning of old rows.
//
// Files of this version exist: a field newly marked stored is a new column, so it comes with a
// new layout version and the step that adds the column to an older file.

#include "packlog/fields/fields.h"

#include <string>

namespace zelk::packlog::schema {

inline constexpr int kVersion = 1;

// The statements that make an empty file a database of this layout.
std::string createSql();

// The command byte of the answer a column's value comes from, as stored in answer.command.
inline int commandOf(const fields::Field& column)
{
    return static_cast<int>(column.answer);
}

} // namespace zelk::packlog::schema
