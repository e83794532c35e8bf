#include "packlog/store/csv_export.h"

#include "packlog/store/answer_store.h"
#include "tests/packlog/store/store_fixture.h"

#include <gmock/gmock.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <locale>
#include <sstream>

// glibc's newlocale keeps the search path it builds from LOCPATH for good, which LeakSanitizer
// reports when the test below loads a locale from its own folder. The allocation is glibc's, not
// ours; everything else in this program is still checked.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using ::testing::HasSubstr;

const std::string kHeader =
    "time,unit,voltage_v,current_a,power_w,soc_pct,capacity_ah,max_capacity_ah,cell_temp_c,"
    "pcb_temp_c,cell1_mv,cell2_mv,cell3_mv,cell4_mv,cell5_mv,cell6_mv,cell7_mv\r\n";

// The rows of the fixture below, oldest first.
const std::string kRows[] = {
    // No cell answer of unit 1 yet: empty cells.
    "2026-12-17T06:00:00.000Z,1,25.9,-12.3,319,80,80,100,-5,31.2,,,,,,,\r\n",
    // Unit 2's own cells from 0.200, not unit 1's newer ones from 0.500.
    "2026-12-17T06:00:00.600Z,2,25.5,0,0,56,55.55,98.76,0,-0.1,3600,3601,3602,3603,3604,3605,3606\r\n",
    // The cell answer of the same millisecond counts; the one at 1.500 is later.
    "2026-12-17T06:00:01.000Z,1,26,8,208,90,90,100,24.6,45.5,3711,3712,3713,3714,3715,3716,3717\r\n",
    // A measurement answer too short to decode: its values are unknown, its cells are not.
    "2026-12-17T06:00:02.000Z,2,,,,,,,,,3600,3601,3602,3603,3604,3605,3606\r\n",
};

class CsvExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AnswerStore store(db);
        store.append(measurementAt(kT0, 1));
        store.append(answerOf(moduleOf(1), kT0 + 100, Command::Identity));
        store.append(cellsAt(kT0 + 200, 2, 3600));
        store.append(cellsAt(kT0 + 500, 1, 3701));
        store.append(measurementAt(kT0 + 600, 2, {3640, 0.0, 0.0, -0.1, 55.55, 98.76}));
        store.append(measurementAt(kT0 + 1000, 1, {3710, 8.0, 24.6, 45.5, 90.0, 100.0}));
        store.append(cellsAt(kT0 + 1000, 1, 3711));
        store.append(cellsAt(kT0 + 1500, 1, 3721));
        CheckedAnswer cut = measurementAt(kT0 + 2000, 2);
        cut.telegram.resize(cut.telegram.size() - 2);
        store.append(cut);
    }

    std::string exported(const ExportFilter& filter = {})
    {
        std::ostringstream out;
        exportCsv(db, filter, out);
        return out.str();
    }

    static std::string rows(std::initializer_list<int> indexes)
    {
        std::string text = kHeader;
        for (int i : indexes)
            text += kRows[i];
        return text;
    }

    TempFolder folder;
    std::string db = folder.file("packlog.sqlite");
};

TEST_F(CsvExportTest, writesEveryMeasurementWithTheLatestCellsOfItsUnit)
{
    EXPECT_EQ(exported(), rows({0, 1, 2, 3}));
}

