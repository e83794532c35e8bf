// The simulated bus over a real pseudo-terminal, talked to through the programs' own port and
// link layers, at real timing.
#include "packsim/port_link.h"
#include "packsim/simulated_bus.h"
#include "platform/serial_device_posix.h"
#include "telegram/bus_link.h"
#include "telegram/hex.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/eventually.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

namespace zelk::packsim {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr const char* kPort = "COM7";

// The address tool's way of judging reads and keeping the text, without its lamps and pauses.
telegram::LinkPolicy anyMarkKeepsText()
{
    telegram::LinkPolicy policy;
    policy.readResult = telegram::ReadResultRule::AnyFrameMark;
    policy.keepTextAfterHandOver = true;
    return policy;
}

// Bytes as they came off the line, with the time the first of them was seen.
struct Arrival {
    Bytes bytes;
    std::optional<Clock::time_point> first;
};

class LineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        bus.stop();
        if (HasFailure()) {
            std::lock_guard lock(logMutex);
            for (const std::string& line : log)
                std::cerr << "  packsim| " << line << "\n";
        }
    }

    // Starts the bus with these modules and opens the port as the monitor does.
    void startBus(const std::vector<Module>& modules, double latencyMs = 5.0)
    {
        for (const Module& module : modules)
            bus.addModule(module);
        bus.setLatencyMs(latencyMs);
        bus.start();
        ASSERT_TRUE(monitor.COM_OPEN(kPort)) << device.lastError();
    }

    // Sends a request as the monitor does and gives back the telegram texts its reader handed
    // over, once `wanted` have come or after waitMs. The window is generous because a busy
    // machine may hold up the simulator; answers normally come within milliseconds.
    std::vector<std::string> exchange(std::string_view request, std::size_t wanted = 1, int waitMs = 2000)
    {
        handedOver.clear();
        monitor.WYSLIJ_LINIE(request);
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        do {
            std::this_thread::sleep_for(1ms);
            monitor.READ_COMM(monitor.port().HCOMMDEV(), telegram::kReadLimit);
        } while (handedOver.size() < wanted && Clock::now() < deadline);
        return handedOver;
    }

    // What arrives on the monitor's port: until `enough` bytes have come (and a little longer,
    // to catch any byte too many) or, when none are expected, for a fixed window.
    Arrival collect(std::size_t enough)
    {
        Arrival arrival;
        const auto waitFor = enough == 0 ? 200ms : 2000ms;
        auto deadline = Clock::now() + waitFor;
        std::uint8_t chunk[1024];
        bool complete = false;
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(200us);
            std::uint32_t got = 0;
            device.read(monitor.port().HCOMMDEV(), chunk, sizeof chunk, got);
            if (got > 0 && !arrival.first)
                arrival.first = Clock::now();
            arrival.bytes.insert(arrival.bytes.end(), chunk, chunk + got);
            if (enough > 0 && !complete && arrival.bytes.size() >= enough) {
                complete = true;
                deadline = Clock::now() + 30ms;
            }
        }
        return arrival;
    }

    void sendRaw(const Bytes& bytes)
    {
        std::uint32_t written = 0;
        ASSERT_TRUE(device.write(monitor.port().HCOMMDEV(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), written));
    }

    testing::PrivatePortDirectory directory;
    std::mutex logMutex;
    std::vector<std::string> log;
    SimulatedBus bus {BusOptions {kPort, {}, [this](const std::string& line) {
                                      std::lock_guard lock(logMutex);
                                      log.push_back(line);
                                  }}};
    platform::PosixSerialDevice device;
    std::vector<std::string> handedOver;
    // The monitor's policy is the default one.
    telegram::BusLink monitor {device, {}, [this](const std::string& text) { handedOver.push_back(text); }};
};

struct LayoutCase {
    const char* name;
    const char* request;
    std::vector<std::uint16_t> words;
};

