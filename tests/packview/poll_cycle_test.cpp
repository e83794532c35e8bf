/*
 * Drives the poll cycle tick by tick against a scripted bus and checks the requests sent, the
 * store, the refreshes and the poll state. Each tick handles the unit in NUMER_ZELK under the step
 * in CO_ROBIC, then moves to the next number, and the end of a sweep picks the next step. Step 1
 * asks for identities and step 2 for measurements; steps 3 to 6 are the detailed sweeps, and step
 * 7 sends nothing and leads back to step 2. Turning the selector from 0 to a unit opens the port,
 * which resets the store and restarts at step 1. The tick counts in the tests follow from sweeps
 * of 16 ticks, or more when unit 16 answers.
 */
#include "packview/poll_cycle.h"

#include "platform/errors.h"
#include "tests/packview/scripted_bus.h"
#include "tests/packview/telemetry/store_expectations.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelk::packview {
namespace {

using namespace zelk::packview::testing;

// tick() returns the messages of the errors raised during its ticks, so an empty list means that
// none was raised.
const std::vector<std::string> kNoErrors;
const std::vector<std::string> kOneRangeCheckError {"Range check error"};

// Each refresh is recorded with the step that was current when it happened, so this counts the
// refreshes made during one step.
int countRefreshes(const ScriptedBus& bus, std::int32_t CO_ROBIC)
{
    return static_cast<int>(std::count_if(bus.refreshes.begin(), bus.refreshes.end(),
                                          [&](const auto& r) { return r.CO_ROBIC == CO_ROBIC; }));
}

// Silence from unit 4 does not shorten the sweep: the numbers up to 16 are asked in any case, so a
// module added later is found.
TEST(PollCycle, busWithUnits1To3StillTakesSixteenTicksPerSweep)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(1);

    EXPECT_EQ(bus.tick(32), kNoErrors);

    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04")}));
    EXPECT_EQ(bus.poll.NUMER_ZELK, 1);
    EXPECT_EQ(bus.poll.CO_ROBIC, 2);
    EXPECT_EQ(bus.nowMs, 32u * 500u);
    for (std::size_t unit : {1, 2, 3}) {
        EXPECT_EQ(bus.store.ID_BAT[unit], std::to_string(1000 + unit));
        EXPECT_EQ(bus.store.STATUS_FLAG[unit], static_cast<std::int32_t>(unit));
    }
    EXPECT_EQ(bus.store.ID_BAT[4], "0000");
}

// An answer from unit 16 keeps the sweep going for one more number. Number 17 is silent and ends
// it, hence 34 ticks for two sweeps.
TEST(PollCycle, allSixteenUnitsAnsweringMakeEachSweepSeventeenTicksEndingAtNumber17)
{
    ScriptedBus bus;
    bus.addUnits(1, 16);
    bus.turnSelectorTo(16);

    EXPECT_EQ(bus.tick(34), kNoErrors);

    EXPECT_EQ(bus.requests, joined({sweep("01", 1, 17), sweep("04", 1, 17)}));
    // Index 16 is the seventeenth request: 0x80 + 17 = 0x91, then command 01.
    EXPECT_EQ(bus.requests[16], "9101");
    EXPECT_EQ(bus.poll.NUMER_ZELK, 1);
    EXPECT_EQ(bus.poll.CO_ROBIC, 2);
    EXPECT_EQ(bus.store.ID_BAT[16], "1016");
    // The slot is empty rather than "0000" because the reset covers numbers 1 to 16 only.
    EXPECT_EQ(bus.store.ID_BAT[17], "") << "nothing answers number 17";
}

