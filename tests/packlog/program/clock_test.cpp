// packlog under a wall clock that jumps, as a board without a clock of its own or a bad time
// source gives it: the real program on the simulated bus under Debian's libfaketime, whose
// offset the test moves while packlog runs. The history a database held before must survive
// every jump, and what packlog stored during one is kept.
#include "packlog/store/answer_store.h"
#include "packlog/store/schema.h"
#include "packsim/simulated_bus.h"
#include "tests/packlog/program/packlog_process.h"
#include "tests/packlog/store/store_fixture.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using testing::PacklogProcess;
using testing::RawDatabase;

constexpr const char* kPort = "COM9";
constexpr TimeMs kDay = 86'400'000;
constexpr int kHistoryDays = 6;        // within every tier's keeping time at the defaults
constexpr TimeMs kHistoryStep = 1'800'000;

// Debian's libfaketime for threaded programs, where the build machine keeps it.
std::optional<std::string> fakeTimeLibrary()
{
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
        const std::string path = std::string(folder) + "/faketime/libfaketimeMT.so.1";
        if (std::filesystem::exists(path))
            return path;
    }
    return std::nullopt;
}

// What the database holds of the history made before packlog ran.
struct HistoryHeld {
    std::int64_t dayTables = 0;
    std::int64_t rawAnswers = 0;
    std::int64_t minuteRows = 0;
    std::int64_t quarterRows = 0;
    bool operator==(const HistoryHeld&) const = default;
};

void PrintTo(const HistoryHeld& held, std::ostream* out)
{
    *out << held.dayTables << " day tables, " << held.rawAnswers << " answers, " << held.minuteRows
         << " 1-minute rows, " << held.quarterRows << " 15-minute rows";
}

class WrongClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus.addModule(packsim::fixedModule(4001, 1));
        bus.start();
    }
    void TearDown() override { bus.stop(); }

    // Unit 1's answers every half hour over the days before now, through the store itself.
    void makeHistory()
    {
        historyEnd = nowMs() - 60'000;
        historyStart = historyEnd - kHistoryDays * kDay;
        TimeMs clock = historyStart;
        AnswerStore store(db, {.storeEvery = {}, .clock = [&] { return clock; }});
        for (clock = historyStart; clock <= historyEnd; clock += kHistoryStep)
            store.append(testing::measurementAt(clock, 1));
    }

    HistoryHeld held()
    {
        RawDatabase raw(db);
        const std::string range = " BETWEEN " + std::to_string(historyStart) + " AND " + std::to_string(historyEnd);
        HistoryHeld held;
        for (std::int64_t day = schema::rawDayOf(historyStart); day <= schema::rawDayOf(historyEnd); ++day)
            held.dayTables += raw.integer("SELECT count(*) FROM sqlite_master WHERE name = '" +
                                          schema::rawTableName(day) + "'");
        held.rawAnswers = raw.integer("SELECT count(*) FROM answer WHERE time_ms" + range);
        for (const auto& [tier, count] : {std::pair {schema::kMinuteTier, &held.minuteRows},
                                          std::pair {schema::kQuarterTier, &held.quarterRows}})
            *count = raw.integer("SELECT count(*) FROM " + schema::aggregateRowsSql(tier) + " WHERE start_ms" + range);
        return held;
    }

    // Whether a day's table of the answers stamped at offset from now exists.
    bool stampedAt(TimeMs offset)
    {
        RawDatabase raw(db);
        return raw.integer("SELECT count(*) FROM sqlite_master WHERE name = '" +
                           schema::rawTableName(schema::rawDayOf(nowMs() + offset)) + "'") == 1;
    }

    // packlog on unit 1 under libfaketime, the offset read from the file `offset` (re-read every
    // second), the monotonic clock left real as the kernel keeps it.
    std::unique_ptr<PacklogProcess> startPacklog(const std::string& offsetText)
    {
        setOffset(offsetText);
        std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
        if (const char* own = std::getenv("ASAN_OPTIONS"))
            asan += std::string(":") + own;
        return std::make_unique<PacklogProcess>(
            std::vector<std::string> {"--port", kPort, "--units", "1", "--http", "127.0.0.1:0", "--db", db,
                                      "--commit-every", "0.5"},
            folder.string(),
            std::vector<std::string> {"LD_PRELOAD=" + *library, "FAKETIME_TIMESTAMP_FILE=" + offsetFile,
                                      "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", asan});
    }

    void setOffset(const std::string& text)
    {
        std::ofstream(offsetFile + ".new") << text << "\n";
        std::filesystem::rename(offsetFile + ".new", offsetFile);
    }

    ::zelk::testing::PrivatePortDirectory ports;
    std::filesystem::path folder = ports.ports().parent_path().parent_path();
    packsim::SimulatedBus bus {{kPort, {}, {}}};
    std::optional<std::string> library = fakeTimeLibrary();
    std::string db = (folder / "history.sqlite").string();
    std::string offsetFile = (folder / "faketime.rc").string();
    TimeMs historyStart = 0;
    TimeMs historyEnd = 0;
};

TEST_F(WrongClock, aJumpWhileRunningOrAtStartPrunesNothingAndIsToldOnce)
{
    ASSERT_TRUE(library) << "libfaketime is missing: scripts/setup.sh installs Debian's faketime";
    struct Case {
        const char* name;
        const char* atStart;               // libfaketime's offset when packlog starts
        const char* whileRunning;          // and once it has polled, if it moves
        const char* told;
        TimeMs stampedOffset;              // where the answers of the wrong clock went
    };
    const Case cases[] = {
        {"a year forward while running", "+0", "+365d", "the clock jumped forward by 365 days", 365 * kDay},
        {"a year back while running", "+0", "-365d", "the clock jumped back by 365 days", -365 * kDay},
        {"400 days ahead at start", "+400d", nullptr, "400 days past the newest stored answer", 400 * kDay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(db);
        makeHistory();
        const HistoryHeld before = held();
        ASSERT_EQ(before.dayTables, kHistoryDays + 1);
        ASSERT_GT(before.minuteRows, 0);

        auto packlog = startPacklog(c.atStart);
        ASSERT_TRUE(packlog->waitForLine("unit 1 online")) << packlog->errors();
        if (c.whileRunning)
            setOffset(c.whileRunning);
        EXPECT_TRUE(packlog->waitForLine(c.told)) << packlog->errors();
        // The jump is seen where the writer decides whether to prune; wait until the answers
        // of the wrong clock are committed too.
        const auto stamped = [&] { return stampedAt(c.stampedOffset); };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!stamped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        packlog->signal(SIGTERM);
        ASSERT_EQ(packlog->wait(), 0) << packlog->errorsAtEnd();

        EXPECT_TRUE(stamped()) << "the answers stamped by the wrong clock are kept";
        EXPECT_EQ(held(), before);
        const std::string said = packlog->errorsAtEnd();
        EXPECT_EQ(said.find(c.told), said.rfind(c.told)) << "told once: " << said;
        EXPECT_EQ(said.find("database is locked"), std::string::npos) << said;
    }
}

} // namespace
} // namespace zelk::packlog
