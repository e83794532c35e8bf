// Not a test: the other end of a line for the flood and noise soak (scripts/soak-flood.sh).
//
//   soak_line write --device PATH --what requests|noise --seconds N
//       Opens PATH (the simulator's line) raw and writes as fast as it takes them either the
//       monitor's requests to units 1 to 16 or noise, for N seconds; whatever comes back is read
//       and thrown away. Prints the bytes written and read.
//   soak_line serve --port COMn --seconds N
//       Plays a line that carries only noise: a pseudo-terminal linked under the port name, on
//       which noise without any frame mark arrives at 19200 baud (1920 bytes a second) for N
//       seconds. What the program
//       writes is read and thrown away.
//
// Noise is bytes that are never frame marks, so nothing ever starts a fresh frame. Written into
// the simulator, an end byte follows every 3000 of them, so that it also hands over texts far
// longer than any telegram; on the served line there is no frame mark at all, the case where a
// receiver that keeps everything until an end byte grows the most.
//
// Exit status 0 after the time is up, 1 when the line fails, 2 for bad arguments.

#include "packsim/port_link.h"
#include "packsim/pseudo_terminal.h"
#include "telegram/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kNoiseRun = 3000;
constexpr double kBytesPerSecond = 1920.0; // 19200 baud, ten bits a byte

struct Arguments {
    std::string mode;
    std::string device;
    std::string what = "requests";
    std::string port;
    double seconds = 30.0;
};

bool readArguments(int argc, char* argv[], Arguments& arguments)
{
    if (argc < 2)
        return false;
    arguments.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--device")
            arguments.device = value;
        else if (name == "--what")
            arguments.what = value;
        else if (name == "--port")
            arguments.port = value;
        else if (name == "--seconds")
            arguments.seconds = std::stod(value);
        else
            return false;
    }
    if (arguments.mode == "write")
        return !arguments.device.empty() && (arguments.what == "requests" || arguments.what == "noise");
    return arguments.mode == "serve" && !arguments.port.empty();
}

// One round of what the monitor asks units 1 to 16, back to back.
Bytes requestRound()
{
    static constexpr const char* kCommands[] = {"01", "04", "21", "22", "03", "20"};
    Bytes round;
    char text[8];
    for (int unit = 1; unit <= 16; ++unit) {
        for (const char* command : kCommands) {
            std::snprintf(text, sizeof text, "%02X%s", 0x80 + unit, command);
            const Bytes frame = zelk::telegram::frameOf(text);
            round.insert(round.end(), frame.begin(), frame.end());
        }
    }
    return round;
}

// Noise as described at the top, count bytes long, continuing the run counted in sinceEnd; with
// an end byte after every run of endEvery bytes, or none when endEvery is 0.
Bytes noise(std::size_t count, std::mt19937& random, std::size_t& sinceEnd, std::size_t endEvery)
{
    Bytes bytes;
    bytes.reserve(count);
    while (bytes.size() < count) {
        if (endEvery > 0 && ++sinceEnd > endEvery) {
            bytes.push_back(zelk::telegram::kEndByte);
            sinceEnd = 0;
            continue;
        }
        std::uint8_t b = 0;
        do {
            b = static_cast<std::uint8_t>(random());
        } while (b == zelk::telegram::kStartByte || b == zelk::telegram::kEndByte
                 || b == zelk::telegram::kEscapeByte);
        bytes.push_back(b);
    }
    return bytes;
}

// Reads and forgets whatever waits on fd; false when the line failed.
bool drain(int fd, std::uint64_t& read)
{
    std::uint8_t sink[4096];
    while (true) {
        const ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) {
            read += static_cast<std::uint64_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Writes as much of bytes from offset as fd takes now; false when the line failed.
bool writeSome(int fd, const Bytes& bytes, std::size_t& offset, std::uint64_t& written)
{
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n > 0) {
        offset += static_cast<std::size_t>(n);
        written += static_cast<std::uint64_t>(n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

int writeFlood(const Arguments& arguments)
{
    const int fd = ::open(arguments.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "soak_line: cannot open %s: %s\n", arguments.device.c_str(), std::strerror(errno));
        return 1;
    }
    termios raw {};
    if (::tcgetattr(fd, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    std::mt19937 random(7);
    std::size_t sinceEnd = 0;
    const bool requests = arguments.what == "requests";
    const Bytes round = requests ? requestRound() : Bytes {};
    Bytes pending = requests ? round : noise(65536, random, sinceEnd, kNoiseRun);
    std::size_t offset = 0;
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(arguments.seconds);
    while (Clock::now() < end) {
        pollfd wait {fd, POLLIN | POLLOUT, 0};
        ::poll(&wait, 1, 100);
        if (!drain(fd, read) || !writeSome(fd, pending, offset, written)) {
            std::fprintf(stderr, "soak_line: %s failed: %s\n", arguments.device.c_str(), std::strerror(errno));
            ::close(fd);
            return 1;
        }
        if (offset == pending.size()) {
            offset = 0;
            if (!requests)
                pending = noise(65536, random, sinceEnd, kNoiseRun);
        }
    }
    ::close(fd);
    std::printf("soak_line: %s for %.0f s: %llu bytes written, %llu read\n", arguments.what.c_str(),
                arguments.seconds, static_cast<unsigned long long>(written), static_cast<unsigned long long>(read));
    return 0;
}

int serveNoise(const Arguments& arguments)
{
    zelk::packsim::PseudoTerminal line;
    zelk::packsim::PortLink link(arguments.port, line.devicePath());
    std::printf("soak_line: noise at 19200 baud on %s -> %s for %.0f s\n", arguments.port.c_str(),
                line.devicePath().c_str(), arguments.seconds);
    std::fflush(stdout);
    std::mt19937 random(11);
    std::size_t sinceEnd = 0;
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(arguments.seconds);
    while (Clock::now() < end) {
        ::usleep(10000);
        // The bytes the line rate allows up to now; a late wake-up sends the missed ones at once.
        const double due = std::chrono::duration<double>(Clock::now() - start).count() * kBytesPerSecond;
        if (static_cast<double>(written) < due) {
            const Bytes bytes = noise(static_cast<std::size_t>(due) - written, random, sinceEnd, 0);
            std::size_t offset = 0;
            // Bytes the program's side has no room for are lost, as on a real line.
            writeSome(line.master(), bytes, offset, written);
            written += bytes.size() - offset;
        }
        drain(line.master(), read);
        line.takeCloseNotices();
    }
    std::printf("soak_line: %llu noise bytes sent, %llu bytes of the program's read\n",
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(read));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    Arguments arguments;
    try {
        if (!readArguments(argc, argv, arguments)) {
            std::fprintf(stderr, "usage: soak_line write --device PATH --what requests|noise --seconds N\n"
                                 "       soak_line serve --port COMn --seconds N\n");
            return 2;
        }
        return arguments.mode == "write" ? writeFlood(arguments) : serveNoise(arguments);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak_line: %s\n", error.what());
        return 1;
    }
}
