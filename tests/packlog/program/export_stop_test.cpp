// `packlog export` ended by a stop signal halfway: the part file it was writing goes, the CSV
// file named by the user stays as it was, and the exit status says the export did not finish.
#include "tests/packlog/program/packlog_process.h"
#include "tests/packlog/store/tier_fixture.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using ::testing::HasSubstr;

// The names in folder.
std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(ExportStop, aStopSignalHalfwayRemovesThePartFileAndLeavesTheOldCsv)
{
    TempFolder folder;
    const std::string db = folder.file("bank.sqlite");
    {
        TierDatabase store(db);
        store.add(measurementAt(kT0, 1));
    }
    // Half a million copies of that answer, 10 ms apart within its day: an export of some seconds.
    RawDatabase(db).execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500000) "
                            "INSERT INTO answer_20261217 (key, telegram) "
                            "SELECT key + i * 10 * 65536, telegram FROM n, (SELECT key, telegram FROM answer_20261217)");
    const std::pair<int, std::string> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    for (const auto& [number, name] : signals) {
        SCOPED_TRACE(name);
        std::ofstream(folder.file("bank.csv")) << "old\n";
        PacklogProcess exporter({"export", "--db", db, "--csv", "bank.csv"}, folder.path().string());
        // The first progress line comes a second into the rows: the part file is being written.
        ASSERT_TRUE(exporter.waitForLine(" rows (")) << exporter.errors();
        // Held still while the part file is looked at, so that the signal surely comes before the end.
        exporter.signal(SIGSTOP);
        EXPECT_TRUE(std::filesystem::exists(folder.file("bank.csv.part0"))) << "the test saw no part file";
        exporter.signal(number);
        exporter.signal(SIGCONT);

        EXPECT_EQ(exporter.wait(), 1) << exporter.errors();
        EXPECT_THAT(exporter.errorsAtEnd(), HasSubstr("packlog: export stopped on " + name +
                                                      ": \"bank.csv\" was not written (an existing file was left as it was)"));
        EXPECT_EQ(namesIn(folder.path()), (std::set<std::string> {"bank.sqlite", "bank.csv"}));
        std::ifstream csv(folder.file("bank.csv"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(csv), {}), "old\n");
    }
}

} // namespace
} // namespace zelk::packlog
