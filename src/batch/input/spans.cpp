/*
 * Reads the span of time out of a file name and tests that span, or a single instant, against the
 * bounds of a run. NameSpan tries its readers in a fixed order and takes the first answer:
 * RadolanName sees the whole name, the others the stem that Stem leaves. Each reader checks the
 * shape of the name, turns its digits into numbers and leaves the calendar to Minute, Day or
 * Month. A name that none accepts gives nullopt, which InRange counts as possibly inside.
 * ParseRangeBound makes the bounds in the same Unix seconds.
 */
#include "batch/input/spans.h"

#include "batch/input/calendar.h"

namespace batch {

namespace {

constexpr std::int64_t kMinute = 60, kDay = 86400;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the `n` digits at `at`, or -1 where they are not all digits.
int Number(std::string_view s, size_t at, size_t n) {
    // A field that runs past the end gives -1 too, so fixed positions in a short text need no
    // length check by the caller.
    if (at + n > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!IsDigit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool AllDigits(std::string_view s) {
    for (char c : s)
        if (!IsDigit(c)) return false;
    // An empty text is no number: without this, a missing digit field would pass.
    return !s.empty();
}

// Years a name's four digits may mean: none before the epoch, nor any that
// would be taken for other digits.
bool PlausibleYear(int year) { return year >= 1970 && year <= 2199; }

using Span = std::pair<std::int64_t, std::int64_t>;

// `lead` is added after the calendar check, so it may carry into the next day: 23:50 with a lead
// of 60 becomes 00:50 of the day after. The year is not tested for plausibility here; DatedName
// does that itself, and the other callers add two digits to 2000.
std::optional<Span> Minute(int year, int month, int day, int hour, int minute, int lead = 0) {
    if (!IsCalendarDay(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
    std::int64_t t = CivilDays(year, month, day) * kDay + hour * 3600 + minute * kMinute + lead * kMinute;
    return Span{t, t + kMinute};
}

std::optional<Span> Day(int year, int month, int day) {
    if (!PlausibleYear(year) || !IsCalendarDay(year, month, day)) return std::nullopt;
    std::int64_t t = CivilDays(year, month, day) * kDay;
    return Span{t, t + kDay};
}

std::optional<Span> Month(int year, int month) {
    if (!PlausibleYear(year) || month < 1 || month > 12) return std::nullopt;
    // The end is the first second of the next month, so month lengths and leap years need no
    // table. December takes January of the next year: 2014-12 ends at 2015-01-01 00:00.
    return Span{CivilDays(year, month, 1) * kDay, CivilDays(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1) * kDay};
}

// YYYYMM or YYYYMMDD: a month or a day.
std::optional<Span> MonthOrDay(std::string_view digits) {
    // Checked first so that Number cannot return -1 into the calendar functions below.
    if (!AllDigits(digits)) return std::nullopt;
    if (digits.size() == 6) return Month(Number(digits, 0, 4), Number(digits, 4, 2));
    if (digits.size() == 8) return Day(Number(digits, 0, 4), Number(digits, 4, 2), Number(digits, 6, 2));
    return std::nullopt;
}

// A product code as DWD's archives start with it: RW, SF, YW, W1...
bool IsProduct(std::string_view s) {
    if (s.size() != 2 || s[0] < 'A' || s[0] > 'Z') return false;
    return (s[1] >= 'A' && s[1] <= 'Z') || IsDigit(s[1]);
}

bool EndsWith(std::string_view s, std::string_view end) {
    // Strictly longer: a name that is nothing but the suffix keeps it, so taking a suffix off
    // never leaves an empty stem.
    return s.size() > end.size() && s.substr(s.size() - end.size()) == end;
}

// The name without its compression suffix and then without .tar (.tgz both).
std::string_view Stem(std::string_view name) {
    if (EndsWith(name, ".tgz")) return name.substr(0, name.size() - 4);
    for (std::string_view suffix : {".gz", ".bz2", ".xz", ".zst", ".lz4", ".Z"})
        if (EndsWith(name, suffix)) {
            // One compression suffix is taken off, and .tar after it: RW-201408.tar.gz becomes
            // RW-201408.tar, then RW-201408.
            name.remove_suffix(suffix.size());
            break;
        }
    if (EndsWith(name, ".tar")) name.remove_suffix(4);
    return name;
}

// raa01-rw_10000-1408030950-dwd---bin...: the ten digits before "-dwd---".
std::optional<Span> RadolanName(std::string_view name) {
    size_t at = name.find("-dwd---");
    // Eleven characters must stand before the marker, a hyphen and ten digits; the test of `at`
    // also keeps at - 11 from wrapping below zero.
    if (at == std::string_view::npos || at < 11 || name[at - 11] != '-') return std::nullopt;
    std::string_view t = name.substr(at - 10, 10);
    if (!AllDigits(t)) return std::nullopt;
    // The two-digit year is counted from 2000: 1408030950 is 2014-08-03 09:50.
    return Minute(2000 + Number(t, 0, 2), Number(t, 2, 2), Number(t, 4, 2), Number(t, 6, 2), Number(t, 8, 2));
}

// RW_20221018-0050.asc (DWD's ASCII grids), RW-20221018-0050...
std::optional<Span> DatedName(std::string_view name) {
    // Fixed positions: product at 0, separator at 2, date at 3 to 10, hyphen at 11, time at 12 to
    // 15. The length is tested first, which makes the indexing after it valid.
    if (name.size() < 16 || !IsProduct(name.substr(0, 2)) || (name[2] != '_' && name[2] != '-') || name[11] != '-')
        return std::nullopt;
    if (name.size() > 16 && name[16] != '.') return std::nullopt;
    int year = Number(name, 3, 4), month = Number(name, 7, 2), day = Number(name, 9, 2);
    int hour = Number(name, 12, 2), minute = Number(name, 14, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || !PlausibleYear(year)) return std::nullopt;
    return Minute(year, month, day, hour, minute);
}

// RE2210180700_000, DE1200_RV2210180700_060, FZ1607041020_000_MF002: the
// stamp and the lead in minutes, as DWD names its open-data composites.
std::optional<Span> LeadName(std::string_view stem) {
    const size_t underscore = stem.find('_');
    // The code may start the stem or follow its first underscore. DE1200_RV2210180700_060 fails at
    // 0, having no underscore at position 12, and matches at 7. Without an underscore the second
    // start is the end of the stem, an empty text that the length check turns away.
    for (size_t at : {size_t{0}, underscore == std::string_view::npos ? stem.size() : underscore + 1}) {
        std::string_view s = stem.substr(at);
        if (s.size() < 16 || !IsProduct(s.substr(0, 2)) || s[12] != '_') continue;
        if (s.size() > 16 && s[16] != '_' && s[16] != '.') continue;
        std::string_view t = s.substr(2, 10);
        int lead = Number(s, 13, 3);
        if (!AllDigits(t) || lead < 0) continue;
        // RV2210180700_060 gives 07:00 plus 60 minutes, 08:00. Once the shape fits, an impossible
        // date ends the search with nullopt.
        return Minute(2000 + Number(t, 0, 2), Number(t, 2, 2), Number(t, 4, 2), Number(t, 6, 2), Number(t, 8, 2), lead);
    }
    return std::nullopt;
}

// RW201408, SF-201408, RW-20221018, RW-hdf5-250922, YW2017.002_201701,
// YW2017.002_20170101: a month's or a day's archive.
std::optional<Span> ArchiveName(std::string_view stem) {
    if (stem.size() < 8 || !IsProduct(stem.substr(0, 2))) return std::nullopt;
    std::string_view rest = stem.substr(2);
    // Tried before the general form because six digits mean YYMMDD here, not YYYYMM:
    // RW-hdf5-250922 is 22 September 2025.
    if (rest.starts_with("-hdf5-")) {
        rest.remove_prefix(6);
        if (rest.size() == 6 && AllDigits(rest)) return Day(2000 + Number(rest, 0, 2), Number(rest, 2, 2), Number(rest, 4, 2));
        if (rest.size() == 8) return MonthOrDay(rest);
        return std::nullopt;
    }
    // RADKLIM's version: YYYY.NNN_
    if (rest.size() > 9 && AllDigits(rest.substr(0, 4)) && rest[4] == '.' && AllDigits(rest.substr(5, 3)) && rest[8] == '_')
        return MonthOrDay(rest.substr(9));
    if (rest.starts_with("-")) rest.remove_prefix(1);
    return MonthOrDay(rest);
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> NameSpan(std::string_view base_name) {
    if (auto s = RadolanName(base_name)) return s;
    std::string_view stem = Stem(base_name);
    if (auto s = DatedName(stem)) return s;
    if (auto s = LeadName(stem)) return s;
    return ArchiveName(stem);
}

bool InRange(const TimeRange& range, std::string_view base_name) {
    if (!Limited(range)) return true;
    std::optional<Span> span = NameSpan(base_name);
    if (!span) return true;
    // The span's end is exclusive and both bounds are inclusive, hence > on one side and <= on the
    // other. With --from 2014-08-03, an archive of 2 August ends exactly at the bound and is
    // passed over.
    return (!range.from || span->second > *range.from) && (!range.to || span->first <= *range.to);
}

bool Contains(const TimeRange& range, std::int64_t seconds) {
    return (!range.from || seconds >= *range.from) && (!range.to || seconds <= *range.to);
}

// `seconds` is written on success alone; after a returned reason it holds what the caller put
// there.
std::string ParseRangeBound(std::string_view text, bool to, std::int64_t& seconds) {
    std::string_view s = text;
    // The Z is accepted after a minute only: a date alone with Z has eleven characters and fails
    // the length check below.
    if (s.size() == 17 && s.back() == 'Z') s.remove_suffix(1);
    const bool minute = s.size() == 16;
    const std::string why = "not a time YYYY-MM-DD or YYYY-MM-DDTHH:MM (UTC): " + std::string(text);
    if ((s.size() != 10 && !minute) || s[4] != '-' || s[7] != '-' || (minute && (s[10] != 'T' || s[13] != ':')))
        return why;
    int year = Number(s, 0, 4), month = Number(s, 5, 2), day = Number(s, 8, 2);
    int hour = minute ? Number(s, 11, 2) : 0, min = minute ? Number(s, 14, 2) : 0;
    if (year < 0 || month < 0 || day < 0 || hour < 0 || min < 0) return why;
    // Text of the right form that names no real time, such as 2014-02-30, gets its own message.
    if (!IsCalendarDay(year, month, day) || hour > 23 || min > 59) return "no such time: " + std::string(text);
    seconds = CivilDays(year, month, day) * kDay + hour * 3600 + min * kMinute;
    // The last second of what --to names: its day, or its minute.
    if (to) seconds += minute ? kMinute - 1 : kDay - 1;
    return "";
}

}  // namespace batch
