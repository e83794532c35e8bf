// The Windows serial path on a real line: run under Wine by serial_line_test.sh, with the port
// name linked to a pseudo-terminal whose other end is packsim. Each mode prints what it saw and
// exits 0 only when the port behaved as it must; anything else is a failure with a reason.
#include "platform/serial_device.h"
#include "telegram/bus_link.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerWindow = std::chrono::seconds(10);
// A read that waits for bytes that never come is what must not happen; anything near this is
// already a wait nobody asked for.
constexpr auto kPromptly = std::chrono::seconds(2);

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int fail(const std::string& why)
{
    std::printf("FAIL: %s\n", why.c_str());
    return 1;
}

// The monitor's link on the named port, opened; the answer texts go to answers.
struct Line {
    std::unique_ptr<platform::SerialDevice> device = platform::makeSystemSerialDevice();
    telegram::BusLink link {*device, monitorPolicy(),
                            [this](const std::string& DANE) { answers.push_back(DANE); }};
    std::vector<std::string> answers;

    // The monitor's rule: a read succeeds when its last byte ended a frame; texts are not kept.
    static telegram::LinkPolicy monitorPolicy()
    {
        telegram::LinkPolicy policy;
        policy.readResult = telegram::ReadResultRule::EndsOnEndByte;
        policy.keepTextAfterHandOver = false;
        return policy;
    }

    // Polls READ_COMM until an answer is complete; false if none came within the window.
    bool awaitAnswer()
    {
        const auto start = Clock::now();
        const std::size_t before = answers.size();
        while (Clock::now() - start < kAnswerWindow) {
            link.READ_COMM(link.port().HCOMMDEV(), telegram::kReadLimit);
            if (answers.size() > before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Whether the system still reports the line's queues, without touching the port's state.
    bool lineAlive()
    {
        std::uint32_t errors = 0;
        platform::CommStatus status;
        return device->clearError(link.port().HCOMMDEV(), errors, status);
    }
};

// Opens the port, shows its settings as the system reports them, shows that a read asking for
// more than is waiting returns at once, then asks unit 1 for its identity and reads the answer.
int answerMode(const std::string& port)
{
    Line line;
    if (!line.link.COM_OPEN(port))
        return fail("open " + port + ": " + line.device->lastError());

    platform::DeviceControlBlock dcb;
    dcb.DCBlength = sizeof dcb;
    if (!line.device->getState(line.link.port().HCOMMDEV(), dcb))
        return fail("reading the settings back: " + line.device->lastError());
    std::printf("settings %u %u%c%u\n", dcb.BaudRate, unsigned(dcb.ByteSize),
                "NOEMS"[dcb.Parity % 5], dcb.StopBits == 0 ? 1u : 2u);

    std::uint8_t bytes[64];
    std::uint32_t delivered = 0;
    const auto readStart = Clock::now();
    if (!line.device->read(line.link.port().HCOMMDEV(), bytes, sizeof bytes, delivered))
        return fail("a read on a quiet line failed: " + line.device->lastError());
    const long long readMs = msSince(readStart);
    std::printf("quiet read: %u bytes in %lld ms\n", delivered, readMs);
    if (readMs > std::chrono::milliseconds(kPromptly).count())
        return fail("a read on a quiet line waited");

    line.link.WYSLIJ_LINIE("8101");
    if (!line.awaitAnswer())
        return fail("no answer to 8101 within the window");
    std::printf("answer %s\n", line.answers.back().c_str());
    return 0;
}

// The line goes away after one good answer (packsim hangs up on the second request): the next
// READ_COMM must come back at once, having read nothing, even though the last count it saw was
// not zero.
int hangupMode(const std::string& port)
{
    Line line;
    if (!line.link.COM_OPEN(port))
        return fail("open " + port + ": " + line.device->lastError());
    line.link.WYSLIJ_LINIE("8101");
    if (!line.awaitAnswer())
        return fail("no answer to the first request");
    std::printf("first answer %s (last count %u)\n", line.answers.back().c_str(),
                line.link.port().STAT().cbInQue);

    line.link.WYSLIJ_LINIE("8101");
    const auto hangupStart = Clock::now();
    while (line.lineAlive()) {
        if (Clock::now() - hangupStart > kAnswerWindow)
            return fail("the line was never reported gone");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("line gone: %s\n", line.device->lastError().c_str());

    const std::size_t answersBefore = line.answers.size();
    const auto readStart = Clock::now();
    const bool result = line.link.READ_COMM(line.link.port().HCOMMDEV(), telegram::kReadLimit);
    const long long readMs = msSince(readStart);
    std::printf("READ_COMM after hang-up: %s in %lld ms\n", result ? "true" : "false", readMs);
    if (result || line.answers.size() != answersBefore)
        return fail("READ_COMM reported data from a line that is gone");
    if (readMs > std::chrono::milliseconds(kPromptly).count())
        return fail("READ_COMM waited on a line that is gone");
    return 0;
}

// A port with nothing behind it does not open, and the message names it.
int missingMode(const std::string& port)
{
    Line line;
    if (line.link.COM_OPEN(port))
        return fail(port + " opened although nothing is behind it");
    const std::string message = line.device->lastError();
    std::printf("open failed: %s\n", message.c_str());
    if (message.find(port) == std::string::npos)
        return fail("the message does not name " + port);
    if (line.link.port().COM_OTWIERANIE() != 0)
        return fail("the port is marked open");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return fail("usage: serial_line_probe answer|hangup|missing COMn");
    const std::string mode = argv[1];
    const std::string port = argv[2];
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (mode == "answer")
        return answerMode(port);
    if (mode == "hangup")
        return hangupMode(port);
    if (mode == "missing")
        return missingMode(port);
    return fail("unknown mode " + mode);
}
