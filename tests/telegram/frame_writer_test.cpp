/*
 * Checks the frame built from a hex text, first as bytes from frameOf() and then as sent by
 * WYSLIJ_LINIE over an in-memory line. For "8101" that is the start byte AC, the data 81 01, their
 * CRC B5 and the end byte AD. The later tests fix the order of hooks and bytes, and what happens
 * on bad digits or an unopened port.
 */
#include "telegram/frame.h"

#include "platform/errors.h"
#include "tests/telegram/link_fixture.h"

#include <gtest/gtest.h>

namespace zelk::telegram {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
    const char* name;
    const char* text;
    Bytes frame;
};

// AC, AD and AE inside a frame are sent as AE and then the value less 0x80. In "0708" the CRC is
// AC, so it goes out as AE 2C.
const FrameCase kFrames[] = {
    {"plain request", "8101", {0xAC, 0x81, 0x01, 0xB5, 0xAD}},
    {"data byte escaped, crc over the unescaped value", "10AC", {0xAC, 0x10, 0xAE, 0x2C, 0xE0, 0xAD}},
    {"crc itself escaped", "0708", {0xAC, 0x07, 0x08, 0xAE, 0x2C, 0xAD}},
    {"every framing value escaped", "ADAE", {0xAC, 0xAE, 0x2D, 0xAE, 0x2E, 0xD7, 0xAD}},
    {"empty text", "", {0xAC, 0x00, 0xAD}},
    {"unpaired last digit ignored", "ABC", {0xAC, 0xAB, 0x8F, 0xAD}},
    {"lower case digits", "ac01", {0xAC, 0xAE, 0x2C, 0x01, 0xFD, 0xAD}},
    {"upper case digits", "AC01", {0xAC, 0xAE, 0x2C, 0x01, 0xFD, 0xAD}},
};

TEST(FrameWriter, framesOfTheWorkedExamples)
{
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameOf(c.text), c.frame);
    }
}

TEST(FrameWriter, bothRulesSendTheSameFrameOneWritePerByte)
{
    for (PolicyChoice choice : {kEndByteDecides, kAnyMarkKeepsText}) {
        RecordedLink r(choice);
        ASSERT_TRUE(r.link.COM_OPEN("COM1"));
        r.link.WYSLIJ_LINIE("10AC");
        EXPECT_EQ(r.line.fromProgram, (Bytes {0xAC, 0x10, 0xAE, 0x2C, 0xE0, 0xAD}));
    }
}

TEST(FrameWriter, frameHooksRunBeforeTheFirstByteAndAfterTheLast)
{
    RecordedLink r(kAnyMarkKeepsText);
    r.link.COM_OPEN("COM1");
    // Bytes join the same event list as the hooks, so one comparison checks their order. 113 is
    // 0x71, the CRC of 80 01.
    r.line.onWrite = [&r](std::uint8_t b) { r.events.push_back("byte " + std::to_string(b)); };
    r.link.WYSLIJ_LINIE("8001");
    const std::vector<std::string> expected {"before frame", "byte 172", "byte 128", "byte 1",
                                             "byte 113",     "byte 173", "after frame"};
    EXPECT_EQ(r.events, expected);
}

TEST(FrameWriter, nonHexPairSendsTheBytesBeforeItThenRaisesWithoutTheAfterFrameHook)
{
    RecordedLink r(kAnyMarkKeepsText);
    r.link.COM_OPEN("COM1");
    try {
        r.link.WYSLIJ_LINIE("8101G1FF");
        FAIL() << "no conversion error";
    } catch (const ConversionError& error) {
        EXPECT_STREQ(error.what(), "\"G1\" is an invalid integer");
    }
    // Pairs are converted as they are sent: 81 and 01 are out before "G1" fails, and no CRC or end
    // byte follows.
    EXPECT_EQ(r.line.fromProgram, (Bytes {0xAC, 0x81, 0x01}));
    EXPECT_EQ(r.events, (std::vector<std::string> {"before frame"}));
}

TEST(FrameWriter, closedPortRunsThroughTheWholeFrameSilently)
{
    // COM_OPEN is left out, so the bytes go nowhere, yet the hooks run to the end.
    RecordedLink r(kAnyMarkKeepsText);
    EXPECT_NO_THROW(r.link.WYSLIJ_LINIE("8080010203"));
    EXPECT_TRUE(r.line.fromProgram.empty());
    EXPECT_EQ(r.events.back(), "after frame");
}

} // namespace
} // namespace zelk::telegram
