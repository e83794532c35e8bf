#include "packlog/store/sqlite_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zelk::packlog::sqlite {
namespace {

[[noreturn]] void failWith(const std::string& path, std::string_view doing, const std::string& reason)
{
    throw StoreError("Database \"" + path + "\": cannot " + std::string(doing) + ": " + reason);
}

// SQLite's message, and the system's reason behind it where there is one.
std::string reasonOf(sqlite3* db)
{
    std::string reason = sqlite3_errmsg(db);
    if (const int error = sqlite3_system_errno(db); error != 0)
        reason += std::string(" (") + std::strerror(error) + ")";
    return reason;
}

bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder part of path ("." for a bare name).
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why this user cannot open path with the access a mode needs, in the system's words; empty
// when the system sees no reason (SQLite's own message then says what is wrong). SQLite's last
// system error is often that of a side file it looked for, such as "No such file or directory"
// for a journal, where the user's problem is a permission.
std::string accessReason(const std::string& path, bool write)
{
    const int wanted = write ? R_OK | W_OK : R_OK;
    if (::access(path.c_str(), F_OK) == 0)
        return ::access(path.c_str(), wanted) == 0 ? std::string() : std::strerror(errno);
    if (errno != ENOENT)
        return std::strerror(errno);
    const std::string folder = folderOf(path);
    if (::access(folder.c_str(), F_OK) != 0)
        return std::strerror(errno);
    if (write && ::access(folder.c_str(), W_OK | X_OK) != 0)
        return std::strerror(errno);
    return {};
}

// path as an SQLite URI file name with the query given: every byte but the unreserved ones and
// '/' written as %XX, so that '?', '#' and '%' in a name stay part of it.
std::string fileUri(const std::string& path, const std::string& query)
{
    std::string uri = "file:";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            uri += escaped;
        }
    }
    return uri + "?" + query;
}

// Whether a reader must open the file as one nobody writes: SQLite's reader of a WAL database
// makes the -shm file beside it when none is there, which a user who may not write the folder
// cannot. No -wal file means no packlog has it open for writing (a running one keeps it), so
// the file is read as it is.
bool readAsUnchanging(const std::string& path)
{
    return ::access((path + "-wal").c_str(), F_OK) != 0 && ::access((path + "-shm").c_str(), F_OK) != 0 &&
           ::access(folderOf(path).c_str(), W_OK | X_OK) != 0;
}

// How long a statement waits for another connection's lock (a checkpoint, a second writer)
// before it gives up with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

// How many of SQLite's virtual machine instructions run between two checks of the step limit:
// about a tenth of a millisecond, so that a clock read costs nothing that shows.
constexpr int kInstructionsBetweenChecks = 10'000;

// SQLite's settings for a file that may come from anyone (a restored backup, a copy from
// another machine): its views and triggers may call no function with side effects, triggers
// never run, and SQLite's own tables of the schema and its file format may not be written
// directly. Each is {setting, value}.
constexpr std::pair<int, int> kDefensiveSettings[] = {
    {SQLITE_DBCONFIG_DEFENSIVE, 1},
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
};

// False when SQLite refuses one of the defensive settings.
bool applyDefensiveSettings(sqlite3* db)
{
    for (const auto& [setting, value] : kDefensiveSettings)
        if (sqlite3_db_config(db, setting, value, nullptr) != SQLITE_OK)
            return false;
    return true;
}

// A length of time as a person reads it: "300 s", "250 ms".
std::string durationText(std::chrono::milliseconds length)
{
    return length.count() % 1000 == 0 ? std::to_string(length.count() / 1000) + " s"
                                      : std::to_string(length.count()) + " ms";
}

} // namespace

void checkDatabaseName(const std::string& path)
{
    // SQLite would take an empty name for a private temporary database.
    if (path.empty())
        throw StoreError("Database name is empty: name the file, such as packlog.sqlite");
    // SQLite's own answer for a folder is only "unable to open database file".
    if (isFolder(path))
        failWith(path, "open", "it is a folder");
}

