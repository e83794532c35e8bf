#include "packlog/store/csv_export.h"

#include "packlog/store/raw_tier.h"
#include "packlog/store/schema.h"
#include "packlog/store/schema_check.h"
#include "packlog/store/tier_choice.h"
#include "protocol/commands.h"
#include "packlog/store/sqlite_connection.h"
#include "platform/file_target.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zelk::packlog {
namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr std::int64_t kRowsBetweenClockReads = 4096;
constexpr auto kProgressInterval = std::chrono::seconds(1);
constexpr TimeMs kNoEnd = std::numeric_limits<TimeMs>::max();
// Far enough from the type's limits that a period may be taken from it.
constexpr TimeMs kNoStart = std::numeric_limits<TimeMs>::min() / 2;

// Fixed notation with the fewest digits that read back the same: never an exponent, and "25.9"
// for the stored reading 25.9.
void appendNumber(std::string& line, double value)
{
    value = fields::roundedReading(value);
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

void appendValue(std::string& line, fields::Kind kind, std::optional<double> value)
{
    line += ',';
    if (!value)
        return;
    if (kind == fields::Kind::Whole)
        appendInteger(line, static_cast<std::int64_t>(*value));
    else
        appendNumber(line, *value);
}

std::string rawHeader()
{
    std::string line = "time,unit";
    for (const fields::Field* column : fields::stored())
        line += "," + std::string(column->name);
    return line + kLineEnd;
}

std::string aggregateHeader()
{
    std::string line = "time,unit,answers";
    for (const fields::Field* column : fields::stored())
        for (const schema::Statistic statistic : schema::kStatistics)
            line += "," + schema::aggregateColumn(*column, statistic);
    return line + kLineEnd;
}

// The units an export reads, one cursor each.
std::vector<int> unitsOf(const ExportFilter& filter)
{
    if (filter.unit)
        return {*filter.unit};
    std::vector<int> units;
    for (int unit = protocol::kFirstPolledUnit; unit <= protocol::kLastPolledUnit; ++unit)
        units.push_back(unit);
    return units;
}

// One unit's rows in time order, read one ahead, so that the units' rows can be merged into
// one time order without SQLite sorting them all: each walks its own run of the primary key.
struct UnitCursor {
    int unit;
    std::unique_ptr<sqlite::Statement> rows;
    bool more = false;
};

// The next cursor in time order (the lower unit on a tie), or none when all are done.
UnitCursor* nextInTime(std::vector<UnitCursor>& cursors)
{
    UnitCursor* next = nullptr;
    for (UnitCursor& cursor : cursors)
        if (cursor.more && (!next || cursor.rows->integer(0) < next->rows->integer(0)))
            next = &cursor;
    return next;
}

// Opens one cursor per unit on sql, whose parameters are ?1 unit, ?2 from, ?3 to.
std::vector<UnitCursor> openCursors(sqlite::Connection& db, const std::string& sql, const ExportFilter& filter,
                                    std::int64_t low, std::int64_t high)
{
    std::vector<UnitCursor> cursors;
    if (sql.empty())
        return cursors; // no table meets the range
    for (int unit : unitsOf(filter)) {
        UnitCursor cursor {unit, std::make_unique<sqlite::Statement>(db, sql)};
        cursor.rows->bind(1, std::int64_t {unit});
        cursor.rows->bind(2, low);
        cursor.rows->bind(3, high);
        cursor.more = cursor.rows->step();
        cursors.push_back(std::move(cursor));
    }
    return cursors;
}

// Reports about once a second how far an export has come.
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

// StoreError unless db holds packlog's current layout, and nothing but it on packlog's names
// (requireOwnSchema): a file of an older packlog is converted by packlog itself when it opens it
// for writing, which an export (reading only) does not do.
void requireCurrentLayout(sqlite::Connection& db)
{
    const std::int64_t version = db.queryInteger("PRAGMA user_version", "open");
    const std::string named = "Database \"" + db.path() + "\": ";
    if (version > 0 && version < schema::kVersion)
        throw StoreError(named + "it has layout version " + std::to_string(version) + ", which this packlog (version " +
                         std::to_string(schema::kVersion) + ") converts when it opens it to log: run packlog with --db " +
                         db.path() + " once, then export");
    if (version > schema::kVersion)
        throw StoreError(named + schema::newerLayoutReason(version));
    requireOwnSchema(db);
}

// The database at dbPath for reading, each of its statements ended when it runs too long or
// when stop (if given) becomes true.
std::unique_ptr<sqlite::Connection> openForReading(const std::string& dbPath, const std::atomic<bool>* stop)
{
    auto db = std::make_unique<sqlite::Connection>(dbPath, sqlite::Connection::Mode::ReadOnly);
    db->limitSteps({sqlite::kLongestStep, stop});
    return db;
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

// A new private file in the system's folder for temporary files, for a CSV to be made whole
// before it overwrites shownName; returns its name.
std::string createStagingFile(const std::string& shownName)
{
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "packlog-export-XXXXXX").string();
    const int fd = error ? -1 : ::mkstemp(pattern.data());
    if (fd < 0)
        throw StoreError("Cannot write \"" + shownName + "\": no temporary file for the CSV: " +
                         (error ? error.message() : systemReason(errno)));
    ::close(fd);
    return pattern;
}

// Overwrites the file target with the bytes of the file from, in place (owner, mode and links
// stay), and pushes it to the disk.
void copyInPlace(const std::string& from, const std::string& target, const std::string& shownName)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const bool copied = in && out && (out << in.rdbuf());
    out.close();
    if (!copied || !out)
        throw StoreError("Cannot write \"" + shownName + "\": " + systemReason(errno));
    syncFile(target, shownName);
}

