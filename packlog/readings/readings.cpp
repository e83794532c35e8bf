/*
 * Decodes telegrams into typed values, driven by tables that are checked while compiling. Each
 * kind of values has a Source: the command it answers, a table saying which member each field goes
 * to, and a last step over the filled values. decode walks that table for one type, and kDecoders,
 * derived from the same sources, lets decodeAnswer choose the type from a command known only at
 * run time. decodedAnswer bundles the result with its telegram, and keepValues puts the values
 * into a unit's snapshot. The names of states and request results are at the end.
 */
#include "packlog/readings/readings.h"

#include "protocol/answer_layouts.h"

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zelk::packlog {
namespace {

using protocol::Field;
using protocol::WordLayout;

// Splits a pointer to member into its class and its type, so that intoMember needs the pointer
// alone: for &Identity::battery_id, Class is Identity. The general form has no body, so anything
// but a member pointer fails to compile.
template <typename Member>
struct MemberOf;
template <typename Values, typename Value>
struct MemberOf<Value Values::*> {
    using Class = Values;
    using Type = Value;
};

// Keeps word in the member: readings scaled and signed, the identifier as decimal text, every
// other value as it is.
template <auto member>
void intoMember(typename MemberOf<decltype(member)>::Class& values, const WordLayout& layout,
                std::uint16_t word)
{
    using Type = typename MemberOf<decltype(member)>::Type;
    // The member's type alone decides how the word is read, at compile time. Changing a member
    // from an integer to double therefore switches it from the raw word to the scaled value.
    if constexpr (std::is_same_v<Type, double>)
        values.*member = protocol::valueOf(layout, word);
    else if constexpr (std::is_same_v<Type, std::string>)
        values.*member = std::to_string(word);
    else
        values.*member = word;
}

// The layout goes unused because cells are kept as the raw word; the parameter is there to fit
// FieldTarget's store.
template <std::size_t cell>
void intoCell(CellVoltages& values, const WordLayout&, std::uint16_t word)
{
    values.cells_mv[cell] = word;
}

// Where one field of an answer goes in packlog's values.
template <typename Values>
struct FieldTarget {
    Field field;
    // One signature for every way of storing, so that the template instances can stand together in
    // one table as plain function pointers.
    void (*store)(Values&, const WordLayout&, std::uint16_t);
};

// The order of rows in this and the following tables does not affect decoding, as decode looks up
// each field's place in the answer by the field itself.
constexpr FieldTarget<Identity> kIdentity[] {
    {Field::BatteryId, intoMember<&Identity::battery_id>},
    {Field::CellType, intoMember<&Identity::cell_type>},
    {Field::PcbVersion, intoMember<&Identity::pcb_version>},
    {Field::SoftwareVersion, intoMember<&Identity::software_version>},
    {Field::HoursInUse, intoMember<&Identity::hours_in_use>},
};

constexpr FieldTarget<Measurement> kMeasurement[] {
    {Field::StatusFlag, intoMember<&Measurement::status_flag>},
    {Field::WarningFlag, intoMember<&Measurement::warning_flag>},
    {Field::ErrorFlag, intoMember<&Measurement::error_flag>},
    {Field::CellTemperature, intoMember<&Measurement::cell_temp_c>},
    {Field::PcbTemperature, intoMember<&Measurement::pcb_temp_c>},
    {Field::Voltage, intoMember<&Measurement::voltage_v>},
    {Field::Current, intoMember<&Measurement::current_a>},
    {Field::Power, intoMember<&Measurement::power_w>},
    {Field::MaxCapacity, intoMember<&Measurement::max_capacity_ah>},
    {Field::Capacity, intoMember<&Measurement::capacity_ah>},
    {Field::StateOfCharge, intoMember<&Measurement::soc_pct>},
    {Field::MinutesToEmpty, intoMember<&Measurement::minutes_to_empty>},
    {Field::WaterDetectorLevel, intoMember<&Measurement::water_detector_level>},
};

// Fields count cells from 1, the array from 0: Cell1 goes to index 0 and Cell7 to index 6.
constexpr FieldTarget<CellVoltages> kCellVoltages[] {
    {Field::Cell1, intoCell<0>}, {Field::Cell2, intoCell<1>}, {Field::Cell3, intoCell<2>},
    {Field::Cell4, intoCell<3>}, {Field::Cell5, intoCell<4>}, {Field::Cell6, intoCell<5>},
    {Field::Cell7, intoCell<6>},
};
// Ties the table to the size of packlog's own array, while keepsEveryField further down ties it to
// the protocol's layout.
static_assert(std::size(kCellVoltages) == static_cast<std::size_t>(kCellCount));

template <std::size_t index>
void intoCount(EventCounters& values, const WordLayout&, std::uint16_t word)
{
    values.counts[index] = word;
}

// The number in each row is the counter's fixed place in counts. The assertion below compares how
// many rows there are, not their indices, so a new row must be given an index that is still free.
constexpr FieldTarget<EventCounters> kEventCounters[] {
    {Field::OverCurrentD, intoCount<0>},    {Field::OverCellTempD, intoCount<1>},
    {Field::OverPcbTempD, intoCount<2>},    {Field::UnderCellTempD, intoCount<3>},
    {Field::BatteryOffD, intoCount<4>},     {Field::OverCurrentC, intoCount<5>},
    {Field::OverCellTempC, intoCount<6>},   {Field::UnderCellTempC, intoCount<7>},
    {Field::OverVoltageC, intoCount<8>},    {Field::Overcharge, intoCount<9>},
    {Field::SecondProtectionC, intoCount<10>}, {Field::ElectricError, intoCount<11>},
    {Field::Unbalance, intoCount<12>},      {Field::LeakCurrent, intoCount<13>},
    {Field::DeepDischarge, intoCount<14>},
};
static_assert(std::size(kEventCounters) == static_cast<std::size_t>(kEventCounterCount));

constexpr FieldTarget<ChargeStatistics> kChargeStatistics[] {
    {Field::StartedChargeCycles, intoMember<&ChargeStatistics::started_charge_cycles>},
    {Field::CompletedChargeCycles, intoMember<&ChargeStatistics::completed_charge_cycles>},
    {Field::AverageDepthOfDischarge, intoMember<&ChargeStatistics::average_dod_pct>},
    {Field::MinutesToFull, intoMember<&ChargeStatistics::minutes_to_full>},
};

constexpr FieldTarget<TemperatureSensors> kTemperatureSensors[] {
    {Field::CellSensor1, intoMember<&TemperatureSensors::ntc_cell_1>},
    {Field::CellSensor2, intoMember<&TemperatureSensors::ntc_cell_2>},
    {Field::PcbSensor1, intoMember<&TemperatureSensors::ntc_pcb_1>},
    {Field::PcbSensor2, intoMember<&TemperatureSensors::ntc_pcb_2>},
};

// The module sends its power as a size only; packlog gives it the current's direction, so that
// power and current agree in every output: negative while discharging.
void signPower(Measurement& values)
{
    // At -12.5 A a power of 160 W becomes -160 W. Zero is left alone, because negating it would
    // give a negative zero, which prints as "-0".
    if (values.current_a < 0 && values.power_w != 0)
        values.power_w = -values.power_w;
}

// Stands in where nothing is left to work out, so decode can call complete without testing for
// null.
template <typename Values>
void completeNothing(Values&)
{
}

// The answer one kind of values comes from, where its fields go, and what is worked out once
// they are all in (nothing by default).
template <typename Values>
struct Source {
    using DecodedValues = Values;
    // The command is used twice: decode checks the telegram against it, and kDecoders finds the
    // decoder by it.
    Command command;
    std::span<const FieldTarget<Values>> fields;
    void (*complete)(Values&) = completeNothing<Values>;
};

// Each type of values may appear once only, since sourceOf picks the entry by type and std::get
// refuses a type that occurs twice. A new kind of answer needs its field table, an entry here, a
// place in AnswerValues and an overload in keepValues.
constexpr std::tuple kSources {
    Source<Identity> {Command::Identity, kIdentity},
    Source<Measurement> {Command::Measurement, kMeasurement, signPower},
    Source<CellVoltages> {Command::CellVoltages, kCellVoltages},
    Source<EventCounters> {Command::EventCounters, kEventCounters},
    Source<ChargeStatistics> {Command::ChargeStatistics, kChargeStatistics},
    Source<TemperatureSensors> {Command::TemperatureSensors, kTemperatureSensors},
};

template <typename Values>
constexpr const Source<Values>& sourceOf()
{
    return std::get<Source<Values>>(kSources);
}

// Every field of the answer's layout is kept, each once.
template <typename Values>
constexpr bool keepsEveryField(const Source<Values>& source)
{
    const auto words = protocol::answerLayout(source.command).words;
    // Equal sizes plus exactly one target for each word leave no field over on either side, given
    // that a layout names no field twice. Forgetting a row fails the size test; naming one field
    // twice in place of another fails the count.
    return words.size() == source.fields.size()
        && std::all_of(words.begin(), words.end(), [&](const WordLayout& word) {
               return std::count_if(source.fields.begin(), source.fields.end(),
                                    [&](const FieldTarget<Values>& target) { return target.field == word.field; })
                   == 1;
           });
}
// Runs the check over every source while compiling, so a table that does not match its layout
// stops the build instead of leaving a member unset.
static_assert(std::apply([](const auto&... source) { return (keepsEveryField(source) && ...); }, kSources));

template <typename Values>
std::optional<Values> decode(std::span<const std::uint8_t> telegram)
{
    const Source<Values>& source = sourceOf<Values>();
    // Nothing is stored until the telegram has yielded its data for this command, so a refused one
    // gives no half-filled values.
    const auto data = protocol::answerData(telegram, source.command);
    if (!data)
        return std::nullopt;
    Values values;
    for (const FieldTarget<Values>& target : source.fields) {
        const WordLayout& layout = protocol::layoutOf(target.field);
        target.store(values, layout, protocol::wordAt(*data, layout.word));
    }
    // Has to follow the loop: signPower compares current and power, and the table may store them
    // in either order.
    source.complete(values);
    return values;
}

using Decoder = std::optional<AnswerValues> (*)(std::span<const std::uint8_t>);

// Wraps the typed result in the common variant, which gives all decoders the one signature that
// kDecoders holds.
template <typename Values>
std::optional<AnswerValues> decodeAsValues(std::span<const std::uint8_t> telegram)
{
    auto values = decode<Values>(telegram);
    return values ? std::optional<AnswerValues>(std::move(*values)) : std::nullopt;
}

// Each command with the decoder of its answer.
constexpr auto kDecoders = std::apply(
    [](const auto&... source) {
        // Expands to one pair for each source, so a decoder cannot be forgotten when kSources
        // grows. source is a const reference here, and the reference must be stripped before
        // DecodedValues can be named.
        return std::array {std::pair<Command, Decoder> {
            source.command, decodeAsValues<typename std::remove_cvref_t<decltype(source)>::DecodedValues>}...};
    },
    kSources);

} // namespace

// Goes from a command known at run time to the decoder for its type. A command without a source
// gives nothing, the same result as a telegram that fails its check.
std::optional<AnswerValues> decodeAnswer(Command command, std::span<const std::uint8_t> telegram)
{
    for (const auto& [source, decoder] : kDecoders)
        if (source == command)
            return decoder(telegram);
    return std::nullopt;
}

std::optional<CheckedAnswer> decodedAnswer(TimeMs time, int unit, Command command,
                                           std::vector<std::uint8_t> telegram)
{
    // Decoding must come before the return below, which moves the telegram away. When it fails
    // there is no answer at all, and the telegram passed in is dropped.
    auto values = decodeAnswer(command, telegram);
    if (!values)
        return std::nullopt;
    return CheckedAnswer {time, unit, command, std::move(telegram), std::move(*values)};
}

// Replaces only the part of the snapshot that this answer covers; the other parts keep their last
// values. State, last_seen and the request counters are not touched here.
void keepValues(UnitSnapshot& unit, const AnswerValues& values)
{
    // One overload for each alternative of the variant: std::visit does not compile if one of them
    // cannot be handled, which catches a new kind of values.
    struct Keep {
        UnitSnapshot& unit;
        void operator()(const Identity& v) const { unit.identity = v; }
        void operator()(const Measurement& v) const { unit.measurement = v; }
        void operator()(const CellVoltages& v) const { unit.cells = v; }
        void operator()(const EventCounters& v) const { unit.events = v; }
        void operator()(const ChargeStatistics& v) const { unit.charge = v; }
        void operator()(const TemperatureSensors& v) const { unit.sensors = v; }
        // An empty variant leaves the unit as it was.
        void operator()(std::monostate) const {}
    };
    std::visit(Keep {unit}, values);
}

const char* unitStateName(UnitState state)
{
    // There is no default case, so a compiler can warn when a new state lacks a name. The return
    // after the switch serves values outside the enumeration.
    switch (state) {
    case UnitState::Online:
        return "online";
    case UnitState::Stale:
        return "stale";
    case UnitState::Offline:
        return "offline";
    case UnitState::NotPresent:
        return "not_present";
    }
    return "offline";
}

// unitJson uses these texts as keys, so changing one renames a key that its clients read.
const char* requestResultName(RequestResult result)
{
    switch (result) {
    case RequestResult::Answered:
        return "answered";
    case RequestResult::Timeout:
        return "timeout";
    case RequestResult::CrcError:
        return "crc_error";
    case RequestResult::Mismatch:
        return "mismatch";
    }
    return "answered";
}

} // namespace zelk::packlog
