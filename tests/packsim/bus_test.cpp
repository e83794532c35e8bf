// Which module answers which request, what the enumeration does to unit numbers, sleep, and what
// goes on the wire when answers meet: the bus without its line, request by request.
#include "packsim/bus.h"
#include "tests/packsim/test_modules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelk::packsim {
namespace {

// Sends hand-built requests to a bus of three modules and checks who answers, with which bytes and
// when. Bytes go through requestOf into respond, and a test then reads the answer count, the notes
// or the timed wire bytes, which telegramsOn turns back into telegrams. Each TEST_F gets a new
// fixture, but the requests inside one test share its bus, so renumbering, waking and fault counts
// carry over from one request to the next. The last test leaves the bus out and merges
// transmissions directly.
SeenRequest requestOf(Bytes bytes, bool crcOk = true)
{
    SeenRequest request;
    request.bytes = std::move(bytes);
    request.crcOk = crcOk;
    request.time = Clock::now();
    return request;
}

// The telegrams on the wire of a response, each checked for its CRC.
std::vector<telegram::ReceivedTelegram> telegramsOn(const Response& response)
{
    Bytes wire;
    for (const TimedByte& b : response.wire)
        wire.push_back(b.value);
    std::vector<telegram::ReceivedTelegram> telegrams;
    // Text that does not parse is left out, while a telegram with a wrong CRC stays in with
    // crcMatches false, so callers have to check both the count and that flag.
    for (const std::string& text : textsIn(wire)) {
        if (auto received = telegram::parseReceivedText(text))
            telegrams.push_back(*received);
    }
    return telegrams;
}

class BusTest : public ::testing::Test {
protected:
    BusTest()
    {
        // The identifiers differ in their high bytes (0x03, 0x01, 0x02), so a probe that masks off
        // the low byte picks out a single module. Unit 0 stands for no number yet. The accessors
        // below index into this order.
        bus.modules = {fixedModule(0x03E9, 1), fixedModule(0x0123, 0), fixedModule(0x0250, 2)};
    }

    Module& numberedOne() { return bus.modules[0]; }
    Module& unnumbered() { return bus.modules[1]; }

    Bus bus;
};

struct AddressCase {
    const char* name;
    Bytes request;
    std::vector<std::uint16_t> answering; // identifiers of the modules that answer
};

TEST_F(BusTest, eachRequestIsAnsweredByTheModulesItIsFor)
{
    // An address byte is 0x80 plus the unit number, so 0x81 is unit 1. A probe carries an
    // identifier, a mask and a last byte: with 0x0100 and mask 0xFF00 only the high byte is
    // compared, and 0x0123 matches.
    const AddressCase cases[] = {
        {"measurement to unit 1", {0x81, 0x04}, {0x03E9}},
        {"cell voltages to unit 2", {0x82, 0x21}, {0x0250}},
        {"identity to unit 1", {0x81, 0x01}, {0x03E9}},
        {"a unit number nobody has", {0x83, 0x04}, {}},
        {"identity request to 0x80: only the unnumbered module", {0x80, 0x01}, {0x0123}},
        {"monitor command to 0x80", {0x80, 0x04}, {}},
        {"unknown command", {0x81, 0x05}, {}},
        {"request with a byte too many", {0x81, 0x04, 0x00}, {}},
        {"address byte alone", {0x81}, {}},
        {"probe for high byte 0x01", {0x80, 0x80, 0x01, 0x00, 0xFF, 0x00, 0x01}, {0x0123}},
        {"probe for high byte 0x03 reaches a numbered module too", {0x80, 0x80, 0x03, 0x00, 0xFF, 0x00, 0x01}, {0x03E9}},
        {"probe for a high byte nobody has", {0x80, 0x80, 0x04, 0x00, 0xFF, 0x00, 0x01}, {}},
        {"probe sent to a unit's address", {0x81, 0x80, 0x03, 0x00, 0xFF, 0x00, 0x01}, {}},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Response response = bus.respond(requestOf(c.request));
        // A wrong count ends the whole test, not just this row, so later rows are not run.
        ASSERT_EQ(response.answers, c.answering.size());
        if (c.answering.size() != 1)
            continue;
        const auto telegrams = telegramsOn(response);
        ASSERT_EQ(telegrams.size(), 1u);
        // An identifier in the table must belong to a fixture module, because the iterator found
        // here is dereferenced below.
        const auto module = std::find_if(bus.modules.begin(), bus.modules.end(),
                                         [&](const Module& m) { return m.identifier == c.answering[0]; });
        EXPECT_TRUE(telegrams[0].crcMatches);
        EXPECT_EQ(telegrams[0].bytes[0], addressOf(*module)) << "header: the module's address byte";
        EXPECT_EQ(telegrams[0].bytes[1], c.request[1]) << "header: the command code";
    }
}

TEST_F(BusTest, numberAssignmentGivesTheNamedModuleItsUnitNumber)
{
    // Mask 0xFFFF compares the whole identifier, and the last byte is the new unit number. The
    // answer already comes from the new address, 0x80 + 5 = 0x85.
    const Response response = bus.respond(requestOf({0x80, 0x80, 0x01, 0x23, 0xFF, 0xFF, 0x05}));

    ASSERT_EQ(response.answers, 1u);
    const auto telegrams = telegramsOn(response);
    ASSERT_EQ(telegrams.size(), 1u);
    EXPECT_EQ(telegrams[0].bytes, (Bytes {0x85, 0x80, 0x01, 0x23, 0x00, 0x05}))
        << "new address, command, identifier, unit number";
    EXPECT_EQ(unnumbered().unit, 5);
    EXPECT_EQ(bus.respond(requestOf({0x85, 0x04})).answers, 1u);
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x01})).answers, 0u) << "numbered now";
}

