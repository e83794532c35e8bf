/*
 * Serves a simulated bus on a thread of its own behind a pseudo terminal. Bytes read from the line
 * are assembled into request texts, bus_ works out the answer, and the answer bytes queue in
 * outgoing_ with absolute due times until they are written. Calls from other threads either lock
 * mutex_ and touch the shared state, or post a command and wait until the serving thread has run
 * it. line_, link_, outgoing_, assembler_ and restoreAt_ have no lock: they belong to the serving
 * thread, and start() and stop() touch them just while it does not run.
 */
#include "packsim/simulated_bus.h"

#include "packsim/port_link.h"
#include "packsim/pseudo_terminal.h"
#include "telegram/hex.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zelk::packsim {
namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

Clock::duration after(double milliseconds)
{
    return std::chrono::duration_cast<Clock::duration>(Milliseconds(milliseconds));
}

// A telegram text or a byte list as hexadecimal pairs with blanks between them.
std::string pairsSpaced(std::string_view text)
{
    std::string spaced;
    // An odd length is fine, since substr() stops at the end: "ABC" becomes "AB C".
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (i > 0)
            spaced += ' ';
        spaced += text.substr(i, 2);
    }
    return spaced;
}

// The bytes that went on the wire as hexadecimal pairs with blanks between them.
std::string hexSpaced(const std::vector<TimedByte>& wire)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(wire.size());
    for (const TimedByte& b : wire)
        bytes.push_back(b.value);
    return pairsSpaced(telegram::toHexText(bytes));
}

std::string verdict(const SeenRequest& request)
{
    // handleRequest() leaves bytes empty when the text does not parse, which is told apart here
    // from a frame whose CRC is wrong.
    if (request.bytes.empty() && !request.crcOk)
        return "not a frame";
    return request.crcOk ? "CRC ok" : "bad CRC";
}

} // namespace

// bus_ and echo_ are initialised from options_, not from the moved-from parameter, so options_
// must stay declared ahead of both in the class.
SimulatedBus::SimulatedBus(BusOptions options)
    : options_(std::move(options)), started_(Clock::now()), bus_(options_.settings), echo_(options_.echo)
{
}

SimulatedBus::~SimulatedBus()
{
    // An exception that left a destructor would end the whole program.
    try {
        stop();
    } catch (...) {
        // Nothing can be reported from here; the link is removed by PortLink's destructor.
    }
}

void SimulatedBus::start()
{
    // Tests the thread, not running_: running_ is already false once the stop command has run,
    // while the old thread may still wait to be joined.
    if (thread_.joinable())
        throw std::logic_error("the simulated bus is already running");
    started_ = Clock::now();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw SimulatorError(std::string("cannot make a wake-up event: ") + std::strerror(errno));
    try {
        // The first line is opened on the caller's thread, so that a failure reaches the caller of
        // start() as an exception instead of ending up in the log.
        openLine();
    } catch (...) {
        ::close(wakeFd_);
        wakeFd_ = -1;
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists, so that a command posted right after start() is accepted.
        running_ = true;
        commands_.clear();
    }
    thread_ = std::thread([this] { serve(); });
}

void SimulatedBus::stop()
{
    if (!thread_.joinable())
        return;
    // Returns once the serving thread has taken the command. Only after the join may the members
    // below be reset without a lock and wakeFd_ be closed, because the thread polls both until
    // then.
    post(Command::Stop);
    thread_.join();
    line_.reset();
    link_.reset();
    outgoing_.clear();
    restoreAt_.reset();
    ::close(wakeFd_);
    wakeFd_ = -1;
    {
        std::lock_guard lock(mutex_);
        // linkPath_ keeps its value, so linkPath() still names the link after a stop, while
        // devicePath() becomes empty.
        hungUp_ = false;
        devicePath_.clear();
    }
    log("stopped; " + options_.portName + " is unlinked");
}

bool SimulatedBus::running() const
{
    std::lock_guard lock(mutex_);
    return running_;
}

// The returned index is the module's position; no method here removes modules, so it stays usable
// for module() and updateModule().
std::size_t SimulatedBus::addModule(const Module& module)
{
    std::lock_guard lock(mutex_);
    bus_.modules.push_back(module);
    return bus_.modules.size() - 1;
}

std::size_t SimulatedBus::moduleCount() const
{
    std::lock_guard lock(mutex_);
    return bus_.modules.size();
}

Module SimulatedBus::module(std::size_t index) const
{
    std::lock_guard lock(mutex_);
    return bus_.modules.at(index);
}

// change runs with mutex_ held: it must not call back into this bus, and answers to requests wait
// until it returns. An index out of range throws std::out_of_range before change is called.
void SimulatedBus::updateModule(std::size_t index, const std::function<void(Module&)>& change)
{
    std::lock_guard lock(mutex_);
    change(bus_.modules.at(index));
}

