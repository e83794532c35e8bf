// SIGKILL at random moments while answers stream into the store, committed in batches: the
// database must stay sound and keep everything but the answers of the last commit period.

#include "tests/packlog/store/store_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>

namespace zelk::packlog {
namespace {

using namespace zelk::packlog::testing;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
constexpr TimeMs kCommitPeriodMs = 700;
// The commit period, and time for the commit itself on a busy machine.
constexpr TimeMs kMostLostMs = kCommitPeriodMs + 700;

TimeMs wallNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct WriterRun {
    std::map<long long, TimeMs> handedOver; // number -> time it was appended
    TimeMs killedAt = 0;
};

// Starts the writer on db from number first, kills it after runFor, and collects what it
// reported until then.
WriterRun runAndKill(const std::string& db, long long first, std::chrono::milliseconds runFor)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        const std::string number = std::to_string(first);
        const std::string commitMs = std::to_string(kCommitPeriodMs);
        ::execl(KILL_WRITER, KILL_WRITER, db.c_str(), number.c_str(), commitMs.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);

    WriterRun run;
    std::string received;
    char buffer[65536];
    const auto killAt = Clock::now() + runFor;
    bool killed = false;
    for (;;) {
        if (!killed && Clock::now() >= killAt) {
            run.killedAt = wallNowMs();
            ::kill(child, SIGKILL);
            killed = true;
        }
        pollfd readable {pipeEnds[0], POLLIN, 0};
        ::poll(&readable, 1, 10);
        if (!(readable.revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) {
            if (killed)
                break;
            continue; // the writer ended by itself: its status below tells why
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended before it was killed, status " << status;

    std::istringstream lines(received);
    long long number = 0;
    long long time = 0;
    while (lines >> number >> time)
        run.handedOver[number] = time;
    return run;
}

TEST(AnswerStoreKill, sigkillLosesAtMostTheLastCommitPeriodAndNeverTheDatabase)
{
    TempFolder folder;
    const std::string db = folder.file("killed.sqlite");
    const unsigned seed = std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> runMs(150, 2500);

    long long stored = 0;
    TimeMs worstLossMs = 0;
    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const WriterRun run = runAndKill(db, stored, std::chrono::milliseconds(runMs(random)));

        RawDatabase raw(db);
        ASSERT_EQ(raw.text("PRAGMA integrity_check"), "ok");
        // A kill before the writer laid out the file leaves no table yet, and that is sound.
        const bool laidOut =
            raw.integer("SELECT count(*) FROM sqlite_master WHERE name = 'answer'") == 1;
        const long long count = laidOut ? raw.integer("SELECT count(*) FROM answer") : 0;
        ASSERT_GE(count, stored);
        if (count > 0) {
            // The rows' numbers (8 hex digits after the address and command bytes) are distinct,
            // from 0 to count - 1: numbers 0, 1, 2, ... with none missing, whatever moment the
            // kill hit.
            const std::string number = "substr(hex(telegram), 5, 8)";
            EXPECT_EQ(raw.integer("SELECT count(DISTINCT " + number + ") FROM answer"), count);
            EXPECT_EQ(raw.text("SELECT min(" + number + ") FROM answer"), "00000000");
            char last[24];
            std::snprintf(last, sizeof last, "%08llX", count - 1);
            EXPECT_EQ(raw.text("SELECT max(" + number + ") FROM answer"), last)
                << "the rows are not numbers 0 to " << count - 1;
        }
        // Everything handed over more than a commit period before the kill is there: the oldest
        // answer missing (the first one at or past count, as the rows are a prefix) is recent.
        if (const auto lost = run.handedOver.lower_bound(count); lost != run.handedOver.end()) {
            const TimeMs lostFor = run.killedAt - lost->second;
            worstLossMs = std::max(worstLossMs, lostFor);
            EXPECT_LE(lostFor, kMostLostMs)
                << "answer " << lost->first << " was handed over " << lostFor
                << " ms before the kill and is lost";
        }
        stored = count;
    }
    EXPECT_GT(stored, 0) << "the writer never stored anything";
    std::printf("kill test: %lld rows kept over %d kills; oldest lost answer %lld ms before its kill\n",
                stored, kKills, static_cast<long long>(worstLossMs));
}

} // namespace
} // namespace zelk::packlog
