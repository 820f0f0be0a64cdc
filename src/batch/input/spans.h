// The time a DWD file name tells, and the range of times a run is limited
// to (--from, --to): inputs, archive members and whole archives whose name
// lies outside it are passed over unread.
//
// A composite's time is the end of its interval (DWD's stamp; for a
// forecast the base time plus the lead): the composite stamped 00:50 of
// a day belongs to that day. The names known, with compression suffixes
// (.gz, .bz2, .xz, .zst, .lz4, .Z) and .tar/.tgz taken off first:
//   raa01-rw_10000-YYMMDDHHMM-dwd---bin[.hdf5|_...]   a composite (any product)
//   RW_YYYYMMDD-HHMM.asc, RW-YYYYMMDD-HHMM.xxx         a composite, DWD's ASCII grids
//   [DE1200_]RVYYMMDDHHMM_LLL[_...]                    a composite at the stamp plus LLL minutes
//   RWYYYYMM, RW-YYYYMM, YW2017.002_YYYYMM             a month's archive
//   RW-YYYYMMDD, RW-hdf5-YYMMDD, YW2017.002_YYYYMMDD   a day's archive
// (RW, SF, YW...: any product code of two capitals or digits.) A name of
// none of these tells no time; what it holds is read, and each composite's
// header decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace batch {

// Unix seconds UTC, both bounds inclusive; unset: open.
struct TimeRange {
    std::optional<std::int64_t> from, to;
};

// [begin, end) in Unix seconds of the time a DWD file or member name covers
// (a composite's time, a day's or month's archive); nullopt: the name tells no time.
std::optional<std::pair<std::int64_t, std::int64_t>> NameSpan(std::string_view base_name);

// Whether anything named so may fall in the range (true where the name tells no time).
bool InRange(const TimeRange& range, std::string_view base_name);

// Whether the instant `seconds` (a composite's time) lies in the range.
bool Contains(const TimeRange& range, std::int64_t seconds);

// Whether the range has a bound at all.
inline bool Limited(const TimeRange& range) { return range.from.has_value() || range.to.has_value(); }

// Reads the text of --from or --to, YYYY-MM-DD or YYYY-MM-DDTHH:MM (UTC),
// into `seconds`: of --from its first second (a date alone: 00:00), of
// --to its last (a date alone: 23:59:59 of that day; with a minute, that
// minute's 59th second). Returns "" or why not.
std::string ParseRangeBound(std::string_view text, bool to, std::int64_t& seconds);

}  // namespace batch
