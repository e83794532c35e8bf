// The poller against the simulated bus over a real pseudo-terminal, at real timing: what it
// keeps equals what the modules said, whatever goes wrong on the wire, and it rides out a port
// that goes away and comes back.
#include "packlog/poller/poller.h"
#include "packsim/answers.h"
#include "packsim/simulated_bus.h"
#include "platform/serial_device_posix.h"
#include "telegram/hex.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/eventually.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace zelk::packlog {
namespace {

using namespace std::chrono_literals;
using packsim::FaultKind;
using packsim::FaultRule;
using packsim::Module;

constexpr const char* kPort = "COM7";
// Generous: the machine may be busy with builds; the conditions normally hold in milliseconds.
constexpr auto kPatience = 20s;
// A wait for answers long enough that a busy machine, which may hold up the simulator's thread
// for a while, does not turn answers late where a test counts on none being so.
constexpr std::uint32_t kUnhurriedMs = 500;

// A module of fixed values that differ from unit to unit, so an answer kept under the wrong
// unit cannot look right by chance.
Module moduleFor(std::uint8_t unit)
{
    Module module = packsim::fixedModule(static_cast<std::uint16_t>(1000 + unit), unit);
    for (auto& cell : module.telemetry.cellMillivolts)
        cell = static_cast<std::uint16_t>(cell + 10 * unit);
    module.telemetry.current = unit % 2 == 1 ? -12.3 - unit : 7.5 + unit;
    module.telemetry.capacity = 40.0 + unit;
    return module;
}

PollerSettings pollerSettings(std::vector<int> units, std::uint32_t timeoutMs = 100,
                              ScheduleSettings schedule = {}, std::uint32_t retryMs = 2000)
{
    PollerSettings settings;
    settings.units = std::move(units);
    settings.timeoutMs = timeoutMs;
    settings.schedule = schedule;
    settings.retryMs = retryMs;
    return settings;
}

// The system's serial device, counting the attempts to open a port.
class CountingSerialDevice : public platform::SerialDevice {
public:
    platform::Handle open(const std::string& devicePath) override
    {
        ++opens_;
        return system_.open(devicePath);
    }
    int opens() const { return opens_; }

