#pragma once
// What the store tests share: a private folder that disappears afterwards, answers built by the
// simulator's own encoder, and plain SQLite reads that look at the file without the store.

#include "packlog/readings/readings.h"
#include "packsim/answers.h"
#include "packsim/module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelk::packlog::testing {

// 2026-12-17T06:00:00.000Z
inline constexpr TimeMs kT0 = 1797487200000;

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "packlog-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct MeasurementValues {
    std::uint16_t cellMv = 3700; // every cell: 7 x 3.7 V = 25.9 V
    double current = -12.3;
    double cellTemp = -5.0;
    double pcbTemp = 31.2;
    double capacity = 80.0;
    double maxCapacity = 100.0;
};

inline packsim::Module moduleOf(int unit)
{
    packsim::Module module;
    module.identifier = static_cast<std::uint16_t>(1000 + unit);
    module.unit = static_cast<std::uint8_t>(unit);
    module.load.live = false;
    return module;
}

inline CheckedAnswer answerOf(const packsim::Module& module, TimeMs time, Command command)
{
    const auto code = static_cast<std::uint8_t>(command);
    return *decodedAnswer(time, module.unit, command,
                          packsim::answerTelegram(module, code, *packsim::answerWords(code, module)));
}

inline CheckedAnswer measurementAt(TimeMs time, int unit, const MeasurementValues& values = {})
{
    packsim::Module module = moduleOf(unit);
    packsim::Telemetry& t = module.telemetry;
    t.cellMillivolts.fill(values.cellMv);
    t.current = values.current;
    packsim::setCellTemperature(t, values.cellTemp);
    packsim::setPcbTemperature(t, values.pcbTemp);
    t.capacity = values.capacity;
    t.maxCapacity = values.maxCapacity;
    return answerOf(module, time, Command::Measurement);
}

// Cells first, first + 1, ... first + 6 mV.
inline CheckedAnswer cellsAt(TimeMs time, int unit, std::uint16_t first)
{
    packsim::Module module = moduleOf(unit);
    for (std::size_t i = 0; i < packsim::kCellCount; ++i)
        module.telemetry.cellMillivolts[i] = static_cast<std::uint16_t>(first + i);
    return answerOf(module, time, Command::CellVoltages);
}

// A read of the file with SQLite alone, past the store.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        sqlite3_busy_timeout(db_, 10000);
    }
    ~RawDatabase() { sqlite3_close(db_); }

    // The first column of the first row as text ("" for none or NULL).
    std::string text(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        std::string result;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return result;
        }
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return result;
    }
    long long integer(const std::string& sql)
    {
        const std::string value = text(sql);
        return value.empty() ? 0 : std::stoll(value);
    }
    void execute(const std::string& sql)
    {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A user other than the files' owner, for tests of what that user may not do: as root, a child
// process that has become "nobody"; as anyone else, this process (its files are its own, so the
// test takes their permissions away instead).
class OtherUser {
public:
    OtherUser()
    {
        if (::geteuid() != 0)
            return;
        if (const passwd* nobody = ::getpwnam("nobody")) {
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
        }
    }
    // False as root on a system without "nobody": the test cannot run.
    bool available() const { return ::geteuid() != 0 || uid_.has_value(); }
    bool isRoot() const { return ::geteuid() == 0; }
    // Gives path to the other user (as root; nothing otherwise).
    void give(const std::filesystem::path& path) const
    {
        if (uid_ && ::chown(path.c_str(), *uid_, gid_) != 0)
            ADD_FAILURE() << "cannot give " << path << " away";
    }
    // Runs body as the other user; what it returned ("" for success, else the failure's text).
    std::string run(const std::function<std::string()>& body) const
    {
        if (!uid_)
            return body();
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0)
            return "pipe failed";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            std::string result = "cannot become nobody";
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid_) == 0 && ::setuid(*uid_) == 0)
                result = body();
            [[maybe_unused]] const auto written = ::write(pipeEnds[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(pipeEnds[1]);
        std::string result;
        char buffer[512];
        for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            result.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return result;
    }

private:
    std::optional<uid_t> uid_;
    gid_t gid_ = 0;
};

} // namespace zelk::packlog::testing
