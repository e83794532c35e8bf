#include "packlog/poller/poller.h"

#include "packlog/readings/time_text.h"
#include "protocol/answer_layouts.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace zelk::packlog {
namespace {

using Steady = std::chrono::steady_clock;

// One byte on the bus: ten bits at 19200 baud.
constexpr std::int64_t kByteMicroseconds = 521;
// How much sooner than last time the poller wakes for a unit whose whole answer was already
// there when it woke: the unit may answer faster than the poller has learned.
constexpr std::chrono::microseconds kLatencyProbe {250};

// The time bytes take on the wire.
Steady::duration wireTime(std::size_t bytes)
{
    return std::chrono::microseconds(kByteMicroseconds * static_cast<std::int64_t>(bytes));
}

// The time a whole answer to command takes on the wire: start byte, address, command, data, CRC
// and end byte.
Steady::duration answerWireTime(Command command)
{
    return wireTime(protocol::answerDataBytes(command) + 5);
}

} // namespace

Poller::Poller(platform::SerialDevice& device, PollerSettings settings, PollerHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), port_(device)
{
    for (int unit : settings_.units) {
        UnitRecord record;
        record.values.unit = unit;
        record.energy = EnergyIntegrator(settings_.offlineMs);
        units_.push_back(record);
    }
    latencies_.resize(units_.size());
}

void Poller::run()
{
    while (!stopping_) {
        if (!port_.isOpen()) {
            openPort();
            if (!port_.isOpen()) {
                pause(settings_.retryMs);
                // No sweeps while the port is gone, yet time goes on: units go offline.
                checkStates();
                continue;
            }
        }
        sweep();
    }
    port_.close();
    {
        std::lock_guard lock(mutex_);
        portOpen_ = false;
    }
}

void Poller::stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
}

void Poller::restore(const std::set<int>& members, const std::map<int, EnergyTotals>& energy)
{
    const TimeMs at = now();
    std::lock_guard lock(mutex_);
    for (UnitRecord& record : units_) {
        const int unit = record.values.unit;
        if (members.contains(unit))
            record.health.makeMember();
        record.told = record.health.state(at, settings_.offlineMs);
        if (const auto found = energy.find(unit); found != energy.end()) {
            record.energy.restore(found->second);
            record.values.energy_charged_j = found->second.charged_j;
            record.values.energy_discharged_j = found->second.discharged_j;
        }
    }
}

BankSnapshot Poller::snapshot() const
{
    const TimeMs at = now();
    std::lock_guard lock(mutex_);
    BankSnapshot bank;
    bank.taken = at;
    bank.port_open = portOpen_;
    bank.last_sweep_seconds = lastSweepSeconds_;
    bank.sweeps = sweeps_;
    bank.units.reserve(units_.size());
    for (const UnitRecord& record : units_) {
        UnitSnapshot unit = record.values;
        unit.state = record.health.state(at, settings_.offlineMs);
        unit.last_seen = record.health.lastSeen();
        bank.units.push_back(std::move(unit));
    }
    return bank;
}

bool Poller::sweep()
{
    const auto started = Steady::now();
    const auto spent = [&] { sweepTime_ += Steady::now() - started; };
    // A port lost in the middle of a sweep does not start it again at the first unit: under
    // frequent losses the units at the end would hardly ever be asked. The unit being asked when
    // the port went has had its turn, so one whose requests upset the line cannot hold up the rest.
    for (; nextUnit_ < units_.size(); ++nextUnit_) {
        const bool askIdentity = units_[nextUnit_].health.askIdentityFirst();
        for (Command command : unitCommands(sweeps_, askIdentity, settings_.schedule)) {
            if (stopping_) {
                spent();
                return true;
            }
            const Outcome outcome = ask(nextUnit_, command);
            if (outcome == Outcome::PortLost) {
                spent();
                ++nextUnit_;
                return false;
            }
            if (command == Command::Measurement && outcome != Outcome::Answered)
                missSweep(nextUnit_);
            // A unit that does not even say who it is is not there: asking it for more would
            // only add time-outs to the sweep.
            if (command == Command::Identity && outcome == Outcome::Silent)
                break;
        }
    }
    spent();
    endSweep();
    return true;
}

void Poller::endSweep()
{
    nextUnit_ = 0;
    {
        std::lock_guard lock(mutex_);
        for (UnitRecord& record : units_)
            record.health.endSweep();
        lastSweepSeconds_ = std::chrono::duration<double>(std::exchange(sweepTime_, {})).count();
        ++sweeps_;
    }
    checkStates();
    if (hooks_.sweepDone)
        hooks_.sweepDone(snapshot());
}

void Poller::missSweep(std::size_t index)
{
    {
        std::lock_guard lock(mutex_);
        units_[index].health.missSweep();
    }
    checkStates();
}

void Poller::checkStates()
{
    struct Change {
        int unit;
        UnitState from;
        UnitState to;
        std::string line;
    };
    const TimeMs at = now();
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        for (UnitRecord& record : units_) {
            const UnitState state = record.health.state(at, settings_.offlineMs);
            if (state == record.told)
                continue;
            changes.push_back({record.values.unit, record.told, state, stateLine(record, record.told, state)});
            record.told = state;
        }
    }
    for (const Change& change : changes) {
        if (!change.line.empty())
            sayLine(change.line);
        if (hooks_.stateChanged)
            hooks_.stateChanged(change.unit, change.from, change.to, at);
    }
}