// The words are written out as the monitor's layouts read them; the module's values are those of
// fixedModule (cells 3701..3707 mV, -12.3 A, cell sensors -5.0/-5.5 °C, board sensors
// -0.1/-0.3 °C, 50 of 100 Ah, ...).
TEST_F(LineTest, numberedModuleAnswersEveryMonitorRequestWithItsLayout)
{
    startBus({fixedModule(0x1234, 3)});
    const LayoutCase cases[] = {
        {"identity", "8301", {0x0021, 0x1234, 0x0003, 0x0011, 0x02A8}},
        {"measurement", "8304",
         {0x0013, 0x0210, 0x8001, 0xFFCE, 0xFFFF, 0x0103, 0xFF85, 0x013F, 0x2710, 0x1388, 0x0032, 0x00F4, 0x0007}},
        {"cell voltages", "8321", {3701, 3702, 3703, 3704, 3705, 3706, 3707}},
        {"event counters", "8322", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"charge statistics", "8303", {120, 118, 42, 0}},
        // This module's sensors are all below zero, which the sensor answer sends as 0.
        {"temperature sensors", "8320", {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> texts = exchange(c.request);
        ASSERT_EQ(texts.size(), 1u);
        const std::string& text = texts[0];
        EXPECT_EQ(text.substr(2, 4), c.request) << "header: address byte and command code";
        EXPECT_EQ(text.size(), 10 + 4 * c.words.size()) << text;
        for (std::size_t k = 0; k < c.words.size(); ++k)
            EXPECT_EQ(wordAt(text, k), c.words[k]) << "word " << k;
        EXPECT_TRUE(telegram::parseReceivedText(text)->crcMatches);
    }
}

// Reads the measurement answer the way the monitor does, with the signed words as two's
// complement, to show the values come back as they were set.
TEST_F(LineTest, measurementAnswerDecodesToTheModulesValues)
{
    startBus({fixedModule(0x1234, 1)});
    const auto texts = exchange("8104");
    ASSERT_EQ(texts.size(), 1u);
    const auto value = [&](std::size_t k, double step, bool isSigned) {
        const int word = *wordAt(texts[0], k);
        return (isSigned && word > 32767 ? word - 65536 : word) * step;
    };
    EXPECT_NEAR(value(3, 0.1, true), -5.0, 1e-9);
    EXPECT_NEAR(value(4, 0.1, true), -0.1, 1e-9);
    EXPECT_NEAR(value(5, 0.1, false), 25.9, 1e-9);
    EXPECT_NEAR(value(6, 0.1, true), -12.3, 1e-9);
    EXPECT_NEAR(value(8, 0.01, false), 100.0, 1e-9);
    EXPECT_NEAR(value(9, 0.01, false), 50.0, 1e-9);
    EXPECT_EQ(value(10, 1, false), 50);
}

TEST_F(LineTest, unnumberedModuleAnswersTheIdentityRequestWithItsIdentifierInBytesFiveAndSix)
{
    startBus({fixedModule(0x0123, 0)});
    const auto texts = exchange("8001");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].substr(2, 4), "8001");
    EXPECT_EQ(texts[0].substr(10, 4), "0123") << "characters 11 to 14: telegram bytes 5 and 6";
}

// The address tool's automatic search against two modules that share a high byte: the probes
// and the assignments are sent and judged as the tool does (any frame mark counts), without its
// pauses.
TEST_F(LineTest, addressToolSearchFindsTwoModulesAndNumbersThemInOrder)
{
    startBus({fixedModule(0x0102, 0), fixedModule(0x01F0, 0)}, 2.0);
    monitor.port().closePort();
    std::size_t endBytes = 0;
    std::size_t endBytesBefore = 0;
    telegram::BusLink tool {device, anyMarkKeepsText(), [&endBytes](const std::string&) { ++endBytes; }};
    ASSERT_TRUE(tool.COM_OPEN(kPort));

    std::size_t sent = 0;
    // True when the request just sent was answered. The simulator's own record only decides
    // how long to wait; the verdict is the tool's reader's.
    const auto answered = [&] {
        if (!bus.waitForRequests(++sent, 2s))
            return false;
        const bool expectBytes = bus.requests().back().answers > 0;
        const auto deadline = Clock::now() + (expectBytes ? 2000ms : 8ms);
        bool result = false;
        while (!result && Clock::now() < deadline) {
            result = tool.READ_COMM(tool.port().HCOMMDEV(), telegram::kReadLimit);
            std::this_thread::sleep_for(500us);
        }
        // Take the rest of the answer up to its end byte, so that it cannot pass for an answer
        // to the next request.
        while (result && endBytes == endBytesBefore && Clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            tool.READ_COMM(tool.port().HCOMMDEV(), telegram::kReadLimit);
        }
        endBytesBefore = endBytes;
        return result;
    };

    std::vector<int> answeredProbes;
    for (int hh = 0; hh < 256; ++hh) {
        tool.WYSLIJ_LINIE("8080" + telegram::hexByte(static_cast<std::uint8_t>(hh)) + "00FF0001");
        if (answered())
            answeredProbes.push_back(hh);
    }
    EXPECT_EQ(answeredProbes, std::vector<int> {0x01});

    int nextUnit = 1;
    std::vector<int> numbered;
    for (int ll = 0; ll < 256; ++ll) {
        tool.WYSLIJ_LINIE("808001" + telegram::hexByte(static_cast<std::uint8_t>(ll)) + "FFFF"
                          + telegram::hexByte(static_cast<std::uint8_t>(nextUnit)));
        if (answered()) {
            numbered.push_back(ll);
            ++nextUnit;
        }
    }
    EXPECT_EQ(numbered, (std::vector<int> {0x02, 0xF0}));
    EXPECT_EQ(bus.module(0).unit, 1);
    EXPECT_EQ(bus.module(1).unit, 2);

    tool.port().closePort();
    ASSERT_TRUE(monitor.COM_OPEN(kPort));
    const auto first = exchange("8101");
    const auto second = exchange("8201");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(wordAt(first[0], 1), 0x0102);
    EXPECT_EQ(wordAt(second[0], 1), 0x01F0);
}

