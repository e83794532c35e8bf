// What each fault does to an answer, when a rule strikes, and how faults are written.
#include "packsim/faults.h"
#include "tests/packsim/test_modules.h"

#include <gtest/gtest.h>

#include <functional>

namespace zelk::packsim {
namespace {

// Runs single fault rules over real answer frames and checks the shaped result, then checks how
// often rules strike and how written faults are parsed. shapeWith shapes one answer with a fresh
// copy of a rule and fresh dice, while strikesOf keeps one rule and one set of dice over many
// answers, because counting and chance only show over a series. The parser tests stand apart: they
// compare the fields of the parsed rule, or look for a fragment of the error text.
bool isFramingByte(std::uint8_t b)
{
    return b == 0xAC || b == 0xAD || b == 0xAE;
}

ShapedAnswer shapeWith(const FaultRule& rule, const Bytes& frame, std::uint64_t seed = 1)
{
    // shapeAnswer takes a pointer to a rule that it may change, so it gets a copy and the caller's
    // rule stays as it was for the next use.
    FaultRule copy = rule;
    FaultDice dice(seed);
    return shapeAnswer(frame, 5.0, {&copy}, dice);
}

FaultRule ruleOf(FaultKind kind)
{
    FaultRule rule;
    rule.kind = kind;
    return rule;
}

struct ShapeCase {
    const char* name;
    FaultRule rule;
    std::function<void(const Bytes& frame, const ShapedAnswer&)> check;
};

TEST(Faults, eachFaultDoesWhatItsNameSays)
{
    // These kinds carry a parameter. Each gets a distinctive value that its check below can find
    // again in the shaped answer.
    FaultRule late = ruleOf(FaultKind::Late);
    late.lateMs = 150.0;
    FaultRule garbage = ruleOf(FaultKind::Garbage);
    garbage.garbageBytes = 6;
    FaultRule hangUp = ruleOf(FaultKind::HangUp);
    hangUp.restoreAfterMs = 250.0;

    const ShapeCase cases[] = {
        {"drop sends nothing", ruleOf(FaultKind::Drop), [](const Bytes&, const ShapedAnswer& a) {
             EXPECT_TRUE(a.dropped);
             EXPECT_TRUE(a.bytes.empty());
         }},
        {"corrupt changes one data byte and the CRC no longer matches", ruleOf(FaultKind::Corrupt),
         [](const Bytes& frame, const ShapedAnswer& a) {
             // Inside a lambda a failed ASSERT returns from the lambda only, so the remaining
             // cases still run. Here it also keeps the loop from reading past a shorter answer.
             ASSERT_EQ(a.bytes.size(), frame.size());
             int differing = 0;
             for (std::size_t i = 0; i < frame.size(); ++i) {
                 differing += a.bytes[i] != frame[i];
                 // The changed byte may neither become a framing byte nor have been one, otherwise
                 // the receiver would find different frame limits instead of a bad CRC.
                 EXPECT_EQ(isFramingByte(a.bytes[i]), isFramingByte(frame[i])) << "frame shape kept at " << i;
             }
             EXPECT_EQ(differing, 1);
             const auto texts = textsIn(a.bytes);
             ASSERT_EQ(texts.size(), 1u);
             // A telegram with a wrong CRC still parses, so the result can be dereferenced and the
             // mismatch shows up in the flag.
             EXPECT_FALSE(telegram::parseReceivedText(texts[0])->crcMatches);
         }},
        {"truncate sends the first half without the end byte", ruleOf(FaultKind::Truncate),
         [](const Bytes& frame, const ShapedAnswer& a) {
             // Integer division rounds down, so a frame of 9 bytes would leave 4. The end byte is
             // missing, and textsIn finds no complete text.
             EXPECT_EQ(a.bytes, Bytes(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2)));
             EXPECT_TRUE(textsIn(a.bytes).empty());
         }},
        {"late starts past the monitor's answer window", late, [](const Bytes& frame, const ShapedAnswer& a) {
             EXPECT_EQ(a.bytes, frame);
             // The lateness replaces the normal start of 5.0 ms and is not added to it, which
             // would give 155.
             EXPECT_EQ(a.startMs, 150.0);
         }},
        {"duplicate sends the frame twice", ruleOf(FaultKind::Duplicate), [](const Bytes& frame, const ShapedAnswer& a) {
             Bytes twice = frame;
             twice.insert(twice.end(), frame.begin(), frame.end());
             EXPECT_EQ(a.bytes, twice);
         }},
        {"garbage follows the frame with bytes that are no frame bytes", garbage,
         [](const Bytes& frame, const ShapedAnswer& a) {
             // The size is settled first because std::equal reads frame.size() bytes from the
             // answer without a bound of its own.
             ASSERT_EQ(a.bytes.size(), frame.size() + 6);
             EXPECT_TRUE(std::equal(frame.begin(), frame.end(), a.bytes.begin()));
             for (std::size_t i = frame.size(); i < a.bytes.size(); ++i)
                 EXPECT_FALSE(isFramingByte(a.bytes[i])) << i;
         }},
        {"hang-up closes the line instead of answering", hangUp, [](const Bytes&, const ShapedAnswer& a) {
             EXPECT_TRUE(a.hangUp);
             EXPECT_EQ(a.restoreAfterMs, 250.0);
             EXPECT_TRUE(a.bytes.empty());
         }},
    };
    const Bytes frame = frameFor(fixedModule(0x1234, 1), 0x04);
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ShapedAnswer answer = shapeWith(c.rule, frame);
        // Exactly one entry is expected, so a rule that strikes must be reported once and under
        // its own name.
        EXPECT_EQ(answer.applied, std::vector<std::string> {std::string(faultName(c.rule.kind))});
        c.check(frame, answer);
    }
}

