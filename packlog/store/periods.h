#pragma once
// What the store keeps of each period, worked out in memory as answers come (no SQLite here):
// the newest answer of each unit and command per store period (the raw tier), and the minimum,
// mean and maximum of every stored field per unit and aggregate period (the aggregate tiers),
// over every answer, so that a spike between two stored answers is never lost. A period is
// over once an answer of a later period comes or the clock has passed its end.

#include "packlog/readings/readings.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zelk::packlog {

// The start of the period of length periodMs that time falls in (periodMs above 0).
TimeMs periodStart(TimeMs time, TimeMs periodMs);

// One stored field's figures over a period.
struct FieldFigures {
    std::optional<double> min {};
    std::optional<double> max {};
    double sum = 0;
    std::int64_t count = 0;
    // The mean, rounded as a reading; nothing without values.
    std::optional<double> mean() const;
};

// One row of an aggregate tier: a unit's figures over one period.
struct AggregateRow {
    TimeMs periodMs = 0; // which tier
    int unit = 0;
    TimeMs start = 0;
    std::int64_t answers = 0;           // answers that carried stored fields
    std::vector<FieldFigures> fields {}; // in fields::stored() order
};

// The newest answer of each unit and command per period; a period of 0 keeps every answer.
class NewestPerPeriod {
public:
    explicit NewestPerPeriod(TimeMs periodMs) : periodMs_(periodMs) {}

    // Holds answer as its period's newest; the answer it ends a period for (or, with a period of
    // 0, answer itself) goes to ended.
    void add(const CheckedAnswer& answer, std::deque<CheckedAnswer>& ended);
    // Moves the answers of periods over by now (all of them when now is unset) to ended.
    void takeEnded(std::optional<TimeMs> now, std::deque<CheckedAnswer>& ended);

private:
    TimeMs periodMs_;
    std::map<std::pair<int, Command>, CheckedAnswer> held_;
};

// The running figures of every unit for one aggregate tier.
class PeriodFigures {
public:
    explicit PeriodFigures(TimeMs periodMs) : periodMs_(periodMs) {}

    // Adds the stored fields of answer (answers without any are left out); the row of the
    // unit's period it ends goes to ended.
    void add(const CheckedAnswer& answer, std::deque<AggregateRow>& ended);
    // Moves the rows of periods over by now (all of them when now is unset) to ended.
    void takeEnded(std::optional<TimeMs> now, std::deque<AggregateRow>& ended);

private:
    TimeMs periodMs_;
    std::map<int, AggregateRow> running_; // by unit
};

} // namespace zelk::packlog