// The line keeps the order of what is sent on it: when the answer to the good request that
// follows is the first thing to arrive, nothing answered the bad one.
TEST_F(LineTest, requestWithABadCrcGetsNoAnswer)
{
    const Module module = fixedModule(0x1234, 1);
    startBus({module});
    sendRaw({0xAC, 0x81, 0x04, 0x00, 0xAD}); // its CRC would be 0x8A
    ASSERT_TRUE(bus.waitForRequests(1, 5s));

    const auto seen = bus.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].crcOk);
    EXPECT_EQ(seen[0].bytes, (Bytes {0x81, 0x04}));
    EXPECT_EQ(seen[0].answers, 0u);

    monitor.WYSLIJ_LINIE("8104");
    const Bytes answer = frameFor(module, 0x04);
    EXPECT_EQ(collect(answer.size()).bytes, answer) << "only the same request with its CRC is answered";
}

// A long answer reaches the program whole and byte for byte. That its bytes leave one byte time
// apart is the schedule's to say (BusTest.answerLeavesAfterTheLatencyOneByteTimeApart); the pace
// measured on a real line is a figure, printed by packsim_pacing_bench.
TEST_F(LineTest, longAnswerArrivesWholeOnTheLine)
{
    Module module = fixedModule(0x1234, 1);
    module.extraWords = 300;
    startBus({module});
    const Bytes expected = frameFor(module, 0x04);

    monitor.WYSLIJ_LINIE("8104");
    EXPECT_EQ(collect(expected.size()).bytes, expected);
}

struct LineFaultCase {
    const char* name;
    FaultKind kind;
    std::size_t expectedBytes; // in frames of the clean answer's length n: 0, n, n/2, 2n, n + 4
    std::function<void(const Bytes& frame, const Arrival&, Clock::time_point sent)> check;
};