TEST(Faults, noRuleThatStrikesLeavesTheAnswerAsItWas)
{
    // Drop is the kind to use here: if it struck despite probability 0, the bytes would be gone
    // and the comparison would fail.
    FaultRule never = ruleOf(FaultKind::Drop);
    never.probability = 0.0;
    const Bytes frame = frameFor(fixedModule(0x1234, 1), 0x01);
    const ShapedAnswer answer = shapeWith(never, frame);
    EXPECT_EQ(answer.bytes, frame);
    EXPECT_EQ(answer.startMs, 5.0);
    EXPECT_TRUE(answer.applied.empty());
}

// The rule comes by value, so each call starts counting from the caller's state. It must be a Drop
// rule, since a strike is read from the dropped flag.
std::vector<bool> strikesOf(FaultRule rule, std::uint64_t seed, int answers)
{
    // One set of dice serves the whole series. Creating it inside the loop would repeat the same
    // draw for each answer.
    FaultDice dice(seed);
    std::vector<bool> strikes;
    const Bytes frame {0xAC, 0x01, 0x01, 0x9A, 0xAD};
    for (int i = 0; i < answers; ++i)
        strikes.push_back(shapeAnswer(frame, 5.0, {&rule}, dice).dropped);
    return strikes;
}

TEST(Faults, everyNthRuleStrikesExactlyEveryNthAnswer)
{
    FaultRule rule = ruleOf(FaultKind::Drop);
    // The count starts at the first answer, so with 3 the strikes fall on answers 3, 6 and 9.
    rule.every = 3;
    EXPECT_EQ(strikesOf(rule, 1, 9),
              (std::vector<bool> {false, false, true, false, false, true, false, false, true}));
}

TEST(Faults, chancesRepeatWithTheSameSeedAndDifferWithAnother)
{
    FaultRule rule = ruleOf(FaultKind::Drop);
    rule.probability = 0.3;
    const std::vector<bool> first = strikesOf(rule, 7, 400);
    EXPECT_EQ(strikesOf(rule, 7, 400), first);
    EXPECT_NE(strikesOf(rule, 8, 400), first);
    // With 400 answers at 0.3 about 120 strikes are expected, with a standard deviation near 9, so
    // the limits of 80 and 160 lie more than four deviations away. The fixed seed gives the same
    // count on each run.
    const auto count = std::count(first.begin(), first.end(), true);
    EXPECT_GT(count, 80);
    EXPECT_LT(count, 160);
}

TEST(WrittenFaults, writtenFaultsAreRead)
{
    const WrittenFault late = parseFault("late:ms=200,p=0.5,every=2");
    EXPECT_EQ(late.rule.kind, FaultKind::Late);
    EXPECT_EQ(late.rule.lateMs, 200.0);
    EXPECT_EQ(late.rule.probability, 0.5);
    EXPECT_EQ(late.rule.every, 2u);
    // The module belongs to the written fault and not to the rule, and it stays unset when the
    // text names none.
    EXPECT_FALSE(late.module);

    const WrittenFault drop = parseFault("drop");
    EXPECT_EQ(drop.rule.kind, FaultKind::Drop);
    // A bare name gives probability 1.0 and every 1, so the fault strikes each answer.
    EXPECT_EQ(drop.rule.probability, 1.0);
    EXPECT_EQ(drop.rule.every, 1u);

    const WrittenFault garbage = parseFault("garbage:bytes=8,module=0x0123");
    EXPECT_EQ(garbage.rule.garbageBytes, 8u);
    EXPECT_EQ(garbage.module, 0x0123);

    // Zero is a valid value here, whereas every=0 is refused below.
    EXPECT_EQ(parseFault("hangup:for=0").rule.restoreAfterMs, 0.0);
    EXPECT_FALSE(drop.rule.command);
    EXPECT_EQ(parseFault("drop:command=04").rule.command, 0x04);
    EXPECT_EQ(parseFault("drop:command=0x21").rule.command, 0x21) << "hexadecimal, as the help writes codes";
}

TEST(WrittenFaults, badFaultsAreNamedInTheError)
{
    // The second text need only occur somewhere in the message. The rows tell apart an option that
    // belongs to another kind (ms for drop) from one that no kind has (size), and a well-formed
    // command without an answer (05) from a malformed one (004). 0x10000 is one more than sixteen
    // bits can hold.
    const std::pair<const char*, const char*> cases[] = {
        {"explode", "unknown fault 'explode'"},
        {"drop:p=2", "probability '2'"},
        {"drop:every=0", "every '0'"},
        {"drop:colour=red", "unknown fault option 'colour'"},
        {"drop:p", "'p' needs a value"},
        {"garbage:bytes=500", "garbage byte count '500'"},
        {"corrupt:module=0x10000", "battery identifier '0x10000'"},
        {"drop:ms=5", "fault option 'ms' does not belong to 'drop' (it takes p, every, command, module)"},
        {"late:bytes=3", "fault option 'bytes' does not belong to 'late' (it takes p, every, ms, command, module)"},
        {"garbage:for=0", "fault option 'for' does not belong to 'garbage' (it takes p, every, bytes, command, module)"},
        {"hangup:ms=1", "fault option 'ms' does not belong to 'hangup' (it takes p, every, for, command, module)"},
        {"late:size=3", "unknown fault option 'size' for 'late' (it takes p, every, ms, command, module)"},
        {"drop:command=05", "command '05' is not one the modules answer"},
        {"drop:command=004", "command '004'"},
        {"drop:command=", "command ''"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            parseFault(text);
            // Reached only when parseFault returns without throwing. Another exception type is not
            // caught here, so it ends the test as a failure.
            ADD_FAILURE() << "accepted";
        } catch (const SetupError& error) {
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace zelk::packsim
