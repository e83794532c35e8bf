// The port layer over real pseudo-terminals: what the operating system sees of an open, and how
// the layer behaves when names are wrong, the port is taken or the line goes away.
#include "serial/com_port.h"

#include "platform/serial_device_posix.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

namespace zelk::serial {
namespace {

class ComPortPtyTest : public ::testing::Test {
protected:
    testing::PrivatePortDirectory directory;
    testing::PtyLine line {directory, "COM5"};
    platform::PosixSerialDevice device;
    ComPort port {device};
};

TEST_F(ComPortPtyTest, openConfiguresRaw19200EightNoneOneWithoutFlowControl)
{
    ASSERT_TRUE(port.COM_OPEN("COM5")) << device.lastError();

    termios tio {};
    ASSERT_EQ(::tcgetattr(line.master(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), B19200);
    EXPECT_EQ(::cfgetispeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    platform::DeviceControlBlock readBack;
    ASSERT_TRUE(device.getState(port.HCOMMDEV(), readBack));
    EXPECT_EQ(readBack.BaudRate, 19200u);
    EXPECT_EQ(readBack.ByteSize, 8);
    EXPECT_EQ(readBack.Parity, 0);
    EXPECT_EQ(readBack.StopBits, 0);
    EXPECT_EQ(readBack.Flags, DCB_FBINARY);
}

TEST_F(ComPortPtyTest, bytesTravelBothWays)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));
    port.putOutput(std::vector<std::uint8_t> {0xAC});
    EXPECT_TRUE(port.WRITE_COMM(port.HCOMMDEV(), 1));
    EXPECT_EQ(line.receive(1), std::vector<std::uint8_t> {0xAC});

    line.send({1, 2, 3});
    ::usleep(20000);
    ASSERT_TRUE(port.clearError(port.HCOMMDEV()));
    EXPECT_EQ(port.STAT().cbInQue, 3u);
    EXPECT_TRUE(port.readWaiting(port.HCOMMDEV(), 3));
    EXPECT_EQ(port.NUMBER_BYTES_READ(), 3u);
    EXPECT_EQ(port.BUFFER_I()[2], 3);
}

TEST_F(ComPortPtyTest, secondOpenFailsWhileTheFirstHoldsThePort)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));

    ComPort secondHandle {device};
    EXPECT_FALSE(secondHandle.COM_OPEN("COM5"));
    EXPECT_EQ(secondHandle.COM_OTWIERANIE(), 0);
    EXPECT_NE(device.lastError().find("COM5"), std::string::npos) << device.lastError();

    const pid_t child = ::fork();
    if (child == 0) {
        platform::PosixSerialDevice otherDevice;
        ComPort otherProcess {otherDevice};
        ::_exit(otherProcess.COM_OPEN("COM5") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened the port";

    port.closePort();
    EXPECT_TRUE(secondHandle.COM_OPEN("COM5")) << device.lastError();
}

// Root ignores the mark, so the test reads it instead of trying an open as another user.
TEST_F(ComPortPtyTest, closeTakesBackTheExclusiveMarkThatOutlivesThePortOnAPseudoTerminal)
{
    const auto exclusiveMark = [this] {
        const int fd = ::open(line.devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int mark = -1;
        ::ioctl(fd, TIOCGEXCL, &mark);
        ::close(fd);
        return mark;
    };
    ASSERT_TRUE(port.COM_OPEN("COM5"));
    EXPECT_EQ(exclusiveMark(), 1);
    port.closePort();
    EXPECT_EQ(exclusiveMark(), 0);
}

TEST_F(ComPortPtyTest, namesThatAreNoPortOrAreMissingFailTheOpen)
{
    const char* names[] = {"", "COM0", "COM100", "LPT1", "COM98", "com5"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(port.COM_OPEN("COM5"));
        EXPECT_FALSE(port.COM_OPEN(name));
        EXPECT_EQ(port.COM_OTWIERANIE(), 0);
        EXPECT_EQ(port.HCOMMDEV(), platform::kInvalidHandle);
    }
}

TEST_F(ComPortPtyTest, linkToSomethingOtherThanATerminalIsRefusedUntouched)
{
    const std::filesystem::path victim = directory.ports().parent_path() / "notes.txt";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, directory.ports() / "COM6");

    EXPECT_FALSE(port.COM_OPEN("COM6"));
    EXPECT_EQ(port.COM_OTWIERANIE(), 0);
    std::ifstream in(victim);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(ComPortPtyTest, hungUpLineFailsCleanlyAndThePortCanBeClosedAndReopened)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));
    line.hangUp();

    port.putOutput(std::vector<std::uint8_t> {0x81});
    EXPECT_FALSE(port.WRITE_COMM(port.HCOMMDEV(), 1));
    EXPECT_FALSE(device.flush(port.HCOMMDEV()));
    EXPECT_FALSE(port.clearError(port.HCOMMDEV()));
    EXPECT_FALSE(port.readWaiting(port.HCOMMDEV(), 16));
    EXPECT_EQ(port.NUMBER_BYTES_READ(), 0u);
    EXPECT_NE(device.lastError().find("Input/output error"), std::string::npos) << device.lastError();

    port.closePort();
    EXPECT_FALSE(port.COM_OPEN("COM5")) << "the link now points at a vanished device";

    std::filesystem::remove(directory.ports() / "COM5");
    testing::PtyLine returned(directory, "COM5");
    EXPECT_TRUE(port.COM_OPEN("COM5")) << device.lastError();
}

} // namespace
} // namespace zelk::serial
