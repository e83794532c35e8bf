#include "packlog/store/sqlite_connection.h"

#include <sys/stat.h>

#include <cstring>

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

// How long a statement waits for another connection's lock (a checkpoint, a second writer)
// before it gives up with "database is locked".
constexpr int kBusyTimeoutMs = 5000;

} // namespace

Connection::Connection(std::string path, Mode mode) : path_(std::move(path))
{
    // SQLite's own answer for a folder is only "unable to open database file".
    if (isFolder(path_))
        failWith(path_, "open", "it is a folder");
    const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string reason = db_ ? reasonOf(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        failWith(path_, "open", reason);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

Connection::~Connection()
{
    sqlite3_close_v2(db_);
}

void Connection::fail(std::string_view doing) const
{
    failWith(path_, doing, reasonOf(db_));
}

void Connection::execute(std::string_view sql, std::string_view doing)
{
    const std::string text(sql);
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

void Statement::bindNull(int index)
{
    sqlite3_bind_null(statement_, index);
}

bool Statement::step()
{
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
