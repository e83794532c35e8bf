/*
 * Gives tests real terminal pairs and the private folder through which the program finds them. The
 * folder object comes first, since a line places its symlink in ports(); opening that name reaches
 * the slave, while the test holds the master. Bytes then pass through send() and receive() until
 * hangUp() or the destructor closes the master. Failures during set-up throw, but the destructors
 * ignore file errors.
 */
#include "tests/support/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zelk::testing {

PrivatePortDirectory::PrivatePortDirectory()
{
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/zelk-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    root_ = pattern;
    ports_ = root_ / "zelk" / "ports";
    std::filesystem::create_directories(ports_);
    // create_directories leaves the mode to the umask; owner_all sets exactly 0700.
    std::filesystem::permissions(root_ / "zelk", std::filesystem::perms::owner_all);
    std::filesystem::permissions(ports_, std::filesystem::perms::owner_all);
    // Copied before setenv, which may invalidate getenv's pointer. The flag keeps an unset
    // variable apart from an empty one, so the destructor can restore either.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
        hadRuntimeDir_ = true;
        savedRuntimeDir_ = old;
    }
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
}

PrivatePortDirectory::~PrivatePortDirectory()
{
    if (hadRuntimeDir_)
        ::setenv("XDG_RUNTIME_DIR", savedRuntimeDir_.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

namespace {

// A fresh terminal's settings with every kind of flow control and a slow, odd framing on top.
void cook(int slave)
{
    termios tio {};
    if (::tcgetattr(slave, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcgetattr");
    tio.c_iflag |= ICRNL | IXON | IXOFF | INPCK;
    tio.c_oflag |= OPOST | ONLCR;
    tio.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    tio.c_cflag |= CRTSCTS | CSTOPB;
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(slave, TCSANOW, &tio) != 0)
        throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

} // namespace

PtyLine::PtyLine(const PrivatePortDirectory& directory, const std::string& portName, LineStart start)
{
    int slave = -1;
    termios raw {};
    ::cfmakeraw(&raw);
    if (::openpty(&master_, &slave, nullptr, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    if (start == LineStart::cooked)
        cook(slave);
    // Must come before the close: ttyname needs an open descriptor.
    devicePath_ = ::ttyname(slave);
    // The far end keeps no slave descriptor of its own: the program's open is the only one.
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    link_ = directory.ports() / portName;
    std::filesystem::create_symlink(devicePath_, link_);
}

PtyLine::~PtyLine()
{
    hangUp();
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
}

void PtyLine::send(const std::vector<std::uint8_t>& bytes)
{
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("short write to the pseudo-terminal");
}

std::vector<std::uint8_t> PtyLine::receive(std::size_t minBytes, int timeoutMs)
{
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads first and looks at the clock afterwards, so waiting bytes are returned even with a
    // timeout of 0. Once a read brings nothing, the call ends if minBytes is met; otherwise poll
    // waits for the time left.
    while (true) {
        std::uint8_t chunk[4096];
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (bytes.size() >= minBytes || left.count() <= 0)
            return bytes;
        pollfd wait {master_, POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(left.count()));
    }
}

void PtyLine::hangUp()
{
    // The -1 makes a second call harmless: the destructor calls this again after a test's own
    // hangUp(), when the old number may belong to another file.
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

std::vector<int> takePseudoTerminalsUntil(const std::string& devicePath)
{
    std::vector<int> masters;
    for (int tries = 0; tries < 32; ++tries) {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            break;
        // Each master stays open to keep its number taken, so the next openpty gets another one.
        masters.push_back(master);
        const std::string path = ::ttyname(slave);
        ::close(slave);
        if (path == devicePath)
            break;
    }
    return masters;
}

} // namespace zelk::testing