void SimulatedBus::setBusFaults(std::vector<FaultRule> faults)
{
    std::lock_guard lock(mutex_);
    bus_.faults = std::move(faults);
}

// Answers already queued keep their times; the new latency counts from the next request.
void SimulatedBus::setLatencyMs(double latencyMs)
{
    std::lock_guard lock(mutex_);
    bus_.settings.latencyMs = latencyMs;
}

void SimulatedBus::setEcho(bool echo)
{
    std::lock_guard lock(mutex_);
    echo_ = echo;
}

std::string SimulatedBus::bankTruth() const
{
    std::lock_guard lock(mutex_);
    return bankTruthJson(bus_.settings.bank, bus_.bankState, bus_.modules);
}

// Holds at most the newest kKeptRequests, so it can be shorter than requestCount(), which also
// counts those that were pushed out.
std::vector<SeenRequest> SimulatedBus::requests() const
{
    std::lock_guard lock(mutex_);
    return {seen_.begin(), seen_.end()};
}

std::size_t SimulatedBus::requestCount() const
{
    std::lock_guard lock(mutex_);
    return seenCount_;
}

void SimulatedBus::clearRequests()
{
    std::lock_guard lock(mutex_);
    seen_.clear();
    seen_.shrink_to_fit();
    seenCount_ = 0;
}

// count is a total since construction or the last clearRequests(), not a number of further
// requests: after requestCount() gave 5, waiting for two more takes 7. A total already reached
// returns true at once, a timeout false.
bool SimulatedBus::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seenCount_ >= count; });
}

void SimulatedBus::hangUp()
{
    post(Command::HangUp);
}

void SimulatedBus::restore()
{
    post(Command::Restore);
}

bool SimulatedBus::hungUp() const
{
    std::lock_guard lock(mutex_);
    return hungUp_;
}

std::string SimulatedBus::devicePath() const
{
    std::lock_guard lock(mutex_);
    return devicePath_;
}

std::filesystem::path SimulatedBus::linkPath() const
{
    std::lock_guard lock(mutex_);
    return linkPath_;
}

// Blocks until the serving thread has run the command, so it must not be called on that thread,
// for example from the log callback: it would wait for itself.
void SimulatedBus::post(Command command)
{
    std::unique_lock lock(mutex_);
    if (!running_)
        throw std::logic_error("the simulated bus is not running");
    commands_.push_back(command);
    // Commands run in the order posted and each adds one to commandsDone_. With 3 posted and 3
    // done, this one gets ticket 4 and waits until commandsDone_ reaches 4.
    const std::uint64_t ticket = ++commandsPosted_;
    wake();
    changed_.wait(lock, [&] { return commandsDone_ >= ticket; });
    // Taking the error out of commandError_ keeps the next command from reporting it again.
    if (commandError_)
        std::rethrow_exception(std::exchange(commandError_, nullptr));
}

// Wake-ups not yet read add up in the event's counter and end one wait together, which is enough
// because runCommands() takes the whole queue.
void SimulatedBus::wake() const
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

bool SimulatedBus::runCommands()
{
    std::deque<Command> todo;
    {
        std::lock_guard lock(mutex_);
        // The queue is emptied under the lock but run without it, since openLine() and closeLine()
        // lock mutex_ themselves.
        todo.swap(commands_);
    }
    bool keepServing = true;
    for (Command command : todo) {
        std::exception_ptr error;
        try {
            // Hanging up a closed line or restoring an open one changes nothing, yet still counts
            // as done, so the caller does not wait forever.
            if (command == Command::HangUp && line_)
                closeLine();
            else if (command == Command::Restore && !line_)
                openLine();
            // A hang-up or restore by command cancels a scheduled return, so a line closed by
            // hangUp() stays down until restore(). When openLine() throws, this is skipped and the
            // schedule stays.
            if (command != Command::Stop)
                restoreAt_.reset();
            else
                keepServing = false;
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Count, error and running_ change under one lock, so when the post() of a stop
            // returns, running() is already false.
            ++commandsDone_;
            commandError_ = error;
            if (!keepServing)
                running_ = false;
        }
        changed_.notify_all();
    }
    return keepServing;
}

void SimulatedBus::openLine()
{
    // Built in a local first: if the link cannot be made or moved, line_ stays empty and the bus
    // still counts as hung up. link_ outlives a hang-up and is just pointed to the new device.
    auto line = std::make_unique<PseudoTerminal>();
    if (link_)
        link_->pointTo(line->devicePath());
    else
        link_ = std::make_unique<PortLink>(options_.portName, line->devicePath());
    line_ = std::move(line);
    // Half a request from the previous line must not run into the first one on the new line.
    assembler_ = {};
    {
        std::lock_guard lock(mutex_);
        devicePath_ = line_->devicePath();
        linkPath_ = link_->path();
        hungUp_ = false;
    }
    log("line up: " + options_.portName + " -> " + line_->devicePath());
}

