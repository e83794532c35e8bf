#include "packlog/store/csv_export.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"
#include "platform/file_target.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>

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

// A new file beside path (never someone else's file: O_EXCL fails on an existing name); returns
// its name. When it is to replace the file described by existing, it gets that file's mode and
// owner; nothing when the owner cannot be given (this user is not root), so that the caller
// writes the file in place instead.
std::optional<std::string> createTempBeside(const std::string& path, const std::string& shownName,
                                            const struct stat* existing)
{
    for (int attempt = 0;; ++attempt) {
        std::string temp = path + ".part" + std::to_string(attempt);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST || attempt > 100)
                throw StoreError("Cannot write \"" + shownName + "\": " + systemReason(errno));
            continue;
        }
        bool same = true;
        if (existing) {
            struct stat made {};
            same = ::fstat(fd, &made) == 0 &&
                   ((made.st_uid == existing->st_uid && made.st_gid == existing->st_gid) ||
                    ::fchown(fd, existing->st_uid, existing->st_gid) == 0) &&
                   ::fchmod(fd, existing->st_mode & 07777) == 0;
        }
        ::close(fd);
        if (same)
            return temp;
        ::unlink(temp.c_str());
        return std::nullopt;
    }
}

// Whether outPath names standard output: "-", or the system's name for it.
bool isStandardOutput(const std::string& outPath)
{
    return outPath == kStandardOutput || outPath == "/dev/stdout";
}

// StoreError when outPath is (or links to) the database or one of the files SQLite and packlog
// keep beside it: compared by device and inode, so no other name for them gets through.
void refuseDatabaseFiles(const std::string& dbPath, const std::string& outPath)
{
    struct stat out {};
    if (::stat(outPath.c_str(), &out) != 0)
        return;
    const std::pair<const char*, const char*> companions[] = {
        {"", "the database being exported"},
        {"-wal", "the database's write-ahead log"},
        {"-shm", "the database's shared-memory index"},
        {".lock", "the database's lock file"},
    };
    for (const auto& [suffix, what] : companions) {
        struct stat file {};
        if (::stat((dbPath + suffix).c_str(), &file) == 0 && file.st_dev == out.st_dev && file.st_ino == out.st_ino)
            throw StoreError("Cannot write \"" + outPath + "\": it is " + what + " (\"" + dbPath + suffix +
                             "\"); it was left as it was");
    }
}

// The file outPath's links lead to, so that the CSV replaces that file and never the link; a
// link to a missing file names the file to make.
std::string linkTarget(const std::string& outPath)
{
    namespace fs = std::filesystem;
    fs::path path = outPath;
    std::error_code error;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hops) {
        const fs::path next = fs::read_symlink(path, error);
        if (error)
            break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path.string();
}

// Pushes a finished file to the disk, so the rename never publishes a file whose bytes a crash
// could still lose.
void syncFile(const std::string& path, const std::string& shownName)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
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
    if (isStandardOutput(outPath))
        return writeCsv(dbPath, filter, std::cout, "standard output", progress);

    refuseDatabaseFiles(dbPath, outPath);
    platform::refuseSpecialFile(outPath);
    // The database is proved readable before the output is touched, so that a wrong --db never
    // costs an existing file its contents.
    sqlite::Connection(dbPath, sqlite::Connection::Mode::ReadOnly).queryInteger("SELECT count(*) FROM answer WHERE 0");
    const std::string target = linkTarget(outPath);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        throw StoreError("Cannot write \"" + outPath + "\": it is a folder");

    const std::string shown = "\"" + outPath + "\"";
    std::int64_t written = 0;
    std::optional<std::string> temp;
    if (!exists || !platform::replaceForbidden(target))
        temp = createTempBeside(target, outPath, exists ? &existing : nullptr);
    // The file's bytes, written and synced to the disk.
    const auto writeFile = [&](const std::string& file) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out)
            throw StoreError("Cannot write " + shown + ": " + systemReason(errno));
        written = writeCsv(dbPath, filter, out, shown, progress);
        out.close();
        if (!out)
            throw StoreError("Cannot write " + shown + ": " + systemReason(errno));
        syncFile(file, outPath);
    };
    if (!temp) {
        // Only in place: the folder takes no new name from this user, or the file's owner cannot
        // be given to a new one.
        writeFile(target);
    } else {
        try {
            writeFile(*temp);
            if (::rename(temp->c_str(), target.c_str()) != 0)
                throw StoreError("Cannot write " + shown + ": " + systemReason(errno));
        } catch (...) {
            std::remove(temp->c_str());
            throw;
        }
    }
    if (progress)
        *progress << "packlog export: " << written << " rows written to " << outPath << std::endl;
    return written;
}

} // namespace zelk::packlog
