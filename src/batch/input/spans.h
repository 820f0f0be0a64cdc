// The time a DWD file or member name covers, and whether it falls in a
// run's range. (A stand-in that tells no time: every name is in range.)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace batch {

struct TimeRange {
    std::optional<std::int64_t> from, to;  // Unix seconds UTC, inclusive; unset: open
};

// [begin, end) in Unix seconds of the time a DWD file or member name covers; nullopt: the name tells no time.
inline std::optional<std::pair<std::int64_t, std::int64_t>> NameSpan(std::string_view) { return std::nullopt; }

// Whether anything named so may fall in the range (true where the name tells no time).
inline bool InRange(const TimeRange&, std::string_view) { return true; }

}  // namespace batch