    bool setupQueues(platform::Handle h, std::uint32_t in, std::uint32_t out) override { return system_.setupQueues(h, in, out); }
    bool getState(platform::Handle h, platform::DeviceControlBlock& dcb) override { return system_.getState(h, dcb); }
    bool setState(platform::Handle h, const platform::DeviceControlBlock& dcb) override { return system_.setState(h, dcb); }
    bool getEventMask(platform::Handle h, std::uint32_t& mask) override { return system_.getEventMask(h, mask); }
    bool setEventMask(platform::Handle h, std::uint32_t mask) override { return system_.setEventMask(h, mask); }
    bool clearError(platform::Handle h, std::uint32_t& errors, platform::CommStatus& status) override
    {
        return system_.clearError(h, errors, status);
    }
    bool write(platform::Handle h, const std::uint8_t* bytes, std::uint32_t count, std::uint32_t& written) override
    {
        return system_.write(h, bytes, count, written);
    }
    bool waitEvent(platform::Handle h, std::uint32_t& event) override { return system_.waitEvent(h, event); }
    bool flush(platform::Handle h) override { return system_.flush(h); }
    bool read(platform::Handle h, std::uint8_t* bytes, std::uint32_t count, std::uint32_t& delivered) override
    {
        return system_.read(h, bytes, count, delivered);
    }
    bool close(platform::Handle h) override { return system_.close(h); }
    bool waitForInput(platform::Handle h, std::uint32_t timeoutMs) override { return system_.waitForInput(h, timeoutMs); }
    std::string lastError() const override { return system_.lastError(); }

private:
    platform::PosixSerialDevice system_;
    std::atomic<int> opens_ {0};
};

class PollerOnBus : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (poller) {
            poller->stop();
            thread.join();
        }
        bus.stop();
        if (HasFailure()) {
            std::lock_guard lock(mutex);
            for (const std::string& line : busLog)
                std::cerr << "  packsim| " << line << "\n";
            for (const std::string& line : messages)
                std::cerr << "  packlog| " << line << "\n";
        }
    }

    void addModules(const std::vector<Module>& modules)
    {
        for (const Module& module : modules) {
            bus.addModule(module);
            if (module.unit != 0)
                modulesByUnit.emplace(module.unit, module);
        }
    }

    void startPoller(PollerSettings settings)
    {
        settings.portName = kPort;
        PollerHooks hooks;
        hooks.answer = [this](const CheckedAnswer& answer) {
            std::lock_guard lock(mutex);
            kept.push_back(answer);
        };
        hooks.message = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            messages.push_back(line);
        };
        hooks.stateChanged = [this](int unit, UnitState from, UnitState to, TimeMs) {
            std::lock_guard lock(mutex);
            changes.push_back({unit, from, to});
        };
        poller = std::make_unique<Poller>(device, settings, hooks);
        if (restore)
            restore(*poller);
        thread = std::thread([this] { poller->run(); });
    }

    // Waits until the bank satisfies the condition; false after kPatience.
    bool waitFor(const std::function<bool(const BankSnapshot&)>& condition)
    {
        return testing::eventually([&] { return condition(poller->snapshot()); }, kPatience);
    }

    static const UnitSnapshot& unit(const BankSnapshot& bank, int number)
    {
        for (const UnitSnapshot& u : bank.units) {
            if (u.unit == number)
                return u;
        }
        throw std::out_of_range("unit not polled");
    }

    // What was said about the port, in order.
    std::vector<std::string> portMessages()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> said;
        for (const std::string& line : messages) {
            if (line.rfind("port ", 0) == 0)
                said.push_back(line);
        }
        return said;
    }

    static std::uint64_t requests(const UnitSnapshot& u, RequestResult result)
    {
        return u.requests[static_cast<std::size_t>(result)];
    }

    // Every answer kept so far is, byte for byte, what the module of its unit sends for its
    // command; returns how many were kept for each unit.
    std::map<int, int> expectEveryKeptAnswerIsItsUnitsOwn()
    {
        std::lock_guard lock(mutex);
        std::map<int, int> perUnit;
        for (const CheckedAnswer& answer : kept) {
            const auto command = static_cast<std::uint8_t>(answer.command);
            const auto it = modulesByUnit.find(answer.unit);
            if (it == modulesByUnit.end()) {
                ADD_FAILURE() << "an answer was kept for unit " << answer.unit << ", which no module has";
                continue;
            }
            const auto expected = packsim::answerTelegram(it->second, command, *packsim::answerWords(command, it->second));
            EXPECT_EQ(answer.telegram, expected) << "unit " << answer.unit << " command " << int(command);
            ++perUnit[answer.unit];
        }
        return perUnit;
    }

    testing::PrivatePortDirectory ports;
    std::mutex mutex;
    std::vector<std::string> busLog;
    packsim::SimulatedBus bus {{kPort, {}, [this](const std::string& line) {
                                    std::lock_guard lock(mutex);
                                    if (busLog.size() < 400)
                                        busLog.push_back(line);
                                }}};
    CountingSerialDevice device;
    std::map<int, Module> modulesByUnit;
    std::unique_ptr<Poller> poller;
    std::thread thread;
    std::vector<CheckedAnswer> kept;
    std::vector<std::string> messages;
    struct Change {
        int unit;
        UnitState from;
        UnitState to;
        bool operator==(const Change&) const = default;
    };
    std::vector<Change> changes;
    // Runs on the poller before it starts, when set.
    std::function<void(Poller&)> restore;

    // The state changes told for one unit, in order.
    std::vector<Change> changesOf(int number)
    {
        std::lock_guard lock(mutex);
        std::vector<Change> of;
        std::copy_if(changes.begin(), changes.end(), std::back_inserter(of),
                     [number](const Change& change) { return change.unit == number; });
        return of;
    }
};

