// Any bytes arriving as the answer to the address tool's identity request: the single
// enumeration either sends no assignment, or assigns exactly the identifier that stands in
// characters 11 to 14 of the received text; a non-hex identifier may end it with a conversion
// error; nothing else may happen.
#include "packaddr/address_procedures.h"
#include "tests/support/fake_serial_device.h"
#include "telegram/frame.h"

#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The telegrams the address tool wrote, in order.
std::vector<std::vector<std::uint8_t>> telegramsIn(const std::vector<std::uint8_t>& written)
{
    std::vector<std::vector<std::uint8_t>> telegrams;
    zelk::telegram::FrameAssembler assembler;
    for (std::uint8_t b : written) {
        if (assembler.take(b) != zelk::telegram::ByteKind::End)
            continue;
        const auto telegram = zelk::telegram::parseReceivedText(assembler.BUFFER_I_OK());
        require(telegram.has_value() && telegram->crcMatches);
        telegrams.push_back(telegram->bytes);
    }
    return telegrams;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace zelk;
    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    const std::vector<std::uint8_t> answer(data, data + size);
    bool answeredOnce = false;
    line.onWrite = [&](std::uint8_t b) {
        if (b == telegram::kEndByte && !answeredOnce) {
            answeredOnce = true;
            line.queue(answer);
        }
    };
    const packaddr::ToolHooks hooks {[](packaddr::LampColour) {}, [](packaddr::LampColour) {}, [] {},
                                     [](std::uint32_t) {}};
    telegram::BusLink link(device, packaddr::addressToolLinkPolicy(hooks));
    std::string result;
    packaddr::AddressProcedures procedures(
        link, hooks, packaddr::WindowSide {[] { return std::string("COM1"); },
                                    [] { return std::optional<std::string>("02"); },
                                    [&](const std::string& text) { result += text; },
                                    [&] { result.clear(); }});
    bool converted = true;
    try {
        procedures.singleEnumeration();
    } catch (const ConversionError&) {
        converted = false;
    }

    const auto telegrams = telegramsIn(line.fromProgram);
    require(!telegrams.empty() && telegrams[0] == std::vector<std::uint8_t>({0x80, 0x01}));
    if (telegrams.size() == 1)
        return 0;
    require(converted && telegrams.size() == 2 && telegrams[1].size() == 7);
    const std::optional<std::uint16_t> identifier = packaddr::identifierOf(link.BUFFER_I_OK());
    require(identifier.has_value());
    require(telegrams[1][2] == (*identifier >> 8) && telegrams[1][3] == (*identifier & 0xFF));
    require(telegrams[1][6] == 2);
    return 0;
}
