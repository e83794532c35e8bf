/*
 * Checks CSV exports against expected text, on databases the tests fill themselves. The base
 * fixture writes nine answers, and each measurement among them becomes a row with the latest cell
 * voltages of its unit; a derived fixture adds 1-minute and 15-minute aggregates, to check the
 * choice of tier and the line it puts on progress. exportCsv writes to a stream, exportCsvFile to
 * a path. The tests towards the end are about that path, which is replaced whole, followed through
 * links, written in place or refused.
 */
#include "packlog/store/csv_export.h"

#include "packlog/store/answer_store.h"
#include "tests/packlog/store/tier_fixture.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    // LeakSanitizer looks this function up by its plain name, so it has to keep its C linkage and
    // stay outside the namespaces. The pattern is matched against the functions on the
    // allocation's stack.
    return "leak:__argz_add_sep\n";
}

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using ::testing::HasSubstr;

// Lines end in CR LF, in the header as in the rows, and the comparisons below are exact, so a new
// or moved column has to be entered here and in kRows.
const std::string kHeader =
    "time,unit,voltage_v,current_a,power_w,soc_pct,capacity_ah,max_capacity_ah,cell_temp_c,"
    "pcb_temp_c,cell1_mv,cell2_mv,cell3_mv,cell4_mv,cell5_mv,cell6_mv,cell7_mv\r\n";

// The rows of the fixture below, oldest first.
const std::string kRows[] = {
    // No cell answer of unit 1 yet: empty cells.
    "2026-12-17T06:00:00.000Z,1,25.9,-12.3,-319,80,80,100,-5,31.2,,,,,,,\r\n",
    // Unit 2's own cells from 0.200, not unit 1's newer ones from 0.500.
    "2026-12-17T06:00:00.600Z,2,25.5,0,0,56,55.55,98.76,0,-0.1,3600,3601,3602,3603,3604,3605,3606\r\n",
    // The cell answer of the same millisecond counts; the one at 1.500 is later.
    "2026-12-17T06:00:01.000Z,1,26,8,208,90,90,100,24.6,45.5,3711,3712,3713,3714,3715,3716,3717\r\n",
    // A measurement answer without decoded values: its values are unknown, its cells are not.
    "2026-12-17T06:00:02.000Z,2,,,,,,,,,3600,3601,3602,3603,3604,3605,3606\r\n",
};

