// The address procedures over the in-memory device: the order of telegrams, lamps, pumps and
// pauses, the result text, and how errors and nested starts end a procedure.
#include "packaddr/address_procedures.h"

#include "tests/support/fake_serial_device.h"
#include "telegram/frame.h"
#include "telegram/hex.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zelk::packaddr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events = std::vector<std::string>;

// The address tool's link and window over a fake line. Every hook, and every telegram the
// program finishes sending ("send 8001"), goes into one event list in order. The far end answers
// through answer(request) the moment a request's end byte leaves.
struct FakeBench {
    // The handler is installed in the constructor body, after the members below are initialised,
    // and it captures this, so a copied bench would still report into the first one.
    FakeBench()
    {
        line.onWrite = [this](std::uint8_t b) {
            if (farEnd.take(b) != telegram::ByteKind::End)
                return;
            // Text that cannot be parsed is recorded as "send ?", so a malformed request shows up
            // as a mismatch in the event list instead of vanishing.
            const auto telegram = telegram::parseReceivedText(farEnd.BUFFER_I_OK());
            const std::string request = telegram ? telegram::toHexText(telegram->bytes) : "?";
            // The entry is made while the end byte is being written, which puts it before the
            // pause that follows a request. The answer is queued in the same call, so it is
            // already waiting when the program next reads.
            events.push_back("send " + request);
            if (answer)
                line.queue(answer(request));
        };
    }

    // Events with the lamp, pump and pause entries left out: the telegrams and result changes.
    Events telegramsAndResults() const
    {
        // Both "result cleared" and "result+ ..." start with "result", so a clearing counts as a
        // result change. The copy leaves events untouched and can be taken from inside a pump.
        Events kept;
        std::copy_if(events.begin(), events.end(), std::back_inserter(kept), [](const std::string& e) {
            return e.starts_with("send") || e.starts_with("result");
        });
        return kept;
    }

    // Members are initialised in the order they are declared: line refers into device, link is
    // built from device and hooks, and procedures from link and hooks. Moving one above something
    // it uses would hand over an object that does not exist yet.
    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    telegram::FrameAssembler farEnd;
    // Left empty, or returning no bytes, this stands for a silent bus.
    std::function<Bytes(const std::string& request)> answer;
    // Runs after "pump" has been recorded, so the entry before the last one tells a test which
    // step the pump belongs to.
    std::function<void()> onPump;
    Events events;
    // The window callbacks read this and unitEntry at the moment they are called, so a test may
    // change either after construction or even in the middle of a procedure.
    std::string portName = "COM1";
    std::optional<std::string> unitEntry = "02";
    // A starting text that no procedure writes lets a test tell a result that was emptied from one
    // that was never touched.
    std::string result = "(untouched)";

    const ToolHooks hooks {
        [this](LampColour c) { events.push_back(c == LampColour::Red ? "tx red" : "tx white"); },
        [this](LampColour c) { events.push_back(c == LampColour::Red ? "rx red" : "rx white"); },
        [this] {
            events.push_back("pump");
            if (onPump)
                onPump();
        },
        [this](std::uint32_t ms) { events.push_back("sleep " + std::to_string(ms)); },
    };
    telegram::BusLink link {device, addressToolLinkPolicy(hooks)};
    AddressProcedures procedures {link, hooks, WindowSide {
                                            [this] { return portName; },
                                            [this] { return unitEntry; },
                                            [this](const std::string& text) {
                                                result += text;
                                                events.push_back("result+ " + text);
                                            },
                                            [this] {
                                                result.clear();
                                                events.push_back("result cleared");
                                            },
                                        }};
};

// An identity answer from unit 0 carrying the identifier: the same bytes a module sends back,
// framed by our own frame writer.
Bytes identityAnswer(std::uint16_t identifier)
{
    // For 0x0123 the text is 80010100, 01, 23, 010203040506. The start byte adds two characters in
    // front when it is received, which puts the identifier at characters 11 to 14.
    const std::string text = "80010100" + telegram::hexByte(static_cast<std::uint8_t>(identifier >> 8)) +
                             telegram::hexByte(static_cast<std::uint8_t>(identifier & 0xFF)) + "010203040506";
    return telegram::frameOf(text);
}

const Bytes kAcknowledge = telegram::frameOf("8080");

