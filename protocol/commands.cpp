/*
 * Maps command bytes back to polling commands and builds request text, refusing unit numbers
 * without an address byte.
 */
#include "protocol/commands.h"

#include "telegram/hex.h"

#include <algorithm>

namespace zelk::protocol {

std::optional<Command> commandOf(std::uint8_t commandByte)
{
    const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                    [commandByte](Command c) { return code(c) == commandByte; });
    if (found == kCommands.end())
        return std::nullopt;
    return *found;
}

// A raw byte also admits kEnumerationCommand, which is no Command.
std::string requestText(std::uint8_t address, std::uint8_t commandByte)
{
    return telegram::hexByte(address) + telegram::hexByte(commandByte);
}

std::optional<std::string> unitRequestText(unsigned unit, Command command)
{
    // Unit 16 gives 0x90, hence "9004" for a measurement; unit 128 gives nothing.
    const auto address = addressOf(unit);
    if (!address)
        return std::nullopt;
    return requestText(*address, code(command));
}

} // namespace zelk::protocol
