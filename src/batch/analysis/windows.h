// The time windows of accumulations (--sum, --max): a duration D and the
// time of day at which windows end (UTC). A window ending at W covers
// (W - D, W], like the time stamps of the composites, which are the ends of
// their intervals; it is labelled by its end.
//
// Steps stamped off the hour (DWD's hourly RW at HH:50) move their windows
// back to the last stamp before each end, so that the day of --sum 1d holds
// the 24 composites stamped that day, 00:50 to 23:50. Steps on the hour and
// on the five minutes are not moved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace batch {

struct Duration {
    int64_t minutes = 0;  // Nmin, Nh, Nd: divides a day or is whole days
    int months = 0;       // 1mo: 1, 1y: 12
    std::string text;     // as given, for names: "1d"
};

// Reads "Nmin", "Nh", "Nd", "1mo" or "1y". Returns "" or why not.
std::string ParseDuration(std::string_view text, Duration& d);

// Reads "HH:MM" as minutes after midnight. Returns "" or why not.
std::string ParseAlign(std::string_view text, int& minutes);

// Minutes since 1970-01-01 00:00 UTC.
struct Window {
    int64_t start = 0, end = 0;  // (start, end]
    int64_t ordinal = 0;         // the end counted in D from the epoch, or the month or year number
};

class WindowRule {
public:
    WindowRule(Duration d, int align) : d_(std::move(d)), align_(align) {}

    // The window that holds the minute `t`.
    Window Containing(int64_t t) const;

    // The window of a composite stamped `t` that covers `interval` minutes:
    // the one that holds `t`, both ends moved back to the last minute before
    // them that is on the composite's steps within the hour.
    Window Holding(int64_t t, int64_t interval) const;

    // The step of a composite stamped `t` that covers `interval` minutes
    // within `w` (0 for the first), or -1 when its interval is not one of
    // the window's steps: it crosses a bound of the window, or is off the
    // steps of `interval` from the window's start (sliding sums).
    static int64_t Step(const Window& w, int64_t t, int64_t interval);

    // The steps of `interval` minutes that fill `w`; 0 when they do not
    // fill it exactly.
    static int64_t Steps(const Window& w, int64_t interval);

    const Duration& duration() const { return d_; }

private:
    Duration d_;
    int align_;
};

// The UTC date and time of the minute `minutes`.
struct CivilTime {
    int64_t year;
    int month, day, hour, minute;
};
CivilTime Civil(int64_t minutes);

// 201408110550 for the minute `minutes`.
std::string Stamp(int64_t minutes);

}  // namespace batch