// Gives every test a database of nine answers from two units within two seconds, four of them
// measurements. kRows holds the row expected for each of these four.
class CsvExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TierDatabase store(db);
        store.add(measurementAt(kT0, 1));
        // An identity answer has no column and makes no row; it is here to show that the export
        // passes over it.
        store.add(answerOf(moduleOf(1), kT0 + 100, Command::Identity));
        store.add(cellsAt(kT0 + 200, 2, 3600));
        store.add(cellsAt(kT0 + 500, 1, 3701));
        // The row for this answer shows how the values are used: seven cells at 3640 mV make 25.48
        // V, written 25.5, and 55.55 of 98.76 Ah is 56 percent. The braces hold the cell voltage,
        // current, cell and board temperature, then the capacity and its maximum.
        store.add(measurementAt(kT0 + 600, 2, {3640, 0.0, 0.0, -0.1, 55.55, 98.76}));
        store.add(measurementAt(kT0 + 1000, 1, {3710, 8.0, 24.6, 45.5, 90.0, 100.0}));
        // Stored after the measurement but with the same time, so it is the time and not the order
        // of storing that makes these cells count.
        store.add(cellsAt(kT0 + 1000, 1, 3711));
        store.add(cellsAt(kT0 + 1500, 1, 3721));
        CheckedAnswer cut = measurementAt(kT0 + 2000, 2);
        // Two bytes short and without decoded values, the answer is stored all the same. Its row
        // must appear with empty values and with unit 2's cells from 0.200.
        cut.telegram.resize(cut.telegram.size() - 2);
        cut.values = std::monostate {};
        store.add(cut);
    }

    std::string exported(const ExportFilter& filter = {})
    {
        std::ostringstream out;
        exportCsv(db, filter, out);
        return out.str();
    }

    static std::string rows(std::initializer_list<int> indexes)
    {
        // The header is part of every expected text, also when no row follows.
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
    // from and to both name the moment of the second row, and both results contain it, so both
    // ends belong to the range. In the combined case unit 2's row at 0.600 is one millisecond too
    // early, the row at 2.000 lies exactly on the end, and its cells come from 0.200, before the
    // range.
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
    // The temporary stream is closed at the end of the statement, so the whole source is on disk
    // before localedef reads it.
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
    // A status of -1 means no process could be started, and a missing localedef gives the shell's
    // 127; both lead to nullopt, and the test is skipped.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    ::setenv("LOCPATH", target.c_str(), 1);
    try {
        // The constructor throws runtime_error when the name cannot be loaded, which is how a
        // locale that was built but is unusable is told from a good one.
        return std::locale("comma.UTF-8");
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// The fields of one CSV line, its line end left out.
std::vector<std::string> csvFields(const std::string& line)
{
    // Starts with one empty field, so a line with n commas gives n + 1 fields, and "a,,b" gives an
    // empty one in the middle. Quotes have no meaning here.
    std::vector<std::string> parts(1);
    for (const char c : line.substr(0, line.find('\r'))) {
        if (c == ',')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// Each stored value of the field table has its column, filled from the latest answer of its own
// kind at or before the row, whichever answer that is: a value the table adds reaches the export
// without a change to the exporter. Both ways an answer is found: read in the range, or the
// latest before it.
TEST(CsvFieldTableTest, everyStoredValueIsExportedFromItsOwnAnswer)
{
    TempFolder folder;
    const std::string db = folder.file("fields.sqlite");
    constexpr int kUnit = 3;
    packsim::Module module = moduleOf(kUnit);
    // Every cell gets a value of its own, 3650, 3657, 3664 and so on, so that two swapped columns
    // would be noticed.
    for (std::size_t i = 0; i < packsim::kCellCount; ++i)
        module.telemetry.cellMillivolts[i] = static_cast<std::uint16_t>(3650 + 7 * i);
    module.telemetry.current = 4.5;
    std::vector<Command> kinds;
    // Collects the kinds of answer the field table draws on, each once. The measurement is left
    // out because it makes the row itself and is added on its own below.
    for (const fields::Field* field : fields::stored())
        if (field->answer != Command::Measurement &&
            std::find(kinds.begin(), kinds.end(), field->answer) == kinds.end())
            kinds.push_back(field->answer);
    // Built from the same answers that go into the database, by keepValues, so the expected values
    // follow the field table and need no list of their own.
    UnitSnapshot expected;
    {
        TierDatabase store(db);
        // Another unit's answers of every kind, later and different, which must not count.
        packsim::Module other = moduleOf(kUnit + 1);
        other.telemetry.cellMillivolts.fill(3999);
        for (const Command kind : kinds) {
            const CheckedAnswer answer = answerOf(module, kT0 - 1000, kind);
            keepValues(expected, answer.values);
            store.add(answer);
            // Half a second nearer to the row than this unit's own answers, so a search that
            // forgot the unit would pick these.
            store.add(answerOf(other, kT0 - 500, kind));
        }
        const CheckedAnswer row = answerOf(module, kT0, Command::Measurement);
        keepValues(expected, row.values);
        store.add(row);
    }
    // The answers lie one second before the row. Without a start they are inside the range; with
    // the start at kT0 the row alone is, and they have to be looked up before it.
    const struct {
        const char* name;
        ExportFilter filter;
    } cases[] = {
        {"the answers read in the range", {.unit = kUnit}},
        {"the answers found before the range", {.unit = kUnit, .from = kT0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        ASSERT_EQ(exportCsv(db, c.filter, out), 1);
        // getline leaves the CR at the end of each line, and csvFields cuts it off.
        std::istringstream lines(out.str());
        std::string header, row;
        std::getline(lines, header);
        std::getline(lines, row);
        const std::vector<std::string> names = csvFields(header), values = csvFields(row);
        ASSERT_EQ(values.size(), names.size());
        for (const fields::Field* field : fields::stored()) {
            SCOPED_TRACE(std::string(field->name));
            // The column is found by its name in the header, so the order of the table does not
            // matter here.
            const auto column = std::find(names.begin(), names.end(), field->name);
            ASSERT_NE(column, names.end());
            const std::string& text = values[static_cast<std::size_t>(column - names.begin())];
            const std::optional<double> value = fields::valueOf(*field, expected);
            // Fails when a new field comes from an answer this test does not produce, which tells
            // it apart from a fault in the export.
            ASSERT_TRUE(value.has_value()) << "the fixture gives no answer this value comes from";
            ASSERT_FALSE(text.empty());
            // An exact comparison: the text must read back as the very same number, so the
            // exporter may not round further than the decoded value.
            EXPECT_EQ(std::stod(text), *value);
        }
    }
}

TEST_F(CsvExportTest, aCommaDecimalLocaleChangesNothing)
{
    // A folder apart from the fixture's, so the locale's files do not mix with the database.
    TempFolder locales;
    const auto german = commaLocale(locales);
    if (!german)
        GTEST_SKIP() << "SKIPPED: no locale with a decimal comma could be built (localedef or "
                        "the de_DE locale source is missing)";
    // Setting a named global locale changes the C library's locale too, so printf-like functions
    // and newly made streams both switch to the comma.
    const std::locale before = std::locale::global(*german);
    // One probe for each way of writing a number, C formatting and streams. Without them the test
    // would pass in silence when the locale had no effect.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    std::ostringstream streamProbe;
    streamProbe << 2.5;
    const std::string text = exported();
    // The old locale comes back before the first assertion, because a failing ASSERT leaves the
    // test at once and later tests would then run with the comma.
    std::locale::global(before);
    ::unsetenv("LOCPATH");

    ASSERT_STREQ(probe, "2,5") << "the locale did not take effect";
    ASSERT_EQ(streamProbe.str(), "2,5") << "the locale did not take effect";
    EXPECT_EQ(text, rows({0, 1, 2, 3}));
}

TEST_F(CsvExportTest, aFileAppearsWholeOrNotAtAll)
{
    const std::string out = folder.file("out.csv");
    // An existing file with other content: afterwards it must hold the new export alone, with
    // nothing of the old text left.
    std::ofstream(out) << "old";
    std::ostringstream progress;
    EXPECT_EQ(exportCsvFile(db, {}, out, &progress), 4);
    std::ifstream written(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), rows({0, 1, 2, 3}));
    EXPECT_THAT(progress.str(), HasSubstr("4 rows written to " + out));

    // A database that cannot be read: the old file stays as it was, no partial file is left.
    const std::string broken = folder.file("broken.csv");
    // Old content again, this time to show that it survives: the target may be replaced only once
    // the export has succeeded.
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
    // ".part" belongs to the name of the temporary file beside the target, which has to be removed
    // when the export fails.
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
    // Every write to this Linux device fails for lack of space. The few rows may fit into the
    // stream's buffer, in which case the failure shows only when the buffer is flushed; the export
    // must not report success before that.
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

// Unit 1's raw answers begin at kT0; its 1-minute rows two hours earlier, its 15-minute rows
// a day earlier. Unit 2 has a 1-minute row with cells only.
class CsvTierTest : public CsvExportTest {
protected:
    void SetUp() override
    {
        // The base comes first, so the raw answers are there too; these tests depend on where each
        // tier begins.
        CsvExportTest::SetUp();
        TierDatabase tiers(db);
        // The numbers are the row's start, its count of answers, and the minimum, mean and maximum
        // of each field. 240 answers in a minute and 3600 in a quarter of an hour are the same
        // four a second.
        tiers.add(Resolution::Minute, 1, kT0 - 2 * kHourMs, 240,
                  {{"voltage_v", 25.5, 25.75, 26.1}, {"cell1_mv", 3690, 3701.5, 3712}});
        tiers.add(Resolution::Minute, 2, kT0 - 2 * kHourMs, 12, {{"cell7_mv", 3600, 3600, 3600}});
        tiers.add(Resolution::Minute, 1, kT0 - kHourMs, 240, {{"voltage_v", 25.0, 25.0, 25.0}});
        tiers.add(Resolution::QuarterHour, 1, kT0 - kDayMs, 3600, {{"current_a", -12.5, -3.25, 8}});
    }

    std::string exportedWithNote(const ExportFilter& filter, std::string& note)
    {
        std::ostringstream out;
        std::ostringstream progress;
        exportCsv(db, filter, out, &progress);
        // The note is replaced on every call, so it never carries over the line of an earlier
        // export.
        note = progress.str();
        return out.str();
    }

    // An aggregate row: the values not given are empty.
    static std::string aggregateRow(const std::string& start, int unit, int answers,
                                    const std::vector<std::pair<std::string, std::string>>& values)
    {
        std::string line = start + "," + std::to_string(unit) + "," + std::to_string(answers);
        // Goes through the field table and not through the values given, so the columns keep the
        // table's order whatever the order of the argument.
        for (const fields::Field* field : fields::stored()) {
            const auto given = std::find_if(values.begin(), values.end(),
                                            [&](const auto& value) { return value.first == field->name; });
            // Both branches add three columns: three commas for empty ones, or a comma and the
            // text "min,mean,max" of the caller.
            line += given == values.end() ? ",,," : "," + given->second;
        }
        return line + "\r\n";
    }
};

TEST_F(CsvTierTest, anAggregateTierHasMinimumMeanAndMaximumColumns)
{
    std::string note;
    const std::string csv = exportedWithNote({.resolution = Resolution::Minute}, note);
    const std::string header = csv.substr(0, csv.find("\r\n"));
    // rfind with position 0 can match at the very start alone, so this is a test for the beginning
    // of the header.
    EXPECT_EQ(header.rfind("time,unit,answers,voltage_v_min,voltage_v_mean,voltage_v_max,current_a_min,", 0), 0u)
        << header;
    EXPECT_THAT(header, ::testing::EndsWith(",cell7_mv_min,cell7_mv_mean,cell7_mv_max"));
    // The rows go by time first and by unit within the same time: unit 2's row at 04:00 stands
    // between unit 1's rows of 04:00 and 05:00.
    EXPECT_EQ(csv, header + "\r\n" +
                       aggregateRow("2026-12-17T04:00:00.000Z", 1, 240,
                                    {{"voltage_v", "25.5,25.75,26.1"}, {"cell1_mv", "3690,3701.5,3712"}}) +
                       aggregateRow("2026-12-17T04:00:00.000Z", 2, 12, {{"cell7_mv", "3600,3600,3600"}}) +
                       aggregateRow("2026-12-17T05:00:00.000Z", 1, 240, {{"voltage_v", "25,25,25"}}));
    // No start is given, so the range reaches back without end. The minute rows begin at 04:00,
    // the 15-minute rows a day before kT0, hence the hint; the tier asked for is exported all the
    // same.
    EXPECT_EQ(note, "packlog export: the 1m tier starts at 2026-12-17T04:00:00.000Z, after the range's start; the "
                    "15m tier holds more of it\n");

    // A period that began before --from still meets the range; the unit and end filter too.
    // The tier asked for holds the range: nothing to say.
    EXPECT_EQ(exportedWithNote({.unit = 1, .from = kT0 - kHourMs + 30'000, .to = kT0, .resolution = Resolution::Minute},
                               note),
              header + "\r\n" + aggregateRow("2026-12-17T05:00:00.000Z", 1, 240, {{"voltage_v", "25,25,25"}}));
    EXPECT_EQ(note, "");
}

TEST_F(CsvTierTest, byDefaultRawFallsBackToTheFinestTierHoldingTheRangeAndSaysSo)
{
    struct Case {
        const char* name;
        ExportFilter filter;
        std::string firstColumns; // of the header
        std::string note;         // a part of the line on progress; "" for none
    };
    // For unit 1 raw begins at 06:00, the minute rows at 04:00 and the 15-minute rows the day
    // before. A start at 05:00 is too early for raw but held by the minute rows; 03:00 is too
    // early for those as well and goes to the 15-minute tier. Asking for raw keeps raw and merely
    // adds the note. Unit 2 has nothing older than its minute row at 04:00, so it gets that tier
    // although it begins after 03:00.
    const Case cases[] = {
        {"the raw answers hold the range", {.from = kT0}, "time,unit,voltage_v", ""},
        {"they begin after it", {.from = kT0 - kHourMs},
         "time,unit,answers", "the raw tier starts at 2026-12-17T06:00:00.000Z, after the range's start: exporting the 1m tier"},
        {"before the minute rows", {.from = kT0 - 3 * kHourMs}, "time,unit,answers", "exporting the 15m tier"},
        {"everything", {}, "time,unit,answers", "exporting the 15m tier"},
        {"raw asked for", {.from = kT0 - kHourMs, .resolution = Resolution::Raw},
         "time,unit,voltage_v", "the raw tier starts at 2026-12-17T06:00:00.000Z, after the range's start; the 1m tier holds more of it"},
        {"a unit's own tiers: unit 2 has no 15-minute rows", {.unit = 2, .from = kT0 - 3 * kHourMs},
         "time,unit,answers", "exporting the 1m tier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string note;
        const std::string csv = exportedWithNote(c.filter, note);
        EXPECT_EQ(csv.rfind(c.firstColumns + ",", 0), 0u) << csv;
        // An empty note in a case demands that nothing at all was written, while a text needs to
        // be a part of the line only.
        if (c.note.empty())
            EXPECT_EQ(note, "");
        else
            EXPECT_THAT(note, HasSubstr(c.note));
    }
    std::string note;
    const std::string csv = exportedWithNote({}, note);
    // The header is taken from the export itself; what is compared is that one 15-minute row, of
    // the day before, follows it and nothing else.
    EXPECT_EQ(csv, csv.substr(0, csv.find("\r\n") + 2) + aggregateRow("2026-12-16T06:00:00.000Z", 1, 3600, {{"current_a", "-12.5,-3.25,8"}}));
}

TEST_F(CsvExportTest, aDashAndDevStdoutMeanStandardOutput)
{
    for (const char* name : {kStandardOutput, "/dev/stdout"}) {
        SCOPED_TRACE(name);
        ::testing::internal::CaptureStdout();
        exportCsvFile(db, {.unit = 2}, name);
        // Captured standard output must be the bare CSV: a message of the exporter printed there
        // would end up in the data.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), rows({1, 3}));
    }
    EXPECT_FALSE(std::filesystem::exists(folder.file("-")));
}

// The file's type and identity, to see that a refused target was left as it was.
std::pair<mode_t, ino_t> identity(const std::string& path)
{
    struct stat status {};
    // lstat looks at the link itself and not at its target, so a link replaced by a file would
    // show. A path that does not exist gives a pair of zeros.
    if (::lstat(path.c_str(), &status) != 0)
        return {0, 0};
    return {status.st_mode, status.st_ino};
}

TEST_F(CsvExportTest, neitherTheDatabaseNorADevicePipeOrSocketIsEverReplaced)
{
    // A logger still writing, so that the write-ahead log and its index exist.
    AnswerStore running(db);
    running.append(measurementAt(kT0 + 5000, 3));
    running.flush();
    // The same file under a second name in the folder, which a comparison of paths would miss; it
    // takes a comparison of the files themselves.
    const std::string hardLink = folder.file("same-file.sqlite");
    std::filesystem::create_hard_link(db, hardLink);
    // Opening a FIFO for writing waits until somebody reads from it, so the exporter has to look
    // at the type first or this test would hang.
    const std::string fifo = folder.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string device = folder.file("full");
    // Without the right to make a device node this case is left out, and the test reports itself
    // as skipped after the others have run.
    const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;

    struct Case {
        std::string target;
        const char* reason;
    };
    std::vector<Case> cases = {
        {db, "it is the database being exported"},
        {folder.path().string() + "/./packlog.sqlite", "it is the database being exported"},
        {hardLink, "it is the database being exported"},
        {db + "-wal", "it is the database's write-ahead log"},
        {db + "-shm", "it is the database's shared-memory index"},
        {fifo, "not a regular file but a named pipe (FIFO); it was left as it was"},
    };
    if (haveDevice)
        cases.push_back({device, "not a regular file but a character device; it was left as it was"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto before = identity(c.target);
        try {
            exportCsvFile(db, {}, c.target);
            ADD_FAILURE() << "exported onto " << c.target;
        } catch (const RunTimeError& error) {
            EXPECT_THAT(error.what(), HasSubstr("\"" + c.target + "\""));
            EXPECT_THAT(error.what(), HasSubstr(c.reason));
        }
        // A replacement by rename would show as another inode number, even if type and mode were
        // the same.
        EXPECT_EQ(identity(c.target), before);
    }
    RawDatabase raw(db);
    // The running logger's file must still be sound, and complete: nine answers of the fixture and
    // the one appended above.
    EXPECT_EQ(raw.text("PRAGMA quick_check"), "ok");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM answer"), 10);
    if (!haveDevice)
        GTEST_SKIP() << "SKIPPED (the rest passed): device nodes need root, so that target was not tried";
}

TEST_F(CsvExportTest, aLinkIsFollowedAndAnExistingFileKeepsItsModeAndOwner)
{
    namespace fs = std::filesystem;
    const auto contents = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const std::string real = folder.file("real.csv");
    std::ofstream(real) << "old";
    const std::string link = folder.file("link.csv");
    // The link holds a relative name, which counts from the folder of the link and not from the
    // current directory of the test.
    fs::create_symlink("real.csv", link);
    exportCsvFile(db, {}, link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(real), rows({0, 1, 2, 3}));

    const std::string dangling = folder.file("dangling.csv");
    // The link points to a file that does not exist yet: the export has to make that file and
    // leave the link in place.
    fs::create_symlink("made-through-link.csv", dangling);
    exportCsvFile(db, {}, dangling);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(contents(folder.file("made-through-link.csv")), rows({0, 1, 2, 3}));

    const std::string secret = folder.file("secret.csv");
    std::ofstream(secret) << "old";
    // Readable for the owner alone. A file made afresh usually gets wider rights from the umask,
    // so the exporter has to carry the old mode over.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const OtherUser other;
    other.give(secret); // as root: another owner, which the new file must get too
    struct stat before {};
    ::stat(secret.c_str(), &before);
    exportCsvFile(db, {}, secret);
    struct stat after {};
    ::stat(secret.c_str(), &after);
    EXPECT_EQ(contents(secret), rows({0, 1, 2, 3}));
    // The mask drops the file type and keeps the permission bits along with set-id and sticky.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(CsvExportTest, aReaderWhoMayNotWriteTheDatabaseFolderStillExports)
{
    namespace fs = std::filesystem;
    const OtherUser other;
    if (!other.available())
        GTEST_SKIP() << "SKIPPED: running as root and there is no user nobody to test as";
    const fs::path outFolder = folder.path() / "out";
    fs::create_directory(outFolder);
    other.give(outFolder);
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // A new file in a folder of the user's own, and an existing file the user may write in the
    // database's folder, where no temporary file can go: that one is written in place.
    const std::string fresh = (outFolder / "bank.csv").string();
    const std::string shared = folder.file("shared.csv");
    std::ofstream(shared) << "old";
    // Read and write for everybody, without execution: the other user may write into this file but
    // may not put another one beside it.
    fs::permissions(shared, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    struct stat before {};
    ::stat(shared.c_str(), &before);
    // As root the folder belongs to root, and the others' missing write bit is enough. Otherwise
    // the exporting user owns the folder, so the owner's write bit has to go as well.
    fs::permissions(folder.path(), other.isRoot() ? readable : readable & ~fs::perms::owner_write);
    const std::string failures = other.run([&]() {
        std::string failed;
        for (const std::string& out : {fresh, shared}) {
            // An error on the first target is noted and the second is still tried, so one failure
            // does not hide the other.
            try {
                exportCsvFile(db, {}, out);
            } catch (const std::exception& error) {
                failed += std::string(error.what()) + "\n";
            }
        }
        return failed;
    });
    // The owner gets write access back, without which nothing in the folder could be removed.
    fs::permissions(folder.path(), fs::perms::owner_all);
    EXPECT_EQ(failures, "");
    for (const std::string& out : {fresh, shared}) {
        std::ifstream file(out, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), rows({0, 1, 2, 3})) << out;
    }
    struct stat after {};
    ::stat(shared.c_str(), &after);
    // A temporary file renamed over the target would have brought a new inode; the same number
    // shows that the existing file was written itself.
    EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
    EXPECT_EQ(after.st_uid, before.st_uid);
}

} // namespace
} // namespace zelk::packlog
