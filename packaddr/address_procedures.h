#pragma once
// What the address tool's buttons and timer do on the bus, without a window: number the one
// module that answers, search every battery identifier and number each module found, and send
// the wake-up request. The window comes in as a few hooks; the lamps, event pumps and pauses are
// the same ones the address tool's link policy was built over.

#include "packaddr/address_link.h"
#include "platform/errors.h"
#include "telegram/bus_link.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::packaddr {

// The identity request, sent to unit number 0.
std::string identityRequest();
// "8080" + HH + "00" + "FF00" + NN: asks whether any module's identifier has the high byte HH.
std::string enumerationProbe(std::uint8_t HH, std::uint8_t NN);
// "8080" + HH + LL + "FFFF" + NN: gives unit number NN to the module with identifier HH LL.
std::string numberAssignment(std::uint8_t HH, std::uint8_t LL, std::uint8_t NN);
// "No.: <unit> ---> bat_id: <identifier>" and CR LF, both numbers in decimal.
std::string resultLine(unsigned unitNumber, unsigned batteryId);
// What ends the result text of either enumeration.
inline constexpr std::string_view kDoneText = "\r\nDONE!!!";

// The battery identifier in a received identity text (characters 11 to 14, high byte first);
// nothing when the text is too short to hold it, ConversionError when those characters are not
// hexadecimal digits.
std::optional<std::uint16_t> identifierOf(std::string_view BUFFER_I_OK);

// Raised when the number list's field was edited so that no entry is selected.
class NoUnitNumberSelected : public RunTimeError {
public:
    NoUnitNumberSelected();
};

// The unit number of the number list's selected entry text, read as a decimal number;
// NoUnitNumberSelected for no entry, ConversionError for a text that is not a number of 0-255.
std::uint8_t unitNumberOf(const std::optional<std::string>& selectedEntry);

// The window's side of the procedures.
struct WindowSide {
    std::function<std::string()> selectedPortName;
    // The text of the number list's selected entry; nothing when the field was edited by hand.
    std::function<std::optional<std::string>()> selectedUnitEntry;
    std::function<void(const std::string&)> appendResult;
    std::function<void()> clearResult;
};

// How a procedure ended.
enum class Exchange {
    Ran,           // it went through its steps on the bus
    Refused,       // another exchange was running: nothing was sent
    PortNotOpened, // the selected port did not open: nothing was sent
};

// The three procedures. Only one of them talks on the bus at a time: a procedure started while
// another runs (from an event pump inside it) returns at once and sends nothing, so telegrams of
// two exchanges never interleave. Errors (ConversionError, NoUnitNumberSelected) leave the
// procedure at once; nothing more is sent and the guard is released.
class AddressProcedures {
public:
    AddressProcedures(telegram::BusLink& link, ToolHooks hooks, WindowSide window);

    // Single enumeration.
    Exchange singleEnumeration();
    // Automatic enumeration over all 65,536 identifiers.
    Exchange automaticEnumeration();
    // One wake-up tick: the identity request and four reads. A port that opened but could not
    // be flushed still takes the request.
    Exchange wakeUpTick();

    // True while one of the procedures runs.
    bool exchangeRunning() const { return running_; }

private:
    class ExchangeGuard;

    bool openSelectedPort();
    bool answered();
    void pumpEvents() { hooks_.pumpEvents(); }
    void sleepMs(std::uint32_t ms) { hooks_.sleepMs(ms); }

    telegram::BusLink& link_;
    ToolHooks hooks_;
    WindowSide window_;
    bool running_ = false;
};

} // namespace zelk::packaddr
