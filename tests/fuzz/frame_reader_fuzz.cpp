// Bytes arriving at the monitor in any split over several reads, decoded under any poll step and
// any unit number: the reader and the decoder may raise their run-time errors, nothing else, and
// never touch memory outside the store and the texts.
//
// Input: byte 0 picks the poll step (0 to 8, beyond both ends of 1 to 7), byte 1 the unit
// number (any 0 to 255), byte 2 how many reads the rest is split into; the bytes after that say
// where each split falls, and the remainder is what arrives on the line.
#include "packview/monitor_link.h"
#include "platform/errors.h"
#include "tests/support/fake_serial_device.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zelk;
    if (size < 3)
        return 0;
    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    packview::TelemetryStore store;
    packview::PollState poll;
    telegram::BusLink link = packview::monitorLink(device, store, poll, [](std::int32_t) {});
    if (!link.COM_OPEN("COM1"))
        std::abort();
    poll.CO_ROBIC = data[0] % 9;
    poll.NUMER_ZELK = data[1];

    std::size_t reads = 1 + data[2] % 8;
    std::size_t at = 3;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 1; i < reads && at < size; ++i)
        lengths.push_back(data[at++]);
    std::size_t next = at;
    lengths.push_back(size - at);
    for (std::size_t length : lengths) {
        const std::size_t end = std::min(size, next + length);
        line.queue({data + next, data + end});
        next = end;
        try {
            link.READ_COMM(link.port().HCOMMDEV(), telegram::kReadLimit);
        } catch (const RunTimeError&) {
            // The window reports these and polling goes on.
        }
    }
    return 0;
}
