#include "packaddr/address_procedures.h"

#include "protocol/commands.h"
#include "telegram/hex.h"

#include <charconv>
#include <utility>

namespace zelk::packaddr {
namespace {

using telegram::hexByte;

// Pauses of the single enumeration, long enough for a module to answer before the read.
constexpr std::uint32_t kIdentityAnswerWaitMs = 75;
constexpr std::uint32_t kAssignmentAnswerWaitMs = 40;
constexpr std::uint32_t kAfterResultLineWaitMs = 40;
// Pause of the wake-up tick after each later read that met a frame mark.
constexpr std::uint32_t kWakeUpReadPauseMs = 50;
constexpr int kWakeUpReads = 4;

constexpr int kByteValues = 256;
// Characters 11 to 14 of the received text hold the identifier: "AC", four telegram bytes, then
// the identifier's high and low byte.
constexpr std::size_t kIdentifierHighAt = 10;
constexpr std::size_t kIdentifierLowAt = 12;
constexpr std::size_t kIdentifierEnd = 14;

// "8080": the enumeration command to unit number 0, where every module listens.
std::string enumerationHeader()
{
    return protocol::requestText(protocol::kAddressBit, protocol::kEnumerationCommand);
}

} // namespace

std::string identityRequest()
{
    return *protocol::unitRequestText(0, protocol::Command::Identity);
}

std::string enumerationProbe(std::uint8_t HH, std::uint8_t NN)
{
    return enumerationHeader() + hexByte(HH) + "00" + "FF00" + hexByte(NN);
}

std::string numberAssignment(std::uint8_t HH, std::uint8_t LL, std::uint8_t NN)
{
    return enumerationHeader() + hexByte(HH) + hexByte(LL) + "FFFF" + hexByte(NN);
}

std::string resultLine(unsigned unitNumber, unsigned batteryId)
{
    return "No.: " + std::to_string(unitNumber) + " ---> bat_id: " + std::to_string(batteryId) + "\r\n";
}

std::optional<std::uint16_t> identifierOf(std::string_view BUFFER_I_OK)
{
    // Only part of an answer may have arrived by the read; what is not there is no answer.
    if (BUFFER_I_OK.size() < kIdentifierEnd)
        return std::nullopt;
    const std::uint8_t HH = telegram::parseHexPair(BUFFER_I_OK.substr(kIdentifierHighAt, 2));
    const std::uint8_t LL = telegram::parseHexPair(BUFFER_I_OK.substr(kIdentifierLowAt, 2));
    return static_cast<std::uint16_t>(HH * 256 + LL);
}

NoUnitNumberSelected::NoUnitNumberSelected()
    : RunTimeError("No unit number is selected: choose one of 01 to 16 from the list")
{
}

std::uint8_t unitNumberOf(const std::optional<std::string>& selectedEntry)
{
    if (!selectedEntry)
        throw NoUnitNumberSelected();
    const std::string& text = *selectedEntry;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 255)
        throw ConversionError(text);
    return static_cast<std::uint8_t>(value);
}

// Marks the procedures busy for one exchange, also when it ends with an error.
class AddressProcedures::ExchangeGuard {
public:
    explicit ExchangeGuard(bool& running) : running_(running) { running_ = true; }
    ~ExchangeGuard() { running_ = false; }
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;

private:
    bool& running_;
};

AddressProcedures::AddressProcedures(telegram::BusLink& link, ToolHooks hooks, WindowSide window)
    : link_(link), hooks_(std::move(hooks)), window_(std::move(window))
{
}

bool AddressProcedures::openSelectedPort()
{
    return link_.COM_OPEN(window_.selectedPortName());
}

bool AddressProcedures::answered()
{
    return link_.READ_COMM(link_.port().HCOMMDEV(), telegram::kReadLimit);
}

Exchange AddressProcedures::singleEnumeration()
{
    if (running_)
        return Exchange::Refused;
    ExchangeGuard guard(running_);

    window_.clearResult();
    if (!openSelectedPort())
        return Exchange::PortNotOpened;

    link_.WYSLIJ_LINIE(identityRequest());
    pumpEvents();
    sleepMs(kIdentityAnswerWaitMs);

    const std::optional<std::uint16_t> identifier = answered() ? identifierOf(link_.BUFFER_I_OK()) : std::nullopt;
    if (identifier) {
        const auto HH = static_cast<std::uint8_t>(*identifier >> 8);
        const auto LL = static_cast<std::uint8_t>(*identifier & 0xFF);
        const std::uint8_t NN = unitNumberOf(window_.selectedUnitEntry());

        link_.WYSLIJ_LINIE(numberAssignment(HH, LL, NN));
        pumpEvents();
        sleepMs(kAssignmentAnswerWaitMs);
        pumpEvents();
        sleepMs(kAssignmentAnswerWaitMs);

        if (answered()) {
            // The line names the number the list shows now, as the user sees it.
            window_.appendResult(resultLine(unitNumberOf(window_.selectedUnitEntry()), *identifier));
            pumpEvents();
            sleepMs(kAfterResultLineWaitMs);
        }
    }
    window_.appendResult(std::string(kDoneText));
    return Exchange::Ran;
}

Exchange AddressProcedures::automaticEnumeration()
{
    if (running_)
        return Exchange::Refused;
    ExchangeGuard guard(running_);

    if (!openSelectedPort())
        return Exchange::PortNotOpened;
    std::uint8_t NN = 1;
    window_.clearResult();

    for (int HH = 0; HH < kByteValues; ++HH) {
        link_.WYSLIJ_LINIE(enumerationProbe(static_cast<std::uint8_t>(HH), NN));
        pumpEvents();
        if (!answered())
            continue;
        // Every low byte is tried, so all modules sharing this high byte are numbered.
        for (int LL = 0; LL < kByteValues; ++LL) {
            const std::uint8_t given = NN;
            link_.WYSLIJ_LINIE(numberAssignment(static_cast<std::uint8_t>(HH), static_cast<std::uint8_t>(LL), given));
            pumpEvents();
            if (answered()) {
                ++NN;
                window_.appendResult(resultLine(given, static_cast<unsigned>(HH * 256 + LL)));
                pumpEvents();
            }
        }
    }

    window_.appendResult(std::string(kDoneText));
    hooks_.setTxLamp(LampColour::White);
    pumpEvents();
    return Exchange::Ran;
}

Exchange AddressProcedures::wakeUpTick()
{
    if (running_)
        return Exchange::Refused;
    ExchangeGuard guard(running_);

    window_.clearResult();
    const bool opened = openSelectedPort();
    // A port that opened but could not be flushed still takes the request.
    if (!opened && link_.port().COM_OTWIERANIE() != 1)
        return Exchange::PortNotOpened;

    link_.WYSLIJ_LINIE(identityRequest());
    for (int read = 1; read <= kWakeUpReads; ++read) {
        if (answered() && read > 1)
            sleepMs(kWakeUpReadPauseMs);
    }
    pumpEvents();
    return Exchange::Ran;
}

} // namespace zelk::packaddr
