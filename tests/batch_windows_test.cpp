// The windows of accumulations, against dates worked out by hand.
#include <gtest/gtest.h>

#include "batch/analysis/windows.h"

namespace {

using batch::Duration;
using batch::Stamp;
using batch::Window;
using batch::WindowRule;

// Minutes since the epoch of a UTC date.
int64_t At(int y, int mo, int d, int h, int mi) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<int64_t>(timegm(&tm)) / 60;
}

TEST(BatchWindows, DurationsAreWholeAndDivideADayOrAreWholeDays) {
    struct Case {
        const char* text;
        int64_t minutes;
        int months;
        bool ok;
    } cases[] = {
        {"5min", 5, 0, true},   {"60min", 60, 0, true}, {"1h", 60, 0, true},   {"3h", 180, 0, true},
        {"24h", 1440, 0, true}, {"48h", 2880, 0, true}, {"1d", 1440, 0, true}, {"7d", 10080, 0, true},
        {"1mo", 0, 1, true},    {"1y", 0, 12, true},    {"7min", 0, 0, false}, {"5h", 0, 0, false},
        {"36h", 0, 0, false},   {"0h", 0, 0, false},    {"-1h", 0, 0, false},  {"1.5h", 0, 0, false},
        {"h", 0, 0, false},     {"1", 0, 0, false},     {"2mo", 0, 0, false},  {"1w", 0, 0, false},
        {"1 d", 0, 0, false},   {"99999999d", 0, 0, false},
    };
    for (const Case& c : cases) {
        Duration d;
        std::string error = batch::ParseDuration(c.text, d);
        EXPECT_EQ(error.empty(), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(d.minutes, c.minutes) << c.text;
            EXPECT_EQ(d.months, c.months) << c.text;
            EXPECT_EQ(d.text, c.text);
        }
    }
}

TEST(BatchWindows, AlignIsATimeOfDay) {
    struct Case {
        const char* text;
        int minutes;  // -1: refused
    } cases[] = {{"00:00", 0}, {"05:50", 350}, {"23:59", 1439}, {"24:00", -1}, {"5:50", -1},
                 {"05:60", -1}, {"05-50", -1}, {"", -1},        {"05:50 ", -1}};
    for (const Case& c : cases) {
        int m = -2;
        std::string error = batch::ParseAlign(c.text, m);
        EXPECT_EQ(error.empty(), c.minutes >= 0) << c.text;
        if (c.minutes >= 0) {
            EXPECT_EQ(m, c.minutes) << c.text;
        }
    }
}

Window In(const char* duration, int align, int64_t t) {
    Duration d;
    EXPECT_EQ(batch::ParseDuration(duration, d), "");
    return WindowRule(d, align).Containing(t);
}

TEST(BatchWindows, AWindowHoldsItsEndAndNotItsStart) {
    struct Case {
        const char* duration;
        int align;
        int64_t t;
        const char* start;
        const char* end;
    } cases[] = {
        // Hourly sums of five-minute steps: 10:00 closes the hour, 10:05 opens the next.
        {"1h", 0, At(2014, 8, 3, 10, 0), "201408030900", "201408031000"},
        {"1h", 0, At(2014, 8, 3, 10, 5), "201408031000", "201408031100"},
        // The climatological day of RW: HH:50 stamps, days ending at 05:50.
        {"1d", 350, At(2014, 8, 11, 5, 50), "201408100550", "201408110550"},
        {"1d", 350, At(2014, 8, 11, 6, 50), "201408110550", "201408120550"},
        {"1d", 350, At(2014, 8, 10, 23, 50), "201408100550", "201408110550"},
        // Shorter than a day: align plus multiples of D.
        {"3h", 350, At(2014, 8, 11, 8, 50), "201408110550", "201408110850"},
        {"3h", 350, At(2014, 8, 11, 8, 51), "201408110850", "201408111150"},
        // Months of 28 to 31 days, a leap day, the turn of a year.
        {"1mo", 0, At(2023, 2, 28, 23, 0), "202302010000", "202303010000"},
        {"1mo", 0, At(2024, 2, 29, 12, 0), "202402010000", "202403010000"},
        {"1mo", 0, At(2024, 3, 1, 0, 0), "202402010000", "202403010000"},
        {"1mo", 0, At(2024, 3, 1, 0, 5), "202403010000", "202404010000"},
        {"1mo", 350, At(2024, 12, 31, 23, 50), "202412010550", "202501010550"},
        {"1mo", 350, At(2025, 1, 1, 5, 50), "202412010550", "202501010550"},
        {"1y", 0, At(2024, 7, 1, 0, 0), "202401010000", "202501010000"},
        {"1y", 0, At(2025, 1, 1, 0, 0), "202401010000", "202501010000"},
        {"1y", 350, At(2025, 1, 1, 5, 0), "202401010550", "202501010550"},
        // Before the epoch too.
        {"1d", 0, At(1969, 12, 31, 12, 0), "196912310000", "197001010000"},
    };
    for (const Case& c : cases) {
        Window w = In(c.duration, c.align, c.t);
        EXPECT_EQ(Stamp(w.start), c.start) << c.duration << " at " << Stamp(c.t);
        EXPECT_EQ(Stamp(w.end), c.end) << c.duration << " at " << Stamp(c.t);
    }
}