Connection::Connection(std::string path, Mode mode) : path_(std::move(path))
{
    checkDatabaseName(path_);
    const bool write = mode == Mode::ReadWriteCreate;
    const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const std::string name = write ? fileUri(path_, "mode=rwc")
                                   : fileUri(path_, readAsUnchanging(path_) ? "mode=ro&immutable=1" : "mode=ro");
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        const std::string denied = accessReason(path_, write);
        const std::string reason = !denied.empty() ? denied : db_ ? reasonOf(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        failWith(path_, "open", reason);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (!applyDefensiveSettings(db_)) {
        const std::string reason = "SQLite refuses its defensive settings: " + reasonOf(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        failWith(path_, "open", reason);
    }
}

void Connection::limitSteps(StepLimit limit)
{
    limit_ = limit;
    sqlite3_progress_handler(db_, kInstructionsBetweenChecks, &Connection::checkStep, this);
}

void Connection::stepStarting()
{
    stepStartedAt_ = std::chrono::steady_clock::now();
    stepLimitReason_.clear();
}

int Connection::checkStep(void* connection)
{
    Connection& self = *static_cast<Connection*>(connection);
    const StepLimit& limit = *self.limit_;
    if (limit.stopRequested && limit.stopRequested->load())
        self.stepLimitReason_ = "stopped on request";
    else if (std::chrono::steady_clock::now() - self.stepStartedAt_ > limit.longestStep)
        self.stepLimitReason_ = "a statement ran longer than " + durationText(limit.longestStep) +
                                " without a row and was ended (the file may hold a query that never ends)";
    return self.stepLimitReason_.empty() ? 0 : 1;
}

Connection::~Connection()
{
    sqlite3_close_v2(db_);
}

void Connection::fail(std::string_view doing) const
{
    const bool limited = sqlite3_errcode(db_) == SQLITE_INTERRUPT && !stepLimitReason_.empty();
    failWith(path_, doing, limited ? stepLimitReason_ : reasonOf(db_));
}

void Connection::execute(std::string_view sql, std::string_view doing)
{
    const std::string text(sql);
    stepStarting();
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(doing);
}

std::int64_t Connection::queryInteger(std::string_view sql, std::string_view doing)
{
    Statement statement(*this, sql, doing);
    if (!statement.step())
        return 0;
    return statement.integer(0);
}

std::string Connection::queryText(std::string_view sql, std::string_view doing)
{
    Statement statement(*this, sql, doing);
    if (!statement.step())
        return {};
    return statement.text(0);
}

Statement::Statement(Connection& connection, std::string_view sql, std::string_view doing)
    : connection_(connection)
{
    if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                           &statement_, nullptr) != SQLITE_OK)
        connection.fail(doing);
}

Statement::~Statement()
{
    sqlite3_finalize(statement_);
}

void Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
}

void Statement::bind(int index, double value)
{
    sqlite3_bind_double(statement_, index, value);
}

void Statement::bind(int index, std::span<const std::uint8_t> blob)
{
    sqlite3_bind_blob(statement_, index, blob.data(), static_cast<int>(blob.size()),
                      SQLITE_TRANSIENT);
}

void Statement::bind(int index, std::string_view text)
{
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bindNull(int index)
{
    sqlite3_bind_null(statement_, index);
}

bool Statement::step()
{
    connection_.stepStarting();
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW)
        return true;
    if (result == SQLITE_DONE)
        return false;
    connection_.fail(sqlite3_stmt_readonly(statement_) ? "read" : "write");
}

void Statement::reset()
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const
{
    return sqlite3_column_double(statement_, column);
}

std::span<const std::uint8_t> Statement::blob(int column) const
{
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::string Statement::text(int column) const
{
    const auto* data = sqlite3_column_text(statement_, column);
    return data ? std::string(reinterpret_cast<const char*>(data)) : std::string();
}

} // namespace zelk::packlog::sqlite