TEST_F(PollerOnBus, valuesAreWhatTheModulesSaidSignedOnesIncluded)
{
    Module warm = moduleFor(2);
    warm.telemetry.cellNtc = {41.2, 40.9};
    warm.telemetry.pcbNtc = {45.5, 44.0};
    addModules({moduleFor(1), warm});
    bus.start();
    startPoller(pollerSettings({1, 2, 3}, kUnhurriedMs, {2, false}));

    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) {
        return bank.sweeps >= 3 && unit(bank, 1).sensors && unit(bank, 2).sensors;
    }));
    const BankSnapshot bank = poller->snapshot();
    const UnitSnapshot& cold = unit(bank, 1);
    EXPECT_EQ(cold.state, UnitState::Online);
    ASSERT_TRUE(cold.identity && cold.measurement && cold.cells);
    EXPECT_EQ(cold.identity->battery_id, "1001");
    EXPECT_EQ(cold.identity->hours_in_use, 680);
    EXPECT_NEAR(cold.measurement->current_a, -13.3, 1e-9);
    EXPECT_NEAR(cold.measurement->cell_temp_c, -5.0, 1e-9);
    EXPECT_NEAR(cold.measurement->pcb_temp_c, -0.1, 1e-9);
    EXPECT_NEAR(cold.measurement->voltage_v, 26.0, 1e-9); // 25.998 V in tenths
    EXPECT_NEAR(cold.measurement->capacity_ah, 41.0, 1e-9);
    EXPECT_EQ(cold.cells->cells_mv, (std::array<std::int32_t, 7> {3711, 3712, 3713, 3714, 3715, 3716, 3717}));
    // The sensor answer's words are unsigned: the modules send a sensor below zero as 0.
    EXPECT_EQ(cold.sensors->ntc_cell_2, 0.0);
    EXPECT_EQ(cold.sensors->ntc_pcb_2, 0.0);
    const UnitSnapshot& other = unit(bank, 2);
    EXPECT_NEAR(other.measurement->current_a, 9.5, 1e-9);
    EXPECT_NEAR(other.measurement->cell_temp_c, 41.2, 1e-9);
    EXPECT_NEAR(other.sensors->ntc_cell_2, 40.9, 1e-9);
    EXPECT_NEAR(other.sensors->ntc_pcb_1, 45.5, 1e-9);
    EXPECT_EQ(unit(bank, 3).state, UnitState::NotPresent);
    EXPECT_FALSE(unit(bank, 3).last_seen);
    for (int number : {1, 2}) {
        EXPECT_EQ(requests(unit(bank, number), RequestResult::Timeout), 0u);
        EXPECT_EQ(requests(unit(bank, number), RequestResult::CrcError), 0u);
        EXPECT_EQ(requests(unit(bank, number), RequestResult::Mismatch), 0u);
    }
    EXPECT_GE(requests(unit(bank, 3), RequestResult::Timeout), 3u);
    auto perUnit = expectEveryKeptAnswerIsItsUnitsOwn();
    EXPECT_GE(perUnit.at(1), 6);
}

TEST_F(PollerOnBus, eachSweepAsksIdentityOnlyWhileOfflineAndTheDetailsEveryNthSweep)
{
    addModules({moduleFor(1)});
    bus.start();
    startPoller(pollerSettings({1, 4}, 100, {3, false}));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return bank.sweeps >= 4; }));
    poller->stop();
    thread.join();
    poller.reset();

    std::vector<std::string> asked;
    for (const packsim::SeenRequest& request : bus.requests())
        asked.push_back(telegram::toHexText(request.bytes));
    asked.resize(std::min<std::size_t>(asked.size(), 14));
    // Unit 4 is absent: one identity request a sweep, nothing more.
    EXPECT_EQ(asked, (std::vector<std::string> {"8101", "8104", "8121", "8122", "8103", "8120", "8401",
                                                "8104", "8121", "8401",
                                                "8104", "8121", "8401",
                                                "8104"}));
}