TEST_F(LineTest, eachFaultShowsOnTheLine)
{
    const Module module = fixedModule(0x1234, 1);
    startBus({module});
    const Bytes clean = frameFor(module, 0x04);
    const std::size_t n = clean.size();
    const LineFaultCase cases[] = {
        {"drop", FaultKind::Drop, 0, [](const Bytes&, const Arrival& a, Clock::time_point) {
             EXPECT_TRUE(a.bytes.empty());
         }},
        {"corrupt", FaultKind::Corrupt, n, [](const Bytes& frame, const Arrival& a, Clock::time_point) {
             ASSERT_EQ(a.bytes.size(), frame.size());
             EXPECT_NE(a.bytes, frame);
             const auto texts = textsIn(a.bytes);
             ASSERT_EQ(texts.size(), 1u);
             EXPECT_FALSE(telegram::parseReceivedText(texts[0])->crcMatches);
         }},
        {"truncate", FaultKind::Truncate, n / 2, [](const Bytes& frame, const Arrival& a, Clock::time_point) {
             EXPECT_EQ(a.bytes, Bytes(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)));
         }},
        {"late", FaultKind::Late, n, [](const Bytes& frame, const Arrival& a, Clock::time_point sent) {
             EXPECT_EQ(a.bytes, frame);
             ASSERT_TRUE(a.first);
             EXPECT_GT(Milliseconds(*a.first - sent).count(), 140.0) << "past the monitor's 100 ms";
         }},
        {"duplicate", FaultKind::Duplicate, 2 * n, [](const Bytes& frame, const Arrival& a, Clock::time_point) {
             EXPECT_EQ(textsIn(a.bytes).size(), 2u);
             Bytes twice = frame;
             twice.insert(twice.end(), frame.begin(), frame.end());
             EXPECT_EQ(a.bytes, twice);
         }},
        {"garbage", FaultKind::Garbage, n + 4, [](const Bytes& frame, const Arrival& a, Clock::time_point) {
             ASSERT_EQ(a.bytes.size(), frame.size() + 4);
             EXPECT_TRUE(std::equal(frame.begin(), frame.end(), a.bytes.begin()));
         }},
    };
    for (const LineFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        FaultRule rule;
        rule.kind = c.kind;
        bus.updateModule(0, [&](Module& m) { m.faults = {rule}; });
        monitor.WYSLIJ_LINIE("8104");
        const Clock::time_point sent = Clock::now();
        c.check(clean, collect(c.expectedBytes), sent);
    }
}

// An adapter that hears its own transmission: the request the monitor's own port and link wrote
// comes back byte for byte, then the answer, and the reader still hands over both frames.
TEST_F(LineTest, echoReturnsTheProgramsOwnRequestAheadOfTheAnswer)
{
    const Module module = fixedModule(0x1234, 1);
    bus.setEcho(true);
    startBus({module});
    const Bytes request = telegram::frameOf("8104");
    const Bytes answer = frameFor(module, 0x04);

    monitor.WYSLIJ_LINIE("8104");
    Bytes expected = request;
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(collect(expected.size()).bytes, expected);

    bus.setEcho(false);
    monitor.WYSLIJ_LINIE("8104");
    EXPECT_EQ(collect(answer.size()).bytes, answer) << "without the echo only the answer comes";

    bus.setEcho(true);
    sendRaw({0xAC, 0x81, 0x04, 0x00, 0xAD});
    EXPECT_EQ(collect(5).bytes, (Bytes {0xAC, 0x81, 0x04, 0x00, 0xAD})) << "a bad request is echoed, not answered";
}

// A flood of requests keeps only the latest in the record, while the count goes on.
TEST_F(LineTest, requestRecordKeepsTheLatestRequestsAndCountsThemAll)
{
    startBus({});
    const std::size_t total = SimulatedBus::kKeptRequests + 1000;
    Bytes flood;
    for (std::size_t i = 0; i < total; ++i) {
        // Bytes below 0x80 are never frame marks; the CRC is wrong, so nothing answers.
        flood.insert(flood.end(), {0xAC, 0x81, static_cast<std::uint8_t>(i >> 7 & 0x7F),
                                   static_cast<std::uint8_t>(i & 0x7F), 0xAD});
    }
    sendRaw(flood);
    ASSERT_TRUE(bus.waitForRequests(total, 10s)) << bus.requestCount() << " of " << total;

    const auto seen = bus.requests();
    EXPECT_EQ(bus.requestCount(), total);
    ASSERT_EQ(seen.size(), SimulatedBus::kKeptRequests);
    const auto textOf = [](std::size_t i) {
        return "AC81" + telegram::hexByte(static_cast<std::uint8_t>(i >> 7 & 0x7F))
               + telegram::hexByte(static_cast<std::uint8_t>(i & 0x7F)) + "AD";
    };
    EXPECT_EQ(seen.front().text, textOf(total - SimulatedBus::kKeptRequests));
    EXPECT_EQ(seen.back().text, textOf(total - 1));

    bus.clearRequests();
    EXPECT_EQ(bus.requestCount(), 0u);
    EXPECT_TRUE(bus.requests().empty());
}

