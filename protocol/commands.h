#pragma once
// The requests on the battery bus: who is asked (the address byte) and for what (the command
// byte). A request telegram is exactly these two bytes; the frame writer adds the rest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::protocol {

// The six requests the monitor and packlog poll with, by their command byte.
enum class Command : std::uint8_t {
    Identity = 0x01,
    Measurement = 0x04,
    CellVoltages = 0x21,
    EventCounters = 0x22,
    ChargeStatistics = 0x03,
    TemperatureSensors = 0x20,
};

// Every polling command, in the order of their command bytes' first use by the monitor.
inline constexpr std::array<Command, 6> kCommands {
    Command::Identity,      Command::Measurement,      Command::CellVoltages,
    Command::EventCounters, Command::ChargeStatistics, Command::TemperatureSensors,
};

// The address tool's enumeration probe and number assignment; no module is polled with it.
inline constexpr std::uint8_t kEnumerationCommand = 0x80;

// The address byte of unit number n is this bit plus n; unit 0 (modules not yet numbered, and
// every request of the address tool) is the bit alone.
inline constexpr std::uint8_t kAddressBit = 0x80;
// The highest unit number that still has an address byte (0x80 + 127 = 0xFF).
inline constexpr std::uint8_t kHighestAddressableUnit = 0xFF - kAddressBit;

// The unit numbers a bank's modules are polled under.
inline constexpr std::uint8_t kFirstPolledUnit = 1;
inline constexpr std::uint8_t kLastPolledUnit = 16;

// The command byte of command.
constexpr std::uint8_t code(Command command)
{
    return static_cast<std::uint8_t>(command);
}

// The polling command whose byte is commandByte, or nothing for any other byte.
std::optional<Command> commandOf(std::uint8_t commandByte);

// The address byte of unit number unit; nothing above kHighestAddressableUnit.
constexpr std::optional<std::uint8_t> addressOf(unsigned unit)
{
    if (unit > kHighestAddressableUnit)
        return std::nullopt;
    return static_cast<std::uint8_t>(kAddressBit + unit);
}

// The request telegram: address byte, then command byte.
constexpr std::array<std::uint8_t, 2> requestTelegram(std::uint8_t address, Command command)
{
    return {address, code(command)};
}

// The request's text as the frame writer takes it: the address byte and the command byte as
// upper-case digit pairs ("8104" asks unit 1 for a measurement).
std::string requestText(std::uint8_t address, std::uint8_t commandByte);

// The text of command's request to unit number unit; nothing when the unit has no address byte.
std::optional<std::string> unitRequestText(unsigned unit, Command command);

} // namespace zelk::protocol
