// The port layer over real pseudo-terminals: what the operating system sees of an open, and how
// the layer behaves when names are wrong, the port is taken or the line goes away.
#include "serial/com_port.h"

#include "platform/serial_device_posix.h"
#include "tests/support/eventually.h"
#include "tests/support/pty_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace zelk::serial {
namespace {

// Members are destroyed in reverse order, so the port goes before the device it works through, and
// the pseudo-terminal goes before the directory that holds its link. A new member has to keep that
// order.
class ComPortPtyTest : public ::testing::Test {
protected:
    testing::PrivatePortDirectory directory;
    testing::PtyLine line {directory, "COM5"};
    platform::PosixSerialDevice device;
    ComPort port {device};
};

// The settings are read through the master side, which on Linux reports the terminal's own, so the
// test needs no second open of a port that may be held exclusively. If the call fails, the test is
// marked failed and the zeroed structure is returned.
termios settingsOf(const testing::PtyLine& line)
{
    termios tio {};
    EXPECT_EQ(::tcgetattr(line.master(), &tio), 0) << std::strerror(errno);
    return tio;
}

// A line somebody left cooked (a terminal's defaults, flow control on, 9600 baud, two stop bits)
// must come out of the open raw 19200 8N1, with nothing between the program and the bus.
TEST_F(ComPortPtyTest, openTurnsACookedLineIntoRaw19200EightNoneOneWithoutFlowControl)
{
    testing::PtyLine cooked {directory, "COM7", testing::LineStart::cooked};
    const termios before = settingsOf(cooked);
    constexpr tcflag_t cookedLocal = ICANON | ECHO | ISIG | IEXTEN;
    constexpr tcflag_t cookedInput = IXON | IXOFF | ICRNL | INPCK;
    // These checks prove the line really starts cooked. Without them the zero flags expected after
    // the open could simply have been zero from the start.
    ASSERT_EQ(before.c_lflag & cookedLocal, cookedLocal);
    ASSERT_EQ(before.c_iflag & cookedInput, cookedInput);
    ASSERT_EQ(before.c_oflag & OPOST, static_cast<tcflag_t>(OPOST));
    ASSERT_EQ(before.c_cflag & (CRTSCTS | CSTOPB), static_cast<tcflag_t>(CRTSCTS | CSTOPB));
    ASSERT_EQ(::cfgetospeed(&before), B9600);

    ASSERT_TRUE(port.COM_OPEN("COM7")) << device.lastError();

    const termios tio = settingsOf(cooked);
    EXPECT_EQ(::cfgetospeed(&tio), B19200);
    EXPECT_EQ(::cfgetispeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(tio.c_iflag & PARMRK, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // With both VMIN and VTIME at 0 a read returns at once with whatever is there, possibly
    // nothing, so it cannot block on a silent bus.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    // The same settings are read again through the device's own translation. In the control block
    // a StopBits of 0 means one stop bit and a Parity of 0 means none. Comparing Flags as a whole
    // also catches a leftover flow control bit.
    platform::DeviceControlBlock readBack;
    ASSERT_TRUE(device.getState(port.HCOMMDEV(), readBack));
    EXPECT_EQ(readBack.BaudRate, 19200u);
    EXPECT_EQ(readBack.ByteSize, 8);
    EXPECT_EQ(readBack.Parity, 0);
    EXPECT_EQ(readBack.StopBits, 0);
    EXPECT_EQ(readBack.Flags, DCB_FBINARY);
}

// An adapter's DTR and RTS may drive a transceiver's direction; the open leaves both low. A
// pseudo-terminal refuses the call, so the test watches the calls made, passing them on so the
// refusal is real (and must not fail the open).
TEST(ComPortModemLines, openClearsDtrAndRts)
{
    testing::PrivatePortDirectory directory;
    testing::PtyLine line {directory, "COM5", testing::LineStart::cooked};
    std::vector<std::pair<unsigned long, int>> changes;
    platform::PosixSerialDevice device([&changes](int fd, unsigned long request, int* lines) {
        // TIOCMGET only reads the lines, so it is passed on without being recorded. Changes are
        // recorded before the real call, which keeps them in the list even when the call is
        // refused.
        if (request != TIOCMGET)
            changes.emplace_back(request, *lines);
        return platform::systemModemLineCall(fd, request, lines);
    });
    ComPort port {device};

    ASSERT_TRUE(port.COM_OPEN("COM5")) << device.lastError();
    // TIOCMBIC clears just the bits it is given. The comparison is exact, so the open must make
    // two separate calls, DTR before RTS, and no other change.
    const std::vector<std::pair<unsigned long, int>> cleared {{TIOCMBIC, TIOCM_DTR}, {TIOCMBIC, TIOCM_RTS}};
    EXPECT_EQ(changes, cleared);
    EXPECT_EQ(port.COM_OTWIERANIE(), 1);
}

TEST_F(ComPortPtyTest, bytesTravelBothWays)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));
    EXPECT_TRUE(port.sendByte(0xAC));
    EXPECT_EQ(line.receive(1), std::vector<std::uint8_t> {0xAC});

