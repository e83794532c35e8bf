/*
 * Checks the telemetry store as it is built and after reset(). Both tests prepare the expected
 * store by hand, reaching the numeric arrays through the pointer-to-member tables, and then
 * compare whole stores, so a change in an untouched slot fails too.
 */
#include "packview/telemetry/telemetry_store.h"

#include "tests/packview/telemetry/store_expectations.h"

#include <gtest/gtest.h>

namespace zelk::packview {
namespace {

using namespace zelk::packview::testing;

TEST(TelemetryStore, startsWithZerosAndEmptyIdentifiersInEverySlot)
{
    TelemetryStore expected;
    for (const auto& [name, field] : kFloatFields)
        (expected.*field).fill(0.0);
    for (const auto& [name, field] : kIntegerFields)
        (expected.*field).fill(0);
    expected.ID_BAT.fill("");
    expectSameStore(TelemetryStore {}, expected);
}

TEST(TelemetryStore, resetClearsUnits1To16AndLeavesSlot0And17To20Alone)
{
    TelemetryStore store = storeOfOldValues();
    store.reset();

    TelemetryStore expected = storeOfOldValues();
    for (std::size_t unit = 1; unit <= 16; ++unit) {
        for (const auto& [name, field] : kFloatFields)
            (expected.*field)[unit] = 0.0;
        for (const auto& [name, field] : kIntegerFields)
            (expected.*field)[unit] = 0;
        // A reset identifier reads "0000" while a fresh one is empty, so reset() does not bring
        // back the start state.
        expected.ID_BAT[unit] = "0000";
    }
    expectSameStore(store, expected);
}

} // namespace
} // namespace zelk::packview
