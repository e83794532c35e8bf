#pragma once
// A bus link over the in-memory device under one of two policies: the last byte decides a read
// and every handed-over text is emptied, or any frame mark counts and the text is kept. Every
// hook of the policy is recorded in one event list, so that tests can read where each one runs.

#include "platform/errors.h"
#include "tests/support/fake_serial_device.h"
#include "telegram/bus_link.h"

#include <string>
#include <vector>

namespace zelk::telegram {

struct PolicyChoice {
    ReadResultRule readResult;
    bool keepTextAfterHandOver;
};

inline constexpr PolicyChoice kEndByteDecides {ReadResultRule::EndsOnEndByte, false};
inline constexpr PolicyChoice kAnyMarkKeepsText {ReadResultRule::AnyFrameMark, true};

struct RecordedLink {
    explicit RecordedLink(PolicyChoice choice)
        : link(device, recordingPolicy(choice), [this](const std::string& text) {
              handedOver.push_back(text);
              if (handedOver.size() == throwOnHandOver)
                  throw RangeCheckError();
          })
    {
    }

    LinkPolicy recordingPolicy(PolicyChoice choice)
    {
        LinkPolicy policy;
        policy.readResult = choice.readResult;
        policy.keepTextAfterHandOver = choice.keepTextAfterHandOver;
        policy.beforeFrameSent = [this] { events.push_back("before frame"); };
        policy.afterFrameSent = [this] { events.push_back("after frame"); };
        policy.atFrameStart = [this] { events.push_back("frame start"); };
        policy.afterRead = [this] { events.push_back("after read"); };
        return policy;
    }

    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    std::vector<std::string> events;
    std::vector<std::string> handedOver;
    std::size_t throwOnHandOver = 0; // the hand-over (counted from 1) that raises RangeCheckError
    BusLink link;
};

} // namespace zelk::telegram
