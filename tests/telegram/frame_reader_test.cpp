/*
 * Feeds bytes through an in-memory line into READ_COMM and checks its result, the texts handed
 * over, the hooks run and the text left behind. Unfinished text, a pending escape and bytes beyond
 * the limit all wait for the next call, so the order of reads matters. The worked examples run
 * under two policies, which differ in what makes a read true and in whether the text survives its
 * hand-over.
 */
#include "telegram/frame_reader.h"

#include "platform/errors.h"
#include "tests/telegram/link_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zelk::telegram {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kFrame {0xAC, 0x01, 0x01, 0x9A, 0xAD};
// The 04 is not the CRC of 02 03, which would be 73. The expected texts show this frame handed
// over all the same, so reading does not depend on a matching CRC.
const Bytes kOtherFrame {0xAC, 0x02, 0x03, 0x04, 0xAD};

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// "monitor" stands for the rule where the end byte decides and the text is emptied, "address
// tool" for the one where any mark counts and the text is kept: the two programs' choices.
struct ReadCase {
    const char* name;
    std::vector<Bytes> reads;             // what is waiting at each call
    std::vector<bool> monitorResults;     // one per call
    std::vector<bool> addressToolResults; // one per call
    std::vector<std::string> monitorTexts;
    std::vector<std::string> addressToolTexts; // empty: same as the monitor's
};

// An escape AE is followed by the wanted value less 0x80, so AE 2C stands for AC and AE 2D for AD.
// In the stray-byte row the last byte is 55, not AD, so the end-byte rule says false although two
// texts were handed over.
const ReadCase kReads[] = {
    {"whole frame in one read", {kFrame}, {true}, {true}, {"AC01019AAD"}, {}},
    {"frame split over two reads", {{0xAC, 0x01}, {0x01, 0x9A, 0xAD}}, {false, true}, {true, true},
     {"AC01019AAD"}, {}},
    {"escaped data byte stands as the letters AC", {{0xAC, 0x10, 0xAE, 0x2C, 0xE0, 0xAD}}, {true}, {true},
     {"AC10ACE0AD"}, {}},
    {"two frames in one read, in order", {join({kFrame, kOtherFrame})}, {true}, {true},
     {"AC01019AAD", "AC020304AD"}, {}},
    {"stray byte after the frames makes the monitor's result false", {join({kFrame, kOtherFrame, {0x55}})},
     {false}, {true}, {"AC01019AAD", "AC020304AD"}, {}},
    {"bytes before a start byte are dropped", {join({{0x12, 0x34}, kFrame})}, {true}, {true},
     {"AC01019AAD"}, {}},
    {"end byte without a start byte hands over what came", {{0x12, 0xAD}}, {true}, {true}, {"12AD"}, {}},
    {"address tool keeps the text and extends it after the end byte", {kFrame, {0x12, 0xAD}}, {true, true},
     {true, true}, {"AC01019AAD", "12AD"}, {"AC01019AAD", "AC01019AAD12AD"}},
    {"escape before an ordinary byte appends nothing for either", {{0xAC, 0x01, 0xAE, 0x41, 0x02, 0xAD}},
     {true}, {true}, {"AC0102AD"}, {}},
    {"escape before a start byte: the start wins", {{0xAC, 0x01, 0xAE, 0xAC, 0x02, 0xAD}}, {true}, {true},
     {"AC02AD"}, {}},
    {"escape survives an end byte and resolves the next data byte", {{0xAC, 0x01, 0xAE, 0xAD}, {0x2C, 0xAD}},
     {true, true}, {true, true}, {"AC01AD", "ACAD"}, {"AC01AD", "AC01ADACAD"}},
    {"two escapes in a row keep one escape pending", {{0xAC, 0xAE, 0xAE, 0x2D, 0xAD}}, {true}, {true},
     {"ACADAD"}, {}},
    {"data without any frame mark", {{0x01, 0x02}}, {false}, {false}, {}, {}},
    {"nothing waiting", {{}}, {false}, {false}, {}, {}},
};

