#include "packlog/store/csv_export.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace zelk::packlog {
namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr int kFixedColumns = 2; // time, unit
constexpr std::int64_t kRowsBetweenClockReads = 4096;
constexpr auto kProgressInterval = std::chrono::seconds(1);

// The export joins each measurement row with its unit's latest cell row: a cell answer's
// columns come from the latter.
bool isCellColumn(const fields::Field& column)
{
    return column.answer == Command::CellVoltages;
}

// Measurement rows of the filter, each joined with its unit's latest cell row at or before its
// time (the lookup runs on answer_by_unit). Parameters: ?1 unit, ?2 from, ?3 to, as present.
std::string exportSql(const ExportFilter& filter)
{
    std::string columns = "m.time_ms, m.unit";
    for (const fields::Field* column : fields::stored())
        columns += (isCellColumn(*column) ? ", c." : ", m.") + std::string(column->name);
    std::string where = " WHERE m.command = " + std::to_string(int(Command::Measurement));
    if (filter.unit)
        where += " AND m.unit = ?1";
    if (filter.from)
        where += " AND m.time_ms >= ?2";
    if (filter.to)
        where += " AND m.time_ms <= ?3";
    return "SELECT " + columns +
           " FROM answer AS m LEFT JOIN answer AS c ON c.rowid = ("
           "SELECT rowid FROM answer WHERE unit = m.unit AND command = " +
           std::to_string(int(Command::CellVoltages)) +
           " AND time_ms <= m.time_ms ORDER BY time_ms DESC, rowid DESC LIMIT 1)" + where +
           " ORDER BY m.time_ms, m.rowid";
}

std::string countSql(const ExportFilter& filter)
{
    std::string sql = "SELECT count(*) FROM answer AS m WHERE m.command = " +
                      std::to_string(int(Command::Measurement));
    if (filter.unit)
        sql += " AND m.unit = ?1";
    if (filter.from)
        sql += " AND m.time_ms >= ?2";
    if (filter.to)
        sql += " AND m.time_ms <= ?3";
    return sql;
}

void bindFilter(sqlite::Statement& s, const ExportFilter& filter)
{
    if (filter.unit)
        s.bind(1, std::int64_t {*filter.unit});
    if (filter.from)
        s.bind(2, std::int64_t {*filter.from});
    if (filter.to)
        s.bind(3, std::int64_t {*filter.to});
}

std::string headerLine()
{
    std::string line = "time,unit";
    for (const fields::Field* column : fields::stored())
        line += "," + std::string(column->name);
    return line + kLineEnd;
}

// Fixed notation with the fewest digits that read back the same: never an exponent, and "25.9"
// for the stored reading 25.9.
void appendNumber(std::string& line, double value)
{
    value = fields::reading(value);
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    line.append(text, result.ptr);
}

void appendInteger(std::string& line, std::int64_t value)
{
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    line.append(text, result.ptr);
}

void appendRow(std::string& line, const sqlite::Statement& row)
{
    line = isoTime(row.integer(0));
    line += ',';
    appendInteger(line, row.integer(1));
    int index = kFixedColumns;
    for (const fields::Field* column : fields::stored()) {
        line += ',';
        if (!row.isNull(index)) {
            if (column->kind == fields::Kind::Whole)
                appendInteger(line, row.integer(index));
            else
                appendNumber(line, row.real(index));
        }
        ++index;
    }
    line += kLineEnd;
}

// Reports about once a second how far an export has come.
class Progress {
public:
    Progress(std::ostream* out, std::int64_t total) : out_(out), total_(total) {}

    void rowDone(std::int64_t rows)
    {
        if (!out_ || rows % kRowsBetweenClockReads != 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kProgressInterval)
            return;
        last_ = now;
        *out_ << "packlog export: " << rows << " of " << total_ << " rows ("
              << (total_ > 0 ? rows * 100 / total_ : 100) << " %)" << std::endl;
    }

private:
    std::ostream* out_;
    std::int64_t total_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

std::string systemReason(int error)
{
    return std::strerror(error);
}

// A new file beside path (never someone else's file: "x" fails on an existing name), with the
// permissions a new file gets; returns its name.
std::string createTempBeside(const std::string& path)
{
    for (int attempt = 0;; ++attempt) {
        std::string temp = path + ".part" + std::to_string(attempt);
        if (std::FILE* file = std::fopen(temp.c_str(), "wbx")) {
            std::fclose(file);
            return temp;
        }
        if (errno != EEXIST || attempt > 100)
            throw StoreError("Cannot write \"" + path + "\": " + systemReason(errno));
    }
}

// Pushes a finished file to the disk, so the rename never publishes a file whose bytes a crash
// could still lose.
void syncFile(const std::string& path, const std::string& shownName)
{
#ifdef _WIN32
    const int fd = ::_open(path.c_str(), _O_RDWR | _O_BINARY);
    const bool synced = fd >= 0 && ::_commit(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::_close(fd);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
#endif
    if (!synced)
        throw StoreError("Cannot write \"" + shownName + "\": " + systemReason(error));
}

// The CSV onto out; outName ("the output", or a file's name in quotes) goes into the errors of
// out.
std::int64_t writeCsv(const std::string& dbPath, const ExportFilter& filter, std::ostream& out,
                      const std::string& outName, std::ostream* progress)
{
    sqlite::Connection db(dbPath, sqlite::Connection::Mode::ReadOnly);
    // One read transaction: the count and the rows come from the same state of the file, while
    // a running packlog goes on writing.
    db.execute("BEGIN", "read");
    sqlite::Statement count(db, countSql(filter));
    bindFilter(count, filter);
    count.step();
    Progress shown(progress, count.integer(0));

    sqlite::Statement rows(db, exportSql(filter));
    bindFilter(rows, filter);
    errno = 0;
    const auto failed = [&] {
        return StoreError("Cannot write " + outName + ": " +
                          (errno != 0 ? systemReason(errno) : std::string("write failed")));
    };
    out << headerLine();
    std::string line;
    std::int64_t written = 0;
    while (rows.step()) {
        appendRow(line, rows);
        if (!(out << line))
            throw failed();
        shown.rowDone(++written);
    }
    if (!out.flush())
        throw failed();
    return written;
}

} // namespace

std::int64_t exportCsv(const std::string& dbPath, const ExportFilter& filter, std::ostream& out,
                       std::ostream* progress)
{
    return writeCsv(dbPath, filter, out, "the output", progress);
}

std::int64_t exportCsvFile(const std::string& dbPath, const ExportFilter& filter,
                           const std::string& outPath, std::ostream* progress)
{
    if (outPath == kStandardOutput)
        return writeCsv(dbPath, filter, std::cout, "standard output", progress);

    const std::string temp = createTempBeside(outPath);
    std::int64_t written = 0;
    try {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        if (!file)
            throw StoreError("Cannot write \"" + outPath + "\": " + systemReason(errno));
        written = writeCsv(dbPath, filter, file, "\"" + outPath + "\"", progress);
        file.close();
        if (!file)
            throw StoreError("Cannot write \"" + outPath + "\": " + systemReason(errno));
        syncFile(temp, outPath);
        // std::filesystem replaces an existing file on every system, unlike std::rename.
        std::error_code error;
        std::filesystem::rename(temp, outPath, error);
        if (error)
            throw StoreError("Cannot write \"" + outPath + "\": " + error.message());
    } catch (...) {
        std::remove(temp.c_str());
        throw;
    }
    if (progress)
        *progress << "packlog export: " << written << " rows written to " << outPath << std::endl;
    return written;
}

} // namespace zelk::packlog