TEST_F(BusTest, numberAssignmentRenumbersAModuleThatHasANumber)
{
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x80, 0x03, 0xE9, 0xFF, 0xFF, 0x07})).answers, 1u);
    EXPECT_EQ(numberedOne().unit, 7);
    // The old address has to fall silent: once the number moves from 1 to 7, 0x81 has no owner and
    // 0x87 has one.
    EXPECT_EQ(bus.respond(requestOf({0x81, 0x04})).answers, 0u);
    EXPECT_EQ(bus.respond(requestOf({0x87, 0x04})).answers, 1u);
}

TEST_F(BusTest, numberAssignmentIsIgnoredByOtherModulesAndForUnitsWithoutAnAddress)
{
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x80, 0x01, 0x24, 0xFF, 0xFF, 0x05})).answers, 0u);
    EXPECT_EQ(unnumbered().unit, 0) << "one bit of the identifier differs";
    // The identifier matches this time, so the unit number alone is the reason for the refusal.
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x80, 0x01, 0x23, 0xFF, 0xFF, 0x80})).answers, 0u);
    EXPECT_EQ(unnumbered().unit, 0) << "0x80 + 128 does not fit the address byte";
}

TEST_F(BusTest, sleepingModuleIsWokenByTheIdentityRequestWhichItLeavesUnanswered)
{
    unnumbered().asleep = true;
    numberedOne().asleep = true;

    // The probe and the measurement request must come before the identity request. After it both
    // modules are awake and would answer them.
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x80, 0x01, 0x00, 0xFF, 0x00, 0x01})).answers, 0u);
    EXPECT_EQ(bus.respond(requestOf({0x81, 0x04})).answers, 0u);
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x01})).answers, 0u) << "wakes both, answers nothing";
    EXPECT_FALSE(unnumbered().asleep);
    EXPECT_FALSE(numberedOne().asleep);
    // Both modules are awake now, yet only the unnumbered one answers at 0x80, hence one answer
    // and not two.
    EXPECT_EQ(bus.respond(requestOf({0x80, 0x01})).answers, 1u);
    EXPECT_EQ(bus.respond(requestOf({0x81, 0x04})).answers, 1u);
}

