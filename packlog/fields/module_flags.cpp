/*
 * Keeps four fixed lists of names and picks out the names whose bits are set in a word. The
 * position in a list carries the meaning: it is the bit number in a flag word, or the word number
 * among the event counters. Inserting or reordering entries would therefore attach names to the
 * wrong bits. The accessors return views of constants, which stay valid for the whole run.
 */
#include "packlog/fields/module_flags.h"

#include <array>

namespace zelk::packlog::fields {
namespace {

// Ten names cover bits 0 to 9, so cells_unbalanced stands for the value 512. Keep the size equal
// to the number of entries: a larger one would leave entries with empty names.
constexpr std::array<FlagName, 10> kWarnings {{
    {"discharge_overcurrent", "Discharge current high"},
    {"discharge_cell_overtemperature", "Cells hot while discharging"},
    {"discharge_pcb_overtemperature", "Board hot while discharging"},
    {"discharge_undertemperature", "Too cold to discharge"},
    {"end_of_discharge_near", "Nearly empty"},
    {"undervoltage_cutoff_near", "Close to the low-voltage cut-off"},
    {"charge_overcurrent", "Charge current high"},
    {"charge_cell_overtemperature", "Cells hot while charging"},
    {"charge_undertemperature", "Too cold to charge"},
    {"cells_unbalanced", "Cells unbalanced"},
}};

// Positions do not carry over between lists, even for the same name: electronics_failure is bit 12
// here but word 11 among the events.
constexpr std::array<FlagName, 16> kErrors {{
    {"discharge_overcurrent", "Discharge over-current"},
    {"discharge_cell_overtemperature", "Cell over-temperature while discharging"},
    {"discharge_pcb_overtemperature", "Board over-temperature while discharging"},
    {"discharge_undertemperature", "Under-temperature while discharging"},
    {"end_of_discharge", "Empty: discharge ended"},
    {"undervoltage_cutoff", "Low-voltage cut-off"},
    {"charge_overcurrent", "Charge over-current"},
    {"charge_cell_overtemperature", "Cell over-temperature while charging"},
    {"charge_undertemperature", "Under-temperature while charging"},
    {"module_overvoltage", "Module over-voltage"},
    {"cell_overvoltage", "Cell over-voltage"},
    {"second_protection_used", "Second protection tripped"},
    {"electronics_failure", "Electronics failure"},
    {"no_pyrofuse", "No pyrofuse"},
    {"leak_current", "Leak current"},
    {"deep_discharge", "Deep discharge"},
}};

// A status word of 3 means that both channels are on.
constexpr std::array<FlagName, 5> kStatus {{
    {"discharge_channel_active", "Discharge channel on"},
    {"charge_channel_active", "Charge channel on"},
    {"deep_discharge_mode", "Deep discharge mode"},
    {"end_of_discharge_at_zero", "End of discharge at 0 %"},
    {"low_stack_level", "Low stack level"},
}};

// Positions here are counter words and not bits, so this list is not one to pass to activeFlags.
constexpr std::array<FlagName, 15> kEvents {{
    {"discharge_overcurrent", "Discharge over-currents"},
    {"discharge_cell_overtemperature", "Cell over-temperatures while discharging"},
    {"discharge_pcb_overtemperature", "Board over-temperatures while discharging"},
    {"discharge_cell_undertemperature", "Cell under-temperatures while discharging"},
    {"battery_cutoff", "Battery cut-offs"},
    {"charge_overcurrent", "Charge over-currents"},
    {"charge_cell_overtemperature", "Cell over-temperatures while charging"},
    {"charge_cell_undertemperature", "Cell under-temperatures while charging"},
    {"charge_module_overvoltage", "Module over-voltages while charging"},
    {"charge_cell_overvoltage", "Cell over-voltages while charging"},
    {"second_protection_used", "Second protection trips"},
    {"electronics_failure", "Electronics failures"},
    {"cells_unbalanced", "Cell unbalances"},
    {"leak_current", "Leak currents"},
    {"deep_discharge", "Deep discharges"},
}};

} // namespace

std::span<const FlagName> warningFlags()
{
    return kWarnings;
}

std::span<const FlagName> errorFlags()
{
    return kErrors;
}

std::span<const FlagName> statusFlags()
{
    return kStatus;
}

std::span<const FlagName> eventCounters()
{
    return kEvents;
}

// An error word of 48 (bits 4 and 5) gives end_of_discharge and undervoltage_cutoff. The list must
// have no more than 32 names, because shifting 1U by 32 or more is undefined.
std::vector<std::string_view> activeFlags(std::span<const FlagName> names, std::uint32_t word)
{
    std::vector<std::string_view> active;
    for (std::size_t bit = 0; bit < names.size(); ++bit)
        if (word & (1U << bit))
            active.push_back(names[bit].name);
    return active;
}

} // namespace zelk::packlog::fields