std::string Poller::stateLine(const UnitRecord& record, UnitState from, UnitState to) const
{
    const std::string unit = "unit " + std::to_string(record.values.unit);
    // A unit that was merely stale is not news when it answers again.
    if (to == UnitState::Online && from != UnitState::Stale)
        return unit + " online"
             + (record.values.identity ? ", battery " + record.values.identity->battery_id : std::string());
    if (to != UnitState::Offline)
        return {};
    const std::uint32_t ms = settings_.offlineMs;
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    const std::string reason = portOpen_ ? std::string("the last request for one: ") + requestResultName(record.lastMeasurement)
                                         : "port " + settings_.portName + " unusable";
    return unit + " offline: no good measurement answer for " + span + " (" + reason + ")";
}

Steady::duration Poller::restOfAnswer(Command command) const
{
    const std::string& text = assembler_.BUFFER_I_OK();
    if (!frameOwner_ || !frameOwner_->awaited)
        return Steady::duration::zero();
    // The text holds two digits a byte. Sleeping until the last byte is due costs at most a
    // timer's lateness, where waiting for the last bytes would wake for each of them; bytes
    // still missing then are slept for again.
    return std::max(answerWireTime(command) - wireTime(text.size() / 2), Steady::duration::zero());
}

void Poller::learnLatency(std::size_t index, Command command, Steady::time_point sent, bool wholeAtFirstWake)
{
    std::optional<Steady::duration>& latency = latencies_[index];
    if (latency && wholeAtFirstWake) {
        latency = std::max(*latency - kLatencyProbe, Steady::duration::zero());
        return;
    }
    latency = std::max(Steady::now() - sent - answerWireTime(command), Steady::duration::zero());
}

Poller::Outcome Poller::ask(std::size_t index, Command command)
{
    // What came after the last request's wait (a repeated answer, a late one) is heard, not
    // thrown away: dropping the head of a frame still arriving would leave its tail to be taken
    // for a damaged answer to this request.
    received_.clear();
    if (!port_.receive(0, received_)) {
        losePort(port_.error());
        return Outcome::PortLost;
    }
    takeStrayBytes(received_);
    latest_ = SentRequest {index, Request {units_[index].values.unit, command}};
    if (!port_.send(telegram::frameOf(requestText(latest_->request)))) {
        losePort(port_.error());
        return Outcome::PortLost;
    }
    std::optional<RequestResult> refused;
    const auto sent = Steady::now();
    const auto deadline = sent + std::chrono::milliseconds(settings_.timeoutMs);
    // A unit that has answered before answers after about the same delay: sleeping until its
    // whole answer should be in takes it with one wake-up instead of one for its first byte and
    // one for its rest. What is there when that sleep ends is read even if the time-out has
    // passed meanwhile.
    const bool sleptFirst = latencies_[index].has_value();
    if (sleptFirst)
        std::this_thread::sleep_until(std::min(deadline, sent + *latencies_[index] + answerWireTime(command)));
    bool firstWake = true;
    for (auto left = deadline - Steady::now(); firstWake || left > Steady::duration::zero();
         left = deadline - Steady::now()) {
        // Once an answer has begun, its rest takes a known time to come: sleeping through it
        // takes the whole rest in one read, where waiting for input would wake for every byte.
        const auto rest = std::min(left, restOfAnswer(command));
        if (rest > Steady::duration::zero()) {
            std::this_thread::sleep_for(rest);
            left = deadline - Steady::now();
        }
        const bool justSlept = rest > Steady::duration::zero() || (firstWake && sleptFirst);
        const auto waitMs = justSlept ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
        received_.clear();
        if (!port_.receive(static_cast<std::uint32_t>(std::max<std::int64_t>(waitMs, 0)), received_)) {
            losePort(port_.error());
            return Outcome::PortLost;
        }
        for (std::size_t at = 0; at < received_.size(); ++at) {
            std::vector<std::uint8_t> telegram;
            std::optional<RequestResult> heard = takeByte(received_[at], telegram);
            if (heard == RequestResult::Answered) {
                if (acceptAnswer(index, command, std::move(telegram), now())) {
                    latest_->awaited = false;
                    count(index, RequestResult::Answered);
                    noteMeasurementResult(index, command, RequestResult::Answered);
                    learnLatency(index, command, sent, firstWake);
                    // A repeat of this answer may follow in the same read.
                    takeStrayBytes(std::span(received_).subspan(at + 1));
                    return Outcome::Answered;
                }
                heard = RequestResult::Mismatch;
                count(index, *heard);
            }
            // A bad frame may be a stray one ahead of the real answer, so the wait goes on.
            if (heard)
                refused = heard;
        }
        firstWake = false;
    }
    latest_->awaited = false;
    // No good answer in time: the unit may have slowed down, so its next answer is waited for
    // from its first byte and its delay learned again.
    latencies_[index].reset();
    // An answer cut off before its end byte is a damaged answer, not silence. Its tail, should
    // it still come, is not counted again.
    if (frameOwner_ && frameOwner_->awaited) {
        frameOwner_.reset();
        unowned_ = true;
        count(index, RequestResult::CrcError);
        refused = RequestResult::CrcError;
    }
    if (!refused)
        count(index, RequestResult::Timeout);
    noteMeasurementResult(index, command, refused.value_or(RequestResult::Timeout));
    return refused ? Outcome::Failed : Outcome::Silent;
}

