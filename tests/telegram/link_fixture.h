#pragma once
// A bus link of either program over the in-memory device, with the window's hooks recorded as
// one event list, so that tests can read the order of lamps, pumps and pauses.

#include "platform/fake_serial_device.h"
#include "telegram/bus_link.h"

#include <string>
#include <vector>

namespace zelk::telegram {

struct RecordedLink {
    explicit RecordedLink(Program program)
        : link(device, program,
               LinkHooks {
                   [this](LampColour c) { events.push_back(c == LampColour::Red ? "tx red" : "tx white"); },
                   [this](LampColour c) { events.push_back(c == LampColour::Red ? "rx red" : "rx white"); },
                   [this] { events.push_back("pump"); },
                   [this](std::uint32_t ms) { events.push_back("sleep " + std::to_string(ms)); },
               })
    {
        link.reader.TELEGRAM = [this](const std::string& text) {
            handedOver.push_back(text);
            return false;
        };
    }

    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    std::vector<std::string> events;
    std::vector<std::string> handedOver;
    BusLink link;
};

} // namespace zelk::telegram
