/*
 * Binds the store, the poll state and the bus link together with closures that hold references, so
 * telegrams, port openings and poll ticks all work on the same objects.
 */
#include "packview/monitor_link.h"

#include "packview/telemetry/telegram_decoder.h"

#include <utility>

namespace zelk::packview {

void monitorResetStep(TelemetryStore& store, PollState& poll,
                      const std::function<void(std::int32_t NUMER)>& AKUALIZUJ)
{
    store.reset();
    AKUALIZUJ(kFirstPolledUnit);
    poll.NUMER_ZELK = kFirstPolledUnit;
    poll.CO_ROBIC = 1;
    // Timer1Timer compares this count around pumpEvents; unchanged, it would take the reset step 1
    // for a finished sweep and move on to step 2.
    ++poll.restarts;
}

telegram::LinkPolicy monitorLinkPolicy()
{
    telegram::LinkPolicy policy;
    policy.readResult = telegram::ReadResultRule::EndsOnEndByte;
    policy.keepTextAfterHandOver = false;
    return policy;
}

telegram::BusLink monitorLink(platform::SerialDevice& device, TelemetryStore& store, PollState& poll,
                              std::function<void(std::int32_t NUMER)> AKUALIZUJ)
{
    return telegram::BusLink(
        device, monitorLinkPolicy(),
        [&store, &poll](const std::string& DANE) { TELEGRAM(DANE, poll, store); },
        [&store, &poll, AKUALIZUJ = std::move(AKUALIZUJ)] { monitorResetStep(store, poll, AKUALIZUJ); });
}

PollHooks pollHooksOver(telegram::BusLink& link, platform::SleepMs sleepMs, WindowHooks window)
{
    PollHooks hooks;
    // The hooks keep a reference to link, so link must outlive them.
    hooks.WYSLIJ_LINIE = [&link](const std::string& LINIA) { link.WYSLIJ_LINIE(LINIA); };
    hooks.sleepMs = std::move(sleepMs);
    // The handle is fetched at each read, so a reopened port needs no new hooks.
    hooks.READ_COMM = [&link] { return link.READ_COMM(link.port().HCOMMDEV(), telegram::kReadLimit); };
    hooks.window = std::move(window);
    return hooks;
}

} // namespace zelk::packview