// The tier to export: the one asked for, or the raw answers unless they begin after the range
// does and a coarser tier holds more of it. Says so on progress when the choice leaves rows out
// or falls back.
Resolution chosenResolution(sqlite::Connection& db, const ExportFilter& filter, std::ostream* progress)
{
    const TierStarts starts = tierStarts(db, filter.unit);
    const TimeMs from = filter.from.value_or(kNoStart);
    const Resolution holding = finestCovering(starts, from);
    // Its oldest row, as the CSV would show it.
    const auto startOf = [&](Resolution resolution) {
        const auto& start = starts[static_cast<std::size_t>(resolution)];
        return start ? "starts at " + isoTime(*start - tierOf(resolution).periodMs) : std::string("holds nothing");
    };
    const Resolution chosen = filter.resolution.value_or(holding);
    if (progress && chosen != holding && filter.resolution)
        *progress << "packlog export: the " << tierOf(chosen).name << " tier " << startOf(chosen)
                  << ", after the range's start; the " << tierOf(holding).name << " tier holds more of it" << std::endl;
    if (progress && !filter.resolution && chosen != Resolution::Raw)
        *progress << "packlog export: the raw tier " << startOf(Resolution::Raw)
                  << ", after the range's start: exporting the " << tierOf(chosen).name
                  << " tier (minimum, mean and maximum of each value); --resolution raw exports the raw answers alone"
                  << std::endl;
    return chosen;
}

// Lines onto out, with progress; outName ("the output", or a file's name in quotes) goes into
// the errors of out.
class CsvLines {
public:
    CsvLines(std::ostream& out, std::string outName, Progress& progress)
        : out_(out), outName_(std::move(outName)), progress_(progress)
    {
        errno = 0;
    }

    void header(const std::string& line)
    {
        if (!(out_ << line))
            throw failed();
    }
    void row(const std::string& line)
    {
        if (!(out_ << line))
            throw failed();
        progress_.rowDone(++written_);
    }
    std::int64_t finish()
    {
        if (!out_.flush())
            throw failed();
        return written_;
    }

private:
    StoreError failed() const
    {
        return StoreError("Cannot write " + outName_ + ": " +
                          (errno != 0 ? systemReason(errno) : std::string("write failed")));
    }

    std::ostream& out_;
    std::string outName_;
    Progress& progress_;
    std::int64_t written_ = 0;
};

// The earliest time an aggregate row may start and still meet the range.
TimeMs earliestStart(TimeMs from, const Tier& tier)
{
    return from == kNoStart ? kNoStart : from - tier.periodMs + 1;
}

// The raw tier's tables that may hold answers of the export's range, oldest first.
std::vector<std::string> rawTablesOf(sqlite::Connection& db, const ExportFilter& filter, TimeMs from)
{
    return rawTablesBetween(db, from, filter.to.value_or(kNoEnd));
}

// A raw row is written for each answer of this kind; the values of the others come from the
// latest of each kind before it.
constexpr Command kRowAnswer = Command::Measurement;