TEST(PollCycle, toggleDownMidSweepRunsTheDetailedSequenceAfterThatSweepThenOneSilentSweep)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(2);
    // One identity sweep and five measurement ticks, which leaves eleven ticks of the measurement
    // sweep.
    bus.tick(16 + 5);
    bus.toggle = true;

    bus.tick(11 + 4 * 16); // the rest of the "04" sweep and the four detailed sweeps
    // Counts raw bytes, so even traffic that forms no complete request would be noticed.
    const auto trafficBeforeSilentSweep = bus.line.fromProgram.size();
    bus.refreshes.clear();
    bus.tick(16);
    EXPECT_EQ(bus.line.fromProgram.size(), trafficBeforeSilentSweep) << "the silent sweep sends nothing";
    bus.tick(1);

    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04"), sweep("21"), sweep("22"), sweep("03"),
                                    sweep("20"), sweep("04", 1, 1)}));
    EXPECT_EQ(countRefreshes(bus, 7), 16);
    EXPECT_EQ(bus.reportsWritten, 1);
    ASSERT_FALSE(bus.refreshes.empty());
    EXPECT_TRUE(bus.refreshes.front().toggleDown) << "the report is written in the silent sweep's first tick";
    EXPECT_FALSE(bus.toggle);
    // Unit 3 is checked although unit 2 is selected: the detailed sweeps fill the store for the
    // other units on the bus as well.
    EXPECT_EQ(bus.store.CELL_07[3], 3303);
    EXPECT_EQ(bus.store.OVERCHARGE_COUNTER[3], 3);
    EXPECT_EQ(bus.store.CHARGE_TIME[3], 3);
    EXPECT_NEAR(bus.store.NTC_PCB_2[3], 25.3, kFloatTolerance);
}

// The toggle decides at the end of a measurement sweep whether the detailed sequence starts;
// releasing it later does not cut the sequence short. It is looked at again for the report, which
// is therefore not written.
TEST(PollCycle, toggleReleasedDuringTheDetailedSequenceStillRunsItButWritesNoReport)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(1);
    bus.tick(16 + 3);
    bus.toggle = true;
    // Thirteen ticks finish the measurement sweep, sixteen make the "21" sweep and five go into
    // the "22" sweep.
    bus.tick(13 + 16 + 5); // to the middle of the "22" sweep
    ASSERT_EQ(bus.poll.CO_ROBIC, 4);
    bus.toggle = false;
    bus.refreshes.clear();

    // Eleven ticks finish "22", then come "03" and "20", the silent sweep and one tick of the next
    // measurement sweep.
    bus.tick(11 + 2 * 16 + 16 + 1);

    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04"), sweep("21"), sweep("22"), sweep("03"),
                                    sweep("20"), sweep("04", 1, 1)}));
    EXPECT_EQ(countRefreshes(bus, 7), 16) << "the silent sweep still runs";
    EXPECT_TRUE(std::none_of(bus.refreshes.begin(), bus.refreshes.end(),
                             [](const auto& r) { return r.toggleDown; }));
    EXPECT_EQ(bus.reportsWritten, 0);
    EXPECT_EQ(bus.poll.CO_ROBIC, 2);
}

TEST(PollCycle, reopeningThePortRestartsAtUnit1WithTheIdentitySweep)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(1);
    bus.tick(16 + 5);
    ASSERT_EQ(bus.store.STATUS_FLAG[3], 3);

    bus.turnSelectorTo(0);
    bus.tick(3);
    bus.refreshes.clear();
    bus.turnSelectorTo(5);

    EXPECT_EQ(bus.poll.NUMER_ZELK, 1);
    EXPECT_EQ(bus.poll.CO_ROBIC, 1);
    // Unit 3 had sent its status before the port was closed; the opening must not leave such old
    // values on show.
    EXPECT_EQ(bus.store.STATUS_FLAG[3], 0);
    EXPECT_EQ(bus.store.ID_BAT[3], "0000");
    ASSERT_EQ(bus.refreshes.size(), 2u);
    EXPECT_EQ(bus.refreshes[1].NUMER, 1) << "the opening shows unit 1";

    bus.tick(2);
    // The measurement sweep broken off after unit 5 is not resumed, and the three ticks at OFF add
    // no request.
    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04", 1, 5), sweep("01", 1, 2)}));
    EXPECT_EQ(bus.refreshes.back().NUMER, 5) << "the ticks show the selected unit";
}

