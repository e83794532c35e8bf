/*
 * Brings stop requests and the stop action together in whichever order they come, and sends a
 * reload request to its action or on to stop().
 */
#include "platform/stop_signals.h"

namespace zelk::platform {

void StopSignals::onStop(std::function<void(const std::string& signalName)> action)
{
    std::unique_lock lock(mutex_);
    action_ = std::move(action);
    if (signalled_) {
        const std::string name = *signalled_;
        // Released first, so that a new request need not wait for the action.
        lock.unlock();
        action_(name);
    }
}

void StopSignals::stop(const std::string& signalName)
{
    std::unique_lock lock(mutex_);
    signalled_ = signalName;
    if (action_) {
        lock.unlock();
        action_(signalName);
    }
}

void StopSignals::onReload(std::function<void()> action)
{
    std::lock_guard lock(reloadMutex_);
    reload_ = std::move(action);
}

void StopSignals::reloadOrStop(const std::string& signalName)
{
    std::unique_lock reloading(reloadMutex_);
    if (reload_) {
        // Runs with reloadMutex_ held, so the action must not call onReload().
        reload_();
        return;
    }
    reloading.unlock();
    stop(signalName);
}

} // namespace zelk::platform
