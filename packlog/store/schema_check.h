#pragma once
// The check that a database file holds packlog's own layout (schema.h) and nothing that would run
// or stand in packlog's way while it reads and writes the file. Anyone who can write the file (a
// restored backup, a copy from elsewhere) can plant a trigger that copies rows away, a view in
// place of a table whose query never ends, or a table under one of packlog's names (SQLite's
// names ignore letter case) that breaks the first commit. The objects packlog makes are compared
// with what SQLite keeps of packlog's own CREATE statements, run on an empty database, so the
// layout has one source. Tables of other names, which packlog never reads or writes, may stay.

namespace zelk::packlog {

namespace sqlite {
class Connection;
}

// StoreError naming db's file and the first object that is not packlog's: any trigger; any view
// but packlog's `answer` over its days' tables; an index on one of packlog's tables other than
// its own; an object under one of packlog's names (in any letter case) that is not exactly what
// packlog makes there; a table named like a day's ("answer_" and eight digits) that names no
// day; and the view or an aggregate table missing. The bank journal's tables may be missing.
void requireOwnSchema(sqlite::Connection& db);

// StoreError naming db's file unless it can be converted from an older layout (1 to 3) without
// running anything of someone else's: no trigger, no view, and `answer` a table.
void requireConvertibleSchema(sqlite::Connection& db);

} // namespace zelk::packlog