std::optional<RequestResult> Poller::takeByte(std::uint8_t byte, std::vector<std::uint8_t>& telegram)
{
    const telegram::ByteKind kind = assembler_.take(byte);
    if (kind == telegram::ByteKind::Start) {
        frameOwner_ = latest_;
        unowned_ = !latest_;
    }
    if (kind != telegram::ByteKind::End)
        return std::nullopt;
    const std::string text = assembler_.takeText();
    const std::optional<SentRequest> owner = std::exchange(frameOwner_, std::nullopt);
    if (!owner) {
        // No start byte since the last frame ended: a damaged frame, unless its head was already
        // judged or came before anything was asked.
        if (std::exchange(unowned_, false) || !latest_ || !latest_->awaited)
            return std::nullopt;
        count(latest_->index, RequestResult::CrcError);
        return RequestResult::CrcError;
    }
    std::vector<std::uint8_t> bytes;
    const FrameVerdict verdict = judgeFrame(text, owner->request, bytes);
    if (verdict == FrameVerdict::Echo)
        return std::nullopt;
    if (verdict == FrameVerdict::Answer && owner->awaited) {
        telegram = std::move(bytes);
        return RequestResult::Answered;
    }
    // Damaged, another unit's, or a repeat of an answer already taken: counted against the
    // request it followed.
    const RequestResult result = verdict == FrameVerdict::CrcError ? RequestResult::CrcError : RequestResult::Mismatch;
    count(owner->index, result);
    return owner->awaited ? std::optional(result) : std::nullopt;
}

void Poller::takeStrayBytes(std::span<const std::uint8_t> bytes)
{
    std::vector<std::uint8_t> unused;
    for (std::uint8_t byte : bytes)
        takeByte(byte, unused);
}

void Poller::resetLine()
{
    assembler_ = {};
    latest_.reset();
    frameOwner_.reset();
    unowned_ = true;
}

void Poller::noteMeasurementResult(std::size_t index, Command command, RequestResult result)
{
    if (command != Command::Measurement)
        return;
    std::lock_guard lock(mutex_);
    units_[index].lastMeasurement = result;
}

bool Poller::acceptAnswer(std::size_t index, Command command, std::vector<std::uint8_t> telegram, TimeMs at)
{
    auto answer = decodedAnswer(at, units_[index].values.unit, command, std::move(telegram));
    if (!answer)
        return false;
    {
        std::lock_guard lock(mutex_);
        UnitRecord& record = units_[index];
        keepValues(record.values, answer->values);
        // Only a measurement answer makes a unit fresh: a module that still says who it is but
        // no longer measures must not show frozen values as current.
        if (const auto* measurement = std::get_if<Measurement>(&answer->values)) {
            record.health.measured(at);
            record.energy.add(at, measurement->voltage_v, measurement->current_a);
            record.values.energy_charged_j = record.energy.totals().charged_j;
            record.values.energy_discharged_j = record.energy.totals().discharged_j;
        }
    }
    if (command == Command::Measurement)
        checkStates();
    if (hooks_.answer)
        hooks_.answer(*answer);
    return true;
}

void Poller::count(std::size_t index, RequestResult result)
{
    std::lock_guard lock(mutex_);
    ++units_[index].values.requests[static_cast<std::size_t>(result)];
}

void Poller::sayLine(const std::string& line) const
{
    if (hooks_.message)
        hooks_.message(line);
}

void Poller::openPort()
{
    if (!port_.open(settings_.portName)) {
        losePort(port_.error());
        return;
    }
    resetLine();
    {
        std::lock_guard lock(mutex_);
        portOpen_ = true;
    }
    if (!portProblem_.empty())
        sayLine("port " + settings_.portName + " is back: polling again");
    portProblem_.clear();
}

void Poller::losePort(const std::string& reason)
{
    port_.close();
    {
        std::lock_guard lock(mutex_);
        portOpen_ = false;
        for (UnitRecord& record : units_)
            record.health.portLost();
    }
    if (portProblem_.empty())
        sayLine("port " + settings_.portName + " unusable (" + reason + "): no unit can answer, trying again every "
             + std::to_string(settings_.retryMs) + " ms");
    portProblem_ = reason.empty() ? "unusable" : reason;
    checkStates();
}

void Poller::pause(std::uint32_t milliseconds)
{
    std::unique_lock lock(stopMutex_);
    stopped_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_.load(); });
}

TimeMs Poller::now() const
{
    if (hooks_.clock)
        return hooks_.clock();
    return nowMs();
}

} // namespace zelk::packlog
