#include "packview/telemetry/telemetry_store.h"

#include <algorithm>

namespace zelk::packview {
namespace {

// Every entry set and none twice: with the store's 12 float and 35 integer fields, the two
// tables then name each of them, so the reset cannot miss one.
template <typename Table>
constexpr bool namesEachFieldOnce(const Table& table)
{
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].field == nullptr || table[i].name == nullptr)
            return false;
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[i].field == table[j].field)
                return false;
    }
    return true;
}
static_assert(namesEachFieldOnce(kFloatFields) && namesEachFieldOnce(kIntegerFields));

template <typename Element, typename Value>
void fillPolledUnits(PerUnit<Element>& elements, const Value& value)
{
    std::fill(elements.begin() + kFirstPolledUnit, elements.begin() + kLastPolledUnit + 1, value);
}

} // namespace

void TelemetryStore::reset()
{
    for (const auto& [name, field] : kFloatFields)
        fillPolledUnits(this->*field, 0.0);
    for (const auto& [name, field] : kIntegerFields)
        fillPolledUnits(this->*field, 0);
    fillPolledUnits(ID_BAT, kResetIdentifier);
}

} // namespace zelk::packview
