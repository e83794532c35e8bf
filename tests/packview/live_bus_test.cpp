// The monitor's core over a real pseudo-terminal against the simulated bus, at real timing: the
// identity sweep and the first measurement sweep fill the store for the modules on the bus with
// exactly what they sent, and leave the numbers nobody answers as the opening reset them.

#include "packsim/simulated_bus.h"
#include "packview/monitor_link.h"
#include "packview/poll_cycle.h"
#include "platform/serial_device.h"
#include "telegram/bus_link.h"
#include "tests/packsim/test_modules.h"
#include "tests/support/pty_line.h"
#include "tests/packview/telemetry/store_expectations.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelk::packview {
namespace {

using Request = std::pair<std::uint8_t, std::uint8_t>; // address byte, command code

// A charging module, unlike fixedModule's discharging one, so the two slots differ everywhere.
packsim::Module chargingModule(std::uint16_t identifier, std::uint8_t unit)
{
    // Everything not assigned below stays as in the fixed module: the 100 Ah maximum, the event
    // counters and the load that is not live.
    packsim::Module module = packsim::fixedModule(identifier, unit);
    module.identity = {1, 2, 9, 12};
    packsim::Telemetry& t = module.telemetry;
    t.cellMillivolts.fill(3900); // 27.3 V
    t.current = 8.5;
    t.capacity = 75.5;
    t.cellNtc = {31.5, 30.0};
    // The second sensor is the warmer one here, while in the fixed module it is the first.
    // TEMP_PCB must therefore be the higher of the two, 41.7, and not simply one fixed sensor.
    t.pcbNtc = {40.2, 41.7};
    t.statusFlags = 0x2;
    t.warningFlags = 0;
    t.errorFlags = 0;
    t.waterDetectorLevel = 0;
    return module;
}

// Sets just what the identity and measurement sweeps deliver. The module also holds cell voltages
// and event counters, but 32 ticks never ask for them, so those fields must keep their reset
// values.
void expectUnitOne(TelemetryStore& expected)
{
    constexpr std::size_t n = 1;
    expected.ID_BAT[n] = "1001";
    expected.CELL_TYPE[n] = 33;
    expected.PCB_VERSION[n] = 3;
    expected.SOFTWARE_VERSION[n] = 17;
    expected.HOURS_IN_USE[n] = 680;
    expected.STATUS_FLAG[n] = 0x13;
    expected.WARNING_FLAG[n] = 0x210;
    expected.ERROR_FLAG[n] = 0x8001;
    expected.TEMP_CELLS[n] = -5.0;
    expected.TEMP_PCB[n] = -0.1;
    expected.VOLTAGE[n] = 25.9;
    expected.CURRENT[n] = -12.3;
    // Power has no sign although the current is negative: 25.9 V x 12.3 A = 318.6, rounded to 319.
    expected.POWER[n] = 319;
    expected.MAX_CAPACITY[n] = 100.0;
    expected.CAPACITY[n] = 50.0;
    // In minutes: 50 / 12.3 x 60 = 243.9, rounded to 244.
    expected.RUNNING_TIME[n] = 244; // 50 Ah at 12.3 A
    expected.WATER_DETECTOR_LEVEL[n] = 7;
    expected.SOC[n] = 50;
}

// The warning, error and water values are left out because this module sends zero for them, the
// same as after a reset.
void expectUnitFour(TelemetryStore& expected)
{
    constexpr std::size_t n = 4;
    expected.ID_BAT[n] = "1004";
    expected.CELL_TYPE[n] = 1;
    expected.PCB_VERSION[n] = 2;
    expected.SOFTWARE_VERSION[n] = 9;
    expected.HOURS_IN_USE[n] = 12;
    expected.STATUS_FLAG[n] = 0x2;
    expected.TEMP_CELLS[n] = 31.5;
    expected.TEMP_PCB[n] = 41.7;
    expected.VOLTAGE[n] = 27.3;
    expected.CURRENT[n] = 8.5;
    expected.POWER[n] = 232; // 27.3 V x 8.5 A
    expected.MAX_CAPACITY[n] = 100.0;
    expected.CAPACITY[n] = 75.5;
    expected.RUNNING_TIME[n] = 0; // charging
    // 75.5 of 100 Ah is 75.5 %, and the half rounds up.
    expected.SOC[n] = 76;
}

TEST(MonitorOnSimulatedBus, identityThenMeasurementSweepFillsTheStoreOfThePresentModules)
{
    zelk::testing::PrivatePortDirectory ports;
    packsim::SimulatedBus bus;
    bus.addModule(packsim::fixedModule(1001, 1));
    bus.addModule(chargingModule(1004, 4));
    bus.start();

    const auto device = platform::makeSystemSerialDevice();
    TelemetryStore store;
    PollState poll;
    telegram::BusLink link = monitorLink(*device, store, poll, [](std::int32_t) {});
    ASSERT_TRUE(link.COM_OPEN(bus.portName())) << device->lastError();
    poll.KTORY_WYBRANY = 1;
    const PollHooks hooks = pollHooksOver(link, platform::systemSleepMs,
                                          WindowHooks {
                                              .AKUALIZUJ = [](std::int32_t) {},
                                              .selectorIndex = [] { return 1; },
                                              .toggleDown = [] { return false; },
                                              .pumpEvents = [] {},
                                          });

    // Sixteen identity ticks and sixteen measurement ticks. A sweep stops at 16 because nobody
    // answers there; an answering unit 16 would add a tick to each.
    EXPECT_EQ(runTicks(poll, hooks, 32), std::vector<std::string> {});

    // Reset first, then the two units on top: a value stored under any other number shows up as a
    // difference.
    TelemetryStore expected;
    expected.reset();
    expectUnitOne(expected);
    expectUnitFour(expected);
    testing::expectSameStore(store, expected);
    EXPECT_EQ(poll.CO_ROBIC, 2);
    EXPECT_EQ(poll.NUMER_ZELK, 1);

    std::vector<Request> seen;
    for (const packsim::SeenRequest& request : bus.requests()) {
        EXPECT_TRUE(request.crcOk) << request.text;
        // A request of another length is left out of the list, which then no longer matches the
        // expected one.
        if (request.bytes.size() == 2)
            seen.emplace_back(request.bytes[0], request.bytes[1]);
    }
    // Both sweeps ask all sixteen numbers, from address byte 0x81 for unit 1 to 0x90 for unit 16,
    // though two modules are present.
    std::vector<Request> sent;
    for (const std::uint8_t command : {std::uint8_t {0x01}, std::uint8_t {0x04}})
        for (int unit = 1; unit <= 16; ++unit)
            sent.emplace_back(static_cast<std::uint8_t>(0x80 + unit), command);
    EXPECT_EQ(seen, sent);
}

} // namespace
} // namespace zelk::packview