std::int64_t rowCount(sqlite::Connection& db, const Tier& tier, const ExportFilter& filter, TimeMs from)
{
    const bool raw = tier.periodMs == 0;
    const auto countIn = [&](const std::string& sql) {
        sqlite::Statement count(db, sql);
        count.bind(1, std::int64_t {filter.unit.value_or(protocol::kFirstPolledUnit)});
        count.bind(2, std::int64_t {filter.unit.value_or(protocol::kLastPolledUnit)});
        const TimeMs to = filter.to.value_or(kNoEnd);
        count.bind(3, raw ? schema::firstKeyAt(from) : earliestStart(from, tier));
        count.bind(4, raw ? schema::lastKeyAt(to) : to);
        count.step();
        return count.integer(0);
    };
    if (!raw)
        return countIn(schema::countAggregatesSql(*aggregateTierOf(tier)));
    std::int64_t rows = 0;
    for (const std::string& table : rawTablesOf(db, filter, from))
        rows += countIn(schema::countAnswersOfCommandSql(table, static_cast<int>(kRowAnswer)));
    return rows;
}

// The answers a raw export reads: the rows' own, then every other one a stored field comes
// from, each once.
std::vector<Command> answersRead()
{
    std::vector<Command> answers {kRowAnswer};
    for (const fields::Field* column : fields::stored())
        if (std::find(answers.begin(), answers.end(), column->answer) == answers.end())
            answers.push_back(column->answer);
    return answers;
}

// What a unit's latest answer of each kind read so far decoded to; a kind is missing while
// there is none, or when its latest answer did not decode.
using LatestAnswers = std::vector<std::pair<Command, AnswerValues>>;

// Keeps decoded (or forgets the kind, when it did not decode) as the unit's latest of command.
void keepLatest(LatestAnswers& latest, Command command, const std::optional<AnswerValues>& decoded)
{
    const auto kept = std::find_if(latest.begin(), latest.end(), [&](const auto& entry) { return entry.first == command; });
    if (kept != latest.end())
        latest.erase(kept);
    if (decoded)
        latest.emplace_back(command, *decoded);
}

// The latest answer of each kind but the rows' own of unit before from, decoded. The days are
// read newest first, so each search ends in the day that holds its answer.
LatestAnswers latestBefore(sqlite::Connection& db, int unit, TimeMs from, const std::vector<Command>& answers)
{
    LatestAnswers latest;
    const std::vector<std::string> tables = rawTablesBetween(db, kNoStart, from);
    for (const Command command : answers) {
        if (command == kRowAnswer)
            continue;
        for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
            sqlite::Statement answer(db, schema::latestAnswerBeforeSql(*table));
            answer.bind(1, std::int64_t {unit});
            answer.bind(2, std::int64_t {static_cast<int>(command)});
            answer.bind(3, schema::firstKeyAt(from));
            if (answer.step()) {
                keepLatest(latest, command, decodeAnswer(command, answer.blob(0)));
                break;
            }
        }
    }
    return latest;
}

// Every answer of the rows' kind in the range, decoded from its telegram, beside the latest
// answer of each other kind of its unit at or before it (one of the same millisecond counts:
// the others come first). Which kinds, and which column each value goes to, the field table
// says.
void writeRaw(sqlite::Connection& db, const ExportFilter& filter, TimeMs from, CsvLines& lines)
{
    const std::vector<Command> answers = answersRead();
    std::vector<int> commands;
    for (const Command command : answers)
        commands.push_back(static_cast<int>(command));
    std::vector<UnitCursor> cursors =
        openCursors(db,
                    overRawTables(rawTablesOf(db, filter, from),
                                  [&](std::string_view table) {
                                      return schema::answersOfCommandsSql(table, commands, static_cast<int>(kRowAnswer));
                                  },
                                  schema::kUnitAnswersRowLast),
                    filter, schema::firstKeyAt(from), schema::lastKeyAt(filter.to.value_or(kNoEnd)));
    std::vector<LatestAnswers> latest;
    for (const UnitCursor& cursor : cursors)
        latest.push_back(latestBefore(db, cursor.unit, from, answers));
    std::string line;
    while (UnitCursor* cursor = nextInTime(cursors)) {
        const sqlite::Statement& row = *cursor->rows;
        LatestAnswers& unitLatest = latest[static_cast<std::size_t>(cursor - cursors.data())];
        const auto command = static_cast<Command>(row.integer(1));
        const std::optional<AnswerValues> decoded = decodeAnswer(command, row.blob(2));
        if (command != kRowAnswer) {
            keepLatest(unitLatest, command, decoded);
        } else {
            UnitSnapshot values;
            for (const auto& [kind, kept] : unitLatest)
                keepValues(values, kept);
            if (decoded)
                keepValues(values, *decoded);
            line = isoTime(row.integer(0));
            line += ',';
            appendInteger(line, cursor->unit);
            for (const fields::Field* column : fields::stored())
                appendValue(line, column->kind, fields::valueOf(*column, values));
            line += kLineEnd;
            lines.row(line);
        }
        cursor->more = cursor->rows->step();
    }
}

