#pragma once
// Modules with fixed, known values, and reading answers the way the monitor does: by position.

#include "packsim/answers.h"
#include "packsim/module.h"
#include "telegram/frame.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::packsim {

using Bytes = std::vector<std::uint8_t>;

// A module whose values never move, so that every answer word is known in advance.
inline Module fixedModule(std::uint16_t identifier, std::uint8_t unit)
{
    Module module;
    module.identifier = identifier;
    module.unit = unit;
    module.load.live = false;
    Telemetry& t = module.telemetry;
    t.cellMillivolts = {3701, 3702, 3703, 3704, 3705, 3706, 3707}; // 25.928 V
    t.current = -12.3;
    t.cellNtc = {-5.0, -5.5};
    t.pcbNtc = {-0.1, -0.3};
    t.maxCapacity = 100.0;
    t.capacity = 50.0;
    t.statusFlags = 0x0013;
    t.warningFlags = 0x0210;
    t.errorFlags = 0x8001;
    t.waterDetectorLevel = 7;
    for (std::size_t i = 0; i < t.eventCounters.size(); ++i)
        t.eventCounters[i] = static_cast<std::uint16_t>(i + 1);
    t.startedChargeCycles = 120;
    t.completedChargeCycles = 118;
    t.averageDepthOfDischarge = 42;
    module.identity = {33, 3, 17, 680};
    return module;
}

// Data word k of a received telegram text: the four characters from position 4k + 7 (counted
// from 1), read as hexadecimal. Nothing when the text is too short.
inline std::optional<std::uint16_t> wordAt(const std::string& text, std::size_t k)
{
    const std::size_t at = 4 * k + 6;
    if (text.size() < at + 4)
        return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(text.substr(at, 4), nullptr, 16));
}

// The telegram texts in a byte stream, as the frame reader would hand them over.
inline std::vector<std::string> textsIn(const Bytes& bytes)
{
    telegram::FrameAssembler assembler;
    std::vector<std::string> texts;
    for (std::uint8_t b : bytes) {
        if (assembler.take(b) == telegram::ByteKind::End)
            texts.push_back(assembler.takeText());
    }
    return texts;
}

// The frame a module sends for a monitor command, as the simulator builds it.
inline Bytes frameFor(const Module& module, std::uint8_t command)
{
    return frameOfTelegram(answerTelegram(module, command, *answerWords(command, module)));
}

} // namespace zelk::packsim