struct FaultCase {
    const char* name;
    std::vector<FaultRule> moduleOneFaults;
    bool collide;  // a second module answers as unit 2 as well
    bool rejected; // frames are seen and refused (crc_error or mismatch); else nothing is
    bool damaged;  // frames are damaged on the wire; else every frame is sound and none may count as a crc_error
    std::uint32_t timeoutMs = 100;
};

// The bank's count of one request result, over every unit.
std::uint64_t total(const BankSnapshot& bank, RequestResult result)
{
    std::uint64_t sum = 0;
    for (const UnitSnapshot& u : bank.units)
        sum += u.requests[static_cast<std::size_t>(result)];
    return sum;
}

std::uint64_t rejectedFrames(const BankSnapshot& bank)
{
    return total(bank, RequestResult::CrcError) + total(bank, RequestResult::Mismatch);
}

class PollerUnderFaults : public PollerOnBus, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PollerUnderFaults, badAnswersAreCountedAndNoneIsKeptUnderAnyUnit)
{
    const FaultCase& c = GetParam();
    Module first = moduleFor(1);
    first.faults = c.moduleOneFaults;
    Module second = moduleFor(2);
    second.telemetry.cellNtc = {20.5, 21.0};
    std::vector<Module> modules {first, second, moduleFor(3)};
    if (c.collide) {
        // Different from unit 2 in every answer, and no word of either has all the bits of the
        // other, so the wire's mix of the two equals neither.
        Module twin = second;
        twin.identifier = 2002;
        twin.telemetry.current = -40.0;
        twin.telemetry.cellMillivolts[3] = 3900;
        twin.telemetry.eventCounters[0] = 2;
        twin.telemetry.startedChargeCycles = 7;
        twin.telemetry.cellNtc = {12.0, 13.0};
        bus.addModule(twin); // answers together with unit 2; never the unit 2 the test expects
    }
    addModules(modules);
    bus.start();
    startPoller(pollerSettings({1, 2, 3}, c.timeoutMs, {2, false}));

    ASSERT_TRUE(waitFor([&](const BankSnapshot& bank) {
        return bank.sweeps >= 6 && (!c.rejected || rejectedFrames(bank) >= 2);
    })) << c.name;
    const BankSnapshot bank = poller->snapshot();
    if (!c.rejected) {
        EXPECT_EQ(rejectedFrames(bank), 0u);
    }
    if (!c.damaged) {
        EXPECT_EQ(total(bank, RequestResult::CrcError), 0u)
            << "a sound frame is never a damaged one; time-outs: " << total(bank, RequestResult::Timeout);
    }
    auto perUnit = expectEveryKeptAnswerIsItsUnitsOwn();
    EXPECT_GT(perUnit[3], 0) << "the unit after the trouble still answers";
    if (c.collide) {
        EXPECT_EQ(perUnit[2], 0) << "no mixed answer of the two units 2 passed the checks";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PollerUnderFaults,
    ::testing::Values(
        FaultCase {"corrupt", {{FaultKind::Corrupt, 1.0, 2}}, false, true, true},
        FaultCase {"truncated", {{FaultKind::Truncate, 1.0, 3}}, false, true, true},
        FaultCase {"duplicated", {{FaultKind::Duplicate, 1.0, 1}}, false, true, false, kUnhurriedMs},
        FaultCase {"garbage after", {{FaultKind::Garbage, 1.0, 1, 150.0, 8}}, false, false, false, kUnhurriedMs},
        FaultCase {"colliding", {}, true, true, true}),
    [](const auto& testInfo) {
        std::string name = testInfo.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(PollerOnBus, aLateAnswerIsNeverKeptUnderTheNextUnit)
{
    // Unit 1 answers every second request after 120 ms, past the 100 ms wait, so its answer
    // comes while unit 2 is being asked for the same command; unit 2 answers after 60 ms.
    Module first = moduleFor(1);
    first.faults = {{FaultKind::Late, 1.0, 2, 120.0}};
    Module second = moduleFor(2);
    second.latencyMs = 60.0;
    addModules({first, second});
    bus.start();
    startPoller(pollerSettings({1, 2}, 100, {10, true}));

    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) {
        return total(bank, RequestResult::Mismatch) >= 3 && requests(unit(bank, 2), RequestResult::Answered) >= 3;
    }));
    const BankSnapshot bank = poller->snapshot();
    EXPECT_GE(requests(unit(bank, 1), RequestResult::Timeout), 3u);
    auto perUnit = expectEveryKeptAnswerIsItsUnitsOwn();
    EXPECT_GT(perUnit[2], 0);
    EXPECT_NEAR(unit(bank, 2).measurement->current_a, 9.5, 1e-9);
}

