#pragma once
// What the monitor's instruments and labels show for one unit, worked out from the telemetry
// store without a window, so that every reading can be checked on its own.

#include "packview/number_forms.h"
#include "packview/telemetry/telemetry_store.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::packview {

// The ammeter's scale runs 0 to 360 with 0 A in the middle.
inline constexpr double kAmmeterZero = 180.0;
// LED bar positions per volt: the bar (0 to 100) is full from 34 V.
inline constexpr std::int32_t kVoltBarStepsPerVolt = 3;
// The voltage bar turns green above this position, from a rounded 20 V up.
inline constexpr std::int32_t kVoltBarLowPosition = 57;

struct Rgb {
    int red;
    int green;
    int blue;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};
inline constexpr Rgb kVoltBarGreen {0, 255, 0};
inline constexpr Rgb kVoltBarRed {255, 0, 0};

// Everything the display shows for one unit, in the order it is set.
struct UnitDisplay {
    std::int32_t needlePosition;  // ammeter: whole(current + 180)
    std::string currentText;      // "12.3A"
    std::int32_t pcbTemperature;  // for the PCB bar, which ignores values outside 0..100
    std::int32_t cellTemperature; // for the cell bar, likewise
    std::int32_t stateOfCharge;   // for the pie, which holds it within 0..100
    std::string unitCaption;      // "ZELK 1.0 number: 3, ID: 1003"
    std::string capacityText;     // "Capacity: 61.4 Ah"
    std::int32_t voltBarPosition; // whole(voltage) x 3, before the bar clamps it
    std::string voltageText;      // "Voltage: 26.2 V"
};

// The store slot of unit number NUMER; RangeCheckError outside 0 to 20.
std::size_t unitSlot(std::int32_t NUMER);

// "ZELK 1.0 number: " + NUMER + ", ID: " + the unit's battery identifier. RangeCheckError for a
// number outside the store.
std::string unitCaption(const TelemetryStore& store, std::int32_t NUMER);

// What the display shows for unit NUMER. RangeCheckError for a number outside the store or a
// reading too large for a whole number.
UnitDisplay unitDisplay(const TelemetryStore& store, std::int32_t NUMER, const NumberFormat& format);

// The lit colour of the voltage bar at the position it shows (after clamping): green above
// position 57, that is from a rounded 20 V up, red below.
Rgb voltBarColour(std::int32_t barPosition);

} // namespace zelk::packview
