/*
 * Wires the frame writer and reader to one port and one policy.
 */
#include "telegram/bus_link.h"

#include <utility>

namespace zelk::telegram {

// The hook captures this before reader_ exists; that holds because only open() runs it.
BusLink::BusLink(platform::SerialDevice& device, LinkPolicy policy, TelegramHandler TELEGRAM,
                 std::function<void()> resetStep)
    : policy_(std::move(policy)),
      port_(device, serial::OpenHooks {std::move(resetStep), [this] { reader_.dropText(); }}),
      writer_(port_, policy_),
      reader_(port_, policy_, std::move(TELEGRAM))
{
}

} // namespace zelk::telegram