// The user turns the selector to OFF and back while the tick that ends a measurement sweep lets
// the window handle events: the reopen's identity sweep must follow, not another measurement.
TEST(PollCycle, reopenHandledAtTheEndOfASweepIsNotUndoneByTheTick)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(1);
    bus.tick(16);
    bool reopened = false;
    bus.duringPump = [&] {
        // Only the end of a sweep has moved the number back to the first unit before its pump.
        if (!reopened && bus.poll.NUMER_ZELK == kFirstPolledUnit) {
            // Set before the selector moves, so that the reopen happens once. The opening sets
            // step 1 while the tick is still running; if the tick chose its next step after the
            // pump, it would overwrite that with step 2.
            reopened = true;
            bus.turnSelectorTo(0);
            bus.turnSelectorTo(1);
        }
    };
    bus.tick(16);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(bus.poll.CO_ROBIC, 1);
    EXPECT_EQ(bus.poll.NUMER_ZELK, kFirstPolledUnit);

    bus.requests.clear();
    bus.tick(16);
    EXPECT_EQ(bus.requests, sweep("01"));
}

// The reset belongs to the attempt to open, not to its success. The refresh still sees step 4,
// which shows that it comes before the poll state changes. Slots 0 and 17 lie outside the reset
// range and keep their old values.
TEST(PollCycle, resetStepRunsWhenTheOpenFailsAndShowsUnit1BeforeThePollStateChanges)
{
    ScriptedBus bus;
    bus.store = storeOfOldValues();
    bus.poll.NUMER_ZELK = 9;
    bus.poll.CO_ROBIC = 4;

    EXPECT_FALSE(bus.link.COM_OPEN("COM97"));

    EXPECT_EQ(bus.poll.NUMER_ZELK, 1);
    EXPECT_EQ(bus.poll.CO_ROBIC, 1);
    ASSERT_EQ(bus.refreshes.size(), 1u);
    EXPECT_EQ(bus.refreshes[0].NUMER, 1);
    EXPECT_EQ(bus.refreshes[0].CO_ROBIC, 4);
    EXPECT_EQ(bus.store.ID_BAT[0], kOldIdentifier);
    EXPECT_EQ(bus.store.ID_BAT[16], "0000");
    EXPECT_EQ(bus.store.ID_BAT[17], kOldIdentifier);
}

TEST(PollCycle, selectorAtOffMakesNoTrafficAndNoRefresh)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    bus.turnSelectorTo(1);
    bus.tick(2);
    bus.turnSelectorTo(0);
    bus.refreshes.clear();
    const auto written = bus.line.fromProgram.size();
    // A copy, taken after the selector went to OFF, so that it holds the state the idle ticks must
    // leave alone.
    const PollState before = bus.poll;

    EXPECT_EQ(bus.tick(5), kNoErrors);

    EXPECT_EQ(bus.line.fromProgram.size(), written);
    EXPECT_TRUE(bus.refreshes.empty());
    EXPECT_EQ(bus.poll.NUMER_ZELK, before.NUMER_ZELK);
    EXPECT_EQ(bus.poll.CO_ROBIC, before.CO_ROBIC);
}

struct LateCase {
    const char* name;
    std::map<int, std::uint32_t> latencyByUnit; // units 1 to 3 are present; others answer in 20 ms
    std::vector<std::string> identifiers;       // ID_BAT of numbers 1 to 4 after the identity sweep
};

// An answer taking 150 ms misses the read of its own tick and waits for the next one. From unit 3
// it is read while number 4 is asked and stays there. From unit 2 it is first stored under number
// 3, then replaced by unit 3's own answer.
const LateCase kLate[] = {
    {"late answer of the last unit lands on the next number", {{3, 150}}, {"1001", "1002", "0000", "1003"}},
    {"the next unit's own answer in the same read overwrites the late one", {{2, 150}},
     {"1001", "0000", "1003", "0000"}},
    {"answers in time land on their own numbers", {}, {"1001", "1002", "1003", "0000"}},
};

