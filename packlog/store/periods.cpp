#include "packlog/store/periods.h"

#include "packlog/fields/fields.h"

#include <algorithm>

namespace zelk::packlog {
namespace {

// Whether the period starting at start is over at now (always, when now is unset).
bool isOver(TimeMs start, TimeMs periodMs, std::optional<TimeMs> now)
{
    return !now || *now >= start + periodMs;
}

} // namespace

TimeMs periodStart(TimeMs time, TimeMs periodMs)
{
    // Floor division, so that a time before 1970 still falls in the period that holds it.
    const TimeMs remainder = time % periodMs;
    return time - (remainder < 0 ? remainder + periodMs : remainder);
}

std::optional<double> FieldFigures::mean() const
{
    if (count == 0)
        return std::nullopt;
    return fields::roundedReading(sum / static_cast<double>(count));
}

void NewestPerPeriod::add(const CheckedAnswer& answer, std::deque<CheckedAnswer>& ended)
{
    if (periodMs_ <= 0) {
        ended.push_back(answer);
        return;
    }
    const auto key = std::make_pair(answer.unit, answer.command);
    const auto held = held_.find(key);
    if (held == held_.end()) {
        held_.emplace(key, answer);
        return;
    }
    // An answer of another period (a later one, or an earlier one after the clock was set back)
    // ends the held one's period; one of the same period replaces it.
    if (periodStart(held->second.time, periodMs_) != periodStart(answer.time, periodMs_))
        ended.push_back(std::move(held->second));
    held->second = answer;
}

void NewestPerPeriod::takeEnded(std::optional<TimeMs> now, std::deque<CheckedAnswer>& ended)
{
    for (auto held = held_.begin(); held != held_.end();) {
        if (periodMs_ <= 0 || isOver(periodStart(held->second.time, periodMs_), periodMs_, now)) {
            ended.push_back(std::move(held->second));
            held = held_.erase(held);
        } else {
            ++held;
        }
    }
}

void PeriodFigures::add(const CheckedAnswer& answer, std::deque<AggregateRow>& ended)
{
    UnitSnapshot decoded; // this answer's values alone, read out through the field table
    keepValues(decoded, answer.values);
    const auto stored = fields::stored();
    const TimeMs start = periodStart(answer.time, periodMs_);
    AggregateRow* row = nullptr;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i]->answer != answer.command)
            continue;
        const std::optional<double> value = fields::valueOf(*stored[i], decoded);
        if (!value)
            continue;
        if (!row) {
            auto running = running_.find(answer.unit);
            if (running != running_.end() && running->second.start != start) {
                ended.push_back(std::move(running->second));
                running_.erase(running);
                running = running_.end();
            }
            if (running == running_.end())
                running = running_.emplace(answer.unit, AggregateRow {periodMs_, answer.unit, start, 0,
                                                                       std::vector<FieldFigures>(stored.size())})
                              .first;
            row = &running->second;
            ++row->answers;
        }
        FieldFigures& figures = row->fields[i];
        figures.min = std::min(figures.min.value_or(*value), *value);
        figures.max = std::max(figures.max.value_or(*value), *value);
        figures.sum += *value;
        ++figures.count;
    }
}

void PeriodFigures::takeEnded(std::optional<TimeMs> now, std::deque<AggregateRow>& ended)
{
    for (auto running = running_.begin(); running != running_.end();) {
        if (isOver(running->second.start, periodMs_, now)) {
            ended.push_back(std::move(running->second));
            running = running_.erase(running);
        } else {
            ++running;
        }
    }
}

} // namespace zelk::packlog
