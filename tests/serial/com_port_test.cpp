// The port layer over the in-memory device: what an open sets, keeps, resets and reports.
#include "serial/com_port.h"

#include "tests/support/fake_serial_device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::serial {
namespace {

using platform::FakeSerialDevice;

// com1 is the line inside the fake, through which a test sets faults and sees the bytes and
// settings that arrived. It is initialised from device, so device must stay declared above it.
class ComPortTest : public ::testing::Test {
protected:
    FakeSerialDevice device;
    FakeSerialDevice::Line& com1 = device.addPort("COM1");
    ComPort port {device};
};

TEST_F(ComPortTest, openSetsTheBusSettingsAndKeepsTheDriversOthers)
{
    ASSERT_TRUE(port.COM_OPEN("COM1"));
    EXPECT_EQ(port.COM_OTWIERANIE(), 1);
    EXPECT_EQ(port.LPFILENAME(), "\\\\.\\COM1");
    // The fake's getState leaves the caller's DCBlength alone, so this value can only come from
    // the port layer.
    EXPECT_EQ(port.DCB().DCBlength, sizeof(platform::DeviceControlBlock));
    // The fake starts at 9600 baud with 7 data bits, parity 2, stop bits 2 and flow control on, so
    // each bus setting below must have been changed by the open. The XON and XOFF limits and
    // characters equal the fake's starting values, which shows that the open reads the driver's
    // block and changes only part of it.
    const platform::DeviceControlBlock& applied = com1.dcb;
    EXPECT_EQ(applied.BaudRate, 19200u);
    EXPECT_EQ(applied.ByteSize, 8);
    EXPECT_EQ(applied.Parity, 0);
    EXPECT_EQ(applied.StopBits, 0);
    EXPECT_EQ(applied.Flags, DCB_FBINARY);
    EXPECT_EQ(applied.XonLim, 2048);
    EXPECT_EQ(applied.XoffLim, 512);
    EXPECT_EQ(applied.XonChar, 0x11);
    EXPECT_EQ(applied.XoffChar, 0x13);
}

TEST_F(ComPortTest, reopenClosesTheOldHandleFirst)
{
    ASSERT_TRUE(port.COM_OPEN("COM1"));
    const platform::Handle first = port.HCOMMDEV();
    // The fake refuses a port that is already open, so this succeeds only when the old handle is
    // closed before the new open.
    ASSERT_TRUE(port.COM_OPEN("COM1"));
    EXPECT_NE(port.HCOMMDEV(), first);
    // opens counts the handles open now and openCount all successful opens so far, so 1 and 2
    // together mean that the first handle was closed and not leaked.
    EXPECT_EQ(com1.opens, 1);
    EXPECT_EQ(com1.openCount, 2);
}

TEST_F(ComPortTest, failedOpenLeavesThePreviousPortClosed)
{
    ASSERT_TRUE(port.COM_OPEN("COM1"));
    // COM2 was never added to the fake. The old port is given up before the new name is known to
    // work, so a failed open does not fall back to it.
    EXPECT_FALSE(port.COM_OPEN("COM2"));
    EXPECT_EQ(port.COM_OTWIERANIE(), 0);
    EXPECT_EQ(port.HCOMMDEV(), platform::kInvalidHandle);
    EXPECT_EQ(com1.opens, 0);
}

TEST_F(ComPortTest, failedFlushGivesFalseWithThePortOpen)
{
    com1.flushFails = true;
    EXPECT_FALSE(port.COM_OPEN("COM1"));
    // False from COM_OPEN does not always mean closed. Here the handle was obtained and a later
    // step failed, so the port still has to be closed.
    EXPECT_EQ(port.COM_OTWIERANIE(), 1);
    EXPECT_EQ(com1.opens, 1);
}

TEST_F(ComPortTest, resetStepRunsFirstOnEveryOpenAndHandleHookOnlyWithAHandle)
{
    std::vector<std::string> events;
    // The hooks are passed to the constructor before the port has a name they could use, so they
    // reach it through this pointer. It must be set before the first open.
    ComPort* hooked = nullptr;
    ComPort hookedPort {device, OpenHooks {
                              [&] { events.push_back("reset, open flag " + std::to_string(hooked->COM_OTWIERANIE())); },
                              [&] { events.push_back("handle"); },
                          }};
    hooked = &hookedPort;

    hookedPort.COM_OPEN("COM1");
    hookedPort.COM_OPEN("COM1");
    hookedPort.COM_OPEN("COM7");

    // The second and third resets still see flag 1, so the reset step runs before the earlier port
    // is closed. COM7 does not exist, so the third open ends without a handle event.
    const std::vector<std::string> expected {
        "reset, open flag 0", "handle", "reset, open flag 1", "handle", "reset, open flag 1",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(ComPortTest, sentBytesReachTheLineInOrderAndNoneLeavesAClosedPort)
{
    ASSERT_TRUE(port.COM_OPEN("COM1"));
    EXPECT_TRUE(port.sendByte(0x42));
    EXPECT_TRUE(port.sendByte(0x43));
    EXPECT_EQ(com1.fromProgram, (std::vector<std::uint8_t> {0x42, 0x43}));

    port.closePort();
    EXPECT_EQ(port.COM_OTWIERANIE(), 0);
    EXPECT_FALSE(port.sendByte(0x44));
    EXPECT_EQ(com1.fromProgram.size(), 2u);
}

// A byte counts as sent only when the write took it and the line then drained; either failure
// alone makes the send fail.
TEST_F(ComPortTest, sendFailsWhenTheWriteOrTheDrainFails)
{
    // In the last case the byte is on the line although the send reports failure, so a caller that
    // repeats a failed send may put the byte out twice.
    const struct {
        const char* name;
        bool writeFails;
        bool flushFails;
        bool sent;
        std::size_t onLine;
    } cases[] {
        {"both succeed", false, false, true, 1},
        {"write refused, drain fine", true, false, false, 0},
        {"written, drain failed", false, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(port.COM_OPEN("COM1"));
        // Each pass counts its own bytes only, so what the pass before left on the line is
        // dropped.
        com1.fromProgram.clear();
        com1.writeFails = c.writeFails;
        com1.flushFails = c.flushFails;
        EXPECT_EQ(port.sendByte(0x42), c.sent);
        EXPECT_EQ(com1.fromProgram.size(), c.onLine);
        // A drain fault left set would make the next pass's COM_OPEN return false and end the test
        // at its ASSERT.
        com1.writeFails = false;
        com1.flushFails = false;
    }
}

TEST_F(ComPortTest, readTakesEverythingWaitingAlsoBeyondOneInputBuffer)
{
    ASSERT_TRUE(port.open("COM1"));
    // The sizes cover nothing waiting, less than one buffer, a single byte over and a longer
    // remainder. The last two need more than one buffer's worth of reading.
    for (const std::size_t waiting : {std::size_t {0}, std::size_t {5}, std::size_t {BUFFER_SIZE} + 1,
                                      std::size_t {BUFFER_SIZE} + 101}) {
        SCOPED_TRACE(waiting);
        std::vector<std::uint8_t> sent(waiting);
        // Neighbouring bytes differ, so a lost or repeated byte shows. Values wrap at 256: byte 37
        // is 259, stored as 3.
        for (std::size_t i = 0; i < waiting; ++i)
            sent[i] = static_cast<std::uint8_t>(i * 7);
        com1.queue(sent);
        std::vector<std::uint8_t> received {0xEE}; // read appends
        ASSERT_TRUE(port.read(received));
        // The byte that was already in the vector must still come first, because read may not
        // clear what its caller has collected.
        sent.insert(sent.begin(), 0xEE);
        EXPECT_EQ(received, sent);
        EXPECT_TRUE(com1.toProgram.empty());
    }
}

TEST_F(ComPortTest, plainCallsFailOnAPortThatIsClosedOrGone)
{
    const std::vector<std::uint8_t> frame {0xAC, 0x81, 0x04, 0xAD};
    EXPECT_FALSE(port.write(frame)) << "not open yet";
    EXPECT_FALSE(port.waitForInput(10)) << "not open yet";
    ASSERT_TRUE(port.open("COM1"));
    EXPECT_TRUE(port.write(frame));
    EXPECT_EQ(com1.fromProgram, frame);

    // Here the line is present and only the write fails. With hungUp below, every call on the
    // handle fails except close.
    com1.writeFails = true;
    EXPECT_FALSE(port.write(frame)) << "a write that took nothing";
    com1.writeFails = false;
    com1.hungUp = true;
    std::vector<std::uint8_t> received;
    EXPECT_FALSE(port.write(frame));
    EXPECT_FALSE(port.waitForInput(10));
    EXPECT_FALSE(port.read(received));
    EXPECT_NE(port.lastError().find("hung up"), std::string::npos) << port.lastError();

    port.close();
    EXPECT_FALSE(port.isOpen());
    // Closing must release the handle even though the line is gone.
    EXPECT_EQ(com1.opens, 0);
    EXPECT_FALSE(port.read(received));
    // Only the first frame is on the line, so none of the failed writes left part of a frame
    // behind.
    EXPECT_EQ(com1.fromProgram, frame);
}

} // namespace
} // namespace zelk::serial