TEST_F(BusTest, aFaultForOneCommandLeavesTheOtherCommandsAnswered)
{
    numberedOne().faults = {{FaultKind::Drop}};
    numberedOne().faults[0].command = 0x04;
    // The measurement request comes first and last, around two other commands. This shows that the
    // drop persists and that asked reaches 2 for four requests. The temporary vector lives until
    // the loop ends.
    for (const auto& [request, answers] : std::vector<std::pair<Bytes, std::size_t>> {
             {{0x81, 0x04}, 0}, {{0x81, 0x01}, 1}, {{0x81, 0x21}, 1}, {{0x81, 0x04}, 0}}) {
        SCOPED_TRACE(::testing::PrintToString(request));
        EXPECT_EQ(bus.respond(requestOf(request)).answers, answers);
    }
    EXPECT_EQ(numberedOne().faults[0].asked, 2u) << "only measurement answers are asked about";
}

TEST_F(BusTest, requestWithABadCrcIsIgnoredAndSaysSo)
{
    // The same bytes get an answer when the CRC flag is true, so the flag alone causes the silence
    // here.
    const Response response = bus.respond(requestOf({0x81, 0x04}, false));
    EXPECT_TRUE(response.wire.empty());
    ASSERT_EQ(response.notes.size(), 1u);
    EXPECT_NE(response.notes[0].find("bad CRC"), std::string::npos);
}

TEST_F(BusTest, answerLeavesAfterTheLatencyOneByteTimeApart)
{
    bus.settings.latencyMs = 5.0;
    const Response response = bus.respond(requestOf({0x81, 0x04}));
    ASSERT_EQ(response.wire.size(), frameFor(numberedOne(), 0x04).size());
    EXPECT_NEAR(response.wire.front().atMs, 5.0, kByteMs / 2);
    for (std::size_t i = 1; i < response.wire.size(); ++i)
        EXPECT_NEAR(response.wire[i].atMs - response.wire[i - 1].atMs, kByteMs, 1e-9);
}

TEST_F(BusTest, modulesAnsweringTogetherAreMangledIntoOneStream)
{
    // Set the unit before building the frames below: the address byte is part of a frame, and both
    // must start with 0x81.
    bus.modules[2].unit = 1; // two modules share unit number 1
    const Bytes first = frameFor(bus.modules[0], 0x01);
    const Bytes second = frameFor(bus.modules[2], 0x01);

    const Response response = bus.respond(requestOf({0x81, 0x01}));

    EXPECT_EQ(response.answers, 2u);
    Bytes expected(std::max(first.size(), second.size()));
    // Where answers overlap, a zero bit from either one wins, so the bytes are ANDed. Past the end
    // of the shorter frame 0xFF stands in, which leaves the longer frame's bytes unchanged.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::uint8_t a = i < first.size() ? first[i] : 0xFF;
        const std::uint8_t b = i < second.size() ? second[i] : 0xFF;
        expected[i] = a & b;
    }
    Bytes wire;
    for (const TimedByte& b : response.wire)
        wire.push_back(b.value);
    EXPECT_EQ(wire, expected);
    // If one frame survived whole, the AND would have hidden the collision, and the CRC check
    // below would no longer hold.
    EXPECT_NE(wire, first);
    EXPECT_NE(wire, second);
    for (const auto& received : telegramsOn(response))
        EXPECT_FALSE(received.crcMatches) << "nothing on the wire passes for either answer";
}

TEST(MergeOnWire, answersMeetOnlyInTheByteSlotsWhereTheyOverlap)
{
    const std::vector<Transmission> answers {
        {0.0, {0xF0, 0xF0, 0xF0}},
        {2 * kByteMs, {0x3C, 0x0F}},
        {10 * kByteMs, {0x55}},
    };
    const std::vector<TimedByte> wire = mergeOnWire(answers);
    // The first answer fills slots 0 to 2 and the second slots 2 and 3, so only slot 2 is
    // combined: 0xF0 & 0x3C = 0x30. Slots 4 to 9 are silent and yield no entries at all.
    const std::vector<std::pair<int, std::uint8_t>> expected {
        {0, 0xF0}, {1, 0xF0}, {2, 0xF0 & 0x3C}, {3, 0x0F}, {10, 0x55}};
    ASSERT_EQ(wire.size(), expected.size());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        EXPECT_NEAR(wire[i].atMs, expected[i].first * kByteMs, 1e-9) << i;
        EXPECT_EQ(wire[i].value, expected[i].second) << i;
    }
}

} // namespace
} // namespace zelk::packsim