    line.send({1, 2, 3});
    // STAT is refreshed by clearError, so each try has to call it before looking at cbInQue. The
    // wait is needed because the three bytes may not be there yet when send returns.
    ASSERT_TRUE(testing::eventually([this] { return port.clearError(port.HCOMMDEV()) && port.STAT().cbInQue >= 3; },
                                    std::chrono::seconds(5)));
    // The wait accepts three or more, so this check is the one that catches surplus bytes.
    EXPECT_EQ(port.STAT().cbInQue, 3u);
    EXPECT_TRUE(port.readWaiting(port.HCOMMDEV(), 3));
    EXPECT_EQ(port.NUMBER_BYTES_READ(), 3u);
    EXPECT_EQ(port.BUFFER_I()[2], 3);
}

TEST_F(ComPortPtyTest, secondOpenFailsWhileTheFirstHoldsThePort)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));

    // Both ports share one device here, which tests the refusal inside a single process. The fork
    // below tests it between processes.
    ComPort secondHandle {device};
    EXPECT_FALSE(secondHandle.COM_OPEN("COM5"));
    EXPECT_EQ(secondHandle.COM_OTWIERANIE(), 0);
    EXPECT_NE(device.lastError().find("COM5"), std::string::npos) << device.lastError();

    // The child builds its own device and port so that its open is a fresh one. It leaves through
    // _exit, which skips the destructors and exit handlers copied from the parent, and reports 0
    // when the open was refused as it should be.
    const pid_t child = ::fork();
    if (child == 0) {
        platform::PosixSerialDevice otherDevice;
        ComPort otherProcess {otherDevice};
        ::_exit(otherProcess.COM_OPEN("COM5") ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED is checked first because a child killed by a signal has no meaningful exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process opened the port";

    port.closePort();
    // The object whose open was refused must be usable once the holder has closed, so a failed
    // open may leave nothing behind that blocks a later one.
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
    // The fixture's line still holds the master side, so the terminal lives on after this close
    // and a mark left set would still read 1 below.
    port.closePort();
    EXPECT_EQ(exclusiveMark(), 0);
}

TEST_F(ComPortPtyTest, namesThatAreNoPortOrAreMissingFailTheOpen)
{
    // Only COM5 is linked in the directory, so none of these can open. The last one differs from
    // it in case alone, which shows that names are matched case-sensitively.
    const char* names[] = {"", "COM0", "COM100", "LPT1", "COM98", "com5"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // COM5 is opened again before each name, so every failing open starts from an open port
        // and must be seen to close it. It also shows that the failure before did not leave COM5
        // held.
        ASSERT_TRUE(port.COM_OPEN("COM5"));
        EXPECT_FALSE(port.COM_OPEN(name));
        EXPECT_EQ(port.COM_OTWIERANIE(), 0);
        EXPECT_EQ(port.HCOMMDEV(), platform::kInvalidHandle);
    }
}

TEST_F(ComPortPtyTest, linkToSomethingOtherThanATerminalIsRefusedUntouched)
{
    // The file lies beside the port directory and is reached only through the link, so the name
    // COM6 looks like any other port until its target is examined.
    const std::filesystem::path victim = directory.ports().parent_path() / "notes.txt";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, directory.ports() / "COM6");

    EXPECT_FALSE(port.COM_OPEN("COM6"));
    EXPECT_EQ(port.COM_OTWIERANIE(), 0);
    std::ifstream in(victim);
    std::string content;
    // The file was written without a newline, so this one line is all of it. Truncation or bytes
    // added directly behind the text would change it.
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(ComPortPtyTest, hungUpLineFailsCleanlyAndThePortCanBeClosedAndReopened)
{
    ASSERT_TRUE(port.COM_OPEN("COM5"));
    line.hangUp();

    // The handle is still held after the hang-up, so each call below reaches the dead line and
    // must report failure itself.
    EXPECT_FALSE(port.sendByte(0x81));
    EXPECT_FALSE(device.flush(port.HCOMMDEV()));
    EXPECT_FALSE(port.clearError(port.HCOMMDEV()));
    EXPECT_FALSE(port.readWaiting(port.HCOMMDEV(), 16));
    // A failed read must set the count to 0, or a caller would take old buffer contents for new
    // bytes.
    EXPECT_EQ(port.NUMBER_BYTES_READ(), 0u);
    EXPECT_NE(device.lastError().find("Input/output error"), std::string::npos) << device.lastError();

    port.closePort();
    EXPECT_FALSE(port.COM_OPEN("COM5")) << "the link now points at a vanished device";

    // The dead line's link still occupies the name. It is removed so that the new pseudo-terminal
    // can be linked as COM5, like an adapter plugged in again.
    std::filesystem::remove(directory.ports() / "COM5");
    testing::PtyLine returned(directory, "COM5");
    EXPECT_TRUE(port.COM_OPEN("COM5")) << device.lastError();
}

} // namespace
} // namespace zelk::serial