// The lamp, pump and pause events of one request in the frame writer.
Events sent(const std::string& request)
{
    // A request alone accounts for two pumps and for pauses of 35 and 15; further pumps and pauses
    // in an expected list belong to the procedure that sent it.
    return {"tx red", "pump", "send " + request, "sleep 35", "tx white", "pump", "sleep 15"};
}

// The events of a read that finds one frame waiting.
const Events kReadOneFrame {"rx red", "pump", "sleep 50", "rx white", "pump"};
// The events of a read that finds nothing.
const Events kReadNothing {"rx white", "pump"};

Events concat(std::initializer_list<Events> parts)
{
    Events all;
    for (const Events& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(RequestTexts, everyFieldIsTwoUpperCaseDigits)
{
    EXPECT_EQ(identityRequest(), "8001");
    // A probe carries the high byte, then 00 FF 00 and the number. An assignment carries both
    // identifier bytes, then FF FF and the number, so the sixth byte tells the two apart: 00 or
    // FF.
    EXPECT_EQ(enumerationProbe(0x00, 0x01), "80800000FF0001");
    EXPECT_EQ(enumerationProbe(0xAB, 0x10), "8080AB00FF0010");
    EXPECT_EQ(numberAssignment(0x01, 0x23, 0x02), "80800123FFFF02");
    EXPECT_EQ(numberAssignment(0xFF, 0xFF, 0x0A), "8080FFFFFFFF0A");
    // The result line shows both values in decimal without padding: 0x0123 is 1 * 256 + 35 = 291.
    EXPECT_EQ(resultLine(2, 291), "No.: 2 ---> bat_id: 291\r\n");
    EXPECT_EQ(resultLine(16, 65535), "No.: 16 ---> bat_id: 65535\r\n");
}

TEST(IdentityAnswer, identifierStandsInCharactersElevenToFourteen)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::uint16_t> identifier;
    };
    // Only the length and the four digits count here: fourteen characters are enough even with no
    // CRC or end byte after them, and one fewer gives no identifier rather than an error.
    const Case cases[] = {
        {"whole answer", "AC8001010001230102030405069AAD", 0x0123},
        {"lower-case digits", "AC80010100abcd", 0xABCD},
        {"exactly fourteen characters", "AC80010100FFFF", 0xFFFF},
        {"one character short", "AC80010100FFF", std::nullopt},
        {"only the start of a frame", "AC", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(identifierOf(c.text), c.identifier);
    }
}

TEST(IdentityAnswer, nonHexIdentifierIsAnInvalidInteger)
{
    try {
        identifierOf("AC80010100G123AD");
        FAIL() << "no conversion error";
    } catch (const ConversionError& error) {
        // Digits are converted in pairs and the message names the pair that failed: G123 splits
        // into G1 and 23.
        EXPECT_STREQ(error.what(), "\"G1\" is an invalid integer");
    }
    // Characters 11 to 14 are 00zA here, so the high byte converts and the low pair zA is what
    // raises the error.
    EXPECT_THROW(identifierOf("AC8001010000zAD"), ConversionError);
}

TEST(UnitNumberEntry, selectedEntryIsReadAsDecimal)
{
    EXPECT_EQ(unitNumberOf("02"), 2);
    EXPECT_EQ(unitNumberOf("16"), 16);
    // No selection and an empty text are different errors: the first has its own type, the second
    // is a failed conversion. 256 also fails to convert, being one more than a byte holds.
    EXPECT_THROW(unitNumberOf(std::nullopt), NoUnitNumberSelected);
    EXPECT_THROW(unitNumberOf("1x"), ConversionError);
    EXPECT_THROW(unitNumberOf(""), ConversionError);
    EXPECT_THROW(unitNumberOf("256"), ConversionError);
}

TEST(SingleEnumeration, pumpsAndPausesAtEveryStepAndReportsTheNumberGiven)
{
    FakeBench bench;
    // Any request other than the identity request is acknowledged, which here means the
    // assignment.
    bench.answer = [](const std::string& request) {
        return request == "8001" ? identityAnswer(0x0123) : kAcknowledge;
    };
    ASSERT_EQ(bench.procedures.singleEnumeration(), Exchange::Ran);

    // The identifier 0x0123 from the first read returns as bytes 01 23 of the assignment, with the
    // selected unit 02 at its end. The result line comes only after the second read has met a
    // frame.
    const Events expected = concat({
        {"result cleared"},
        sent("8001"),
        {"pump", "sleep 75"},
        kReadOneFrame,
        sent("80800123FFFF02"),
        {"pump", "sleep 40", "pump", "sleep 40"},
        kReadOneFrame,
        {"result+ No.: 2 ---> bat_id: 291\r\n", "pump", "sleep 40"},
        {"result+ \r\nDONE!!!"},
    });
    EXPECT_EQ(bench.events, expected);
    EXPECT_EQ(bench.result, "No.: 2 ---> bat_id: 291\r\n\r\nDONE!!!");
}

TEST(SingleEnumeration, answersThatCarryNoIdentifierEndWithDoneOnly)
{
    struct Case {
        const char* name;
        Bytes identityAnswer; // what comes back to "8001"
    };
    // The cut answer is six bytes with its start byte, which makes twelve characters,
    // AC8001010001, two short of the fourteen an identifier needs.
    const Case cases[] = {
        {"no answer", {}},
        {"answer cut short after its fifth byte", {0xAC, 0x80, 0x01, 0x01, 0x00, 0x01}},
        {"frame end alone", {0xAD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBench bench;
        bench.answer = [&](const std::string&) { return c.identityAnswer; };
        bench.procedures.singleEnumeration();
        EXPECT_EQ(bench.telegramsAndResults(), (Events {"result cleared", "send 8001", "result+ \r\nDONE!!!"}));
        EXPECT_EQ(bench.result, "\r\nDONE!!!");
    }
}

TEST(SingleEnumeration, unansweredAssignmentStillEndsWithDone)
{
    FakeBench bench;
    bench.answer = [](const std::string& request) { return request == "8001" ? identityAnswer(0x0123) : Bytes {}; };
    bench.procedures.singleEnumeration();
    // Without an acknowledgement there is no "No.:" line, yet the closing text is still added.
    EXPECT_EQ(bench.telegramsAndResults(),
              (Events {"result cleared", "send 8001", "send 80800123FFFF02", "result+ \r\nDONE!!!"}));
}

TEST(SingleEnumeration, errorsEndItWithoutSendingMoreOrDone)
{
    struct Case {
        const char* name;
        std::function<void(FakeBench&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        // The reader only ever writes hexadecimal digits, so the identifier's conversion error
        // is raised where it would be, where the read ends (its last pump).
        {"identifier not hexadecimal",
         [](FakeBench& bench) {
             // Each read turns the receive lamp white just before its last pump, so "rx white"
             // followed by "pump" marks the end of a read. The first such read is the one for the
             // identity answer, before any assignment.
             bench.onPump = [&bench] {
                 if (bench.events.size() >= 2 && bench.events[bench.events.size() - 2] == "rx white")
                     throw ConversionError("G1");
             };
         },
         "\"G1\" is an invalid integer"},
        {"number list edited by hand", [](FakeBench& bench) { bench.unitEntry.reset(); },
         "No unit number is selected: choose one of 01 to 16 from the list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBench bench;
        bench.answer = [](const std::string&) { return identityAnswer(0x0123); };
        c.arrange(bench);
        try {
            bench.procedures.singleEnumeration();
            FAIL() << "no error";
        } catch (const RunTimeError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // Both errors come after the identity request has left, so the two cases share one trace:
        // no assignment and no closing text.
        EXPECT_EQ(bench.telegramsAndResults(), (Events {"result cleared", "send 8001"}));
        // The running mark must be cleared when an exception leaves the procedure too, or later
        // starts would be refused.
        EXPECT_FALSE(bench.procedures.exchangeRunning());
    }
}

TEST(SingleEnumeration, numberListEditedDuringTheAssignmentEndsItBeforeTheResultLine)
{
    FakeBench bench;
    bench.answer = [](const std::string& request) { return request == "8001" ? identityAnswer(0x0123) : kAcknowledge; };
    // The user edits the field while the assignment's pauses let the window run.
    bench.onPump = [&] {
        // Taking back() is valid because "result cleared" is recorded before the first pump. The
        // condition first holds once the assignment, still carrying 02, has gone out.
        if (bench.telegramsAndResults().back() == "send 80800123FFFF02")
            bench.unitEntry.reset();
    };
    // The selection is read again for the result line, so a number already sent to the module does
    // not keep the procedure from ending in this error.
    EXPECT_THROW(bench.procedures.singleEnumeration(), NoUnitNumberSelected);
    EXPECT_EQ(bench.telegramsAndResults(), (Events {"result cleared", "send 8001", "send 80800123FFFF02"}));
}

TEST(AutomaticEnumeration, silentBusSendsEveryProbeOnceAndEndsWithTxWhite)
{
    FakeBench bench;
    ASSERT_EQ(bench.procedures.automaticEnumeration(), Exchange::Ran);

    Events expected {"result cleared"};
    // HH is an int because an 8-bit counter would wrap from 255 to 0 and never end the loop. The
    // number stays 1 throughout, since no probe is answered.
    for (int HH = 0; HH < 256; ++HH)
        expected = concat({expected, sent(enumerationProbe(static_cast<std::uint8_t>(HH), 1)), {"pump"}, kReadNothing});
    expected = concat({expected, {"result+ \r\nDONE!!!", "tx white", "pump"}});
    EXPECT_EQ(bench.events, expected);
}

TEST(AutomaticEnumeration, answeredProbeScansEveryLowByteAndNumbersInOrder)
{
    FakeBench bench;
    const std::vector<std::uint16_t> modules {0x0102, 0x01F0, 0xFFFF};
    // Plays three modules: a probe is acknowledged when any of them has that high byte, an
    // assignment only when both identifier bytes match.
    bench.answer = [&](const std::string& request) {
        const Bytes bytes = telegram::fromHexText(request);
        const bool probe = bytes[5] == 0x00;
        for (std::uint16_t id : modules) {
            if (bytes[2] == id >> 8 && (probe || bytes[3] == (id & 0xFF)))
                return kAcknowledge;
        }
        return Bytes {};
    };
    bench.procedures.automaticEnumeration();

    // The numbers follow ascending identifiers: 0x0102 is 258, 0x01F0 is 496 and 0xFFFF is 65535.
    EXPECT_EQ(bench.result, "No.: 1 ---> bat_id: 258\r\nNo.: 2 ---> bat_id: 496\r\nNo.: 3 ---> bat_id: 65535\r\n"
                            "\r\nDONE!!!");
    const Events telegrams = bench.telegramsAndResults();
    // There are 256 probes, and high bytes 0x01 and 0xFF are answered, each costing a full scan of
    // 256 low bytes. A scan goes on after a hit, which is how 0x01F0 is found after 0x0102.
    EXPECT_EQ(std::count_if(telegrams.begin(), telegrams.end(), [](const std::string& e) { return e.starts_with("send"); }),
              256 + 2 * 256);
    // The probe after HH 0x01 already carries the next number to give.
    EXPECT_NE(std::find(telegrams.begin(), telegrams.end(), "send 80800200FF0003"), telegrams.end());
    EXPECT_NE(std::find(telegrams.begin(), telegrams.end(), "send 8080FFFFFFFF03"), telegrams.end());
}

TEST(AutomaticEnumeration, resultLineIsFollowedByAPump)
{
    FakeBench bench;
    // The prefix matches the probe for high byte 00 and the assignments below it, so the very
    // first assignment is acknowledged.
    bench.answer = [](const std::string& request) { return request.starts_with("808000") ? kAcknowledge : Bytes {}; };
    bench.procedures.automaticEnumeration();
    // The search needs these events side by side: nothing may come between the result line's pump
    // and the next low byte, which already carries number 2.
    const Events firstAssignment = concat({sent("80800000FFFF01"), {"pump"}, kReadOneFrame,
                                           {"result+ No.: 1 ---> bat_id: 0\r\n", "pump"},
                                           sent("80800001FFFF02")});
    EXPECT_NE(std::search(bench.events.begin(), bench.events.end(), firstAssignment.begin(), firstAssignment.end()),
              bench.events.end());
}

TEST(WakeUpTick, sendsTheIdentityRequestAndPausesAfterLaterReadsThatMetAFrame)
{
    FakeBench bench;
    // A frame arrives during each read's own pump, so every later read finds one.
    bench.onPump = [&] {
        // The condition picks the closing pump of a read, so the frame queued here waits for the
        // following read. The first read is fed by the answer to the identity request instead.
        if (bench.events.size() >= 2 && bench.events[bench.events.size() - 2] == "rx white")
            bench.line.queue(kAcknowledge);
    };
    bench.answer = [](const std::string&) { return kAcknowledge; };
    ASSERT_EQ(bench.procedures.wakeUpTick(), Exchange::Ran);

    // Four reads follow the request. The first has no extra pause after it; the "sleep 50" after
    // each later one is in addition to the pause inside the read itself.
    const Events expected = concat({
        {"result cleared"},
        sent("8001"),
        kReadOneFrame,
        kReadOneFrame, {"sleep 50"},
        kReadOneFrame, {"sleep 50"},
        kReadOneFrame, {"sleep 50"},
        {"pump"},
    });
    EXPECT_EQ(bench.events, expected);
    // The tick empties the result and adds nothing, not even the closing text.
    EXPECT_EQ(bench.result, "");
}

TEST(WakeUpTick, silentBusReadsFourTimesWithoutPausing)
{
    FakeBench bench;
    bench.procedures.wakeUpTick();
    EXPECT_EQ(bench.events,
              concat({{"result cleared"}, sent("8001"), kReadNothing, kReadNothing, kReadNothing, kReadNothing, {"pump"}}));
}

TEST(PortThatDoesNotOpen, nothingIsSentAndOnlyTheTickAndSingleEmptyTheResult)
{
    struct Case {
        const char* name;
        Exchange (AddressProcedures::*procedure)();
        std::string resultAfter;
    };
    // Automatic enumeration leaves the old text in place when the port does not open, while the
    // other two have already emptied it by then.
    const Case cases[] = {
        {"single enumeration", &AddressProcedures::singleEnumeration, ""},
        {"automatic enumeration", &AddressProcedures::automaticEnumeration, "(untouched)"},
        {"wake-up tick", &AddressProcedures::wakeUpTick, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBench bench;
        // The device has only COM1, so opening this name fails. The checks on line then show that
        // COM1 was not opened or written to in its place.
        bench.portName = "COM97";
        EXPECT_EQ((bench.procedures.*c.procedure)(), Exchange::PortNotOpened);
        EXPECT_TRUE(bench.line.fromProgram.empty());
        EXPECT_EQ(bench.result, c.resultAfter);
        EXPECT_EQ(bench.line.openCount, 0);
    }
}

TEST(PortThatDoesNotFlush, onlyTheWakeUpTickStillSends)
{
    FakeBench single;
    // The port exists here but its flush fails: the single enumeration gives up before its first
    // byte, while the tick goes on to send its request.
    single.line.flushFails = true;
    single.procedures.singleEnumeration();
    EXPECT_TRUE(single.line.fromProgram.empty());

    FakeBench tick;
    tick.line.flushFails = true;
    tick.procedures.wakeUpTick();
    EXPECT_EQ(tick.telegramsAndResults(), (Events {"result cleared", "send 8001"}));
}

TEST(NestedStart, aProcedureStartedFromAPumpSendsNothingAndIsRefused)
{
    struct Case {
        const char* name;
        Exchange (AddressProcedures::*nested)();
    };
    const Case cases[] = {
        {"single enumeration", &AddressProcedures::singleEnumeration},
        {"automatic enumeration", &AddressProcedures::automaticEnumeration},
        {"wake-up tick", &AddressProcedures::wakeUpTick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBench bench;
        bench.answer = [](const std::string& request) { return request == "8001" ? identityAnswer(0x0123) : kAcknowledge; };
        std::vector<Exchange> nestedResults;
        // A nested start has to be refused before it reaches a pump of its own, since that pump
        // would call this handler again and recurse.
        bench.onPump = [&] { nestedResults.push_back((bench.procedures.*c.nested)()); };
        ASSERT_EQ(bench.procedures.singleEnumeration(), Exchange::Ran);
        EXPECT_EQ(std::count(nestedResults.begin(), nestedResults.end(), Exchange::Refused),
                  static_cast<std::ptrdiff_t>(nestedResults.size()));
        // With no nested start at all the count above would match as 0 == 0, so this makes sure
        // the pumps really tried.
        EXPECT_FALSE(nestedResults.empty());
        // The outer run looks the same as an undisturbed one. A refused start that emptied the
        // result would show as a second "result cleared".
        EXPECT_EQ(bench.telegramsAndResults(),
                  (Events {"result cleared", "send 8001", "send 80800123FFFF02",
                           "result+ No.: 2 ---> bat_id: 291\r\n", "result+ \r\nDONE!!!"}));
        EXPECT_FALSE(bench.procedures.exchangeRunning());
        // The handler has to go before the last call, or its pumps would start nested procedures
        // again. With no answers either, the procedure still reports Ran, which shows that the
        // refusal ended with the outer run.
        bench.onPump = nullptr;
        bench.answer = nullptr;
        EXPECT_EQ((bench.procedures.*c.nested)(), Exchange::Ran);
    }
}

} // namespace
} // namespace zelk::packaddr
