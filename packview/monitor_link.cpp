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
}

void attachMonitor(telegram::BusLink& link, TelemetryStore& store, PollState& poll,
                   std::function<void(std::int32_t NUMER)> AKUALIZUJ)
{
    link.reader.TELEGRAM = [&store, &poll](const std::string& DANE) {
        return TELEGRAM(DANE, poll, store);
    };
    link.port.resetStep = [&store, &poll, AKUALIZUJ = std::move(AKUALIZUJ)] {
        monitorResetStep(store, poll, AKUALIZUJ);
    };
}

PollHooks pollHooksOver(telegram::BusLink& link, platform::SleepMs sleepMs, WindowHooks window)
{
    PollHooks hooks;
    hooks.WYSLIJ_LINIE = [&link](const std::string& LINIA) { link.WYSLIJ_LINIE(LINIA); };
    hooks.sleepMs = std::move(sleepMs);
    hooks.READ_COMM = [&link] { return link.READ_COMM(link.port.HCOMMDEV, telegram::kReadLimit); };
    hooks.window = std::move(window);
    return hooks;
}

} // namespace zelk::packview
