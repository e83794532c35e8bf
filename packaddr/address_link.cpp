/*
 * Turns the tool's hooks into link callbacks, each with its own copy of the hooks, so the policy
 * never refers back to the caller's ToolHooks.
 */
#include "packaddr/address_link.h"

namespace zelk::packaddr {

telegram::LinkPolicy addressToolLinkPolicy(const ToolHooks& hooks)
{
    // Every lamp change is followed by an event pump, so the window shows it at once.
    const auto lamp = [hooks](std::function<void(LampColour)> ToolHooks::*which, LampColour colour) {
        return [hooks, which, colour] {
            (hooks.*which)(colour);
            hooks.pumpEvents();
        };
    };
    telegram::LinkPolicy policy;
    policy.readResult = telegram::ReadResultRule::AnyFrameMark;
    policy.keepTextAfterHandOver = true;
    policy.beforeFrameSent = lamp(&ToolHooks::setTxLamp, LampColour::Red);
    // Red stays lit 35 ms past the send, then white holds for 15 ms, so each frame costs at least
    // 50 ms.
    policy.afterFrameSent = [hooks, txOff = lamp(&ToolHooks::setTxLamp, LampColour::White)] {
        hooks.sleepMs(kPauseBeforeTxLampOffMs);
        txOff();
        hooks.sleepMs(kPauseAfterTxLampOffMs);
    };
    policy.atFrameStart = [hooks, rxOn = lamp(&ToolHooks::setRxLamp, LampColour::Red)] {
        // Lit before the pause; the other way round, the wait would pass with the lamp still
        // white.
        rxOn();
        hooks.sleepMs(kStartBytePauseMs);
    };
    policy.afterRead = lamp(&ToolHooks::setRxLamp, LampColour::White);
    return policy;
}

} // namespace zelk::packaddr
