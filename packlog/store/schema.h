#pragma once
// packlog's database layout, version 1 (PRAGMA user_version), and the fixed table of the decoded
// value columns that the insert, the history query and the CSV export all build their SQL from.
// Only names from this table ever reach SQL text; every value is bound.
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
// decimals (storedReading). Decoded columns are NULL in rows of other
// commands and in an answer too short for its layout. answer_by_unit serves the history and the
// export's "latest cell answer of this unit" lookup, answer_by_time the export of all units and
// the pruning of old rows.

#include "packlog/readings/readings.h"

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::packlog::schema {

inline constexpr int kVersion = 1;

inline constexpr const char* kCreate = R"sql(
CREATE TABLE answer (
    time_ms   INTEGER NOT NULL,
    unit      INTEGER NOT NULL,
    command   INTEGER NOT NULL,
    telegram  BLOB    NOT NULL,
    voltage_v REAL, current_a REAL, power_w REAL, soc_pct REAL, capacity_ah REAL,
    max_capacity_ah REAL, cell_temp_c REAL, pcb_temp_c REAL,
    cell1_mv INTEGER, cell2_mv INTEGER, cell3_mv INTEGER, cell4_mv INTEGER,
    cell5_mv INTEGER, cell6_mv INTEGER, cell7_mv INTEGER
);
CREATE INDEX answer_by_unit ON answer (unit, command, time_ms);
CREATE INDEX answer_by_time ON answer (time_ms);
PRAGMA user_version = 1;
)sql";

// One decoded value column: its name (the same in the database, the CSV header and the JSON),
// the answer it comes from, and where that answer's decoded value lies.
struct ValueColumn {
    const char* name;
    Command source;
    double Measurement::*measurement = nullptr; // set for measurement columns
    int cell = -1;                              // 0 to 6 for cell columns
};

inline constexpr std::array<ValueColumn, 8 + kCellCount> kValueColumns {{
    {"voltage_v", Command::Measurement, &Measurement::voltage_v},
    {"current_a", Command::Measurement, &Measurement::current_a},
    {"power_w", Command::Measurement, &Measurement::power_w},
    {"soc_pct", Command::Measurement, &Measurement::soc_pct},
    {"capacity_ah", Command::Measurement, &Measurement::capacity_ah},
    {"max_capacity_ah", Command::Measurement, &Measurement::max_capacity_ah},
    {"cell_temp_c", Command::Measurement, &Measurement::cell_temp_c},
    {"pcb_temp_c", Command::Measurement, &Measurement::pcb_temp_c},
    {"cell1_mv", Command::CellVoltages, nullptr, 0},
    {"cell2_mv", Command::CellVoltages, nullptr, 1},
    {"cell3_mv", Command::CellVoltages, nullptr, 2},
    {"cell4_mv", Command::CellVoltages, nullptr, 3},
    {"cell5_mv", Command::CellVoltages, nullptr, 4},
    {"cell6_mv", Command::CellVoltages, nullptr, 5},
    {"cell7_mv", Command::CellVoltages, nullptr, 6},
}};

// The column named name; nothing for any other text.
inline const ValueColumn* valueColumnNamed(std::string_view name)
{
    for (const ValueColumn& column : kValueColumns)
        if (name == column.name)
            return &column;
    return nullptr;
}

// A decoded reading as the store keeps and prints it. The decoder's values are whole words times
// 0.1 or 0.01 (and minus 6553.6 for a negative one), which binary doubles hold only nearly
// (-3.39999999999964 for -3.4); rounded to 6 decimals they are the reading the wire carried.
inline double storedReading(double value)
{
    const double rounded = std::round(value * 1e6) / 1e6;
    return rounded == 0 ? 0.0 : rounded; // no "-0"
}

// The column's command byte, as stored in answer.command.
inline int commandOf(const ValueColumn& column)
{
    return static_cast<int>(column.source);
}

} // namespace zelk::packlog::schema
