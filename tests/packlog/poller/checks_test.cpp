// The poller's pure parts: what a received frame is to its request, the unit list of the
// command line, link health from answers and sweeps, and which requests a sweep sends.
#include "packlog/poller/answer_check.h"
#include "packlog/poller/schedule.h"
#include "packlog/poller/unit_health.h"
#include "packlog/poller/unit_list.h"
#include "telegram/crc8.h"
#include "telegram/hex.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelk::packlog {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text the frame assembler makes of a telegram with the given CRC.
std::string frameText(const Bytes& telegram, std::optional<std::uint8_t> crc = std::nullopt)
{
    // The CRC covers the telegram's own bytes, not the AC and AD around them. Passing a CRC
    // replaces the computed one, which is how a damaged frame is made.
    return "AC" + telegram::toHexText(telegram) + telegram::hexByte(crc.value_or(telegram::crc8(telegram))) + "AD";
}

// Address, command, then data bytes counting up from 0, without start, CRC or end, which frameText
// adds. The default of 26 data bytes is 13 two-byte words, the length the cases below accept for a
// measurement; 24 is refused and 30 still passes.
Bytes measurementAnswer(std::uint8_t address, std::uint8_t command = 0x04, std::size_t dataBytes = 26)
{
    Bytes telegram {address, command};
    for (std::size_t i = 0; i < dataBytes; ++i)
        telegram.push_back(static_cast<std::uint8_t>(i));
    return telegram;
}

