// A writer for the kill test: appends numbered measurement answers through AnswerStore as fast
// as a real bus never could (about one per millisecond) until it is killed. After each append
// it prints "<number> <time_ms>", so the test knows what was handed to the store and when.
// Every answer is stored (no store period), committed every COMMIT_MS.
// Usage: packlog_store_kill_writer DATABASE FIRST_NUMBER COMMIT_MS

#include "packlog/store/answer_store.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

using namespace zelk::packlog;

namespace {

// A measurement answer of unit 1 whose first two words carry number.
CheckedAnswer numbered(std::uint32_t number, TimeMs time)
{
    std::vector<std::uint8_t> telegram {0x81, 0x04};
    telegram.push_back(static_cast<std::uint8_t>(number >> 24));
    telegram.push_back(static_cast<std::uint8_t>(number >> 16));
    telegram.push_back(static_cast<std::uint8_t>(number >> 8));
    telegram.push_back(static_cast<std::uint8_t>(number));
    telegram.resize(2 + 13 * 2, 0);
    return *decodedAnswer(time, 1, Command::Measurement, telegram);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATABASE FIRST_NUMBER COMMIT_MS\n", argv[0]);
        return 2;
    }
    try {
        AnswerStore store(argv[1], {.storeEvery = {}, .commitPeriod = std::chrono::milliseconds(std::stol(argv[3]))});
        for (std::uint32_t number = static_cast<std::uint32_t>(std::stoul(argv[2]));; ++number) {
            using namespace std::chrono;
            const TimeMs now =
                duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
            store.append(numbered(number, now));
            std::printf("%u %lld\n", number, static_cast<long long>(now));
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