TEST_F(PollerOnBus, aUnitThatAnswersSlowerOrFasterThanBeforeIsStillHeardWhole)
{
    // The poller sleeps through the delay it has learned for a unit; a unit that then takes
    // longer must still be waited for, one that gets quicker must not be cut off, and one that
    // was too slow for a while must be heard again once it is quick again. The slowest answer
    // in time still leaves a busy machine more than 100 ms before the time-out.
    addModules({moduleFor(1)});
    bus.start();
    startPoller(pollerSettings({1}, 200, {10, false}));
    const auto answeredNow = [this] { return requests(unit(poller->snapshot(), 1), RequestResult::Answered); };
    for (const double latencyMs : {5.0, 60.0, 0.5, 20.0}) {
        SCOPED_TRACE(latencyMs);
        bus.setLatencyMs(latencyMs);
        const std::uint64_t before = answeredNow();
        ASSERT_TRUE(waitFor([&](const BankSnapshot& bank) {
            return requests(unit(bank, 1), RequestResult::Answered) >= before + 10;
        }));
    }
    const UnitSnapshot polled = unit(poller->snapshot(), 1);
    EXPECT_EQ(requests(polled, RequestResult::Timeout), 0u);
    EXPECT_EQ(requests(polled, RequestResult::CrcError), 0u);
    EXPECT_EQ(requests(polled, RequestResult::Mismatch), 0u);

    // Past the time-out, then quick again.
    bus.setLatencyMs(300.0);
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) {
        return requests(unit(bank, 1), RequestResult::Timeout) + requests(unit(bank, 1), RequestResult::Mismatch) >= 3;
    }));
    bus.setLatencyMs(5.0);
    const std::uint64_t before = answeredNow();
    EXPECT_TRUE(waitFor([&](const BankSnapshot& bank) {
        return requests(unit(bank, 1), RequestResult::Answered) >= before + 10;
    })) << "the unit was not heard again once it answered in time";
    EXPECT_GE(expectEveryKeptAnswerIsItsUnitsOwn()[1], 50);
}

TEST_F(PollerOnBus, anAdapterThatHearsItselfIsNeitherKeptNorCountedAsAMismatch)
{
    bus.setEcho(true);
    addModules({moduleFor(1), moduleFor(2)});
    bus.start();
    startPoller(pollerSettings({1, 2, 3}, kUnhurriedMs, {2, false}));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return bank.sweeps >= 4; }));
    const BankSnapshot bank = poller->snapshot();
    for (int number : {1, 2, 3}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(requests(unit(bank, number), RequestResult::Mismatch), 0u);
        EXPECT_EQ(requests(unit(bank, number), RequestResult::CrcError), 0u);
    }
    EXPECT_GE(requests(unit(bank, 1), RequestResult::Answered), 10u);
    EXPECT_EQ(unit(bank, 3).state, UnitState::NotPresent) << "its own echo does not make a unit seem present";
    EXPECT_GE(requests(unit(bank, 3), RequestResult::Timeout), 4u);
    const auto perUnit = expectEveryKeptAnswerIsItsUnitsOwn();
    EXPECT_EQ(perUnit.count(3), 0u);
}

