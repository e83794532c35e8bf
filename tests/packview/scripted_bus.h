#pragma once
// The monitor's core on the in-memory serial device, with a scripted bus of modules on the far
// end and a virtual clock: every pause the poll cycle makes moves the clock on, and answers that
// have become due by then are waiting on the line. A detailed sequence of several hundred ticks
// thus runs in milliseconds.

#include "packview/monitor_link.h"
#include "packview/poll_cycle.h"
#include "tests/support/fake_serial_device.h"
#include "tests/packview/telemetry/store_expectations.h"
#include "telegram/bus_link.h"
#include "telegram/frame.h"
#include "telegram/hex.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zelk::packview::testing {

using Bytes = std::vector<std::uint8_t>;

// A battery module on the scripted bus.
struct Module {
    std::uint32_t latencyMs = 20; // from the request's end byte until the whole answer waits
    std::size_t maxWords = std::numeric_limits<std::size_t>::max(); // answers cut to this many words
    std::function<void(Bytes&)> mangle;                              // a fault applied on the wire
};

// The data words a module sends for a command. Each answer carries the unit number in a word the
// tests look at, so they can tell which module's answer landed where.
inline std::vector<std::uint16_t> wordsOf(std::uint8_t unit, std::uint8_t commandCode)
{
    const auto u = static_cast<std::uint16_t>(unit);
    switch (commandCode) {
    case 0x01: return {0x0021, static_cast<std::uint16_t>(1000 + u), 3, 17, 680};
    case 0x04: return {u, 0, 0, 0x00FA, 0x012C, 0x0101, 0x0064, 0x00FE, 0x2710, 0x1388, 0x0032, 0x0078, 0};
    case 0x21: return std::vector<std::uint16_t>(7, static_cast<std::uint16_t>(3300 + u));
    case 0x22: return std::vector<std::uint16_t>(15, u);
    case 0x03: return std::vector<std::uint16_t>(4, u);
    case 0x20: return std::vector<std::uint16_t>(7, static_cast<std::uint16_t>(250 + u));
    default: return {};
    }
}

// The request texts of one sweep of commandCode over numbers first to last.
inline std::vector<std::string> sweep(const std::string& commandCode, int first = 1, int last = 16)
{
    std::vector<std::string> texts;
    for (int n = first; n <= last; ++n)
        texts.push_back(telegram::hexByte(static_cast<std::uint8_t>(0x80 + n)) + commandCode);
    return texts;
}

inline std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class ScriptedBus {
public:
    // What the display was asked to show, with the poll state and toggle at that moment.
    struct Refresh {
        std::int32_t NUMER;
        std::int32_t CO_ROBIC;
        bool toggleDown;
    };

    ScriptedBus()
    {
        line.onWrite = [this](std::uint8_t b) { heardFromProgram(b); };
        hooks = pollHooksOver(link, [this](std::uint32_t ms) { advanceClock(ms); },
                              WindowHooks {
                                  [this](std::int32_t n) { AKUALIZUJ(n); },
                                  [this] { return selector; },
                                  [this] { return toggle; },
                                  [this] {
                                      ++pumps;
                                      if (duringPump)
                                          duringPump();
                                  },
                              });
    }

    void addUnits(int first, int last, Module module = {})
    {
        for (int unit = first; unit <= last; ++unit)
            modules[static_cast<std::uint8_t>(unit)] = module;
    }

    // What the window's selector handler does with the port: open on the way from OFF, close on
    // the way back.
    void turnSelectorTo(std::int32_t index)
    {
        selector = index;
        poll.KTORY_WYBRANY = index;
        AKUALIZUJ(index);
        if (index > 0 && link.port().COM_OTWIERANIE() == 0)
            link.COM_OPEN("COM1");
        if (index == 0 && link.port().COM_OTWIERANIE() == 1)
            link.port().closePort();
    }

    // Runs count ticks 500 ms apart; the messages of the errors they raised.
    std::vector<std::string> tick(int count = 1) { return runTicks(poll, hooks, count); }

    platform::FakeSerialDevice device;
    platform::FakeSerialDevice::Line& line = device.addPort("COM1");
    TelemetryStore store;
    PollState poll;
    telegram::BusLink link = monitorLink(device, store, poll, [this](std::int32_t n) { AKUALIZUJ(n); });
    PollHooks hooks;

    std::map<std::uint8_t, Module> modules; // by unit number
    std::uint64_t nowMs = 0;
    std::vector<std::string> requests; // the telegram of every request frame heard, e.g. "8104"
    std::vector<Refresh> refreshes;
    int reportsWritten = 0;
    int pumps = 0;
    std::function<void()> duringPump; // what the window handles while the tick lets it
    std::int32_t selector = 0;
    bool toggle = false;

private:
    // The display's part that matters here: in the silent step with the toggle down it writes
    // the report and releases the toggle.
    void AKUALIZUJ(std::int32_t n)
    {
        refreshes.push_back({n, poll.CO_ROBIC, toggle});
        if (toggle && poll.CO_ROBIC == 7) {
            ++reportsWritten;
            toggle = false;
        }
    }

    void heardFromProgram(std::uint8_t b)
    {
        if (request_.take(b) != telegram::ByteKind::End)
            return;
        const auto telegram = telegram::parseReceivedText(request_.BUFFER_I_OK());
        if (!telegram || !telegram->crcMatches || telegram->bytes.size() != 2) {
            requests.push_back("bad frame " + request_.BUFFER_I_OK());
            return;
        }
        requests.push_back(telegram::toHexText(telegram->bytes));
        answer(telegram->bytes[0], telegram->bytes[1]);
    }

    void answer(std::uint8_t address, std::uint8_t commandCode)
    {
        const auto unit = static_cast<std::uint8_t>(address - 0x80);
        const auto found = modules.find(unit);
        if (found == modules.end())
            return;
        const Module& module = found->second;
        std::vector<std::uint16_t> words = wordsOf(unit, commandCode);
        if (words.size() > module.maxWords)
            words.resize(module.maxWords);
        Bytes frame = telegram::frameOf(telegram::hexByte(address) + telegram::hexByte(commandCode)
                                        + wordsText(words));
        if (module.mangle)
            module.mangle(frame);
        pending_.emplace(nowMs + module.latencyMs, std::move(frame));
    }

    void advanceClock(std::uint32_t ms)
    {
        nowMs += ms;
        while (!pending_.empty() && pending_.begin()->first <= nowMs) {
            line.queue(pending_.begin()->second);
            pending_.erase(pending_.begin());
        }
    }

    telegram::FrameAssembler request_;
    std::multimap<std::uint64_t, Bytes> pending_; // answers by the time they are whole on the line
};

} // namespace zelk::packview::testing