void SimulatedBus::closeLine()
{
    if (!link_->lineClosed())
        log("cannot mark " + options_.portName + " closed in its lock file");
    // Copied before the reset, because the path goes away with the terminal. devicePath_ is left
    // alone, so devicePath() names the closed device until the next openLine().
    const std::string device = line_->devicePath();
    line_.reset();
    outgoing_.clear();
    assembler_ = {};
    {
        std::lock_guard lock(mutex_);
        hungUp_ = true;
    }
    log("line hung up: " + options_.portName + " still links to the closed " + device);
}

// Waits for whichever comes first: a request byte, a command, a close of the program's end, the
// deadline of the next answer byte or the moment a hung-up line returns. Deadlines are absolute,
// so a late wake-up makes the next bytes leave together instead of delaying all that follow.
void SimulatedBus::serve()
{
    // Wake-ups as close to the deadline as the kernel allows: a byte lasts only half a millisecond.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    while (runCommands()) {
        // poll skips a negative descriptor, so a hung-up line needs no special case. The zero
        // revents matter too: after EINTR the checks below read them as they were set here.
        pollfd waits[3] {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (line_) {
            waits[1].fd = line_->master();
            waits[2].fd = line_->closeNotices();
        }
        std::optional<Clock::time_point> next;
        if (!outgoing_.empty())
            next = outgoing_.front().at;
        if (restoreAt_ && (!next || *restoreAt_ < *next))
            next = restoreAt_;
        timespec timeout {};
        if (next) {
            // An overdue deadline becomes zero, since ppoll refuses a negative timeout. 1.5 s left
            // splits into 1 s and 500000000 ns. With no deadline the null timeout sleeps until a
            // descriptor has news.
            const auto left = std::max(Clock::duration::zero(), *next - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        if (::ppoll(waits, 3, next ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) {
            log(std::string("waiting failed: ") + std::strerror(errno));
            ::usleep(10000);
            continue;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            // Reading sets the event's counter back to zero; left unread, it would end every
            // following wait at once.
            [[maybe_unused]] const ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
        }
        if (line_ && (waits[2].revents & POLLIN) != 0)
            line_->takeCloseNotices();
        // Hang-up and error also lead to a read, because readRequests() finds the failure there
        // and replaces the line.
        if (line_ && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            readRequests();
        sendDueBytes();
        if (restoreAt_ && Clock::now() >= *restoreAt_) {
            // Cleared before the attempt: a moment left in the past would give a zero timeout and
            // retry without pause. After a failure the line stays down until restore().
            restoreAt_.reset();
            try {
                openLine();
            } catch (const std::exception& error) {
                log(std::string("cannot bring the line back: ") + error.what());
            }
        }
    }
}

void SimulatedBus::readRequests()
{
    // A few chunks a round: a program that writes without pause must not hold up the answer
    // bytes that fall due meanwhile; the rest waits for the next round, which comes at once.
    constexpr int kChunksPerRound = 8;
    std::uint8_t chunk[512];
    // At most 8 times 512, so 4096 bytes a round. line_ is tested again here and in the inner loop
    // because a request can hang the line up; the rest of its chunk is then dropped.
    for (int round = 0; line_ && round < kChunksPerRound; ++round) {
        const ssize_t n = ::read(line_->master(), chunk, sizeof chunk);
        if (n > 0) {
            // One time for the whole chunk; answer delays and a scheduled return count from it,
            // not from the end of the handling.
            const Clock::time_point now = Clock::now();
            bool echo = false;
            {
                std::lock_guard lock(mutex_);
                echo = echo_;
            }
            // The echo leaves before the request is handled, so it precedes every answer.
            if (echo)
                echoBack(chunk, static_cast<std::size_t>(n));
            for (ssize_t i = 0; i < n && line_; ++i) {
                if (assembler_.take(chunk[i]) == telegram::ByteKind::End) {
                    const std::string text = assembler_.takeText();
                    handleRequest(text, now);
                } else if (assembler_.BUFFER_I_OK().size() > kLongestRequestText) {
                    log("dropped " + std::to_string(assembler_.BUFFER_I_OK().size())
                        + " characters without an end byte: noise, not a request");
                    assembler_ = {};
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        // The simulator holds the far end open, so this happens only when something hung the
        // line up behind its back. A fresh line keeps the name usable and the loop from spinning.
        log(std::string("the line failed (") + (n == 0 ? "closed" : std::strerror(errno))
            + "); opening a fresh one");
        closeLine();
        try {
            openLine();
        } catch (const std::exception& error) {
            log(std::string("cannot bring the line back: ") + error.what());
        }
        return;
    }
}

void SimulatedBus::handleRequest(const std::string& text, Clock::time_point now)
{
    SeenRequest seen;
    seen.text = text;
    seen.time = now;
    if (auto received = telegram::parseReceivedText(text)) {
        seen.bytes = std::move(received->bytes);
        seen.crcOk = received->crcMatches;
    }
    Response response;
    bool dropped = false;
    {
        // Answer and record share one lock, so whoever waitForRequests() wakes sees the modules as
        // this request left them, and updateModule() falls wholly before or after it.
        std::lock_guard lock(mutex_);
        response = bus_.respond(seen);
        // A flooded line cannot carry every answer. The newest gives way, as a module busy
        // talking on a half-duplex bus would not answer either; answers already queued go out
        // whole. One answer alone always goes, however long.
        dropped = !response.wire.empty() && !outgoing_.empty()
                  && outgoing_.size() + response.wire.size() > kMostPendingBytes;
        // A dropped answer is recorded as none, though bus_.respond() has already run and what it
        // changed stays.
        seen.answers = dropped ? 0 : response.answers;
        if (seen_.size() == kKeptRequests)
            seen_.pop_front();
        seen_.push_back(seen);
        ++seenCount_;
    }
    changed_.notify_all();

    // Logged after the lock is released, so the callback may call methods such as moduleCount().
    log("request " + pairsSpaced(text) + ": " + verdict(seen));
    for (const std::string& note : response.notes)
        log("  " + note);
    // A hang-up wins over the answer: this response's bytes are not queued, and closeLine()
    // discards those still waiting. Without a positive restoreAfterMs the line stays down until
    // restore().
    if (response.hangUp) {
        closeLine();
        if (response.restoreAfterMs > 0.0)
            restoreAt_ = now + after(response.restoreAfterMs);
        return;
    }
    if (dropped) {
        log("  answer dropped: " + std::to_string(outgoing_.size()) + " bytes still wait for the line");
        return;
    }
    if (response.wire.empty())
        return;

    const Clock::duration byteTime = after(kByteMs);
    std::optional<Clock::time_point> lineFree;
    if (!outgoing_.empty())
        lineFree = outgoing_.back().at + byteTime;
    // Bytes keep their planned time unless the line is still busy. With 0.5 ms a byte and the last
    // queued byte at 10 ms, bytes planned for 9 and 9.5 ms move to 10.5 and 11 ms, while one
    // planned for 20 ms stays. This keeps outgoing_ in time order, which serve() and
    // sendDueBytes() rely on when they look just at its front.
    for (const TimedByte& b : response.wire) {
        Clock::time_point at = now + after(b.atMs);
        if (lineFree && at < *lineFree)
            at = *lineFree;
        outgoing_.push_back({at, b.value});
        lineFree = at + byteTime;
    }
    char head[64];
    // The time shown is the one bus_ planned; waiting behind an earlier answer is not included.
    std::snprintf(head, sizeof head, "answer in %.1f ms, %zu bytes: ", response.wire.front().atMs,
                  response.wire.size());
    log(head + hexSpaced(response.wire));
}

void SimulatedBus::echoBack(const std::uint8_t* bytes, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(line_->master(), bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A full buffer is not waited for, as that would hold up the answers: if 10 of 16 bytes
        // fit, the other 6 count as lost.
        if (n <= 0) {
            bytesLost_ += count - done;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Called every round of serve(), due bytes or not. Bytes that fell due during a late wake-up leave
// together.
void SimulatedBus::sendDueBytes()
{
    if (!line_) {
        outgoing_.clear();
        return;
    }
    const Clock::time_point now = Clock::now();
    while (!outgoing_.empty() && outgoing_.front().at <= now) {
        const std::uint8_t value = outgoing_.front().value;
        outgoing_.pop_front();
        ssize_t n = 0;
        do {
            n = ::write(line_->master(), &value, 1);
        } while (n < 0 && errno == EINTR);
        // A byte that does not fit is given up, not retried, so those behind it keep their times.
        if (n != 1)
            ++bytesLost_;
    }
    // Reported once the queue is empty, so a burst of losses gives one log line instead of one per
    // byte.
    if (outgoing_.empty() && bytesLost_ > 0) {
        log(std::to_string(bytesLost_) + " answer or echo bytes lost: the line's buffer is full (nobody reads the port)");
        bytesLost_ = 0;
    }
}

// Runs on the serving thread, but on the caller's thread for the lines that start() and stop()
// write. The stamp is seconds since the last start().
void SimulatedBus::log(const std::string& line) const
{
    if (!options_.log)
        return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f  ",
                  std::chrono::duration<double>(Clock::now() - started_).count());
    options_.log(stamp + line);
}

} // namespace zelk::packsim
