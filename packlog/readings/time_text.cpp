/*
 * Converts between millisecond time stamps and text, in UTC throughout. parseTimeText picks one of
 * two parsers by the fifth character. Both walk the text from left to right with one position that
 * the small helpers advance, and give up as soon as a required part is missing. A text counts only
 * when it is used up to its end, so stray trailing characters make it fail.
 */
#include "packlog/readings/time_text.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace zelk::packlog {
namespace {

using namespace std::chrono;

constexpr TimeMs kMsPerSecond = 1000;

// Reads exactly count decimal digits at text[pos]; moves pos past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count)
{
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    pos += count;
    return value;
}

// Leaves pos where it was on a mismatch, so a caller can try another character at the same place,
// as parseIso does with 'T' and ' '.
bool expect(std::string_view text, std::size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// Milliseconds of a fraction ".ddd..." at text[pos], digits past the third ignored; 0 when there
// is no '.'. Nothing for a '.' without digits.
std::optional<TimeMs> fractionMs(std::string_view text, std::size_t& pos)
{
    if (pos >= text.size() || text[pos] != '.')
        return 0;
    ++pos;
    const std::size_t first = pos;
    TimeMs ms = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos)
        if (pos - first < 3)
            ms = ms * 10 + (text[pos] - '0');
    if (pos == first)
        return std::nullopt;
    // Fewer than three digits are scaled up: ".25" is read as 25 and becomes 250. For ".1239" ms
    // is already 123 and the loop does not run.
    for (std::size_t scale = pos - first; scale < 3; ++scale)
        ms *= 10;
    return ms;
}

std::optional<TimeMs> parseEpochSeconds(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        ++pos;
    if (pos == 0 || pos > 12) // 12 digits reach the year 33658; more is surely a mistake
        return std::nullopt;
    TimeMs seconds = 0;
    // The range holds 1 to 12 digits and nothing else, so the conversion cannot fail and the
    // product with 1000 below fits 64 bits.
    std::from_chars(text.data(), text.data() + pos, seconds);
    const auto ms = fractionMs(text, pos);
    if (!ms || pos != text.size())
        return std::nullopt;
    return seconds * kMsPerSecond + *ms;
}

std::optional<TimeMs> parseIso(std::string_view text)
{
    std::size_t pos = 0;
    const auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, '-'))
        return std::nullopt;
    const auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, '-'))
        return std::nullopt;
    const auto d = digits(text, pos, 2);
    if (!d)
        return std::nullopt;
    const year_month_day date {year {*y}, month {static_cast<unsigned>(*mo)},
                               day {static_cast<unsigned>(*d)}};
    // Refuses days the calendar lacks, such as 2026-02-30, which sys_days would otherwise turn
    // into a day in March.
    if (!date.ok())
        return std::nullopt;
    TimeMs ms = duration_cast<milliseconds>(sys_days {date}.time_since_epoch()).count();
    if (pos == text.size())
        return ms;

    if (!expect(text, pos, 'T') && !expect(text, pos, ' '))
        return std::nullopt;
    const auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ':'))
        return std::nullopt;
    const auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ':'))
        return std::nullopt;
    const auto s = digits(text, pos, 2);
    if (!s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    const auto fraction = fractionMs(text, pos);
    if (!fraction)
        return std::nullopt;
    const std::string_view zone = text.substr(pos);
    if (!zone.empty() && zone != "Z" && zone != "+00:00")
        return std::nullopt;
    // For 06:39:48 the clock part is (6 * 60 + 39) * 60 + 48 = 23988 seconds.
    return ms + ((*h * 60 + *mi) * 60 + *s) * kMsPerSecond + *fraction;
}

} // namespace

TimeMs nowMs()
{
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string isoTime(TimeMs time)
{
    const sys_time<milliseconds> moment {milliseconds {time}};
    // Rounds down rather than towards zero, so the clock part is not negative before 1970 either:
    // -1 gives 1969-12-31T23:59:59.999Z.
    const sys_days date = floor<days>(moment);
    const year_month_day ymd {date};
    const hh_mm_ss<milliseconds> clock {moment - date};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(clock.hours().count()),
                  int(clock.minutes().count()), int(clock.seconds().count()),
                  int(clock.subseconds().count()));
    return text;
}

std::optional<TimeMs> parseTimeText(std::string_view text)
{
    // Epoch text has no '-' at all, so one right after a four-digit year is enough to tell the
    // forms apart.
    if (text.size() > 4 && text[4] == '-')
        return parseIso(text);
    return parseEpochSeconds(text);
}

} // namespace zelk::packlog
