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

TEST(FrameWriter, bothProgramsSendTheSameFrameOneWritePerByte)
{
    for (Program program : {Program::Monitor, Program::AddressTool}) {
        RecordedLink r(program);
        ASSERT_TRUE(r.link.COM_OPEN("COM1"));
        r.link.WYSLIJ_LINIE("10AC");
        EXPECT_EQ(r.line.fromProgram, (Bytes {0xAC, 0x10, 0xAE, 0x2C, 0xE0, 0xAD}));
    }
}

TEST(FrameWriter, addressToolLightsTxAndPausesAroundEveryFrame)
{
    RecordedLink r(Program::AddressTool);
    r.link.COM_OPEN("COM1");
    r.link.WYSLIJ_LINIE("8001");
    const std::vector<std::string> expected {"tx red", "pump", "sleep 35", "tx white", "pump", "sleep 15"};
    EXPECT_EQ(r.events, expected);

    RecordedLink monitor(Program::Monitor);
    monitor.link.COM_OPEN("COM1");
    monitor.link.WYSLIJ_LINIE("8001");
    EXPECT_TRUE(monitor.events.empty());
}

TEST(FrameWriter, nonHexPairSendsTheBytesBeforeItThenRaisesAndLeavesTxRed)
{
    RecordedLink r(Program::AddressTool);
    r.link.COM_OPEN("COM1");
    try {
        r.link.WYSLIJ_LINIE("8101G1FF");
        FAIL() << "no conversion error";
    } catch (const ConversionError& error) {
        EXPECT_STREQ(error.what(), "\"G1\" is an invalid integer");
    }
    EXPECT_EQ(r.line.fromProgram, (Bytes {0xAC, 0x81, 0x01}));
    EXPECT_EQ(r.events.back(), "pump");
    EXPECT_EQ(r.events, (std::vector<std::string> {"tx red", "pump"}));
}

TEST(FrameWriter, closedPortRunsThroughTheWholeFrameSilently)
{
    RecordedLink r(Program::AddressTool);
    EXPECT_NO_THROW(r.link.WYSLIJ_LINIE("8080010203"));
    EXPECT_TRUE(r.line.fromProgram.empty());
    EXPECT_EQ(r.events.back(), "sleep 15");
}

} // namespace
} // namespace zelk::telegram