// Requests far faster than the answers can leave: the answers already queued go out, the newest
// give way once a few seconds of bytes wait for the line.
TEST_F(LineTest, answersBeyondWhatTheLineCanCarryAreDroppedNewestFirst)
{
    const Module module = fixedModule(0x1234, 1);
    startBus({module});
    const Bytes request = telegram::frameOf("8104");
    const std::size_t answerBytes = frameFor(module, 0x04).size();
    const std::size_t count = 3 * SimulatedBus::kMostPendingBytes / answerBytes;
    Bytes flood;
    for (std::size_t i = 0; i < count; ++i)
        flood.insert(flood.end(), request.begin(), request.end());
    sendRaw(flood);
    ASSERT_TRUE(bus.waitForRequests(count, 10s));

    const auto seen = bus.requests();
    std::size_t answered = 0;
    for (const SeenRequest& r : seen)
        answered += r.answers;
    const std::size_t fit = SimulatedBus::kMostPendingBytes / answerBytes;
    std::printf("[ flood    ] %zu requests, %zu answered (%zu fit the queue)\n", count, answered, fit);
    EXPECT_EQ(seen.front().answers, 1u) << "the first answers go out";
    EXPECT_EQ(seen.back().answers, 0u) << "the newest are dropped";
    EXPECT_GE(answered, fit);
    // Bytes that left while the flood was read make room for a few more, never for most.
    EXPECT_LT(answered, count / 2);
}

// Noise without an end byte is not kept beyond any request's length: the text that an end byte
// finally closes holds only what came after the last fresh start.
TEST_F(LineTest, noiseWithoutAnEndByteIsDroppedAndTheAssemblyStartsAfresh)
{
    startBus({fixedModule(0x1234, 1)});
    Bytes noise(3 * SimulatedBus::kLongestRequestText, 0x11);
    noise.push_back(0xAD);
    sendRaw(noise);
    ASSERT_TRUE(bus.waitForRequests(1, 5s));
    const auto seen = bus.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_LE(seen[0].text.size(), SimulatedBus::kLongestRequestText + 2);
    EXPECT_EQ(seen[0].text.substr(seen[0].text.size() - 4), "11AD");
    EXPECT_EQ(exchange("8104").size(), 1u) << "a request after the noise is answered";
}