// Makes one READ_COMM call per batch, even for an empty one. Link state carries over between
// batches, which the split-frame row relies on.
std::vector<bool> readAll(RecordedLink& r, const std::vector<Bytes>& reads)
{
    std::vector<bool> results;
    for (const Bytes& waiting : reads) {
        r.line.queue(waiting);
        results.push_back(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
    }
    return results;
}

TEST(FrameReader, reassemblesTheWorkedExamplesUnderBothRules)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        // A new link for each row and rule, so no text or pending escape leaks in from the case
        // before.
        RecordedLink monitor(kEndByteDecides);
        ASSERT_TRUE(monitor.link.COM_OPEN("COM1"));
        EXPECT_EQ(readAll(monitor, c.reads), c.monitorResults) << "monitor";
        EXPECT_EQ(monitor.handedOver, c.monitorTexts) << "monitor";

        RecordedLink tool(kAnyMarkKeepsText);
        ASSERT_TRUE(tool.link.COM_OPEN("COM1"));
        EXPECT_EQ(readAll(tool, c.reads), c.addressToolResults) << "address tool";
        EXPECT_EQ(tool.handedOver, c.addressToolTexts.empty() ? c.monitorTexts : c.addressToolTexts)
            << "address tool";
    }
}

TEST(FrameReader, textIsEmptiedAfterHandOverUnlessThePolicyKeepsIt)
{
    RecordedLink monitor(kEndByteDecides);
    monitor.link.COM_OPEN("COM1");
    readAll(monitor, {kFrame});
    EXPECT_EQ(monitor.link.BUFFER_I_OK(), "");

    RecordedLink tool(kAnyMarkKeepsText);
    tool.link.COM_OPEN("COM1");
    readAll(tool, {kFrame});
    EXPECT_EQ(tool.link.BUFFER_I_OK(), "AC01019AAD");
}

TEST(FrameReader, nothingWaitingMakesNoReadCall)
{
    RecordedLink r(kEndByteDecides);
    r.link.COM_OPEN("COM1");
    EXPECT_FALSE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
    EXPECT_EQ(r.line.reads, 0);
}

TEST(FrameReader, frameStartHookRunsAtEveryStartByteAndTheReadHookAfterEveryRead)
{
    RecordedLink r(kAnyMarkKeepsText);
    r.link.COM_OPEN("COM1");
    // The leading 55 runs no hook. Both frames come in one read, so their starts precede a single
    // "after read"; the empty batch still runs that hook once.
    readAll(r, {join({{0x55}, kFrame, kOtherFrame}), {}});
    const std::vector<std::string> expected {
        "frame start", "frame start", "after read", // the two frames
        "after read",                               // nothing waiting
    };
    EXPECT_EQ(r.events, expected);
}

TEST(FrameReader, takesNoMoreThanTheLimitAndLeavesTheRestQueued)
{
    RecordedLink r(kEndByteDecides);
    r.link.COM_OPEN("COM1");
    r.line.queue(kFrame);
    // Three of the five bytes are taken: AC 01 01 stay in the text, and 9A AD complete the frame
    // in the next call.
    EXPECT_FALSE(r.link.READ_COMM(r.link.port().HCOMMDEV(), 3));
    EXPECT_EQ(r.line.toProgram.size(), 2u);
    EXPECT_TRUE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
    EXPECT_EQ(r.handedOver, std::vector<std::string> {"AC01019AAD"});
}

TEST(FrameReader, noiseBeyondTheBufferIsTakenInLimitsWithoutHarm)
{
    // The fixed seed and the standard's exact definition of mt19937 give the same noise in every
    // run, so the check that some text was handed over cannot pass or fail by chance.
    std::mt19937 random(1234);
    Bytes noise(kReadLimit + 1000);
    for (std::uint8_t& b : noise)
        b = static_cast<std::uint8_t>(random());
    for (PolicyChoice choice : {kEndByteDecides, kAnyMarkKeepsText}) {
        RecordedLink r(choice);
        r.link.COM_OPEN("COM1");
        r.line.queue(noise);
        r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit);
        EXPECT_EQ(r.line.toProgram.size(), 1000u);
        EXPECT_EQ(r.link.port().NUMBER_BYTES_READ(), kReadLimit);
        r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit);
        EXPECT_TRUE(r.line.toProgram.empty());
        EXPECT_FALSE(r.handedOver.empty());
        for (const std::string& text : r.handedOver)
            ASSERT_EQ(text.substr(text.size() - 2), "AD");
    }
}