TEST_F(PollerOnBus, aHungUpPortMakesEveryUnitStaleThenOfflineAndPollingResumesWhenItReturns)
{
    addModules({moduleFor(1), moduleFor(2)});
    bus.start();
    PollerSettings settings = pollerSettings({1, 2}, 100, {}, 200);
    settings.offlineMs = 1000;
    startPoller(settings);
    const auto allOnline = [](const BankSnapshot& bank) {
        return bank.port_open && unit(bank, 1).state == UnitState::Online && unit(bank, 2).state == UnitState::Online;
    };
    ASSERT_TRUE(waitFor(allOnline));

    bus.hangUp();
    // Nothing can answer: stale at once, offline once the offline time has passed, though no
    // sweep runs meanwhile.
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) {
        return !bank.port_open && unit(bank, 1).state == UnitState::Stale && unit(bank, 2).state == UnitState::Stale;
    }));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) {
        return !bank.port_open && unit(bank, 1).state == UnitState::Offline && unit(bank, 2).state == UnitState::Offline;
    }));
    const int opensWhenOffline = device.opens();
    ASSERT_TRUE(testing::eventually([&] { return device.opens() >= opensWhenOffline + 3; }, kPatience))
        << "the port was not tried again";
    {
        const auto said = portMessages();
        ASSERT_EQ(said.size(), 1u) << "the loss is told once, not at every attempt";
        EXPECT_NE(said[0].find(kPort), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("no unit can answer"), std::string::npos) << said[0];
    }
    EXPECT_EQ(changesOf(2), (std::vector<Change> {{2, UnitState::NotPresent, UnitState::Online},
                                                  {2, UnitState::Online, UnitState::Stale},
                                                  {2, UnitState::Stale, UnitState::Offline}}));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "unit 2 offline: no good measurement answer for 1 s (port COM7 unusable)"), 1);
    }
    const std::uint64_t answeredBefore = requests(unit(poller->snapshot(), 1), RequestResult::Answered);

    bus.restore();
    ASSERT_TRUE(waitFor([&](const BankSnapshot& bank) {
        return allOnline(bank) && requests(unit(bank, 1), RequestResult::Answered) > answeredBefore + 2;
    }));
    const auto said = portMessages();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[1].find("is back"), std::string::npos) << said[1];
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "unit 2 online, battery 1002"), 2)
        << "once at the start, once after the return";
}

TEST_F(PollerOnBus, aUnitThatFallsSilentIsStaleAtOnceThenToldOfflineWithTheReason)
{
    addModules({moduleFor(1), moduleFor(2)});
    bus.start();
    PollerSettings settings = pollerSettings({1, 2}, kUnhurriedMs);
    settings.offlineMs = 3000;
    startPoller(settings);
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return unit(bank, 2).state == UnitState::Online; }));
    bus.updateModule(1, [](Module& module) { module.faults = {{FaultKind::Drop}}; });
    ASSERT_TRUE(waitFor([this](const BankSnapshot&) { return changesOf(2).size() >= 3; }));
    EXPECT_EQ(unit(poller->snapshot(), 1).state, UnitState::Online);
    EXPECT_EQ(changesOf(2), (std::vector<Change> {{2, UnitState::NotPresent, UnitState::Online},
                                                  {2, UnitState::Online, UnitState::Stale},
                                                  {2, UnitState::Stale, UnitState::Offline}}));
    EXPECT_EQ(changesOf(1), (std::vector<Change> {{1, UnitState::NotPresent, UnitState::Online}}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "unit 2 offline: no good measurement answer for 3 s (the last request for one: timeout)"), 1);
}

