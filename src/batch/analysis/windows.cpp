/*
 * Turns the texts of a duration and an alignment into minutes, and places times given as minutes
 * since 1970-01-01 into windows of that length. Containing finds the window by the calendar or by
 * division, Holding shifts it to fit the times at which the steps fall, and Step and Steps then
 * number and count the intervals inside it. Windows exclude their start and include their end
 * throughout, so a time on a boundary belongs to the window that closes there.
 */
#include "batch/analysis/windows.h"

#include <charconv>
#include <cstdio>
#include <numeric>

#include "batch/input/calendar.h"

namespace batch {

namespace {

// Plain division rounds towards zero, which would put minutes before 1970 into the wrong day: -1 /
// 1440 is 0, but the day is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The civil date of days from 1970-01-01 (calendar.h counts them).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    // Days are recounted from 1 March of year 0, so the leap day comes last in its year, and split
    // into eras of 400 years, which all have 146097 days. Day 0 gives era 4, year 369 of it and
    // day 306, which is 1 January 1970.
    z += 719468;
    int64_t era = FloorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the year that began the March before, so they need one more.
    y = yoe + era * 400 + (m <= 2);
}

constexpr int64_t kDay = 1440;

}  // namespace

// Sets either months or minutes, never both, and keeps the text even on failure. The limit of
// seven digits also keeps the multiplications below from overflowing.
std::string ParseDuration(std::string_view text, Duration& d) {
    d = Duration{};
    d.text = std::string(text);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    int64_t n = 0;
    std::string_view unit = text.substr(digits);
    // Ten years of minutes at most: beyond that a sum is a mistake.
    if (digits == 0 || digits > 7 || std::from_chars(text.data(), text.data() + digits, n).ec != std::errc() || n <= 0)
        return "must be Nmin, Nh, Nd, 1mo or 1y with N a whole number from 1, not " + d.text;
    if (unit == "mo" || unit == "y") {
        if (n != 1) return "months and years are summed one at a time: 1" + std::string(unit) + ", not " + d.text;
        d.months = unit == "mo" ? 1 : 12;
        return "";
    }
    if (unit == "min") d.minutes = n;
    else if (unit == "h") d.minutes = n * 60;
    else if (unit == "d") d.minutes = n * kDay;
    else return "must be Nmin, Nh, Nd, 1mo or 1y, not " + d.text;
    // Windows have to fall at the same times every day: 90min fits 16 times and 48h is two days,
    // but 7h and 36h are refused.
    if (d.minutes < kDay ? kDay % d.minutes != 0 : d.minutes % kDay != 0)
        return d.text + " neither divides a day nor is whole days";
    if (d.minutes > 3660 * kDay) return d.text + ": longer than ten years";
    return "";
}

// `minutes` is changed only on success: 07:30 gives 450, while 24:00 is refused.
std::string ParseAlign(std::string_view text, int& minutes) {
    if (text.size() != 5 || text[2] != ':') return "must be HH:MM, not " + std::string(text);
    int hh = 0, mm = 0;
    for (size_t i : {0, 1, 3, 4})
        if (text[i] < '0' || text[i] > '9') return "must be HH:MM, not " + std::string(text);
    hh = (text[0] - '0') * 10 + (text[1] - '0');
    mm = (text[3] - '0') * 10 + (text[4] - '0');
    if (hh > 23 || mm > 59) return "must be a time of day HH:MM, not " + std::string(text);
    minutes = hh * 60 + mm;
    return "";
}

Window WindowRule::Containing(int64_t t) const {
    Window w;
    // The double negation rounds up. With days ending at 06:00 (align 360), t = 360 gives k = 0
    // and the end 360, while t = 361 gives k = 1 and the end 1800.
    if (d_.months == 0) {
        // The ends are align + k D; the first end at or after t closes t's window.
        int64_t k = -FloorDiv(-(t - align_), d_.minutes);
        w.end = align_ + k * d_.minutes;
        w.start = w.end - d_.minutes;
        w.ordinal = k;
        return w;
    }
    // The month (or year) of the minute before t after the time of day:
    // a window holds its end, not its start.
    int64_t y;
    int m, d;
    // Midnight on 1 February thus still counts as January, the month it closes.
    CivilFromDays(FloorDiv(t - 1 - align_, kDay), y, m, d);
    if (d_.months == 12) m = 1;
    int64_t ey = d_.months == 12 ? y + 1 : (m == 12 ? y + 1 : y);
    int em = d_.months == 12 ? 1 : (m == 12 ? 1 : m + 1);
    w.start = CivilDays(y, m, 1) * kDay + align_;
    w.end = CivilDays(ey, em, 1) * kDay + align_;
    // Built from the month or year of the end, so neighbouring windows differ by one across a new
    // year too: December 2023 ends in month 0 of 2024, which follows month 11 of 2023.
    w.ordinal = d_.months == 12 ? ey : ey * 12 + (em - 1);
    return w;
}

// Hourly composites at ten to the hour never end at midnight. For these the distance from t to the
// end leaves 10 modulo 60, and the day runs from 23:50 to 23:50. The shift is at most that
// distance, so t stays inside, and the ordinal is unchanged.
Window WindowRule::Holding(int64_t t, int64_t interval) const {
    Window w = Containing(t);
    if (interval <= 0) return w;
    // The steps within an hour: every 5 minutes repeat at 5, hours and days at 60.
    int64_t phase = std::gcd(interval, int64_t{60});
    int64_t back = ((w.end - t) % phase + phase) % phase;
    w.start -= back;
    w.end -= back;
    return w;
}

// Numbers steps from 0, and gives -1 unless the whole interval lies inside and ends on a step. In
// a day from minute 0 with steps of 5, t = 5 is step 0 and t = 1440 is step 287.
int64_t WindowRule::Step(const Window& w, int64_t t, int64_t interval) {
    if (interval <= 0 || t - interval < w.start || t > w.end) return -1;
    if ((t - w.start) % interval != 0) return -1;
    return (t - w.start) / interval - 1;
}

// 0 says that the interval does not divide the window, so no count of steps would fill it.
int64_t WindowRule::Steps(const Window& w, int64_t interval) {
    int64_t length = w.end - w.start;
    if (interval <= 0 || length % interval != 0) return 0;
    return length / interval;
}

CivilTime Civil(int64_t minutes) {
    CivilTime t;
    // Rounding the day down keeps the rest within 0 to 1439 for negative times too: -1 is 23:59 on
    // 31 December 1969.
    int64_t day = FloorDiv(minutes, kDay), rest = minutes - day * kDay;
    CivilFromDays(day, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 60);
    t.minute = static_cast<int>(rest % 60);
    return t;
}

// Zero padding makes stamps of four-digit years sort as text in time order; minute 0 is
// 197001010000.
std::string Stamp(int64_t minutes) {
    CivilTime t = Civil(minutes);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld%02d%02d%02d%02d", static_cast<long long>(t.year), t.month, t.day, t.hour,
                  t.minute);
    return text;
}

}  // namespace batch