TEST(FrameReader, errorInTheHandOverLeavesAtOnceAndLosesTheRestOfTheRead)
{
    RecordedLink r(kEndByteDecides);
    r.link.COM_OPEN("COM1");
    r.throwOnHandOver = 1;
    r.line.queue(join({kFrame, kOtherFrame}));
    EXPECT_THROW(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit), RangeCheckError);
    // The exception leaves before the text is emptied, and the second frame, already taken from
    // the line, is gone.
    EXPECT_EQ(r.link.BUFFER_I_OK(), "AC01019AAD");
    EXPECT_TRUE(r.line.toProgram.empty());

    // The start byte drops the leftover text, so this frame is handed over alone. It is hand-over
    // number two, so the fixture does not throw again.
    r.line.queue(kOtherFrame);
    EXPECT_TRUE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
    EXPECT_EQ(r.handedOver, (std::vector<std::string> {"AC01019AAD", "AC020304AD"}));
}

TEST(FrameReader, closedPortWithStaleCountsFailsAndChangesNoText)
{
    RecordedLink r(kEndByteDecides);
    r.link.COM_OPEN("COM1");
    r.line.queue({0xAC, 0x01, 0x02, 0x03});
    EXPECT_FALSE(r.link.READ_COMM(r.link.port().HCOMMDEV(), 2));
    // Bytes must still be counted as waiting here; with a count of zero the second call could
    // return before it ever tried the closed port.
    ASSERT_GT(r.link.port().STAT().cbInQue, 0u);

    r.link.port().closePort();
    EXPECT_FALSE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
    EXPECT_EQ(r.link.port().NUMBER_BYTES_READ(), 0u);
    EXPECT_EQ(r.link.BUFFER_I_OK(), "AC01");
}

// A line that carries bytes but never a frame mark must not grow the text without end, under
// either rule; a frame that comes afterwards, and a frame as long as one read can bring, still
// decode as before.
TEST(FrameReader, noiseWithoutFrameMarksKeepsTheTextBoundedAndLongFramesStillDecode)
{
    const Bytes noise(kReadLimit, 0x5A);
    // Two digits make one byte, so this holds kReadLimit - 8 data bytes of 0x11. Start, CRC and
    // end add three, or four if the CRC is escaped, which keeps the frame within one read.
    Bytes longFrame = frameOf(std::string(2 * (kReadLimit - 8), '1'));
    ASSERT_LE(longFrame.size(), kReadLimit);
    for (PolicyChoice choice : {kEndByteDecides, kAnyMarkKeepsText}) {
        RecordedLink r(choice);
        r.link.COM_OPEN("COM1");
        std::size_t longest = 0;
        for (int read = 0; read < 5; ++read) {
            r.line.queue(noise);
            EXPECT_FALSE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
            // Sampled after each read, since memory given back later would not show in a single
            // check at the end.
            longest = std::max(longest, r.link.BUFFER_I_OK().capacity());
        }
        EXPECT_LE(r.link.BUFFER_I_OK().size(), kMaxTextLength);
        EXPECT_LE(longest, 2 * kMaxTextLength) << "memory stays bounded, not five reads' worth";
        EXPECT_TRUE(r.handedOver.empty());

        r.line.queue(kFrame);
        EXPECT_TRUE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
        EXPECT_LE(r.link.BUFFER_I_OK().capacity(), 4096u) << "the noise's memory is given back";

        r.line.queue(longFrame);
        EXPECT_TRUE(r.link.READ_COMM(r.link.port().HCOMMDEV(), kReadLimit));
        ASSERT_EQ(r.handedOver.size(), 2u);
        EXPECT_EQ(r.handedOver[0], "AC01019AAD");
        const auto decoded = parseReceivedText(r.handedOver[1]);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->crcMatches);
        EXPECT_EQ(decoded->bytes.size(), kReadLimit - 8);
    }
}

TEST(BusLink, everyOpenWithAHandleEmptiesTheTextButKeepsAPendingEscape)
{
    RecordedLink r(kAnyMarkKeepsText);
    r.link.COM_OPEN("COM1");
    readAll(r, {{0xAC, 0x01, 0xAE}});
    ASSERT_EQ(r.link.JEST_ZMIANA_ZNAKU(), 1);

    // COM2 was never added to the fake device, so this open yields no handle.
    EXPECT_FALSE(r.link.COM_OPEN("COM2"));
    EXPECT_EQ(r.link.BUFFER_I_OK(), "AC01") << "no handle obtained, text kept";

    EXPECT_TRUE(r.link.COM_OPEN("COM1"));
    EXPECT_EQ(r.link.BUFFER_I_OK(), "");
    // The pending escape would turn a 2C arriving first into AC; a start byte cancels it, as the
    // rows in kReads show.
    EXPECT_EQ(r.link.JEST_ZMIANA_ZNAKU(), 1);
}

} // namespace
} // namespace zelk::telegram