// Steps stamped off the hour move their windows back to their last stamp;
// steps on the hour or the five minutes keep the windows of Containing.
TEST(BatchWindows, StepsOffTheHourMoveTheirWindowsBackToTheirLastStamp) {
    struct Case {
        const char* duration;
        int align;
        int64_t t, interval;
        const char* start;
        const char* end;
        int64_t steps, step;
    } cases[] = {
        // The day of the RW stamped that day, 00:50 to 23:50.
        {"1d", 0, At(2014, 8, 1, 0, 50), 60, "201407312350", "201408012350", 24, 0},
        {"1d", 0, At(2014, 8, 1, 23, 50), 60, "201407312350", "201408012350", 24, 23},
        {"1d", 0, At(2014, 8, 2, 0, 50), 60, "201408012350", "201408022350", 24, 0},
        // The hydrological day: stamped 06:50 to 05:50.
        {"1d", 360, At(2014, 8, 1, 6, 50), 60, "201408010550", "201408020550", 24, 0},
        {"1d", 360, At(2014, 8, 2, 5, 50), 60, "201408010550", "201408020550", 24, 23},
        {"1d", 360, At(2014, 8, 2, 6, 0), 60, "201408010600", "201408020600", 24, 23},  // on the hour: not moved
        // An align on the stamps moves nothing: the windows of today's --align 00:50.
        {"1d", 50, At(2014, 8, 2, 0, 50), 60, "201408010050", "201408020050", 24, 23},
        // DWD's monthly archive: 744 steps from 1 August 00:50 to 31 August 23:50.
        {"1mo", 0, At(2014, 8, 1, 0, 50), 60, "201407312350", "201408312350", 744, 0},
        {"1mo", 0, At(2014, 8, 31, 23, 50), 60, "201407312350", "201408312350", 744, 743},
        {"1h", 0, At(2014, 8, 3, 9, 50), 60, "201408030850", "201408030950", 1, 0},
        // Five-minute steps on the five minutes, hours on the hour: not moved.
        {"1h", 0, At(2014, 8, 3, 10, 0), 5, "201408030900", "201408031000", 12, 11},
        {"1h", 0, At(2014, 8, 3, 9, 5), 5, "201408030900", "201408031000", 12, 0},
        {"1d", 0, At(2014, 8, 3, 0, 0), 60, "201408020000", "201408030000", 24, 23},
        // A day's sum stamped hourly at HH:50: the window of the one stamped 23:50.
        {"1d", 0, At(2014, 8, 3, 23, 50), 1440, "201408022350", "201408032350", 1, 0},
        {"1d", 0, At(2014, 8, 3, 22, 50), 1440, "201408022350", "201408032350", 1, -1},
    };
    for (const Case& c : cases) {
        Duration d;
        ASSERT_EQ(batch::ParseDuration(c.duration, d), "");
        Window w = WindowRule(d, c.align).Holding(c.t, c.interval);
        EXPECT_EQ(Stamp(w.start), c.start) << c.duration << " at " << Stamp(c.t);
        EXPECT_EQ(Stamp(w.end), c.end) << c.duration << " at " << Stamp(c.t);
        EXPECT_EQ(WindowRule::Steps(w, c.interval), c.steps) << c.duration << " at " << Stamp(c.t);
        EXPECT_EQ(WindowRule::Step(w, c.t, c.interval), c.step) << c.duration << " at " << Stamp(c.t);
    }
}

TEST(BatchWindows, StepsFillAWindowExactly) {
    Window feb = In("1mo", 0, At(2024, 2, 10, 0, 0));
    EXPECT_EQ(WindowRule::Steps(feb, 60), 29 * 24);
    EXPECT_EQ(WindowRule::Steps(In("1mo", 0, At(2023, 2, 10, 0, 0)), 60), 28 * 24);
    EXPECT_EQ(WindowRule::Steps(In("1mo", 0, At(2023, 1, 10, 0, 0)), 5), 31 * 288);
    EXPECT_EQ(WindowRule::Steps(In("1y", 0, At(2024, 1, 10, 0, 0)), 1440), 366);
    Window hour = In("1h", 0, At(2014, 8, 3, 10, 0));
    EXPECT_EQ(WindowRule::Steps(hour, 5), 12);
    EXPECT_EQ(WindowRule::Steps(hour, 7), 0);

    struct Case {
        int64_t t, interval, step;
    } cases[] = {
        {At(2014, 8, 3, 9, 5), 5, 0},     {At(2014, 8, 3, 10, 0), 5, 11}, {At(2014, 8, 3, 10, 0), 60, 0},
        {At(2014, 8, 3, 9, 0), 5, -1},    // the start belongs to the window before
        {At(2014, 8, 3, 9, 50), 60, -1},  // (08:50, 09:50] crosses the start
        {At(2014, 8, 3, 9, 7), 5, -1},    // off the five-minute steps
        {At(2014, 8, 3, 10, 0), 1440, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(WindowRule::Step(hour, c.t, c.interval), c.step) << Stamp(c.t) << " " << c.interval;
}

TEST(BatchWindows, OrdinalsCountWindowsSoThatShardsSplitThem) {
    // Consecutive windows have consecutive ordinals, whatever their length.
    for (const char* d : {"5min", "1h", "1d", "7d", "1mo", "1y"}) {
        Window a = In(d, 350, At(2023, 12, 31, 23, 0));
        Window b = In(d, 350, a.end + 1);
        EXPECT_EQ(b.start, a.end) << d;
        EXPECT_EQ(b.ordinal, a.ordinal + 1) << d;
    }
}

}  // namespace