TEST(AnswerCheck, eachFrameIsJudgedAgainstTheRequestOnTheWire)
{
    const Request request {3, Command::Measurement}; // 83 04
    const Bytes good = measurementAnswer(0x83);
    // Each text differs from the good answer in one respect, so a wrong verdict points at one
    // check. The bare 83 04 is an echo because it equals the request itself; the same two bytes
    // with address 84 are a mismatch. Dropping two characters of text removes one byte, the start.
    const struct {
        const char* what;
        std::string text;
        FrameVerdict verdict;
    } cases[] = {
        {"the answer", frameText(good), FrameVerdict::Answer},
        {"answer with extra words", frameText(measurementAnswer(0x83, 0x04, 30)), FrameVerdict::Answer},
        {"our own request heard back", frameText({0x83, 0x04}), FrameVerdict::Echo},
        {"CRC off by one", frameText(good, static_cast<std::uint8_t>(telegram::crc8(good) + 1)), FrameVerdict::CrcError},
        {"no start byte", frameText(good).substr(2), FrameVerdict::CrcError},
        {"only start and end", "ACAD", FrameVerdict::CrcError},
        {"the next unit's answer", frameText(measurementAnswer(0x84)), FrameVerdict::Mismatch},
        {"the previous unit's answer", frameText(measurementAnswer(0x82)), FrameVerdict::Mismatch},
        {"another command's answer", frameText(measurementAnswer(0x83, 0x21, 26)), FrameVerdict::Mismatch},
        {"one word short", frameText(measurementAnswer(0x83, 0x04, 24)), FrameVerdict::Mismatch},
        {"the request of another unit", frameText({0x84, 0x04}), FrameVerdict::Mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so that bytes left from an earlier answer cannot fail the emptiness
        // check below.
        Bytes telegram;
        EXPECT_EQ(judgeFrame(c.text, request, telegram), c.verdict);
        // An accepted telegram comes back without its start byte, so it begins with address and
        // command. For any other verdict the caller must find nothing it could keep.
        if (c.verdict == FrameVerdict::Answer)
            EXPECT_EQ(Bytes(telegram.begin(), telegram.begin() + 2), (Bytes {0x83, 0x04}));
        else
            EXPECT_TRUE(telegram.empty());
    }
}

TEST(AnswerCheck, requestTextCarriesTheUnitsAddressAndTheCommand)
{
    // The address is 0x80 plus the unit: unit 1 gives 81, unit 16 gives 90. The text has no start,
    // CRC or end.
    EXPECT_EQ(requestText({1, Command::Identity}), "8101");
    EXPECT_EQ(requestText({16, Command::TemperatureSensors}), "9020");
}

TEST(UnitList, listsAndRangesGiveSortedUnitsAndBadPartsAreNamed)
{
    EXPECT_EQ(parseUnitList("1-16").size(), 16u);
    EXPECT_EQ(parseUnitList("5,1,3"), (std::vector<int> {1, 3, 5}));
    EXPECT_EQ(parseUnitList("1-3,9"), (std::vector<int> {1, 2, 3, 9}));
    // Units run from 1 to 16. An overlap such as 1-3,2 is refused rather than merged, and an empty
    // text counts as one empty part, not as an empty list.
    const std::pair<const char*, const char*> bad[] = {
        {"0", "'0' is not a unit"},         {"17", "'17' is not a unit"},
        {"1-20", "'1-20' is not a unit"},   {"4-2", "'4-2' runs backwards"},
        {"1,,2", "'' is not a unit"},        {"x", "'x' is not a unit"},
        {"1-3,2", "unit 2 is named twice"}, {"", "'' is not a unit"},
    };
    for (const auto& [text, message] : bad) {
        SCOPED_TRACE(text);
        try {
            parseUnitList(text);
            // Reached when parseUnitList does not throw. The failure is not fatal, so the
            // remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const UnitListError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

TEST(UnitHealth, notPresentUntilItAnswersStaleFromTheFirstMissedSweepOfflineAfterTheOfflineTime)
{
    constexpr TimeMs offline = 30'000;
    UnitHealth health;
    EXPECT_EQ(health.state(0, offline), UnitState::NotPresent);
    EXPECT_TRUE(health.askIdentityFirst());
    health.endSweep();
    EXPECT_EQ(health.state(1000, offline), UnitState::NotPresent) << "silence is not a failure until it has answered";

    // The steps share one UnitHealth and build on each other, so their order matters. An empty act
    // changes nothing but the time at which the state is asked.
    struct Step {
        const char* what;
        std::function<void()> act;
        TimeMs at;
        UnitState state;
        bool askIdentity;
    };
    // Ages count from the last measurement: at 31000 it is 30000 old and still stale, at 31001 it
    // is offline. Both missSweep calls and the endSweep after them make one missed sweep; if each
    // counted, identity would be asked before the third. A lost port asks for identity at once.
    const Step steps[] = {
        {"measured", [&] { health.measured(1000); }, 1000, UnitState::Online, false},
        {"answered in its sweep", [&] { health.endSweep(); }, 1500, UnitState::Online, false},
        {"its measurement fails: stale at once", [&] { health.missSweep(); }, 2000, UnitState::Stale, false},
        {"the sweep counts as one missed", [&] { health.missSweep(); health.endSweep(); }, 2000, UnitState::Stale, false},
        {"second missed sweep", [&] { health.endSweep(); }, 2500, UnitState::Stale, false},
        {"third missed sweep", [&] { health.endSweep(); }, 3000, UnitState::Stale, true},
        {"the offline time itself is still stale", [] {}, 1000 + offline, UnitState::Stale, true},
        {"beyond the offline time", [] {}, 1001 + offline, UnitState::Offline, true},
        {"answers again", [&] { health.measured(40'000); }, 40'000, UnitState::Online, false},
        {"port lost: stale at once", [&] { health.portLost(); }, 40'000, UnitState::Stale, true},
        {"port still gone after the offline time", [] {}, 70'001, UnitState::Offline, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(health.state(step.at, offline), step.state);
        EXPECT_EQ(health.askIdentityFirst(), step.askIdentity);
    }
    // Neither the lost port nor the passing time moves it from the last measurement.
    EXPECT_EQ(health.lastSeen(), 40'000);

    // Constructed as a member, it is offline from time 0, without waiting out the offline time.
    UnitHealth member(true);
    EXPECT_EQ(member.state(0, offline), UnitState::Offline) << "a member not heard from in this run";
}

TEST(Schedule, identityWhileOfflineMeasurementsAndCellsEverySweepDetailsEveryNth)
{
    using C = Command;
    // Details are due when the sweep number divides by 3: in 0 and 3, not in 1 or 4.
    const ScheduleSettings every3 {3, false};
    EXPECT_EQ(unitCommands(0, true, every3),
              (std::vector<C> {C::Identity, C::Measurement, C::CellVoltages, C::EventCounters,
                               C::ChargeStatistics, C::TemperatureSensors}));
    EXPECT_EQ(unitCommands(1, false, every3), (std::vector<C> {C::Measurement, C::CellVoltages}));
    // Measurement, cell voltages and the three detail commands, without identity.
    EXPECT_EQ(unitCommands(3, false, every3).size(), 5u);
    EXPECT_EQ(unitCommands(4, true, every3), (std::vector<C> {C::Identity, C::Measurement, C::CellVoltages}));
    // With the second setting true, cells and details are left out even in sweep 0, where details
    // would be due; identity is still asked first when wanted.
    EXPECT_EQ(unitCommands(0, true, {10, true}), (std::vector<C> {C::Identity, C::Measurement}));
    EXPECT_EQ(unitCommands(5, false, {10, true}), (std::vector<C> {C::Measurement}));
}

} // namespace
} // namespace zelk::packlog
