#include "packview/poll_cycle.h"

#include "packview/telemetry/telemetry_store.h"
#include "platform/errors.h"

#include <exception>
#include <limits>

namespace zelk::packview {
namespace {

// Moves NUMER_ZELK on by one. It cannot reach the top of its byte while the decoder refuses
// numbers above 20, but a wrap to 0 would silently restart the sweep, so it is refused too.
void nextUnitNumber(PollState& poll)
{
    if (poll.NUMER_ZELK == std::numeric_limits<std::uint8_t>::max())
        throw RangeCheckError();
    ++poll.NUMER_ZELK;
}

// Sends the step's request and reads what came back within the answer window. True when the
// read ended on a complete telegram; an error raised while reading is left in readError.
bool askUnit(PollState& poll, protocol::Command command, const PollHooks& hooks,
             std::exception_ptr& readError)
{
    poll.CNCS = requestText(poll.NUMER_ZELK, command);
    hooks.WYSLIJ_LINIE(poll.CNCS);
    hooks.sleepMs(kAnswerWindowMs);
    try {
        return hooks.READ_COMM();
    } catch (...) {
        readError = std::current_exception();
        return false;
    }
}

} // namespace

const PollStep& pollStep(std::int32_t CO_ROBIC)
{
    if (CO_ROBIC < 1 || CO_ROBIC > static_cast<std::int32_t>(kPollSteps.size()))
        throw RangeCheckError();
    return kPollSteps[static_cast<std::size_t>(CO_ROBIC - 1)];
}

std::int32_t stepAfterSweep(std::int32_t CO_ROBIC, bool toggleDown)
{
    const PollStep& step = pollStep(CO_ROBIC);
    return toggleDown ? step.nextWhenToggleDown : step.next;
}

std::string requestText(std::uint8_t NUMER_ZELK, protocol::Command command)
{
    auto text = protocol::unitRequestText(NUMER_ZELK, command);
    if (!text)
        throw RangeCheckError();
    return *text;
}

void Timer1Timer(PollState& poll, const PollHooks& hooks)
{
    const WindowHooks& window = hooks.window;
    if (window.selectorIndex() == 0)
        return;

    const PollStep& step = pollStep(poll.CO_ROBIC);
    std::exception_ptr readError;
    const auto command = stepCommand(step.CO_ROBIC);
    if (command && askUnit(poll, *command, hooks, readError)) {
        // No end-of-sweep test here: after an answer from 16 the next tick asks number 17.
        nextUnitNumber(poll);
        window.AKUALIZUJ(window.selectorIndex());
        window.pumpEvents();
        return;
    }

    nextUnitNumber(poll);
    window.AKUALIZUJ(poll.KTORY_WYBRANY);
    if (poll.NUMER_ZELK > kLastPolledUnit) {
        poll.NUMER_ZELK = kFirstPolledUnit;
        const std::uint32_t restartsBefore = poll.restarts;
        window.pumpEvents();
        // A port opened while the window handled events has restarted polling at the identity
        // step; that restart stands.
        if (poll.restarts == restartsBefore)
            poll.CO_ROBIC = stepAfterSweep(poll.CO_ROBIC, window.toggleDown());
    }
    // A refused answer has been handled like a missing one, so the sweep goes on past a module
    // that keeps sending bad answers; the error still reaches the handler's boundary.
    if (readError)
        std::rethrow_exception(readError);
}

std::vector<std::string> runTicks(PollState& poll, const PollHooks& hooks, int count)
{
    std::uint32_t sleptThisTick = 0;
    PollHooks counted = hooks;
    counted.sleepMs = [&](std::uint32_t milliseconds) {
        sleptThisTick += milliseconds;
        hooks.sleepMs(milliseconds);
    };

    std::vector<std::string> errors;
    for (int tick = 0; tick < count; ++tick) {
        sleptThisTick = 0;
        try {
            Timer1Timer(poll, counted);
        } catch (const std::exception& error) {
            errors.emplace_back(error.what());
        }
        if (sleptThisTick < kTickIntervalMs)
            hooks.sleepMs(kTickIntervalMs - sleptThisTick);
    }
    return errors;
}

} // namespace zelk::packview