TEST_F(PollerOnBus, membersFromBeforeAreOfflineUntilTheyAnswerAndOtherSilentUnitsAreNotPresent)
{
    addModules({moduleFor(1)});
    bus.start();
    restore = [](Poller& p) { p.restore({1, 3}, {{1, {500.0, 700.0}}}); };
    startPoller(pollerSettings({1, 3, 4}, 50));
    EXPECT_EQ(unit(poller->snapshot(), 1).state, UnitState::Offline);
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return unit(bank, 1).state == UnitState::Online && bank.sweeps >= 4; }));
    const BankSnapshot bank = poller->snapshot();
    EXPECT_EQ(unit(bank, 3).state, UnitState::Offline) << "it has answered before: a member that fails";
    EXPECT_EQ(unit(bank, 4).state, UnitState::NotPresent);
    EXPECT_EQ(changesOf(1), (std::vector<Change> {{1, UnitState::Offline, UnitState::Online}}));
    EXPECT_TRUE(changesOf(3).empty()) << "what it was before this run is no change";
    EXPECT_TRUE(changesOf(4).empty());
    // The totals go on from the restored ones (unit 1 discharges: its charged total stays).
    EXPECT_DOUBLE_EQ(unit(bank, 1).energy_charged_j, 500.0);
    EXPECT_GT(unit(bank, 1).energy_discharged_j, 700.0);
}

TEST_F(PollerOnBus, theEnergyTotalsGrowAtVoltageTimesCurrent)
{
    // Unit 1 discharges at 13.3 A, unit 2 charges at 9.5 A, both at about 26 V. Over a few
    // sweeps the totals must grow at the power the modules report, within 2 %: between the
    // measurements that ended the two readings, so that how long ago each was taken does not
    // count. The sums themselves are EnergyIntegrator's tests'; this one shows that the poller
    // feeds each unit's own voltage and current at its answers' times.
    addModules({moduleFor(1), moduleFor(2)});
    bus.start();
    startPoller(pollerSettings({1, 2}, kUnhurriedMs));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return bank.sweeps >= 3; }));
    const BankSnapshot first = poller->snapshot();
    ASSERT_TRUE(waitFor([&](const BankSnapshot& bank) {
        return bank.sweeps >= first.sweeps + 3 && unit(bank, 1).last_seen > unit(first, 1).last_seen
               && unit(bank, 2).last_seen > unit(first, 2).last_seen;
    }));
    const BankSnapshot last = poller->snapshot();
    struct Expected {
        int unit;
        double EnergyTotals::*grows;
        double EnergyTotals::*stays;
    };
    const auto totals = [](const UnitSnapshot& u) { return EnergyTotals {u.energy_charged_j, u.energy_discharged_j}; };
    for (const Expected& e : {Expected {1, &EnergyTotals::discharged_j, &EnergyTotals::charged_j},
                              Expected {2, &EnergyTotals::charged_j, &EnergyTotals::discharged_j}}) {
        SCOPED_TRACE(e.unit);
        const Measurement& m = *unit(last, e.unit).measurement;
        const double watts = std::abs(m.voltage_v * m.current_a);
        const double seconds = static_cast<double>(*unit(last, e.unit).last_seen - *unit(first, e.unit).last_seen) / 1000;
        ASSERT_GT(seconds, 0.0);
        const double rate = (totals(unit(last, e.unit)).*e.grows - totals(unit(first, e.unit)).*e.grows) / seconds;
        std::cout << "unit " << e.unit << ": " << rate << " W integrated against " << watts << " W measured, "
                  << 100 * (rate - watts) / watts << " %\n";
        EXPECT_NEAR(rate, watts, 0.02 * watts);
        EXPECT_EQ(totals(unit(last, e.unit)).*e.stays, 0.0);
    }
}