TEST_F(LineTest, answersOfTwoModulesWithOneUnitNumberArriveMangled)
{
    const Module first = fixedModule(0x1234, 1);
    const Module second = fixedModule(0x0F0F, 1);
    startBus({first, second});
    const Bytes a = frameFor(first, 0x01);
    const Bytes b = frameFor(second, 0x01);
    ASSERT_EQ(a.size(), b.size());

    monitor.WYSLIJ_LINIE("8101");
    const Arrival arrival = collect(a.size());

    Bytes expected(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        expected[i] = a[i] & b[i];
    EXPECT_EQ(arrival.bytes, expected);
    for (const std::string& text : textsIn(arrival.bytes)) {
        const auto received = telegram::parseReceivedText(text);
        EXPECT_TRUE(!received || !received->crcMatches) << text;
    }
}

TEST_F(LineTest, hangUpFailsTheProgramsPortAndRestoreBringsTheNameBack)
{
    startBus({fixedModule(0x1234, 1)});
    bus.hangUp();
    EXPECT_TRUE(bus.hungUp());

    // A read cannot tell: on a raw line with nothing waiting it ends the same way. A hung-up
    // terminal refuses even the question how many bytes wait.
    std::uint32_t errors = 0;
    platform::CommStatus status;
    EXPECT_FALSE(device.clearError(monitor.port().HCOMMDEV(), errors, status));
    EXPECT_NE(device.lastError().find("Input/output error"), std::string::npos) << device.lastError();
    EXPECT_TRUE(std::filesystem::is_symlink(bus.linkPath())) << "the name must not fall back to another device";
    monitor.port().closePort();
    // The closed terminal's number may go to another program while the simulator lives on.
    const std::vector<int> otherTerminals =
        testing::takePseudoTerminalsUntil(std::filesystem::read_symlink(bus.linkPath()).string());
    EXPECT_FALSE(monitor.COM_OPEN(kPort));
    EXPECT_NE(device.lastError().find("the simulator that made this link has its line closed"), std::string::npos)
        << device.lastError();
    for (int master : otherTerminals)
        ::close(master);

    bus.restore();
    EXPECT_FALSE(bus.hungUp());
    ASSERT_TRUE(monitor.COM_OPEN(kPort)) << device.lastError();
    EXPECT_EQ(exchange("8104").size(), 1u);
}

TEST_F(LineTest, hangUpFaultClosesTheLineInsteadOfAnsweringAndTheLineReturns)
{
    startBus({fixedModule(0x1234, 1)});
    FaultRule hangUp;
    hangUp.kind = FaultKind::HangUp;
    hangUp.restoreAfterMs = 200.0;
    bus.setBusFaults({hangUp});

    monitor.WYSLIJ_LINIE("8104");
    // The program sees the hang-up as its port failing (a hung-up terminal refuses even the
    // question how many bytes wait); the simulator brings a new line up later.
    const auto portFails = [this] {
        std::uint32_t errors = 0;
        platform::CommStatus status;
        return !device.clearError(monitor.port().HCOMMDEV(), errors, status);
    };
    ASSERT_TRUE(testing::eventually(portFails, 5s)) << "the line stayed up";
    EXPECT_EQ(bus.requests().at(0).answers, 0u);
    bus.setBusFaults({});
    ASSERT_TRUE(testing::eventually([this] { return !bus.hungUp(); }, 5s));

    ASSERT_TRUE(monitor.COM_OPEN(kPort)) << device.lastError();
    EXPECT_EQ(exchange("8104").size(), 1u);
}

// A program marks its port for exclusive use. The pseudo-terminal outlives the program's
// descriptor, and so would the mark, locking every other user out; a program that closes its
// port takes the mark back itself, but a killed one cannot, so the simulator clears it at the
// close.
TEST_F(LineTest, aMarkLeftByAProgramThatDiedIsClearedFromTheLine)
{
    bus.start();
    // The mark is read through a descriptor held from before the program's open to the end: the
    // simulator clears the mark at any close of the line, so a probe that closed would clear it.
    const int probe = ::open(bus.devicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(probe, 0) << std::strerror(errno);
    const auto exclusiveMark = [probe] {
        int exclusive = -1;
        return ::ioctl(probe, TIOCGEXCL, &exclusive) == 0 ? exclusive : -1;
    };
    // The program's descriptor, marked and then closed the way the system closes a killed
    // program's: without the mark taken back.
    const int program = ::open(bus.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(program, 0) << std::strerror(errno);
    ASSERT_EQ(::ioctl(program, TIOCEXCL), 0) << std::strerror(errno);
    EXPECT_EQ(exclusiveMark(), 1);

    ::close(program);
    EXPECT_TRUE(testing::eventually([&] { return exclusiveMark() == 0; }, 5s)) << "mark " << exclusiveMark();
    ::close(probe);
}

BusOptions optionsFor(const char* port)
{
    BusOptions options;
    options.portName = port;
    return options;
}

TEST(PortName, isClaimedOnlyWhereNothingElseStandsUnderIt)
{
    testing::PrivatePortDirectory directory;
    SimulatedBus running {optionsFor("COM3")};
    running.start();

    struct Case {
        const char* name;
        const char* port;
        const char* linkTo; // made before the start; nullptr: nothing
        const char* refusal; // nullptr: the start succeeds
    };
    const Case cases[] = {
        {"name of a running simulator", "COM3", nullptr, "COM3 is taken by another simulator"},
        {"link to a device", "COM4", "/dev/null", "COM4 already links to the device /dev/null"},
        {"link to an adapter that is not plugged in", "COM5", "/dev/ttyUSB29", "not there now"},
        {"not a port name", "COM0", nullptr, "'COM0' is not a port name"},
        {"line of a simulator that is gone", "COM6", "/dev/pts/98765", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path link = directory.ports() / c.port;
        if (c.linkTo != nullptr)
            std::filesystem::create_symlink(c.linkTo, link);
        SimulatedBus bus {optionsFor(c.port)};
        if (c.refusal != nullptr) {
            try {
                bus.start();
                ADD_FAILURE() << "started";
            } catch (const SimulatorError& error) {
                EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
            }
            if (c.linkTo != nullptr) {
                EXPECT_EQ(std::filesystem::read_symlink(link), c.linkTo) << "left alone";
            }
        } else {
            ASSERT_NO_THROW(bus.start());
            EXPECT_EQ(std::filesystem::read_symlink(link), bus.devicePath());
            bus.stop();
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << "removed at the stop";
        }
    }
    EXPECT_EQ(std::filesystem::read_symlink(directory.ports() / "COM3"), running.devicePath());
}

} // namespace
} // namespace zelk::packsim
