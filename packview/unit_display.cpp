/*
 * Turns one unit's stored readings into finished texts and instrument positions: the unit number
 * is checked first, then each reading is rounded or formatted, and the bar's colour is chosen
 * separately from its position.
 */
#include "packview/unit_display.h"

#include "platform/errors.h"

#include <limits>

namespace zelk::packview {
namespace {

// whole(volts) x 3, refusing a product that leaves 32 bits.
std::int32_t voltBarPositionOf(double volts)
{
    // Widened to 64 bits before multiplying, so the product cannot overflow ahead of the range
    // check; 26.2 V gives 26 x 3 = 78.
    const std::int64_t position = std::int64_t {whole(volts)} * kVoltBarStepsPerVolt;
    if (position < std::numeric_limits<std::int32_t>::min() || position > std::numeric_limits<std::int32_t>::max())
        throw RangeCheckError();
    return static_cast<std::int32_t>(position);
}

} // namespace

std::size_t unitSlot(std::int32_t NUMER)
{
    // Tested while still signed: a negative number cast to size_t would become a huge index.
    if (NUMER < 0 || NUMER > kHighestUnitSlot)
        throw RangeCheckError();
    return static_cast<std::size_t>(NUMER);
}

std::string unitCaption(const TelemetryStore& store, std::int32_t NUMER)
{
    return "ZELK 1.0 number: " + integer(NUMER) + ", ID: " + store.ID_BAT[unitSlot(NUMER)];
}

UnitDisplay unitDisplay(const TelemetryStore& store, std::int32_t NUMER, const NumberFormat& format)
{
    // Must precede the reads below, since operator[] on the arrays checks nothing.
    const std::size_t n = unitSlot(NUMER);
    return UnitDisplay {
        .needlePosition = whole(store.CURRENT[n] + kAmmeterZero),
        .currentText = oneDecimal(store.CURRENT[n], format) + "A",
        .pcbTemperature = whole(store.TEMP_PCB[n]),
        .cellTemperature = whole(store.TEMP_CELLS[n]),
        .stateOfCharge = whole(store.SOC[n]),
        .unitCaption = unitCaption(store, NUMER),
        .capacityText = "Capacity: " + oneDecimal(store.CAPACITY[n], format) + " Ah",
        .voltBarPosition = voltBarPositionOf(store.VOLTAGE[n]),
        .voltageText = "Voltage: " + oneDecimal(store.VOLTAGE[n], format) + " V",
    };
}

Rgb voltBarColour(std::int32_t barPosition)
{
    // 19 V gives 57 and stays red; 20 V gives 60, green.
    return barPosition > kVoltBarLowPosition ? kVoltBarGreen : kVoltBarRed;
}

} // namespace zelk::packview
