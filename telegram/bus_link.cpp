#include "telegram/bus_link.h"

#include <utility>

namespace zelk::telegram {

BusLink::BusLink(platform::SerialDevice& device, Program program, LinkHooks linkHooks)
    : hooks(std::move(linkHooks)),
      port(device),
      writer(port, program, hooks),
      reader(port, program, hooks)
{
    port.handleObtained = [this] { reader.assembler.BUFFER_I_OK.clear(); };
}

} // namespace zelk::telegram
