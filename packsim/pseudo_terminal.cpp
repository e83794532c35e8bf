#include "packsim/pseudo_terminal.h"

#include "packsim/errors.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::packsim {

// The simulator keeps a descriptor of the far end open for as long as the line lives. Without
// it the master reports a hang-up (and every read fails) whenever no program has the port open,
// which would leave nothing to wait on but a timer.
//
// The programs open their port with TIOCEXCL. The mark belongs to the terminal, not to the
// program's descriptor, and a pseudo-terminal lives on while its master is open, so after the
// program closes, the mark would keep everyone but root out of the port, that program's own next
// open included. A killed program cannot take its mark back, so the simulator does it: it
// watches the far end's device for closes and clears the mark through its own descriptor.
PseudoTerminal::PseudoTerminal()
{
    termios raw {};
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&raw, B19200);
    ::cfsetospeed(&raw, B19200);
    if (::openpty(&master_, &farEnd_, nullptr, &raw, nullptr) != 0)
        throw SimulatorError(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    const char* name = ::ttyname(farEnd_);
    devicePath_ = name != nullptr ? name : "";
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(farEnd_, F_SETFD, FD_CLOEXEC);
    if (devicePath_.empty()) {
        const int error = errno;
        ::close(master_);
        ::close(farEnd_);
        throw SimulatorError(std::string("cannot name the pseudo-terminal: ") + std::strerror(error));
    }
    closeNotices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (closeNotices_ >= 0
        && ::inotify_add_watch(closeNotices_, devicePath_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(closeNotices_);
        closeNotices_ = -1;
    }
}

PseudoTerminal::~PseudoTerminal()
{
    if (closeNotices_ >= 0)
        ::close(closeNotices_);
    ::close(farEnd_);
    ::close(master_);
}

void PseudoTerminal::takeCloseNotices()
{
    alignas(inotify_event) char events[4096];
    bool closed = false;
    while (closeNotices_ >= 0 && ::read(closeNotices_, events, sizeof events) > 0)
        closed = true;
    if (closed)
        ::ioctl(farEnd_, TIOCNXCL);
}

} // namespace zelk::packsim