TEST_F(PollerOnBus, aUnitThatStillAnswersButNoLongerMeasuresGoesOfflineWithItsLastMeasurementTime)
{
    addModules({moduleFor(1), moduleFor(2)});
    bus.start();
    PollerSettings settings = pollerSettings({1, 2}, 50, {1, false});
    settings.offlineMs = 1000;
    startPoller(settings);
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return unit(bank, 2).state == UnitState::Online; }));
    bus.updateModule(1, [](Module& module) {
        module.faults = {{FaultKind::Drop}};
        module.faults[0].command = 0x04;
    });
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return unit(bank, 2).state == UnitState::Offline; }));
    const UnitSnapshot silenced = unit(poller->snapshot(), 2);
    ASSERT_TRUE(silenced.last_seen);
    // Asked again while offline, it says who it is and gives its cells and counters, and still
    // stays offline, its last measurement time standing.
    const std::uint64_t answeredThen = requests(silenced, RequestResult::Answered);
    ASSERT_TRUE(waitFor([&](const BankSnapshot& bank) {
        return requests(unit(bank, 2), RequestResult::Answered) >= answeredThen + 6;
    }));
    const BankSnapshot bank = poller->snapshot();
    EXPECT_EQ(unit(bank, 2).state, UnitState::Offline);
    EXPECT_EQ(unit(bank, 2).last_seen, silenced.last_seen);
    EXPECT_EQ(unit(bank, 1).state, UnitState::Online);
    EXPECT_GT(unit(bank, 1).last_seen, silenced.last_seen);
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "unit 2 online, battery 1002"), 1)
        << "its other answers do not bring it back";
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "unit 2 offline: no good measurement answer for 1 s (the last request for one: timeout)"), 1);
}

TEST_F(PollerOnBus, underFrequentHangUpsEveryUnitGetsItsShareOfAnswers)
{
    // Every answer has a one in five chance of closing the line instead; the sweep goes on after
    // each loss from where it stopped, so the last unit is asked as often as the first.
    addModules({moduleFor(1), moduleFor(2), moduleFor(3), moduleFor(4)});
    FaultRule hangUp {FaultKind::HangUp, 0.2};
    hangUp.restoreAfterMs = 20.0;
    bus.setBusFaults({hangUp});
    bus.start();
    startPoller(pollerSettings({1, 2, 3, 4}, kUnhurriedMs, {}, 20));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return total(bank, RequestResult::Answered) >= 240; }));
    const BankSnapshot bank = poller->snapshot();
    std::uint64_t most = 0;
    for (const UnitSnapshot& u : bank.units)
        most = std::max(most, requests(u, RequestResult::Answered));
    for (const UnitSnapshot& u : bank.units) {
        SCOPED_TRACE(u.unit);
        EXPECT_GE(3 * requests(u, RequestResult::Answered), most) << "a third of the best-served unit's answers at least";
    }
    EXPECT_GE(portMessages().size(), 10u) << "the line was lost often";
    expectEveryKeptAnswerIsItsUnitsOwn();
}

TEST_F(PollerOnBus, aPortMissingAtTheStartIsWaitedFor)
{
    addModules({moduleFor(1)});
    startPoller(pollerSettings({1}, 100, {}, 200));
    ASSERT_TRUE(waitFor([this](const BankSnapshot&) {
        std::lock_guard lock(mutex);
        return !messages.empty();
    }));
    EXPECT_FALSE(poller->snapshot().port_open);

    bus.start();
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return unit(bank, 1).state == UnitState::Online; }));
    expectEveryKeptAnswerIsItsUnitsOwn();
}

TEST_F(PollerOnBus, stopReturnsWithinOneRequestAndClosesThePort)
{
    addModules({moduleFor(1)});
    bus.start();
    startPoller(pollerSettings({1, 2, 3, 4}));
    ASSERT_TRUE(waitFor([](const BankSnapshot& bank) { return bank.sweeps >= 1; }));
    const auto asked = std::chrono::steady_clock::now();
    poller->stop();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_FALSE(poller->snapshot().port_open);
    poller.reset();
    // The port is free again: a second poller opens it at once.
    startPoller(pollerSettings({1}));
    EXPECT_TRUE(waitFor([](const BankSnapshot& bank) { return bank.port_open && bank.sweeps >= 1; }));
}

} // namespace
} // namespace zelk::packlog