TEST_F(CsvExportTest, filtersByUnitAndInclusiveTimeRange)
{
    struct Case {
        const char* name;
        ExportFilter filter;
        std::string expected;
    };
    const Case cases[] = {
        {"unit 1", {.unit = 1}, rows({0, 2})},
        {"from", {.from = kT0 + 600}, rows({1, 2, 3})},
        {"to", {.to = kT0 + 600}, rows({0, 1})},
        {"unit and range, cells from before the range", {2, kT0 + 601, kT0 + 2000}, rows({3})},
        {"nothing in range", {.to = kT0 - 1}, rows({})},
        {"unknown unit", {.unit = 9}, rows({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exported(c.filter), c.expected);
    }
}

// Builds into folder, and makes loadable, a locale with German numbers (decimal comma) and
// POSIX for everything else, which compiles much faster than all of de_DE; nothing when the
// system has no localedef or no de_DE source.
std::optional<std::locale> commaLocale(const TempFolder& folder)
{
    const std::string source = folder.file("comma-source");
    std::ofstream(source) << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
                             "LC_COLLATE\ncopy \"POSIX\"\nEND LC_COLLATE\n"
                             "LC_TIME\ncopy \"POSIX\"\nEND LC_TIME\n"
                             "LC_MESSAGES\ncopy \"POSIX\"\nEND LC_MESSAGES\n"
                             "LC_MONETARY\ncopy \"de_DE\"\nEND LC_MONETARY\n"
                             "LC_NUMERIC\ncopy \"de_DE\"\nEND LC_NUMERIC\n";
    const std::string target = folder.file("locales");
    std::filesystem::create_directory(target);
    // Exit status 1 means warnings only (the categories left out); whether the locale loads
    // decides.
    const std::string command = "localedef -c -i '" + source + "' -f UTF-8 '" + target +
                                "/comma.UTF-8' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    ::setenv("LOCPATH", target.c_str(), 1);
    try {
        return std::locale("comma.UTF-8");
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

TEST_F(CsvExportTest, aCommaDecimalLocaleChangesNothing)
{
    TempFolder locales;
    const auto german = commaLocale(locales);
    if (!german)
        GTEST_SKIP() << "SKIPPED: no locale with a decimal comma could be built (localedef or "
                        "the de_DE locale source is missing)";
    const std::locale before = std::locale::global(*german);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    std::ostringstream streamProbe;
    streamProbe << 2.5;
    const std::string text = exported();
    std::locale::global(before);
    ::unsetenv("LOCPATH");

    ASSERT_STREQ(probe, "2,5") << "the locale did not take effect";
    ASSERT_EQ(streamProbe.str(), "2,5") << "the locale did not take effect";
    EXPECT_EQ(text, rows({0, 1, 2, 3}));
}

TEST_F(CsvExportTest, aFileAppearsWholeOrNotAtAll)
{
    const std::string out = folder.file("out.csv");
    std::ofstream(out) << "old";
    std::ostringstream progress;
    EXPECT_EQ(exportCsvFile(db, {}, out, &progress), 4);
    std::ifstream written(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), rows({0, 1, 2, 3}));
    EXPECT_THAT(progress.str(), HasSubstr("4 rows written to " + out));

    // A database that cannot be read: the old file stays as it was, no partial file is left.
    const std::string broken = folder.file("broken.csv");
    std::ofstream(broken) << "old";
    const std::string missingDb = folder.file("absent.sqlite");
    try {
        exportCsvFile(missingDb, {}, broken);
        ADD_FAILURE() << "exported a missing database";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"" + missingDb + "\""));
    }
    std::ifstream kept(broken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "old");
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".part")));
    EXPECT_FALSE(std::filesystem::exists(missingDb));

    const std::string nowhere = folder.file("no/such/folder/out.csv");
    try {
        exportCsvFile(db, {}, nowhere);
        ADD_FAILURE() << "exported into a missing folder";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("\"" + nowhere + "\""));
        EXPECT_THAT(error.what(), HasSubstr("No such file or directory"));
    }
}

TEST_F(CsvExportTest, aFullDiskIsReported)
{
    std::ofstream full("/dev/full", std::ios::binary);
    if (!full)
        GTEST_SKIP() << "no /dev/full here";
    try {
        exportCsv(db, {}, full);
        ADD_FAILURE() << "exported onto a full disk";
    } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("Cannot write the output: No space left on device"));
    }
}

TEST_F(CsvExportTest, aDashMeansStandardOutput)
{
    ::testing::internal::CaptureStdout();
    exportCsvFile(db, {.unit = 2}, kStandardOutput);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), rows({1, 3}));
    EXPECT_FALSE(std::filesystem::exists(folder.file("-")));
}

} // namespace
} // namespace zelk::packlog