TEST(PollCycle, lateAnswersAreStoredUnderTheNumberAskedWhenTheyAreRead)
{
    for (const LateCase& c : kLate) {
        SCOPED_TRACE(c.name);
        ScriptedBus bus;
        bus.addUnits(1, 3);
        for (const auto& [unit, latency] : c.latencyByUnit)
            bus.modules[static_cast<std::uint8_t>(unit)].latencyMs = latency;
        bus.turnSelectorTo(1);

        EXPECT_EQ(bus.tick(16), kNoErrors);

        EXPECT_EQ(bus.requests, sweep("01"));
        // Skips slot 0, which belongs to no unit, and takes numbers 1 to 4.
        const std::vector<std::string> identifiers(bus.store.ID_BAT.begin() + 1, bus.store.ID_BAT.begin() + 5);
        EXPECT_EQ(identifiers, c.identifiers);
    }
}

// mangle changes the bytes of the answer in place before the program reads them.
struct WireCase {
    const char* name;
    std::function<void(Bytes&)> mangle;
    std::string identifierOfUnit2;
};

// The last byte of an answer is its end byte, so size - 2 is the byte just before it, in the CRC,
// and b[1] is the one after the start byte.
const WireCase kWire[] = {
    {"noise before the answer is dropped at its start byte",
     [](Bytes& b) { b.insert(b.begin(), {0x12, 0x34, 0x56}); }, "1002"},
    {"a damaged CRC is decoded like a good answer", [](Bytes& b) { b[b.size() - 2] ^= 0x01; }, "1002"},
    {"a stray byte after the answer: stored, though the read counts as unanswered",
     [](Bytes& b) { b.push_back(0x00); }, "1002"},
    {"an answer without its end byte is never handed over", [](Bytes& b) { b.pop_back(); }, "0000"},
    {"an answer from the wrong address is stored under the number asked",
     [](Bytes& b) { b[1] = 0x85; }, "1002"},
};

TEST(PollCycle, answersDamagedOnTheWireNeverHoldUpTheSweep)
{
    for (const WireCase& c : kWire) {
        SCOPED_TRACE(c.name);
        ScriptedBus bus;
        bus.addUnits(1, 3);
        bus.modules[2].mangle = c.mangle;
        bus.turnSelectorTo(1);

        // The seventeenth tick shows that the sweep ended on time and the measurements began.
        EXPECT_EQ(bus.tick(17), kNoErrors);

        EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04", 1, 1)}));
        EXPECT_EQ(bus.store.ID_BAT[2], c.identifierOfUnit2);
        // Unit 3 answers right after the damaged one. An unfinished frame from unit 2 must not
        // swallow its answer.
        EXPECT_EQ(bus.store.ID_BAT[3], "1003");
    }
}

// A module whose answers are too short makes the decoder raise a range check error. The error
// is still reported, but the tick moves on as for an unanswered request, so the other units
// keep being polled.
TEST(PollCycle, moduleSendingShortAnswersDoesNotStallTheBusAndItsErrorIsStillRaised)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    // Ten words of four characters, plus ten characters around them.
    bus.modules[2].maxWords = 10; // a measurement answer of 50 characters
    bus.turnSelectorTo(3);
    bus.tick(16);

    for (int number = 1; number <= 16; ++number) {
        SCOPED_TRACE(number);
        EXPECT_EQ(bus.tick(), number == 2 ? kOneRangeCheckError : kNoErrors);
    }
    EXPECT_EQ(bus.tick(2), kOneRangeCheckError) << "and again in the next sweep";

    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04"), sweep("04", 1, 2)}));
    EXPECT_EQ(bus.refreshes.back().NUMER, 3) << "the refresh after the error shows the selected unit";
    EXPECT_EQ(bus.store.STATUS_FLAG[3], 3);
    EXPECT_EQ(bus.store.STATUS_FLAG[2], 2) << "words before the cut are stored";
    EXPECT_NEAR(bus.store.CAPACITY[2], 50.0, kFloatTolerance);
    EXPECT_EQ(bus.store.RUNNING_TIME[2], 0) << "words after it keep their values";
    EXPECT_EQ(bus.store.SOC[2], 0.0);
}