// Every row of an aggregate tier whose period meets the range, as the tier holds it.
void writeAggregate(sqlite::Connection& db, const Tier& tier, const ExportFilter& filter, TimeMs from,
                    CsvLines& lines)
{
    std::vector<UnitCursor> cursors =
        openCursors(db, schema::unitAggregatesSql(*aggregateTierOf(tier)), filter, earliestStart(from, tier), filter.to.value_or(kNoEnd));
    std::string line;
    while (UnitCursor* cursor = nextInTime(cursors)) {
        const sqlite::Statement& row = *cursor->rows;
        line = isoTime(row.integer(0));
        line += ',';
        appendInteger(line, cursor->unit);
        line += ',';
        appendInteger(line, row.integer(1));
        int index = 2;
        for (const fields::Field* column : fields::stored()) {
            for (const schema::Statistic statistic : schema::kStatistics) {
                // A whole value's minimum and maximum are whole; its mean is not.
                const fields::Kind kind = statistic == schema::Statistic::Mean ? fields::Kind::Reading : column->kind;
                appendValue(line, kind, row.isNull(index) ? std::nullopt : std::optional(row.real(index)));
                ++index;
            }
        }
        line += kLineEnd;
        lines.row(line);
        cursor->more = cursor->rows->step();
    }
}

// The CSV onto out; outName ("the output", or a file's name in quotes) goes into the errors of
// out.
std::int64_t writeCsv(const std::string& dbPath, const ExportFilter& filter, std::ostream& out,
                      const std::string& outName, std::ostream* progress, const std::atomic<bool>* stop)
{
    const std::unique_ptr<sqlite::Connection> opened = openForReading(dbPath, stop);
    sqlite::Connection& db = *opened;
    requireCurrentLayout(db);
    // One read transaction: the count and the rows come from the same state of the file, while
    // a running packlog goes on writing.
    db.execute("BEGIN", "read");
    const Tier& tier = tierOf(chosenResolution(db, filter, progress));
    const TimeMs from = filter.from.value_or(kNoStart);
    Progress shown(progress, rowCount(db, tier, filter, from));
    CsvLines lines(out, outName, shown);
    if (tier.periodMs == 0) {
        lines.header(rawHeader());
        writeRaw(db, filter, from, lines);
    } else {
        lines.header(aggregateHeader());
        writeAggregate(db, tier, filter, from, lines);
    }
    return lines.finish();
}

} // namespace

std::int64_t exportCsv(const std::string& dbPath, const ExportFilter& filter, std::ostream& out,
                       std::ostream* progress, const std::atomic<bool>* stop)
{
    return writeCsv(dbPath, filter, out, "the output", progress, stop);
}

std::int64_t exportCsvFile(const std::string& dbPath, const ExportFilter& filter,
                           const std::string& outPath, std::ostream* progress, const std::atomic<bool>* stop)
{
    if (isStandardOutput(outPath))
        return writeCsv(dbPath, filter, std::cout, "standard output", progress, stop);

    refuseDatabaseFiles(dbPath, outPath);
    platform::refuseSpecialFile(outPath);
    // The database is proved readable before the output is touched, so that a wrong --db never
    // costs an existing file its contents.
    {
        const std::unique_ptr<sqlite::Connection> db = openForReading(dbPath, stop);
        requireCurrentLayout(*db);
        db->queryInteger(schema::countRowsSql(schema::kQuarterTier.table) + " WHERE 0");
    }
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
        written = writeCsv(dbPath, filter, out, shown, progress, stop);
        out.close();
        if (!out)
            throw StoreError("Cannot write " + shown + ": " + systemReason(errno));
        syncFile(file, outPath);
    };
    if (!temp) {
        // Only in place: the folder takes no new name from this user, or the file's owner cannot
        // be given to a new one. The CSV is made whole in a private file first, so that a
        // failure or a stop before its end leaves the file as it was.
        const std::string staging = createStagingFile(outPath);
        try {
            writeFile(staging);
            copyInPlace(staging, target, outPath);
        } catch (...) {
            std::remove(staging.c_str());
            throw;
        }
        std::remove(staging.c_str());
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
