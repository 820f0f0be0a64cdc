// The ASCII grid of a composite: the six header lines, then every cell
// followed by a blank, northern row first, all values on one line.
//
// The text is made block by block in a small buffer of the caller's and
// handed to a sink, so that a grid never exists whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "batch/decode/composite.h"

namespace batch {

// Takes one block; returns 0 or the errno of the failure, which ends the grid.
using BlockSink = int (*)(void* context, const char* data, size_t n);

inline constexpr size_t kGridBlock = 65536;

// Writes the grid of `c` through `sink`, in blocks of at most kGridBlock
// bytes made in `buf` (kGridBlock bytes). Returns 0 or the sink's errno.
int WriteAsciiGrid(const Composite& c, const GridOptions& options, char* buf, BlockSink sink, void* context);

// A physical value held as `units` of 10^-decimals as decimal text with
// exactly `decimals` digits after the point, at `p`; returns its end.
// Inline: the grid's loop over every cell calls it.
inline char* FormatUnits(char* p, int64_t units, int decimals) {
    // A zero is zero: no "-0.0".
    if (units < 0) *p++ = '-';
    uint64_t v = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    char digits[24];
    char* end = digits + sizeof digits;
    char* q = end;
    do *--q = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    auto n = static_cast<size_t>(end - q), d = static_cast<size_t>(decimals > 0 ? decimals : 0);
    if (d > 0 && n <= d) {
        *p++ = '0';
        *p++ = '.';
        for (size_t i = n; i < d; ++i) *p++ = '0';
        std::memcpy(p, q, n);
        return p + n;
    }
    std::memcpy(p, q, n - d);
    p += n - d;
    if (d == 0) return p;
    *p++ = '.';
    std::memcpy(p, q + n - d, d);
    return p + d;
}

// The NODATA_VALUE of a grid written with `options`.
int NodataValue(const GridOptions& options);

}  // namespace batch