// The error makes the request count as unanswered, so number 17 is not asked and the seventeenth
// tick already measures unit 1. If it counted as answered, the sweep would go on past 16.
TEST(PollCycle, shortAnswerFromUnit16StillEndsTheSweep)
{
    ScriptedBus bus;
    bus.addUnits(1, 16);
    bus.modules[16].maxWords = 3; // an identity answer of 22 characters
    bus.turnSelectorTo(1);

    const auto errors = bus.tick(17);

    EXPECT_EQ(errors, kOneRangeCheckError);
    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04", 1, 1)}));
    EXPECT_EQ(bus.store.ID_BAT[16], "1016");
    // The hours come after the third word, so they keep the reset value.
    EXPECT_EQ(bus.store.HOURS_IN_USE[16], 0);
}

TEST(PollCycle, lateIdentityAnswerReadUnderTheMeasurementLayoutRaisesAndTheSweepGoesOn)
{
    ScriptedBus bus;
    bus.addUnits(1, 3);
    Module slow;
    slow.latencyMs = 150;
    // Being late, unit 16 counts as silent in its own tick, so the identity sweep still ends after
    // sixteen ticks.
    bus.addUnits(16, 16, slow);
    bus.turnSelectorTo(1);
    bus.tick(16);
    ASSERT_EQ(bus.poll.CO_ROBIC, 2);

    // Unit 16's identity answer and unit 1's measurement answer arrive in the same read; the
    // decoder refuses the first, and the rest of that read is lost.
    EXPECT_EQ(bus.tick(), kOneRangeCheckError);
    EXPECT_EQ(bus.store.STATUS_FLAG[1], 0x21) << "the identity's first words, read as a measurement";
    // Unit 1 did answer in time, but its answer came second in the read that was dropped.
    EXPECT_EQ(bus.store.RUNNING_TIME[1], 0);
    EXPECT_EQ(bus.tick(2), kNoErrors);
    EXPECT_EQ(bus.requests, joined({sweep("01"), sweep("04", 1, 3)}));
    EXPECT_EQ(bus.store.STATUS_FLAG[2], 2);
}

// Past 16 the sweep goes on as long as units answer. The answer of number 21 cannot be stored, and
// that error ends the sweep like silence would. Tick 22 then measures unit 1.
TEST(PollCycle, modulesAnsweringAbove16AreAskedUpTo21AndTheSweepStillEnds)
{
    ScriptedBus bus;
    bus.addUnits(1, 21);
    bus.turnSelectorTo(1);

    const auto errors = bus.tick(22);

    EXPECT_EQ(errors, kOneRangeCheckError) << "number 21 has no slot";
    EXPECT_EQ(bus.requests, joined({sweep("01", 1, 21), sweep("04", 1, 1)}));
    EXPECT_EQ(bus.store.ID_BAT[20], "1020");
    EXPECT_EQ(bus.poll.NUMER_ZELK, 2);
}

TEST(PollCycle, unitNumberNeverWrapsAround)
{
    ScriptedBus bus;
    bus.turnSelectorTo(1);
    bus.poll.NUMER_ZELK = 255;
    // The silent step sends nothing, so the error cannot come from building a request; it comes
    // from the number, which has no room above 255.
    bus.poll.CO_ROBIC = 7;

    // Called directly because tick() collects errors instead of letting them through.
    EXPECT_THROW(Timer1Timer(bus.poll, bus.hooks), RangeCheckError);
    EXPECT_EQ(bus.poll.NUMER_ZELK, 255);
    // The address byte is 0x80 plus the number: 127 gives 0xFF, while 128 would need 0x100.
    EXPECT_THROW(requestText(128, protocol::Command::Measurement), RangeCheckError);
    EXPECT_EQ(requestText(127, protocol::Command::Measurement), "FF04");
}

} // namespace
} // namespace zelk::packview
